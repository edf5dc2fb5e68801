// Any request body: the JSON reader either refuses it as invalid input or returns a value
// that its writer prints as ASCII text reading back to the same value; for an object, the
// set validation either refuses it with one of its messages, in the order the checks run,
// or returns a change that a plain check accepts.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ui/backend/controller_service.hpp"
#include "ui/common/errors.hpp"
#include "ui/common/json.hpp"

namespace lumivane {
namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "mismatch: %s\n", what);
    std::abort();
  }
}

bool is_int(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// The message a plain reading of the rules gives, or empty when the request is valid.
std::string expected_message(const Json& data) {
  const Json group = data.contains("group") ? data["group"] : Json();
  const Json field = data.contains("field") ? data["field"] : Json();
  const Json channel = data.contains("channel") ? data["channel"] : Json();
  const Json value = data.contains("value") ? data["value"] : Json();
  const std::string g = group.is_string() ? group.get<std::string>() : "";
  const std::string f = field.is_string() ? field.get<std::string>() : "";
  const bool input = g == "input" && field.is_string() &&
                     (f == "gain" || f == "phantom" || f == "hpf" || f == "pad" || f == "mode" || f == "link");
  const bool output = g == "output" && field.is_string() && (f == "level" || f == "mute" || f == "link");
  if (!input && !output) return "Unsupported control.";
  if (f != "link" && !(is_int(channel) && (channel == 1 || channel == 2))) return "Channel must be 1 or 2.";
  if (f == "gain" || f == "level" || f == "mode") {
    if (!is_int(value)) return "This control expects an integer.";
    // Saturated huge literals compare as huge.
    const bool negative = value.is_number_integer() && value.get<std::int64_t>() < 0;
    const std::uint64_t magnitude = negative ? 0 : value.get<std::uint64_t>();
    if (f == "gain" && (negative || magnitude > 66 || magnitude % 3 != 0)) return "Gain must be 0–66 dB in 3 dB steps.";
    if (f == "level" && (negative || magnitude > 255)) return "Output raw level must be 0–255.";
    if (f == "mode" && (negative || magnitude > 1)) return "Mode must be 0 or 1.";
    return "";
  }
  if (!value.is_boolean()) return "This control expects on or off.";
  return "";
}

}  // namespace
}  // namespace lumivane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumivane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Json value;
  try {
    value = parse_json_text(text);
  } catch (const InvalidInput& e) {
    check(*e.what() != '\0', "a parser refusal without a message");
    return 0;
  }
  const std::string written = dump_json(value);
  for (unsigned char c : written) check(c < 0x80, "written JSON with non-ASCII bytes");
  check(parse_json_text(written) == value, "written JSON reads back differently");
  if (!value.is_object()) return 0;

  const std::string want = expected_message(value);
  try {
    const Change change = ControllerService::validate_change(value);
    check(want.empty(), "accepted a request the rules refuse");
    check(value["group"] == std::string(name_of(change.group)) && value["field"] == std::string(name_of(change.field)),
          "group or field");
    if (change.field == Control::link) {
      check(change.channel == 0, "a link with a channel");
    } else {
      check(value["channel"] == change.channel, "channel");
    }
    check(value_json(change) == value["value"], "value");
  } catch (const InvalidInput& e) {
    if (want != e.what()) std::fprintf(stderr, "got \"%s\", want \"%s\"\n", e.what(), want.c_str());
    check(want == e.what(), "refused with another message");
  }
  return 0;
}
