// The console's command language without a terminal or a device: lines to commands,
// the refusals users see, the word rules and the help text.

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "ui/common/errors.hpp"
#include "ui/controller/console_commands.hpp"
#include "ui/controller/console_words.hpp"

namespace lumivane {
namespace {

using Kind = CommandKind;
using Fn = ChannelFunction;

// The comparison covers the whole ConsoleCommand, so a field left out of the braces must come back
// with its default. The order is kind, channel, function, number, switch: "i1 hpf off" gives
// {input, 1, hpf, 0, false}, where 0 is the unused number.
TEST(ParseCommand, Accepted) {
  struct Case {
    std::string name;
    std::string input;
    ConsoleCommand want;
  };
  // The parser settles the form of a line but not whether a gain is allowed, so 25 and -3 pass
  // here. Mode and level differ: their ranges are checked while parsing, as the next test shows.
  const std::vector<Case> cases = {
      {"blank line", "", {Kind::empty}},
      {"blanks only", " \t  ", {Kind::empty}},
      {"quit", "quit", {Kind::quit}},
      {"exit", "exit", {Kind::quit}},
      {"q in capitals, extra words ignored", "Q now please", {Kind::quit}},
      {"help", "HELP me", {Kind::help}},
      {"status", "Status", {Kind::status}},
      {"rx on", "rx on", {Kind::rx_monitor, 0, Fn::none, 0, true}},
      {"rx TRUE", "rx TRUE", {Kind::rx_monitor, 0, Fn::none, 0, true}},
      {"rx 0", "rx 0", {Kind::rx_monitor, 0, Fn::none, 0, false}},
      {"gain in capitals", "I1 GAIN 24", {Kind::input, 1, Fn::gain, 24}},
      {"gain with an extra word", "i1 gain 24 extra", {Kind::input, 1, Fn::gain, 24}},
      {"gain the device refuses is still parsed", "i2 gain 25", {Kind::input, 2, Fn::gain, 25}},
      {"negative gain is parsed", "i2 gain -3", {Kind::input, 2, Fn::gain, -3}},
      {"blanks around and between", "  i2   gain\t+9  ", {Kind::input, 2, Fn::gain, 9}},
      {"phantom yes", "i2 phantom YES", {Kind::input, 2, Fn::phantom, 0, true}},
      {"hpf off", "i1 hpf off", {Kind::input, 1, Fn::hpf, 0, false}},
      {"mode 1", "i1 mode 1", {Kind::input, 1, Fn::mode, 1}},
      {"mode 0", "i2 MODE 0", {Kind::input, 2, Fn::mode, 0}},
      {"ilink on", "ilink on", {Kind::input_link, 0, Fn::none, 0, true}},
      {"ilink False", "ILINK False", {Kind::input_link, 0, Fn::none, 0, false}},
      {"level 0", "o1 level 0", {Kind::output, 1, Fn::level, 0}},
      {"level 255", "o2 level 255", {Kind::output, 2, Fn::level, 255}},
      {"mute no", "O2 Mute No", {Kind::output, 2, Fn::mute, 0, false}},
      {"olink 1", "olink 1", {Kind::output_link, 0, Fn::none, 0, true}},
      {"reconnect", "reconnect", {Kind::reconnect}},
      {"network", "network eth1", {Kind::network}},
      {"third input", "i3 gain 3", {Kind::unknown}},
      {"no command of ours", "hello", {Kind::unknown}},
      {"pad has no command", "pad on", {Kind::unknown}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An exception from a refused line is not caught here. It fails the test and the remaining
    // rows do not run.
    EXPECT_EQ(parse_command(c.input), c.want);
  }
}

// The rows also fix the order of the checks: first the number of words, then the function name,
// then the value. A line with several mistakes is therefore answered with the message for the
// first of them.
TEST(ParseCommand, Refused) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;  // the message the user sees after "ERROR: "
  };
  // A level too long for 64 bits must still get the range message, not the one for text that is no
  // number. This fits parse_decimal, which gives the nearest limit on overflow.
  const std::vector<Case> cases = {
      {"gain without a value", "i1 gain", "Usage: i1 gain/phantom/hpf/mode VALUE"},
      {"usage names the command in lower case", "I2", "Usage: i2 gain/phantom/hpf/mode VALUE"},
      {"output without a value", "O2 LEVEL", "Usage: o2 level/mute VALUE"},
      {"rx alone", "rx", "Usage: rx on/off"},
      {"rx with two words", "rx on now", "Usage: rx on/off"},
      {"ilink alone", "ilink", "Usage: ilink on/off"},
      {"olink with two words", "olink on off", "Usage: olink on/off"},
      {"rx maybe", "rx maybe", "Expected on/off."},
      {"phantom maybe", "i1 phantom maybe", "Expected on/off."},
      {"mute 2", "o1 mute 2", "Expected on/off."},
      {"ilink nope", "ilink nope", "Expected on/off."},
      {"PAD is not a console command", "i1 pad on", "Unknown input function."},
      {"level belongs to outputs", "i1 level 3", "Unknown input function."},
      {"gain belongs to inputs", "o1 gain 3", "Unknown output function."},
      {"mode 2", "i1 mode 2", "Mode must be 0 or 1."},
      {"mode -1", "i2 mode -1", "Mode must be 0 or 1."},
      {"level 256", "o2 level 256", "Raw output level must be 0..255."},
      {"level -1", "o1 level -1", "Raw output level must be 0..255."},
      {"level far out of range", "o1 level 99999999999999999999999", "Raw output level must be 0..255."},
      {"gain that is no number", "i1 gain abc", "'abc' is not a whole number."},
      {"gain with a unit", "i1 gain 24db", "'24db' is not a whole number."},
      {"mode with a decimal point", "i1 mode 1.0", "'1.0' is not a whole number."},
      {"usage comes before the function check", "i1 pad", "Usage: i1 gain/phantom/hpf/mode VALUE"},
      {"the function check comes before the value", "o1 volume loud", "Unknown output function."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Caught by hand because the wording matters as well as the type. An exception of another type
    // is not caught and ends the test.
    try {
      parse_command(c.input);
      // Reached only when nothing was thrown. The failure is not fatal, so the other rows are
      // still tried.
      ADD_FAILURE() << "accepted";
    } catch (const InvalidInput& error) {
      EXPECT_EQ(std::string(error.what()), c.want);
    }
  }
}

TEST(ParseOnOff, Words) {
  struct Case {
    std::string input;
    bool want;
  };
  const std::vector<Case> cases = {
      {"on", true},   {"ON", true},   {"1", true},  {"true", true},   {"Yes", true},
      {"off", false}, {"Off", false}, {"0", false}, {"FALSE", false}, {"no", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_on_off(c.input), c.want);
  }
}

// This function gets a single word that is already cut out of the line, so " on" is refused here
// while parse_command accepts blanks around its words.
TEST(ParseOnOff, RefusedWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "nothing is no switch position"},
      {"maybe", "a word outside both lists"},
      {"y", "only whole words count, not their first letter"},
      {"2", "only 0 and 1 are numbers of a switch"},
      {" on", "blanks are removed before the words are compared, not here"},
      {"enabled", "synonyms are not guessed"},
  };
  for (const auto& [input, why] : cases) {
    // The reason serves as the trace because inputs such as "" and " on" would be hard to
    // recognise in a failure message.
    SCOPED_TRACE(why);
    try {
      parse_on_off(input);
      ADD_FAILURE() << "accepted '" << input << "'";
    } catch (const InvalidInput& error) {
      EXPECT_EQ(std::string(error.what()), "Expected on/off.");
    }
  }
}

// Two outcomes must stay apart: text that is no whole number gives nullopt, and a number too large
// for 64 bits gives the nearest limit. Leading zeros do not change the base, so "007" is 7, and
// "0x10" is refused.
TEST(ConsoleWords, Decimal) {
  struct Case {
    std::string input;
    std::optional<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"66", 66},
      {"+7", 7},
      {"-3", -3},
      {"007", 7},
      {"99999999999999999999", std::numeric_limits<std::int64_t>::max()},
      {"-99999999999999999999", std::numeric_limits<std::int64_t>::min()},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1.5", std::nullopt},
      {" 1", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // An empty optional equals only another empty one, so a parser that returned 0 for "" would
    // fail here.
    EXPECT_EQ(parse_decimal(c.input), c.want);
  }
}

TEST(HelpText, MatchesTheFixtureWhole) {
  // Binary mode keeps the line ends as they are stored, since the help text is compared byte for
  // byte.
  std::ifstream file(testing::source_path("tests/controller/fixtures/console_help.txt"), std::ios::binary);
  // Stops here because an unreadable fixture would otherwise show up as a puzzling difference from
  // an empty text.
  ASSERT_TRUE(file) << "fixture missing";
  std::ostringstream want;
  want << file.rdbuf();
  EXPECT_EQ(HELP_TEXT, want.str());
}

// "exit" and "q" work but are left out of the help, and "pad" is no command at all. The search
// respects case, hence both spellings of pad. The blank and line end around q keep it from
// matching inside other words.
TEST(HelpText, NamesNoHiddenCommand) {
  for (const std::string word : {"exit", " q\n", "pad", "PAD"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(HELP_TEXT.find(word), std::string::npos);
  }
}

}  // namespace
}  // namespace lumivane
