/*
 * Makes failed OSC comparisons readable. GoogleTest finds these functions by argument-dependent
 * lookup, so they belong in the namespace of the OSC types; the message printer hands each
 * argument to the argument printer.
 */
#pragma once
// OSC messages as GoogleTest prints them in a failure: the address and typed arguments.

#include <ostream>
#include <type_traits>
#include <variant>

#include "ui/osc/osc_message.hpp"

namespace lumivane {

inline void PrintTo(const OscArgument& argument, std::ostream* os) {
  std::visit(
      [os](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        // The prefixes keep equal-looking values apart: integer 1 prints i:1, double 1 prints f:1
        // and true prints T.
        if constexpr (std::is_same_v<T, std::int64_t>) *os << "i:" << value;
        if constexpr (std::is_same_v<T, double>) *os << "f:" << value;
        if constexpr (std::is_same_v<T, std::string>) *os << '"' << value << '"';
        if constexpr (std::is_same_v<T, bool>) *os << (value ? "T" : "F");
        if constexpr (std::is_same_v<T, OscOtherType>) *os << "tag:" << value.tag;
      },
      argument);
}

inline void PrintTo(const OscMessage& message, std::ostream* os) {
  *os << message.address;
  for (const OscArgument& argument : message.arguments) {
    *os << ' ';
    PrintTo(argument, os);
  }
}

}  // namespace lumivane
