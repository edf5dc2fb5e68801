#include "ui/osc/osc_codec.hpp"

#include <oscpack/osc/OscException.h>
#include <oscpack/osc/OscOutboundPacketStream.h>
#include <oscpack/osc/OscReceivedElements.h>

#include <array>
#include <cstring>
#include <type_traits>

#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

// Deeper nesting is no show-control tool's doing; it only costs stack.
constexpr int MAX_BUNDLE_DEPTH = 4;
constexpr std::size_t MAX_DATAGRAM = 65507;

OscArgument argument_of(const osc::ReceivedMessageArgument& argument) {
  if (argument.IsInt32()) return std::int64_t{argument.AsInt32Unchecked()};
  if (argument.IsInt64()) return std::int64_t{argument.AsInt64Unchecked()};
  if (argument.IsFloat()) return double{argument.AsFloatUnchecked()};
  if (argument.IsDouble()) return argument.AsDoubleUnchecked();
  if (argument.IsString()) return std::string(argument.AsStringUnchecked());
  if (argument.IsSymbol()) return std::string(argument.AsSymbolUnchecked());
  if (argument.IsBool()) return argument.AsBoolUnchecked();
  return OscOtherType{argument.TypeTag()};
}

OscMessage message_of(const osc::ReceivedMessage& received, const char* end) {
  OscMessage message;
  message.address = received.AddressPattern();
  for (auto it = received.ArgumentsBegin(); it != received.ArgumentsEnd(); ++it) {
    if (it->IsBlob()) {
      // oscpack 1.1.0 builds, but never throws, its error for a blob that runs past the
      // message, so its length is checked here.
      const void* data = nullptr;
      osc::osc_bundle_element_size_t size = 0;
      it->AsBlobUnchecked(data, size);
      if (static_cast<const char*>(data) > end || size > end - static_cast<const char*>(data)) {
        throw InvalidInput("Not an OSC packet: a blob runs past its end.");
      }
    }
    // An array's items would read as arguments of their own: the whole message is of no type
    // any address takes.
    if (it->IsArrayBegin() || it->IsArrayEnd()) {
      message.arguments.assign(1, OscOtherType{it->TypeTag()});
      return message;
    }
    message.arguments.push_back(argument_of(*it));
  }
  return message;
}

template <class Element>
void collect(const Element& element, const char* end, int depth, std::vector<OscMessage>& out) {
  if (!element.IsBundle()) {
    out.push_back(message_of(osc::ReceivedMessage(element), end));
    return;
  }
  if (depth >= MAX_BUNDLE_DEPTH) throw InvalidInput("OSC bundles nested too deep.");
  const osc::ReceivedBundle bundle(element);
  for (auto it = bundle.ElementsBegin(); it != bundle.ElementsEnd(); ++it) collect(*it, end, depth + 1, out);
}

}  // namespace

std::vector<OscMessage> decode_packet(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > MAX_DATAGRAM) throw InvalidInput("Not an OSC packet: bad size.");
  // oscpack reads 4-byte words; a copy gives them an aligned home whatever the caller's,
  // and zeroed room past the end for the one word oscpack 1.1.0 reads there when a blob's
  // length is missing.
  std::vector<std::uint32_t> words((bytes.size() + 3) / 4 + 2);
  std::memcpy(words.data(), bytes.data(), bytes.size());
  const char* start = reinterpret_cast<const char*>(words.data());
  std::vector<OscMessage> out;
  try {
    const osc::ReceivedPacket packet(start, bytes.size());
    collect(packet, start + bytes.size(), 0, out);
  } catch (const osc::Exception& e) {
    throw InvalidInput(std::string("Not an OSC packet: ") + e.what());
  }
  return out;
}

std::string encode_message(const OscMessage& message) {
  std::array<char, MAX_DATAGRAM> buffer;
  try {
    osc::OutboundPacketStream stream(buffer.data(), buffer.size());
    stream << osc::BeginMessage(message.address.c_str());
    for (const OscArgument& argument : message.arguments) {
      std::visit(
          [&stream](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::int64_t>) {
              stream << static_cast<osc::int32>(value);
            } else if constexpr (std::is_same_v<T, double>) {
              stream << static_cast<float>(value);
            } else if constexpr (std::is_same_v<T, std::string>) {
              stream << value.c_str();
            } else if constexpr (std::is_same_v<T, bool>) {
              stream << value;
            } else {
              stream << osc::OscNil;
            }
          },
          argument);
    }
    stream << osc::EndMessage;
    return std::string(stream.Data(), stream.Size());
  } catch (const osc::Exception& e) {
    throw InvalidInput(std::string("The OSC message cannot be packed: ") + e.what());
  }
}

}  // namespace lumivane
