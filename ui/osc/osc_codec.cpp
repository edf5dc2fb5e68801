/*
 * Turns datagrams into lists of messages and single messages into datagrams. On the way in,
 * PacketCheck walks the whole packet against its bounds, the bytes are copied to aligned storage,
 * and only then does oscpack parse them, while collect flattens bundles into one list in packet
 * order. The check has to stay ahead of the parse. What the check refuses and what oscpack throws
 * both reach the caller as InvalidInput.
 */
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
// The largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP header.
constexpr std::size_t MAX_DATAGRAM = 65507;

// Both integer widths become int64 and both float widths double, so later code meets one type of
// each. Strings and symbols are copied, since oscpack only points into the packet. Each unchecked
// read relies on the type test before it.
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

// The whole packet checked against its end before oscpack reads any of it: oscpack 1.1.0
// builds some of its errors without throwing them and then walks on through stray pointers.
class PacketCheck {
 public:
  static void check(std::string_view bytes) { element(bytes, 0); }

 private:
  [[noreturn]] static void refuse(const char* why) { throw InvalidInput(std::string("Not an OSC packet: ") + why); }

  // Assembled byte by byte because OSC is big-endian and `bytes` may be unaligned. The caller must
  // have made sure that four bytes remain at `at`.
  static std::uint32_t word(std::string_view bytes, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
  }

  // The end of the NUL-terminated string at `at`, padded to four bytes.
  static std::size_t string_end(std::string_view bytes, std::size_t at, const char* what) {
    const std::size_t nul = bytes.find('\0', at);
    if (nul == std::string_view::npos) refuse(what);
    // Steps past the NUL and rounds to a multiple of four: a NUL at 8 or at 11 gives 12. As
    // element admits only sizes that are multiples of four, the result never passes the end.
    return (nul + 4) & ~std::size_t{3};
  }

  static void element(std::string_view bytes, int depth) {
    if (bytes.empty() || bytes.size() % 4 != 0) refuse("bad size.");
    if (bytes[0] == '#') {
      bundle(bytes, depth);
    } else {
      message(bytes);
    }
  }

  static void bundle(std::string_view bytes, int depth) {
    constexpr std::string_view HEAD("#bundle\0", 8);
    if (!bytes.starts_with(HEAD)) refuse("an address starts with '#'.");
    // The outermost bundle has depth 0, so four levels pass and a fifth is refused, which also
    // bounds the recursion in collect.
    if (depth >= MAX_BUNDLE_DEPTH) throw InvalidInput("OSC bundles nested too deep.");
    std::size_t at = HEAD.size() + 8;  // past the time tag
    if (bytes.size() < at) refuse("a bundle without its time tag.");
    while (at < bytes.size()) {
      if (bytes.size() - at < 4) refuse("a bundle element without its size.");
      const std::uint32_t size = word(bytes, at);
      at += 4;
      // The size is compared with what is left, not added to `at` first, so a huge one cannot wrap
      // round.
      if (size == 0 || size % 4 != 0 || size > bytes.size() - at) refuse("a bundle element runs past its end.");
      element(bytes.substr(at, size), depth + 1);
      at += size;
    }
  }

  static void message(std::string_view bytes) {
    std::size_t at = string_end(bytes, 0, "the address never ends.");
    // An address alone: a message without arguments, as old tools send.
    if (at == bytes.size()) return;
    if (bytes[at] != ',') refuse("no type tags after the address.");
    const std::size_t tags_end = string_end(bytes, at, "the type tags never end.");
    // The tags without comma and padding: ",if" with its NUL fills four bytes, gives "if", and the
    // arguments start at offset 4.
    const std::string_view tags = bytes.substr(at + 1, bytes.find('\0', at) - at - 1);
    at = tags_end;
    for (const char tag : tags) {
      std::uint64_t size = 0;  // wide enough for a blob's 32-bit length plus its word
      switch (tag) {
        case 'i': case 'f': case 'c': case 'r': case 'm':
          size = 4;
          break;
        case 'h': case 't': case 'd':
          size = 8;
          break;
        case 's': case 'S':
          size = string_end(bytes, at, "a string runs past the end.") - at;
          break;
        case 'b':
          if (bytes.size() - at < 4) refuse("a blob without its length.");
          // The length word plus the data rounded up to four bytes: a length of 5 gives 4 + 8 =
          // 12.
          size = 4 + ((std::uint64_t{word(bytes, at)} + 3) & ~std::uint64_t{3});
          break;
        // These tags have no argument bytes, so `at` stays where it is.
        case 'T': case 'F': case 'N': case 'I': case '[': case ']':
          break;
        default:
          refuse("an unknown type tag.");
      }
      if (size > bytes.size() - at) refuse("an argument runs past the end.");
      at += static_cast<std::size_t>(size);
    }
  }
};

OscMessage message_of(const osc::ReceivedMessage& received) {
  OscMessage message;
  message.address = received.AddressPattern();
  for (auto it = received.ArgumentsBegin(); it != received.ArgumentsEnd(); ++it) {
    // An array's items would read as arguments of their own: the whole message is of no type
    // any address takes.
    if (it->IsArrayBegin() || it->IsArrayEnd()) {
      // Drops the arguments gathered so far, leaving exactly one.
      message.arguments.assign(1, OscOtherType{it->TypeTag()});
      return message;
    }
    message.arguments.push_back(argument_of(*it));
  }
  return message;
}

// A template because a packet and a bundle's element are different oscpack types that answer the
// same questions.
template <class Element>
void collect(const Element& element, std::vector<OscMessage>& out) {
  if (!element.IsBundle()) {
    out.push_back(message_of(osc::ReceivedMessage(element)));
    return;
  }
  const osc::ReceivedBundle bundle(element);
  for (auto it = bundle.ElementsBegin(); it != bundle.ElementsEnd(); ++it) collect(*it, out);
}

}  // namespace

std::vector<OscMessage> decode_packet(std::string_view bytes) {
  if (bytes.size() > MAX_DATAGRAM) throw InvalidInput("Not an OSC packet: bad size.");
  PacketCheck::check(bytes);
  // oscpack reads 4-byte words; a copy gives them an aligned home whatever the caller's.
  std::vector<std::uint32_t> words(bytes.size() / 4);
  // The check has made the size a nonzero multiple of four, so the words hold every byte.
  std::memcpy(words.data(), bytes.data(), bytes.size());
  const char* start = reinterpret_cast<const char*>(words.data());
  std::vector<OscMessage> out;
  try {
    const osc::ReceivedPacket packet(start, bytes.size());
    collect(packet, out);
  } catch (const osc::Exception& e) {
    throw InvalidInput(std::string("Not an OSC packet: ") + e.what());
  }
  return out;
}

std::string encode_message(const OscMessage& message) {
  // As large as the largest datagram, so a message too big for one makes oscpack run out of room
  // and throw, which is caught below.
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
              // OSC's 32-bit float; half-dB levels such as -12.5 survive the narrowing exactly.
              stream << static_cast<float>(value);
            } else if constexpr (std::is_same_v<T, std::string>) {
              stream << value.c_str();
            } else if constexpr (std::is_same_v<T, bool>) {
              stream << value;
            } else {
              // An OscOtherType holds a tag and no value, so nil takes its place and the argument
              // count stays the same.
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
