// The strict preset reader in the page's words, the list edits, and the settings' checks.

#include "ui/backend/preset.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/backend/preset_samples.hpp"
#include "ui/backend/preset_list.hpp"
#include "ui/backend/store_settings.hpp"
#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

using testing::sample_preset;

// Turns the outcome of an action into one text, so that the tables can compare kind and message
// together: 400 for invalid input, 409 for another failure. The InvalidInput handler stands first
// so that such an error is reported as 400 even if it would also match Failure. Other exceptions
// pass through and fail the test.
std::string refusal(const std::function<void()>& action) {
  try {
    action();
  } catch (const InvalidInput& e) {
    return "400 " + message_of(e);
  } catch (const Failure& e) {
    return "409 " + message_of(e);
  }
  return "accepted";
}

std::vector<std::string> names_of(const std::vector<Preset>& list) {
  std::vector<std::string> out;
  for (const Preset& p : list) out.push_back(p.name);
  return out;
}

// Writing keeps the spaces around the name and reading removes them, so the expected name is
// changed only after the JSON has been made.
TEST(PresetReader, AcceptsWhatItWritesAndTrimsTheName) {
  Preset p = sample_preset("  Night show ", 5);
  Json json = to_json(p);
  p.name = "Night show";
  EXPECT_EQ(preset_from_json(json, "preset 1"), p);
  // Fractions of a second are optional in the time; the sample's own form has none.
  json["saved_at"] = "2026-01-31T18:30:00.125Z";
  // 66 is also the highest gain allowed, 22 steps of 3 dB.
  json["values"]["inputs"][0]["gain"] = 66.0;  // the page's numbers have no integer type
  EXPECT_NO_THROW(preset_from_json(json, "preset 1"));
  EXPECT_EQ(presets_from_document(preset_document({p, sample_preset("B")})).size(), 2u);
}

TEST(PresetReader, RefusesInThePagesWords) {
  struct Case {
    std::string name;  // why the preset is refused
    std::function<void(Json&)> spoil;
    std::string want;
  };
  // Messages about the set of fields or the name say only "preset 1"; once the name is known, the
  // later checks add it. Several values sit just past a limit: 61 characters against 60, and level
  // 256 against 255. Gain 13 lies between the steps 12 and 15, while 69 is a true step, 23 * 3,
  // and fails only for being above 66.
  const std::vector<Case> cases = {
      {"not an object", [](Json& p) { p = Json::array(); }, "preset 1 must be an object"},
      {"a field the format lacks", [](Json& p) { p["colour"] = "red"; }, "preset 1 has an unknown field \"colour\""},
      {"a field left out", [](Json& p) { p.erase("device"); }, "preset 1 lacks the field \"device\""},
      {"a blank name", [](Json& p) { p["name"] = " \t "; }, "preset 1: the name must be text of 1–60 characters"},
      {"a name of 61 characters", [](Json& p) { p["name"] = std::string(61, 'n'); },
       "preset 1: the name must be text of 1–60 characters"},
      {"a name that is a number", [](Json& p) { p["name"] = 7; }, "preset 1: the name must be text of 1–60 characters"},
      {"a local time", [](Json& p) { p["saved_at"] = "2026-01-31T18:30:00"; },
       "preset 1 “A”: saved_at must be a UTC time such as 2026-01-31T18:30:00Z"},
      {"month 13", [](Json& p) { p["saved_at"] = "2026-13-01T18:30:00Z"; },
       "preset 1 “A”: saved_at must be a UTC time such as 2026-01-31T18:30:00Z"},
      {"an octet past 255", [](Json& p) { p["device"] = "169.254.10.256"; },
       "preset 1 “A”: device must be an IPv4 address or null"},
      {"a host name", [](Json& p) { p["device"] = "dpro.local"; }, "preset 1 “A”: device must be an IPv4 address or null"},
      {"values not an object", [](Json& p) { p["values"] = 3; }, "preset 1 “A”, values must be an object"},
      {"one input only", [](Json& p) { p["values"]["inputs"].erase(1); },
       "preset 1 “A”: inputs must list exactly two channels"},
      {"channels swapped", [](Json& p) { p["values"]["outputs"][0]["channel"] = 2; },
       "preset 1 “A”, output 1: channel must be 1 (found 2)"},
      {"a gain between steps", [](Json& p) { p["values"]["inputs"][1]["gain"] = 13; },
       "preset 1 “A”, input 2: gain must be 0–66 dB in 3 dB steps (found 13)"},
      {"a gain past 66", [](Json& p) { p["values"]["inputs"][0]["gain"] = 69; },
       "preset 1 “A”, input 1: gain must be 0–66 dB in 3 dB steps (found 69)"},
      {"a level past 255", [](Json& p) { p["values"]["outputs"][1]["level"] = 256; },
       "preset 1 “A”, output 2: level must be a raw level 0–255 (found 256)"},
      {"mode as a word", [](Json& p) { p["values"]["inputs"][0]["mode"] = "Line"; },
       "preset 1 “A”, input 1: mode must be 0 (Mic) or 1 (Line) (found \"Line\")"},
      {"48V as a number", [](Json& p) { p["values"]["inputs"][0]["phantom"] = 1; },
       "preset 1 “A”, input 1: phantom must be true or false (found 1)"},
      {"a link as text", [](Json& p) { p["values"]["output_link"] = "on"; },
       "preset 1 “A”: output_link must be true or false (found \"on\")"},
      {"linked inputs that differ", [](Json& p) { p["values"]["input_link"] = true; },
       "preset 1 “A”: the input link is on, but input 1 and input 2 differ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case spoils a fresh copy, so only one thing is wrong at a time. Seed 3 gives input 1 a
    // gain of 9 while input 2 has 12, which is why merely turning the input link on makes the
    // preset invalid.
    Json p = to_json(sample_preset("A", 3));
    c.spoil(p);
    // The second argument is the label that the messages begin with; the reader does not work out
    // the position itself.
    EXPECT_EQ(refusal([&] { preset_from_json(p, "preset 1"); }), "400 " + c.want);
  }
}

TEST(PresetReader, RefusesDocumentsInThePagesWords) {
  // Kept const because every case copies it, and the one with 201 presets also takes its preset
  // from here.
  const Json good = preset_document({sample_preset("A")});
  struct Case {
    std::string name;  // why the document is refused
    std::function<void(Json&)> spoil;
    std::string want;
  };
  // Presets are numbered from 1 in the messages, so the empty object added after the good one is
  // reported as preset 2. Of all the fields it lacks, the name is the one reported.
  const std::vector<Case> cases = {
      {"another format", [](Json& d) { d["format"] = "x"; }, "is not a Lumivane preset file"},
      {"no version", [](Json& d) { d.erase("version"); }, "has no format version; this page reads version 1"},
      {"a newer version", [](Json& d) { d["version"] = 2; }, "has format version 2; this page reads version 1"},
      {"an extra member", [](Json& d) { d["revision"] = 4; }, "the file has an unknown field \"revision\""},
      {"no presets", [](Json& d) { d["presets"] = Json::array(); }, "holds no presets"},
      {"201 presets", [&](Json& d) { d["presets"] = Json(std::vector<Json>(201, good["presets"][0])); },
       "holds more than 200 presets"},
      {"a bad second preset", [](Json& d) { d["presets"].push_back(Json::object()); },
       "preset 2 lacks the field \"name\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json d = good;
    c.spoil(d);
    // Only the start of the message is compared, so a reader may add further words after it. The 4
    // is the length of "400 ", and a document that was accepted still differs because "accepted"
    // does not begin that way.
    EXPECT_EQ(refusal([&] { presets_from_document(d); }).substr(0, 4 + c.want.size()), "400 " + c.want);
  }
}

TEST(PresetList, EditsAnswerTheNewListOrRefuseAndChangeNothing) {
  // The edits take this list and answer a new one. It is const and shared by all cases, so each
  // case starts from the same three names. "B (2)" is there to make the renaming on import step
  // over a number already in use.
  const std::vector<Preset> list = {sample_preset("A"), sample_preset("B"), sample_preset("B (2)")};
  struct Case {
    std::string name;
    std::function<std::vector<Preset>()> edit;
    std::string want;  // names after, or the refusal
  };
  // Joins the names with commas, so that one text can stand for the list's content and order.
  auto names = [](const std::vector<Preset>& l) {
    std::string out;
    for (const auto& n : names_of(l)) out += (out.empty() ? "" : ",") + n;
    return out;
  };
  // On import the first B finds "B" and "B (2)" taken and becomes "B (3)"; the second must also
  // avoid that one and becomes "B (4)", while D is free and keeps its name. The last case adds 198
  // presets to 3, which makes 201, one past the limit, and the whole import is refused instead of
  // being cut at 200.
  const std::vector<Case> cases = {
      {"save adds at the end", [&] { return save_preset(list, sample_preset("C"), false); }, "A,B,B (2),C"},
      {"save keeps a taken name", [&] { return save_preset(list, sample_preset("B"), false); },
       "409 A preset named “B” exists already."},
      {"save replaces in place when asked", [&] { return save_preset(list, sample_preset("A", 9), true); }, "A,B,B (2)"},
      {"rename", [&] { return rename_preset(list, "A", "Z"); }, "Z,B,B (2)"},
      {"rename onto a taken name", [&] { return rename_preset(list, "A", "B"); }, "409 A preset named “B” exists already."},
      {"rename a missing preset", [&] { return rename_preset(list, "Q", "Z"); }, "409 No preset is named “Q”."},
      {"delete", [&] { return delete_preset(list, "B"); }, "A,B (2)"},
      {"delete a missing preset", [&] { return delete_preset(list, "Q"); }, "409 No preset is named “Q”."},
      {"reorder", [&] { return reorder_presets(list, {"B (2)", "A", "B"}); }, "B (2),A,B"},
      {"reorder naming one twice", [&] { return reorder_presets(list, {"A", "A", "B"}); },
       "400 The new order must name every preset once."},
      {"reorder leaving one out", [&] { return reorder_presets(list, {"A", "B"}); },
       "400 The new order must name every preset once."},
      {"import renames clashes as the page does",
       [&] { return import_presets(list, {sample_preset("B"), sample_preset("B"), sample_preset("D")}); },
       "A,B,B (2),B (3),B (4),D"},
      {"import past 200 adds nothing",
       [&] { return import_presets(list, std::vector<Preset>(198, sample_preset("X"))); },
       "409 Nothing was imported: the store keeps at most 200 presets."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = "accepted";
    try {
      // The list returned is needed here, and refusal() would drop it, so the same mapping of
      // errors to 400 and 409 is repeated below.
      got = names(c.edit());
    } catch (const InvalidInput& e) {
      got = "400 " + message_of(e);
    } catch (const Failure& e) {
      got = "409 " + message_of(e);
    }
    EXPECT_EQ(got, c.want);
  }
  // Replacing a preset leaves the names as they were, so the table cannot tell whether the content
  // changed. This looks at the replaced entry itself, which must stay first and hold the values of
  // seed 9.
  EXPECT_EQ(save_preset(list, sample_preset("A", 9), true)[0], sample_preset("A", 9));
}

TEST(StoreSettingsReader, RefusesWhatThePageCouldNotUse) {
  // The nested braces make an object from pairs of key and value but a list from plain texts, so
  // channel_names is an object while safes and preset_order are lists.
  const Json good = {{"interface", "169.254.105.31"}, {"device", nullptr}, {"safes", {"preamps", "links"}},
                     {"channel_names", {{"input.1", "Vocal"}}}, {"preset_order", {"A", "B"}}};
  // Comparing the whole object shows that output_homes may be left out, and that it is then not
  // added when the settings are written back.
  EXPECT_EQ(to_json(settings_from_json(good)), good);
  Json with_homes = good;
  // 0 and 255 are the two ends of the range, and both must be accepted. With 0 in use as a real
  // home level, it cannot also stand for no home.
  with_homes["output_homes"] = {{"output.1", 0}, {"output.2", 255}};
  EXPECT_EQ(to_json(settings_from_json(with_homes)), with_homes);
  struct Case {
    std::string name;  // why the settings are refused
    std::function<void(Json&)> spoil;
    std::string want;
  };
  // Homes are raw level steps, so 256 is one too many and -20.5 is refused as a decibel figure.
  // They belong to outputs alone, which is why input.1 is unknown there although channel_names
  // accepts it. Names in the order follow the rule for preset names, so the message carries that
  // rule's words after its own prefix.
  const std::vector<Case> cases = {
      {"a member left out", [](Json& s) { s.erase("safes"); }, "settings lacks the field \"safes\""},
      {"an unknown member", [](Json& s) { s["theme"] = "dark"; }, "settings has an unknown field \"theme\""},
      {"an interface by name", [](Json& s) { s["interface"] = "eth0"; },
       "settings: interface must be an IPv4 address or null"},
      {"an unknown safe", [](Json& s) { s["safes"] = {"everything"}; }, "settings: safes holds an unknown safe \"everything\""},
      {"a safe twice", [](Json& s) { s["safes"] = {"links", "links"}; }, "settings: safes names \"links\" twice"},
      {"a channel that does not exist", [](Json& s) { s["channel_names"]["input.3"] = "X"; },
       "settings: channel_names has an unknown channel \"input.3\""},
      {"an empty channel name", [](Json& s) { s["channel_names"]["output.1"] = ""; },
       "settings: the name of output.1 must be text of 1–40 characters"},
      {"a channel name of 41 characters", [](Json& s) { s["channel_names"]["output.1"] = std::string(41, 'x'); },
       "settings: the name of output.1 must be text of 1–40 characters"},
      {"a preset named twice in the order", [](Json& s) { s["preset_order"] = {"A", "A"}; },
       "settings: preset_order names “A” twice"},
      {"a blank preset name in the order", [](Json& s) { s["preset_order"] = {" "}; },
       "settings: preset_order: the name must be text of 1–60 characters"},
      {"an input has no home level", [](Json& s) { s["output_homes"] = {{"input.1", 0}}; },
       "settings: output_homes has an unknown output \"input.1\""},
      {"a home above the device's top step", [](Json& s) { s["output_homes"] = {{"output.1", 256}}; },
       "settings: the home of output.1 must be a level of 0–255"},
      {"a home in dB rather than steps", [](Json& s) { s["output_homes"] = {{"output.2", -20.5}}; },
       "settings: the home of output.2 must be a level of 0–255"},
      {"homes as a list", [](Json& s) { s["output_homes"] = {215, 215}; }, "settings: output_homes must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The assignment copies good, so the change made by one case does not reach the next.
    Json s = good;
    c.spoil(s);
    EXPECT_EQ(refusal([&] { settings_from_json(s); }), "400 " + c.want);
  }
}

}  // namespace
}  // namespace lumivane
