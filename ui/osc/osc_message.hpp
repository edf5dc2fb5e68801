#pragma once
// One OSC message as the rest of the program sees it: an address and typed arguments, with
// no bytes in sight. The codec turns packets into these and these into packets.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace lumivane {

// An argument of a type that no address here takes (blob, time tag, array, nil ...).
struct OscOtherType {
  char tag = '?';
  bool operator==(const OscOtherType&) const = default;
};

// int32 and int64 arrive as the integer, float32 and float64 as the double; a symbol reads
// as a string. Sent, the integer is an int32 and the double a float32.
using OscArgument = std::variant<std::int64_t, double, std::string, bool, OscOtherType>;

struct OscMessage {
  std::string address;
  std::vector<OscArgument> arguments;

  bool operator==(const OscMessage&) const = default;
};

}  // namespace lumivane
