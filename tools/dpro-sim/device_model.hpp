#pragma once
// What the simulated DPRO knows and decides, without any input or output: the stored
// values, the byte-for-byte check of every request, the frames it answers with, and the
// faults that change those answers.
//
// Written from the device's side of the wire format on purpose: it does not reuse the
// controller's builders, so a wrong byte there shows up here as a malformed frame.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace lumivane::sim {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr int DEFAULT_PORT = 49280;

enum class RequestKind { init, settings_query, write, query, malformed };

struct Request {
  RequestKind kind = RequestKind::malformed;
  int parameter = 0;
  int channel = 0;
  int datatype = 0;
  int value = 0;        // writes only
  std::string problem;  // why a malformed frame was refused
};

// Checks one complete frame (envelope already cut) against every request layout.
Request classify_request(ByteView frame);

// The 21-byte parameter response carrying `value`.
Bytes response_frame(int parameter, int channel, int value);
// A 43-byte meter notification; `counter` fills the bytes a receiver does not examine.
Bytes meter_frame(const std::array<std::uint8_t, 4>& levels, std::uint32_t counter);
// A frame of a valid envelope that is neither a response nor a meter notification.
Bytes unknown_frame();

// The data type byte of a catalogue parameter, or nothing for ids the device lacks.
std::optional<int> parameter_datatype(int parameter);
// True for the (parameter, channel) pairs the device stores: every setting on channels 1
// and 2 and the link flags 09/1 (inputs) and 09/2 (outputs).
bool is_stored(int parameter, int channel);

struct Fault {
  enum class Kind {
    no_echo,      // writes are applied but never answered
    silent,       // nothing for this parameter is answered
    echo_value,   // writes are answered with `argument` instead of the written value
    readback,     // queries are answered with `argument` instead of the stored value
    delay,        // answers wait `argument` milliseconds (the stream behind them waits too)
    other_first,  // answers come after responses for another parameter and another channel
    stale_first,  // a write's echo comes after a response carrying the old value
  };
  Kind kind = Kind::silent;
  int parameter = 0;
  int channel = 0;
  int argument = 0;
  int count = 0;  // frames to affect; 0 means until the faults are cleared
};

// Faults of the byte stream as a whole, for every connection.
struct StreamFaults {
  std::size_t split = 0;  // write every outgoing frame in pieces of this many bytes
  bool join = false;      // put a meter notification and each answer in one write
  bool unknown = false;   // send a frame of no known kind before each answer
  int close_after = 0;    // close the connection after this many more frames (0: off)
};

// One write the device makes in answer to a request, after `delay`.
struct Reply {
  std::chrono::milliseconds delay{0};
  Bytes bytes;
};

class DeviceModel {
 public:
  DeviceModel();

  std::optional<int> value(int parameter, int channel) const;
  // false when the device stores no such (parameter, channel) or the value is not a byte.
  bool set_value(int parameter, int channel, int value);

  void add_fault(const Fault& fault) { faults_.push_back(fault); }
  void clear_faults();
  StreamFaults& stream() { return stream_; }
  const StreamFaults& stream() const { return stream_; }

  // Applies a valid write and returns the writes that answer `request`, in order.
  std::vector<Reply> answer(const Request& request);

  // Values in a fixed order: (parameter, channel) -> value.
  const std::map<std::pair<int, int>, int>& values() const { return values_; }

 private:
  Fault* active_fault(Fault::Kind kind, const Request& request);

  std::map<std::pair<int, int>, int> values_;
  std::vector<Fault> faults_;
  StreamFaults stream_;
  std::uint32_t meter_counter_ = 0;
};

// Parses "noecho", "silent", "echo", "readback", "delay", "otherfirst", "stalefirst".
std::optional<Fault::Kind> fault_kind(const std::string& name);

}  // namespace lumivane::sim
