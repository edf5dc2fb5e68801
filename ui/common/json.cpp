/*
 * Writes JSON values as ASCII-only text and reads text back into values. Writing is one recursive
 * walk that appends to a single string owned by the caller, with strings and floats handed to
 * helpers. Reading runs the library's SAX parser over an adapter, which passes the events on to
 * the library's DOM builder but steps in for overflowing integers and deep nesting. An event that
 * returns false stops the parse, and the entry point then throws InvalidInput with the message the
 * adapter kept.
 */
#include "ui/common/json.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "ui/common/errors.hpp"
#include "ui/common/utf8.hpp"

namespace lumivane {
namespace {

void append_escaped_unit(std::string& out, std::uint32_t unit) {
  out += fmt::format("\\u{:04x}", unit);
}

void append_string(std::string& out, std::string_view s) {
  out += '"';
  // Every byte outside a well-formed sequence becomes its own U+FFFD.
  decode_utf8(s, Utf8Replacement::each_byte, [&out](char32_t cp) {
    // Each return leaves only the lambda, so decoding goes on with the next code point.
    switch (cp) {
      case '"': out += "\\\""; return;
      case '\\': out += "\\\\"; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      case '\b': out += "\\b"; return;
      case '\f': out += "\\f"; return;
      default: break;
    }
    // DEL (0x7f) is left out of the plain range and is escaped below, like the control characters
    // without a short form.
    if (cp >= 0x20 && cp < 0x7f) {
      out += static_cast<char>(cp);
    } else if (cp >= 0x10000) {
      append_escaped_unit(out, 0xD800 + ((cp - 0x10000) >> 10));
      append_escaped_unit(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      append_escaped_unit(out, cp);
    }
  });
  out += '"';
}

void append_float(std::string& out, double d) {
  if (std::isnan(d)) { out += "NaN"; return; }
  if (std::isinf(d)) { out += d > 0 ? "Infinity" : "-Infinity"; return; }
  std::string text = fmt::format("{}", d);
  // Without a point or exponent the text would read back as an integer, so 3 becomes 3.0, while
  // 0.5 and 1e+30 stay as they are.
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  out += text;
}

}  // namespace

void dump_json_to(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    // Signed and unsigned integers need their own getters: 18446744073709551615 fits only the
    // unsigned one.
    case Json::value_t::number_integer: out += fmt::format("{}", value.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += fmt::format("{}", value.get<std::uint64_t>()); break;
    case Json::value_t::number_float: append_float(out, value.get<double>()); break;
    case Json::value_t::string: append_string(out, value.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        dump_json_to(out, item);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        // Keys take the same escaping as string values.
        append_string(out, key);
        out += ": ";
        dump_json_to(out, item);
      }
      out += '}';
      break;
    }
    // Neither kind has a JSON text form; null fills the place so that the separators around it
    // stay right.
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; break;
  }
}

// Returns a reference into `object` or to one shared static null, never a copy. The result is
// therefore good only as long as `object` lives and keeps that member in place.
const Json& member_or_null(const Json& object, std::string_view name) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(name);
  return it == object.end() ? null_value : *it;
}

std::string dump_json(const Json& value) {
  std::string out;
  dump_json_to(out, value);
  return out;
}

namespace {

// Builds the DOM like nlohmann's own parser, except that a number literal without
// fraction or exponent that overflowed 64 bits is kept as a (saturated) integer, and that
// nesting stops at MAX_JSON_DEPTH: writing, copying and comparing values recurse.
class IntegerKeepingSax {
 public:
  // The builder fills `root` in place, so `root` must outlive this object.
  explicit IntegerKeepingSax(Json& root) : dom_(root, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  // The lexer also reports an integer literal here when it does not fit 64 bits, and only `text`
  // still shows its form. 18446744073709551616 becomes 18446744073709551615, and
  // -9223372036854775809 becomes -9223372036854775808.
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    if (text.find_first_of(".eE") == std::string::npos) {
      if (!text.empty() && text.front() == '-') {
        return dom_.number_integer(std::numeric_limits<std::int64_t>::min());
      }
      return dom_.number_unsigned(std::numeric_limits<std::uint64_t>::max());
    }
    return dom_.number_float(v, text);
  }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  // The depth test comes first, so the builder never sees a container that is too deep.
  bool start_object(std::size_t n) { return deeper() && dom_.start_object(n); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  bool end_object() {
    // An end event follows only a start that was accepted, so the count cannot fall below zero.
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    message_ = e.what();
    return false;
  }
  const std::string& message() const { return message_; }

 private:
  // Counts the container being opened: 64 open levels pass and the 65th stops the parse. The
  // message is set here because a stop asked for by the handler brings no parse_error call.
  bool deeper() {
    if (++depth_ <= MAX_JSON_DEPTH) return true;
    message_ = fmt::format("Invalid JSON: nested deeper than {} levels.", MAX_JSON_DEPTH);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::string message_;
  std::size_t depth_ = 0;
};

}  // namespace

Json parse_json_text(std::string_view text) {
  // The library's lexer takes a NUL byte for the end of the text.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    throw InvalidInput(fmt::format("Invalid JSON: NUL byte at position {}.", nul));
  }
  Json root;
  IntegerKeepingSax sax(root);
  // Strict mode also refuses text after the first complete value. On failure `root` may be half
  // built, and the throw below discards it.
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                            /*strict=*/true);
  if (!ok) {
    throw InvalidInput(sax.message().empty() ? std::string("Invalid JSON.") : sax.message());
  }
  return root;
}

}  // namespace lumivane
