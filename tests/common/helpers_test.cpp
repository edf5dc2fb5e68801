#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "ui/common/command_runner.hpp"
#include "ui/common/errors.hpp"
#include "ui/common/text.hpp"
#include "ui/common/token.hpp"

namespace lumivane {
namespace {

TEST(Token, IsFortyThreeUrlSafeCharactersAndNewEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string token = make_token();
    ASSERT_EQ(token.size(), 43u);
    for (char c : token) {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << token;
    }
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Token, MatchesOnlyTheExactToken) {
  const std::string token = make_token();
  EXPECT_TRUE(token_matches(token, token));
  EXPECT_FALSE(token_matches(token.substr(1), token));
  EXPECT_FALSE(token_matches(token + "x", token));
  EXPECT_FALSE(token_matches("", token));
  std::string other = token;
  other.back() = other.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(token_matches(other, token));
}

TEST(ParseIpv4, AcceptsOnlyStrictDottedQuads) {
  struct Case {
    const char* input;
    bool ok;
  };
  const Case cases[] = {
      {"169.254.217.249", true}, {"0.0.0.0", true},      {"255.255.255.255", true},
      {"256.1.1.1", false},      {"01.2.3.4", false},    {"1.2.3", false},
      {"1.2.3.4.5", false},      {"", false},            {" 1.2.3.4", false},
      {"1.2.3.4 ", false},       {"1..3.4", false},      {"a.b.c.d", false},
      {"1.2.3.0004", false},     {"+1.2.3.4", false},    {"1.2.3.4/24", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_ipv4(c.input).has_value(), c.ok);
  }
  EXPECT_THROW(require_ipv4("300.1.1.1"), InvalidInput);
}

TEST(RunCommand, CapturesStandardOutputOnly) {
  CommandResult r = run_command({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.output, "out\n");
  EXPECT_EQ(r.exit_status, 3);
}

TEST(RunCommand, UsesNoShellForItsArguments) {
  CommandResult r = run_command({"echo", "$HOME", "a;b", "`x`"});
  EXPECT_EQ(r.output, "$HOME a;b `x`\n");
}

TEST(RunCommand, MissingProgramIsANetworkErrorWithTheSystemsMessage) {
  try {
    run_command({"lumivane-no-such-program"});
    FAIL() << "started";
  } catch (const NetworkError& e) {
    EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
  }
}

TEST(RunCommand, TimeLimitKillsTheWholeProcessGroup) {
  auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the pipe open; the limit must still end the wait.
  EXPECT_THROW(run_command({"sh", "-c", "sleep 30 & sleep 30"}, std::chrono::milliseconds(300)), Failure);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace lumivane
