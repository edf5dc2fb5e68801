#pragma once
// Cuts a received byte stream into DPRO frames. Chunks go in as read from the socket;
// complete frames come out in order, a partial frame waits for the rest without a time
// limit. There is no resynchronisation: a bad envelope is the end of the stream.

#include <cstddef>

#include "ui/common/errors.hpp"
#include "ui/controller/dpro_protocol.hpp"

namespace lumivane {

class FrameCutter {
 public:
  // Calls on_frame(ByteView) for every frame completed by `chunk`; the view is valid only
  // during the call. Throws NetworkError "Invalid DPRO frame header" or "Invalid DPRO frame
  // length" as soon as a bad envelope's first 4 bytes are in.
  template <class OnFrame>
  void feed(ByteView chunk, OnFrame&& on_frame) {
    if (buffer_.empty()) {
      // Most chunks hold whole frames: cut them straight out of the caller's buffer.
      const std::size_t used = cut(chunk, on_frame);
      buffer_.assign(chunk.begin() + static_cast<std::ptrdiff_t>(used), chunk.end());
      return;
    }
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    const std::size_t used = cut(ByteView(buffer_), on_frame);
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(used));
  }

  // Bytes of an incomplete frame held back for the next chunk.
  std::size_t buffered() const noexcept { return buffer_.size(); }

 private:
  template <class OnFrame>
  static std::size_t cut(ByteView data, OnFrame& on_frame) {
    std::size_t pos = 0;
    while (data.size() - pos >= FRAME_ENVELOPE_SIZE) {
      const ByteView rest = data.subspan(pos);
      if (rest[0] != FRAME_HEADER_0 || rest[1] != FRAME_HEADER_1) {
        throw NetworkError("Invalid DPRO frame header");
      }
      const std::size_t length = frame_length(rest);
      if (length < FRAME_MIN_LENGTH) throw NetworkError("Invalid DPRO frame length");
      if (rest.size() < length) break;
      on_frame(rest.first(length));
      pos += length;
    }
    return pos;
  }

  Bytes buffer_;
};

}  // namespace lumivane
