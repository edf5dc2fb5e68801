/*
 * Pins down the JSON text that dump_json writes and the input that parse_json_text accepts. Values
 * go through dump_json and are compared character by character, including number format,
 * separators and escapes. Parsed text is checked for number kind, for member order by dumping it
 * again, and for refusal with InvalidInput.
 */
#include "ui/common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

TEST(DumpJson, WritesWhatThePageAndReadyFileExpect) {
  struct Case {
    const char* name;
    Json input;
    std::string want;
  };
  // zeta goes in before alpha, so an object type that sorted its members would fail the expected
  // text.
  Json ordered = Json::object();
  ordered["zeta"] = 1;
  ordered["alpha"] = Json::array({true, nullptr, "x"});
  // Plain notation holds at 0.0001 and 1e15, while 1e-5 and 1e16 take an exponent of at least two
  // digits. Output is pure ASCII: U+1F3B5 less 0x10000 is 0xF3B5, whose upper bits give d83c and
  // lower ten bits dfb5. In the invalid UTF-8 case the literal is split before b, since b would
  // otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"null", Json(), "null"},
      {"booleans", Json::array({true, false}), "[true, false]"},
      {"integers stay integral", Json::array({0, -7, 1234567890123LL}), "[0, -7, 1234567890123]"},
      {"unsigned max", Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"whole float keeps its fraction", Json(-28.0), "-28.0"},
      {"half", Json(0.5), "0.5"},
      {"epoch seconds", Json(1765866123.456789), "1765866123.456789"},
      {"large float uses an exponent", Json(1e23), "1e+23"},
      {"1e16 uses an exponent", Json(1e16), "1e+16"},
      {"1e15 does not", Json(1e15), "1000000000000000.0"},
      {"tiny float", Json(1e-5), "1e-05"},
      {"0.0001 stays plain", Json(0.0001), "0.0001"},
      {"negative zero", Json(-0.0), "-0.0"},
      {"nan", Json(std::nan("")), "NaN"},
      {"infinity", Json(-std::numeric_limits<double>::infinity()), "-Infinity"},
      {"separators and member order", ordered, "{\"zeta\": 1, \"alpha\": [true, null, \"x\"]}"},
      {"empty containers", Json::array({Json::object(), Json::array()}), "[{}, []]"},
      {"escapes", Json("a\"b\\c\n\r\t\b\f\x01\x7f/"), "\"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u007f/\""},
      {"middle dot and arrow", Json("Input 1 \u00b7 gain \u2192 24 dB"), "\"Input 1 \\u00b7 gain \\u2192 24 dB\""},
      {"astral plane as a surrogate pair", Json("\U0001F3B5"), "\"\\ud83c\\udfb5\""},
      {"invalid UTF-8 becomes U+FFFD", Json(std::string("a\xff" "b")), "\"a\\ufffdb\""},
      {"truncated sequence", Json(std::string("\xe2\x86")), "\"\\ufffd\\ufffd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump_json(c.input), c.want);
  }
}

TEST(ParseJsonText, KeepsIntegerLiteralsIntegers) {
  struct Case {
    const char* name;
    const char* input;
    bool integer;
    long long want_clamped;  // for integers
  };
  // 1e23 does not fit in 64 bits, yet such a literal must stay an integer and be held at the limit
  // of its range instead of turning into a float. A fraction or an exponent makes a float even
  // when the value is whole, as with 24.0.
  const Case cases[] = {
      {"small", "24", true, 24},
      {"negative", "-3", true, -3},
      {"beyond 64 bits", "100000000000000000000000", true, std::numeric_limits<long long>::max()},
      {"negative beyond 64 bits", "-100000000000000000000000", true, std::numeric_limits<long long>::min()},
      {"fraction", "24.0", false, 0},
      {"exponent", "1e2", false, 0},
      {"capital exponent", "1E2", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json v = parse_json_text(std::string("{\"v\": ") + c.input + "}");
    EXPECT_EQ(v["v"].is_number_integer(), c.integer);
    if (c.integer) {
      // A large positive literal may be held as unsigned. Taking the minimum before the cast keeps
      // it within long long, so either storage gives the same expected maximum.
      long long got = v["v"].is_number_unsigned()
                          ? static_cast<long long>(std::min<std::uint64_t>(v["v"].get<std::uint64_t>(),
                                                                          std::numeric_limits<long long>::max()))
                          : v["v"].get<long long>();
      EXPECT_EQ(got, c.want_clamped);
    }
  }
}

TEST(ParseJsonText, KeepsMemberOrderAndNesting) {
  // In a raw string the backslash reaches the parser, which decodes the escape; dump_json then
  // escapes the character again, so input and output agree.
  Json v = parse_json_text(R"({"b": [1, {"x": null}], "a": "\u00b7"})");
  EXPECT_EQ(dump_json(v), R"({"b": [1, {"x": null}], "a": "\u00b7"})");
}

TEST(ParseJsonText, AcceptsNestingUpToTheLimit) {
  // Exactly MAX_JSON_DEPTH arrays, one inside the other. The refusal test below uses one level
  // more, so the two fix the limit from both sides.
  const std::string deepest = std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']');
  EXPECT_EQ(dump_json(parse_json_text(deepest)), deepest);
}

TEST(ParseJsonText, RefusesWhatIsNotStrictJson) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string input;
  };
  // The s suffix keeps bytes after a NUL. As a plain C string, the first NUL case would shrink to
  // a valid object and be accepted. The last case has 2036 levels, counting the object around the
  // arrays.
  const Case cases[] = {
      {"empty text", ""},
      {"trailing comma", "{\"a\": 1,}"},
      {"single quotes", "{'a': 1}"},
      {"two values", "{} {}"},
      {"NaN is not JSON", "NaN"},
      {"invalid UTF-8 in a string", std::string("\"\xff\"")},
      {"unterminated", "{\"a\": "},
      {"a NUL byte does not end the text", "{\"a\": 1}\0 garbage ]]]"s},
      {"a NUL byte before bytes that are not text", "{}\0\xff"s},
      {"a NUL byte alone", std::string(1, '\0')},
      {"nested deeper than the limit", std::string(MAX_JSON_DEPTH + 1, '[') + std::string(MAX_JSON_DEPTH + 1, ']')},
      {"2035 levels in an object", "{\"local_ip\": " + std::string(2035, '[') + std::string(2035, ']') + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse_json_text(c.input);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidInput& e) {
      EXPECT_STRNE(e.what(), "");
    }
  }
}

}  // namespace
}  // namespace lumivane
