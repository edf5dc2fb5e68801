// The command line of lumivane-ctl read into typed commands, and what it prints and sends.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ui/common/errors.hpp"
#include "ui/ctl/ctl_answer.hpp"
#include "ui/ctl/ctl_command.hpp"
#include "ui/ctl/ctl_format.hpp"
#include "ui/ctl/ctl_program.hpp"

namespace lumivane {
namespace {

using Args = std::vector<std::string>;

// Channels count from 1, as the user types them, while the arrays of a DeviceSnapshot count from
// 0.
ControlRef in(int channel, Control field) {
  return {ControlGroup::input, field, channel};
}
ControlRef out(int channel, Control field) {
  return {ControlGroup::output, field, channel};
}
// A link belongs to a whole group, so its channel is 0, and the request built from it carries no
// channel at all.
ControlRef link(ControlGroup group) {
  return {group, Control::link, 0};
}

// Builds the command a parse should yield. Fields not set here keep the defaults of CtlCommand, so
// a row names only the port or JSON flag it expects to differ.
CtlCommand command(CtlAction action, int port = CTL_DEFAULT_PORT, bool json = false) {
  CtlCommand c;
  c.port = port;
  c.json = json;
  c.action = std::move(action);
  return c;
}

// The flag is found by where it stands: before the command or after the preset's name it is an
// option, but directly after recall it fills the name's place and is taken as text.
TEST(CtlCommand, PhantomOkMayComeAnywhereAnOptionMay) {
  struct Case {
    const char* name;
    Args args;
    bool want;
  };
  const Case cases[] = {
      {"after the name", {"recall", "Hot mics", "--phantom-ok"}, true},
      {"before the command", {"--phantom-ok", "set", "link", "inputs", "on"}, true},
      {"left out", {"recall", "Hot mics"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_ctl_command(c.args).phantom_ok, c.want);
  }
  // Where the preset's name belongs, the word is the name.
  EXPECT_EQ(std::get<RecallCommand>(parse_ctl_command({"recall", "--phantom-ok"}).action).name, "--phantom-ok");
}

// Compares the whole parsed command with ==, so a row about an option also checks the action, and
// a row about an action also checks that port and JSON flag kept their defaults.
TEST(CtlCommand, ReadsEveryCommandAsTheUserWritesIt) {
  struct Case {
    const char* name;
    Args args;
    CtlCommand want;
  };
  // A word in the place of a value or a preset name is taken as it stands, so -6 is a level and
  // -loud a name. Elsewhere options may stand between the command's words: set output --json 1
  // level -1.5 gives the same action as without --json. After -- even --json is a name. Help wins
  // over an incomplete command, as set -h shows.
  const Case cases[] = {
      {"get a gain", {"get", "input", "1", "gain"}, command(GetCommand{in(1, Control::gain)})},
      {"get a link", {"get", "link", "outputs"}, command(GetCommand{link(ControlGroup::output)})},
      {"set a gain", {"set", "input", "1", "gain", "24"}, command(SetCommand{in(1, Control::gain), 24.0})},
      {"a negative level is a value, not an option",
       {"set", "output", "2", "level", "-6"},
       command(SetCommand{out(2, Control::level), -6.0})},
      {"half a decibel",
       {"set", "output", "2", "level", "-6.5"},
       command(SetCommand{out(2, Control::level), -6.5})},
      {"a value as get prints it",
       {"set", "input", "2", "gain", "18", "dB"},
       command(SetCommand{in(2, Control::gain), 18.0})},
      {"dB written on the number",
       {"set", "output", "1", "level", "-3dB"},
       command(SetCommand{out(1, Control::level), -3.0})},
      {"48V on", {"set", "input", "1", "phantom", "on"}, command(SetCommand{in(1, Control::phantom), true})},
      {"off in capitals",
       {"set", "output", "2", "mute", "OFF"},
       command(SetCommand{out(2, Control::mute), false})},
      {"line mode",
       {"set", "input", "2", "mode", "line"},
       command(SetCommand{in(2, Control::mode), InputMode::line})},
      {"mic as the page writes it",
       {"set", "input", "1", "mode", "Mic"},
       command(SetCommand{in(1, Control::mode), InputMode::mic})},
      {"link the inputs",
       {"set", "link", "inputs", "on"},
       command(SetCommand{link(ControlGroup::input), true})},
      {"recall by a name with spaces", {"recall", "Soundcheck A"}, command(RecallCommand{"Soundcheck A"})},
      {"a preset whose name begins with a minus", {"recall", "-loud"}, command(RecallCommand{"-loud"})},
      {"state as JSON", {"state", "--json"}, command(StateCommand{}, CTL_DEFAULT_PORT, true)},
      {"options before the command",
       {"--port", "9000", "--json", "state"},
       command(StateCommand{}, 9000, true)},
      {"a port written with =", {"--port=8768", "disconnect"}, command(DisconnectCommand{}, 8768)},
      {"an option between the command words",
       {"set", "output", "--json", "1", "level", "-1.5"},
       command(SetCommand{out(1, Control::level), -1.5}, CTL_DEFAULT_PORT, true)},
      {"an option after the value",
       {"set", "output", "1", "level", "-1.5", "--port", "9001"},
       command(SetCommand{out(1, Control::level), -1.5}, 9001)},
      {"-- ends the options", {"--", "recall", "--json"}, command(RecallCommand{"--json"})},
      {"connect",
       {"connect", "169.254.105.31", "169.254.217.249"},
       command(ConnectCommand{"169.254.105.31", "169.254.217.249"})},
      {"help", {"--help"}, command(HelpCommand{})},
      {"help among words", {"set", "-h"}, command(HelpCommand{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_ctl_command(c.args), c.want);
  }
}

// Each refusal must be an InvalidInput whose message matches exactly, so a change of wording in
// the parser has to be made here as well.
TEST(CtlCommand, RefusesWhatItCannotRead) {
  struct Case {
    const char* why;
    Args args;
    std::string message;
  };
  // Where a line has more than one mistake, the message shows which is met first. In set output 1
  // level --json -1.5, --json fills the value's place and fails as a number, so the spare -1.5 is
  // not reported. The channel place works alike: -1 is refused as a channel, not as an unknown
  // option.
  const Case cases[] = {
      {"nothing to do", {}, "name a command: get, set, recall, state, connect or disconnect"},
      {"a command of another program", {"mute"}, "unknown command: mute"},
      {"channel 3 does not exist", {"get", "input", "3", "gain"}, "channel must be 1 or 2: 3"},
      {"a channel that looks like an option is still a channel",
       {"get", "input", "-1", "gain"},
       "channel must be 1 or 2: -1"},
      {"outputs have no gain", {"get", "output", "1", "gain"}, "unknown output control: gain (level, mute)"},
      {"inputs have no level",
       {"set", "input", "1", "level", "-6"},
       "unknown input control: level (gain, phantom, hpf, pad, mode)"},
      {"a link written as a control",
       {"get", "input", "1", "link"},
       "unknown input control: link (gain, phantom, hpf, pad, mode)"},
      {"no such link", {"get", "link", "both"}, "unknown link: both (inputs or outputs)"},
      {"no value", {"set", "input", "1", "gain"}, "give the value to set"},
      {"a word for a gain",
       {"set", "input", "1", "gain", "loud"},
       "expected a number in dB, such as 24 or -6.5: loud"},
      {"a number with nothing after the point",
       {"set", "output", "1", "level", "-6."},
       "expected a number in dB, such as 24 or -6.5: -6."},
      {"in a value's place an option's name is the value",
       {"set", "output", "1", "level", "--json", "-1.5"},
       "expected a number in dB, such as 24 or -6.5: --json"},
      {"a plus sign", {"set", "input", "1", "gain", "+6"}, "expected a number in dB, such as 24 or -6.5: +6"},
      {"a number for a switch", {"set", "input", "1", "phantom", "1"}, "expected on or off: 1"},
      {"a number for the mode", {"set", "input", "1", "mode", "0"}, "expected mic or line: 0"},
      {"two values", {"set", "input", "1", "gain", "24", "27"}, "unexpected word: 27"},
      {"get takes no value", {"get", "input", "1", "gain", "24"}, "unexpected word: 24"},
      {"recall needs a name", {"recall"}, "name the preset to recall"},
      {"connect needs both addresses",
       {"connect", "169.254.105.31"},
       "give the interface's address and the device's: connect 169.254.1.2 169.254.3.4"},
      {"an option nobody knows", {"--verbose", "state"}, "unknown option: --verbose"},
      {"a port that is no number",
       {"--port", "http", "state"},
       "--port must be a port number from 1 to 65535: http"},
      {"port 0 names no server", {"--port", "0", "state"}, "--port must be a port number from 1 to 65535: 0"},
      {"a port beyond the range",
       {"--port=65536", "state"},
       "--port must be a port number from 1 to 65535: 65536"},
      {"a port missing", {"state", "--port"}, "--port needs a port number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      parse_ctl_command(c.args);
      // Reached only when nothing was thrown. ADD_FAILURE() does not end the test, so the
      // remaining rows still run, with the trace naming the row that was accepted.
      ADD_FAILURE() << "accepted";
    } catch (const InvalidInput& e) {
      EXPECT_EQ(message_of(e), c.message);
    }
  }
}

// Takes a typed value through change_for(), which turns it into the device's units, and
// change_request(), which turns that into the JSON body.
TEST(CtlFormat, SendsTheChangeTheServiceTakes) {
  struct Case {
    const char* name;
    SetCommand set;
    std::string body;
  };
  // Gain stays in dB, but a level becomes a raw number of half-decibel steps counted up from the
  // bottom: raw = 255 + 2 × dB. So 0 dB gives 255, -6.5 dB gives 255 - 13 = 242 and -127.5 dB
  // gives 0. The mode is sent as a number and switches as true or false.
  const Case cases[] = {
      {"gain in dB",
       {in(1, Control::gain), 24.0},
       R"({"group": "input", "field": "gain", "channel": 1, "value": 24})"},
      {"a gain off its steps goes to the service, whose rule answers it",
       {in(2, Control::gain), 25.0},
       R"({"group": "input", "field": "gain", "channel": 2, "value": 25})"},
      {"0 dB is the top raw level",
       {out(1, Control::level), 0.0},
       R"({"group": "output", "field": "level", "channel": 1, "value": 255})"},
      {"-6.5 dB",
       {out(2, Control::level), -6.5},
       R"({"group": "output", "field": "level", "channel": 2, "value": 242})"},
      {"the bottom of the range",
       {out(2, Control::level), -127.5},
       R"({"group": "output", "field": "level", "channel": 2, "value": 0})"},
      {"a switch",
       {in(1, Control::hpf), true},
       R"({"group": "input", "field": "hpf", "channel": 1, "value": true})"},
      {"line is mode 1",
       {in(1, Control::mode), InputMode::line},
       R"({"group": "input", "field": "mode", "channel": 1, "value": 1})"},
      {"a link has no channel",
       {link(ControlGroup::output), false},
       R"({"group": "output", "field": "link", "value": false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bodies are compared as text, so key order and spacing count, and a whole number must
    // print without a decimal point: 24.0 is sent as 24.
    EXPECT_EQ(dump_json(change_request(change_for(c.set))), c.body);
  }
}

TEST(CtlFormat, RefusesNumbersTheControlCannotHold) {
  struct Case {
    const char* why;
    SetCommand set;
    std::string message;
  };
  // In raw steps 0.5 dB would be 256 and -128 dB would be -1, both outside 0 to 255, and -6.3 dB
  // would be 242.4, which is not whole. The gain of 1e12 is whole but too large for a 32-bit int;
  // converting such a double to int is undefined in C++, so the range has to be checked before the
  // conversion.
  const Case cases[] = {
      {"above 0 dB", {out(1, Control::level), 0.5}, "Output level must be -127.5–0 dB in 0.5 dB steps."},
      {"below the range",
       {out(1, Control::level), -128.0},
       "Output level must be -127.5–0 dB in 0.5 dB steps."},
      {"between half-decibel steps",
       {out(1, Control::level), -6.3},
       "Output level must be -127.5–0 dB in 0.5 dB steps."},
      {"a fraction of a decibel of gain",
       {in(1, Control::gain), 24.5},
       "Gain must be 0–66 dB in 3 dB steps."},
      {"a gain no integer holds", {in(1, Control::gain), 1e12}, "Gain must be 0–66 dB in 3 dB steps."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      change_for(c.set);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidInput& e) {
      EXPECT_EQ(message_of(e), c.message);
    }
  }
}

// The device state shared by the tests below. The two channels differ in every setting, and so do
// the two links, so a value read from the wrong channel or group shows up as a mismatch.
DeviceSnapshot sample_snapshot() {
  DeviceSnapshot s;
  // After the channel come the gain in dB, phantom, the two switches hpf and pad, and the mode,
  // where 0 is mic and 1 is line.
  s.inputs[0] = {1, 18, true, false, false, 0};
  s.inputs[1] = {2, 66, false, true, true, 1};
  // Outputs hold the channel, the raw level and mute. Raw 255 is 0 dB and raw 242 is -6.5 dB.
  s.outputs[0] = {1, 255, false};
  s.outputs[1] = {2, 242, true};
  s.input_link = false;
  s.output_link = true;
  return s;
}

// value_in() picks one control out of the snapshot and converts it once; the printed text and the
// JSON answer are both made from that one value, so they cannot disagree about the units.
TEST(CtlFormat, PrintsConfirmedValuesInThePagesUnits) {
  struct Case {
    ControlRef control;
    std::string text;
    std::string json;
  };
  // Levels come back through the inverse of the sending rule: (242 - 255) / 2 = -6.5 dB. The JSON
  // answer gives the mode as a word, mic or line, unlike the request, which sends its number. A
  // link is named link inputs, in the word order of the command, not with the group first.
  const Case cases[] = {
      {in(1, Control::gain), "18 dB", R"({"control": "input 1 gain", "value": 18, "text": "18 dB"})"},
      {in(2, Control::gain), "66 dB", R"({"control": "input 2 gain", "value": 66, "text": "66 dB"})"},
      {in(1, Control::phantom), "on", R"({"control": "input 1 phantom", "value": true, "text": "on"})"},
      {in(2, Control::pad), "on", R"({"control": "input 2 pad", "value": true, "text": "on"})"},
      {in(1, Control::mode), "mic", R"({"control": "input 1 mode", "value": "mic", "text": "mic"})"},
      {in(2, Control::mode), "line", R"({"control": "input 2 mode", "value": "line", "text": "line"})"},
      {out(1, Control::level), "0 dB", R"({"control": "output 1 level", "value": 0, "text": "0 dB"})"},
      {out(2, Control::level), "-6.5 dB",
       R"({"control": "output 2 level", "value": -6.5, "text": "-6.5 dB"})"},
      {out(2, Control::mute), "on", R"({"control": "output 2 mute", "value": true, "text": "on"})"},
      {link(ControlGroup::input), "off", R"({"control": "link inputs", "value": false, "text": "off"})"},
      {link(ControlGroup::output), "on", R"({"control": "link outputs", "value": true, "text": "on"})"},
  };
  const DeviceSnapshot snapshot = sample_snapshot();
  for (const auto& c : cases) {
    // The control's own words serve as the trace, so a failing row is named without a separate
    // label.
    SCOPED_TRACE(control_words(c.control));
    const ControlValue value = value_in(snapshot, c.control);
    EXPECT_EQ(value_text(value), c.text);
    EXPECT_EQ(dump_json(value_answer(c.control, value)), c.json);
  }
}

// Put set in front of a control's line and it is a command the parser reads: input 1 gain 18 dB
// works because a separate dB after the number is accepted. Connection details come first, then
// the inputs, the outputs and the links.
TEST(CtlFormat, EveryLineOfTheStateReadsLikeTheCommandThatWouldSetIt) {
  ServiceState state;
  state.connected = true;
  state.device_ip = "169.254.217.249";
  state.local_ip = "169.254.105.31";
  state.interface = "en0";
  state.busy = "set";
  state.snapshot = sample_snapshot();
  // The whole text is compared, so the order of lines and the final newline are part of the
  // expectation. The error line is absent because no error was set.
  EXPECT_EQ(state_text(state),
            "connected yes\n"
            "device 169.254.217.249\n"
            "interface en0 (169.254.105.31)\n"
            "busy set\n"
            "input 1 gain 18 dB\ninput 1 phantom on\ninput 1 hpf off\ninput 1 pad off\ninput 1 mode mic\n"
            "input 2 gain 66 dB\ninput 2 phantom off\ninput 2 hpf on\ninput 2 pad on\ninput 2 mode line\n"
            "output 1 level 0 dB\noutput 1 mute off\noutput 2 level -6.5 dB\noutput 2 mute on\n"
            "link inputs off\nlink outputs on\n");
  // A default state is not connected and has no snapshot. Lines without a value are left out, so
  // only the connection and the error remain, with no empty device, interface or busy line.
  ServiceState idle;
  idle.error = "Connection lost.";
  EXPECT_EQ(state_text(idle), "connected no\nerror Connection lost.\n");
}

// Reading has to be tolerant and strict at once: null for busy and error is accepted, and so are
// keys this test does not look at, such as events and age_seconds, but a record of the wrong shape
// must throw.
TEST(CtlAnswer, ReadsTheStateRecordAndRefusesAnotherProgramsJson) {
  const Json record = parse_json_text(
      R"({"connected": true, "demo": true, "busy": null, "error": null, "local_ip": "169.254.105.31",)"
      R"( "device_ip": "169.254.217.249", "interface": "Demo interface", "snapshot": {"inputs": [)"
      R"({"channel": 1, "gain": 18, "pad": false, "phantom": true, "hpf": false, "mode": 0},)"
      R"({"channel": 2, "gain": 66, "pad": true, "phantom": false, "hpf": true, "mode": 1}],)"
      R"( "outputs": [{"channel": 1, "level": 255, "mute": false}, {"channel": 2, "level": 242, "mute": true}],)"
      R"( "input_link": false, "output_link": true}, "updated_at": 1.5, "events": [], "candidates": [], "age_seconds": 0.1})");
  const ServiceState state = state_from_json(record);
  EXPECT_TRUE(state.connected);
  EXPECT_EQ(state.interface, "Demo interface");
  // ASSERT ends the test here when there is no snapshot; the lines below dereference it, which
  // would be undefined on an empty optional.
  ASSERT_TRUE(state.snapshot);
  // The record spells out the values of sample_snapshot() by key, so this also checks that each
  // key lands in the right field.
  EXPECT_EQ(state.snapshot->inputs, sample_snapshot().inputs);
  EXPECT_EQ(state.snapshot->outputs, sample_snapshot().outputs);
  EXPECT_TRUE(state.snapshot->output_link);

  struct Case {
    const char* why;
    const char* json;
  };
  // All five texts are well-formed JSON, so what must be refused is their content: the wrong outer
  // type, missing keys, a number for a boolean, too few channels, or a string for a number. The
  // last row has complete channels and links, and its only wrong type is the gain "18" in quotes.
  const Case bad[] = {
      {"not an object", "[1, 2]"},
      {"an error answer", R"({"error": "Not found."})"},
      {"connected as a number", R"({"connected": 1, "demo": false, "snapshot": null})"},
      {"a snapshot with one input",
       R"({"connected": true, "demo": false, "snapshot": {"inputs": [{}], "outputs": []}})"},
      {"a gain as text",
       R"({"connected": true, "demo": false, "snapshot": {"inputs": [)"
       R"({"channel": 1, "gain": "18", "pad": false, "phantom": true, "hpf": false, "mode": 0},)"
       R"({"channel": 2, "gain": 66, "pad": true, "phantom": false, "hpf": true, "mode": 1}],)"
       R"( "outputs": [{"channel": 1, "level": 255, "mute": false}, {"channel": 2, "level": 242, "mute": true}],)"
       R"( "input_link": false, "output_link": true}})"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.why);
    EXPECT_THROW(state_from_json(parse_json_text(c.json)), InvalidInput);
  }
}

// recall_from_json() reads the service's report and recall_text() words it. A clean recall is one
// line; one that stopped lists what was applied, what failed, what the device holds now and what
// was not tried.
TEST(CtlFormat, SaysWhatARecallDid) {
  struct Case {
    const char* name;
    const char* answer;
    std::string text;
  };
  const std::string gain = R"({"control": "input.1.gain", "from": 0, "to": 30})";
  // The same change three times is enough, because a successful recall prints only the count; the
  // row with one change checks the singular.
  const std::string three = "[" + gain + ", " + gain + ", " + gain + "]";
  const std::string three_sets =
      R"({"applied": )" + three + R"(, "failed": null, "not_applied": [], "changed_meanwhile": []})";
  const std::string one_set =
      R"({"applied": [)" + gain + R"(], "failed": null, "not_applied": [], "changed_meanwhile": []})";
  // Nothing was applied, yet three values were held back, so the text must say so instead of
  // claiming that nothing needed changing. The held list may also be missing, as in the strings
  // above.
  const std::string held_only = R"({"applied": [], "failed": null, "not_applied": [], "changed_meanwhile": [],
      "held": ["input.1.gain", "input.2.gain", "input.1.phantom"]})";
  const std::string one_and_held = R"({"applied": [)" + gain + R"(], "failed": null, "not_applied": [],
      "changed_meanwhile": [], "held": ["input.1.phantom"]})";
  // The total is applied + failed + not applied, here 1 + 1 + 1, hence 1 of 3. Values arrive in
  // device units and are converted for print: level 200 is (200 - 255) / 2 = -27.5 dB. For a
  // control changed meanwhile, found is what the device has now and expected is what the recall
  // left.
  const std::string stopped = R"({"error": "The device is taking longer than expected.", "applied": [)" + gain +
                              R"(], "failed": {"control": "output.1.mute", "from": false, "to": true,
      "message": "No echo.", "device_holds": true},
      "not_applied": [{"control": "output.1.level", "from": 255, "to": 200}],
      "changed_meanwhile": [{"control": "input.2.hpf", "expected": false, "found": true}],
      "held": ["input.2.hpf"]})";
  // A null device_holds means the value could not be read back, which is different from false, a
  // switch known to be off. The name input.link has no channel part and is printed as link inputs.
  const std::string unread = R"({"applied": [], "failed": {"control": "input.link", "from": false, "to": true,
      "message": "Lost.", "device_holds": null}, "not_applied": [], "changed_meanwhile": [], "held": []})";
  // The rows keep pointers from c_str(), so the strings above must stay alive and unchanged until
  // the loop is done. The last row is a plain state record without an applied list: it gives no
  // counts, so the text states only that the preset was recalled.
  const Case cases[] = {
      {"three sets", three_sets.c_str(), "Recalled \u201cSoundcheck A\u201d: 3 changes applied."},
      {"one set", one_set.c_str(), "Recalled \u201cSoundcheck A\u201d: 1 change applied."},
      {"safes held back every difference", held_only.c_str(),
       "Recalled \u201cSoundcheck A\u201d: nothing changed; 3 values held by safes or left out."},
      {"one set, one held", one_and_held.c_str(),
       "Recalled \u201cSoundcheck A\u201d: 1 change applied; 1 value held by safes or left out."},
      {"stopped partway: the whole report", stopped.c_str(),
       "Recall of \u201cSoundcheck A\u201d stopped: 1 of 3 changes applied.\n"
       "applied: input 1 gain 0 dB \u2192 30 dB\n"
       "failed: output 1 mute off \u2192 on: No echo.\n"
       "the device holds output 1 mute on\n"
       "not applied: output 1 level 0 dB \u2192 -27.5 dB\n"
       "changed meanwhile: input 2 hpf on (the recall left it off)\n"
       "1 value held by safes or left out."},
      {"the read after the failure failed", unread.c_str(),
       "Recall of \u201cSoundcheck A\u201d stopped: 0 of 1 changes applied.\n"
       "failed: link inputs off \u2192 on: Lost.\n"
       "what the device holds for link inputs could not be read"},
      {"already there", R"({"applied": [], "failed": null, "not_applied": [], "changed_meanwhile": []})",
       "Recalled \u201cSoundcheck A\u201d: nothing needed changing."},
      {"only the state after a long recall", R"({"connected": true, "demo": false, "snapshot": null})",
       "Recalled \u201cSoundcheck A\u201d."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recall_text("Soundcheck A", recall_from_json(parse_json_text(c.answer))), c.text);
  }
}

// Runs the whole program with words the parser refuses. The parser's message is wrapped between
// the program's name and the pointer to --help, and the exit code is CTL_USAGE.
TEST(CtlProgram, AMistakenWordIsOneLineNamingItAndWhereHelpIs) {
  struct Case {
    const char* name;
    Args args;
    std::string err;
  };
  const Case cases[] = {
      {"a mode that is none", {"set", "input", "1", "mode", "banana"},
       "lumivane-ctl: error: expected mic or line: banana (see lumivane-ctl --help)\n"},
      {"a switch word that is none", {"set", "input", "2", "phantom", "maybe"},
       "lumivane-ctl: error: expected on or off: maybe (see lumivane-ctl --help)\n"},
      {"no such command", {"frobnicate"}, "lumivane-ctl: error: unknown command: frobnicate (see lumivane-ctl --help)\n"},
      {"no such option", {"--loud", "state"}, "lumivane-ctl: error: unknown option: --loud (see lumivane-ctl --help)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New streams for each row, since a shared one would still hold the previous row's message and
    // break the exact comparison.
    std::ostringstream out, err;
    EXPECT_EQ(run_ctl(c.args, out, err), CTL_USAGE);
    // Errors go to the error stream alone, so a script that captures the normal output does not
    // take a message for an answer.
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), c.err);
  }
  // Nothing at all asked for: the usage is the answer.
  std::ostringstream out, err;
  // With no words the parser alone would ask for a command by name, but run_ctl() prints the usage
  // instead, on the error stream and with the same exit code. Only its opening words are searched
  // for, so the rest of the help can change freely.
  EXPECT_EQ(run_ctl({}, out, err), CTL_USAGE);
  EXPECT_NE(err.str().find("Usage: lumivane-ctl"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace lumivane
