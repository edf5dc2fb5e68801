/*
 * Exercises four helpers through their observable results: token making and matching, running a
 * child command, and finding a program's real folder. The command tests start real processes (sh,
 * echo, true), so they need a POSIX system and use short limits to bound the wait. The folder test
 * builds an installed layout with links in a temporary directory and compares resolved paths. The
 * tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "ui/common/command_runner.hpp"
#include "tests/support/backend_process.hpp"
#include "ui/common/errors.hpp"
#include "ui/common/paths.hpp"
#include "ui/common/token.hpp"

namespace lumivane {
namespace {

// 43 characters from a 64-sign alphabet carry at most 43 * 6 = 258 bits. The set drops duplicates,
// so a size of 50 after 50 rounds proves that no token came twice.
TEST(Token, IsFortyThreeUrlSafeCharactersAndNewEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string token = make_token();
    ASSERT_EQ(token.size(), 43u);
    for (char c : token) {
      // The cast matters because std::isalnum is undefined for negative values, which a plain char
      // can hold.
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
  // Swaps the last character for one that surely differs, so the length stays equal and the
  // refusal must come from the content.
  other.back() = other.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(token_matches(other, token));
}

TEST(RunCommand, CapturesStandardOutputOnly) {
  // A non-zero exit is returned as a status, not thrown, and the text written to standard error
  // stays out of the output.
  CommandResult r = run_command({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.output, "out\n");
  EXPECT_EQ(r.exit_status, 3);
}

TEST(RunCommand, UsesNoShellForItsArguments) {
  // With a shell in between, $HOME would be expanded, the semicolon would split the command and
  // the backquotes would run x.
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
  // Both sleeps last 30 seconds, so ending within 5 shows that the call waited for neither of
  // them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The time limit is told apart by its type, never by its message or by the general Failure
// that other refusals share; a command that cannot start keeps the system's error code.
TEST(RunCommand, EachFailureHasItsOwnKind) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string want;
  };
  // The expected message joins the arguments with single spaces and writes the 300 ms limit as 0.3
  // seconds. The second command closes its output at once, so end of file on the pipe must not be
  // taken for the end of the process.
  const std::vector<Case> cases = {
      {"still running at the limit", {"sh", "-c", "sleep 30"}, "time-out: Command 'sh -c sleep 30' timed out after 0.3 seconds"},
      {"output closed, still running at the limit", {"sh", "-c", "exec >&-; sleep 30"},
       "time-out: Command 'sh -c exec >&-; sleep 30' timed out after 0.3 seconds"},
      {"no such program", {"lumivane-no-such-program"}, "system error " + std::to_string(ENOENT)},
      {"ends in time", {"true"}, "status 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    try {
      got = "status " + std::to_string(run_command(c.argv, std::chrono::milliseconds(300)).exit_status);
    } catch (const CommandTimeout& e) {
      got = std::string("time-out: ") + e.what();
    } catch (const NetworkError& e) {
      // The number alone is ambiguous across categories, so the category is checked beside it.
      got = "system error " + std::to_string(e.code().value());
      EXPECT_EQ(e.code().category(), std::system_category());
    } catch (const std::exception& e) {
      got = std::string("other: ") + e.what();
    }
    EXPECT_EQ(got, c.want);
  }
}

// An installed layout: the program in lib/lumivane beside its page, a relative link in bin/,
// as the platform reports the running program however it was started.
TEST(RealParent, FindsTheProgramsOwnFolderThroughEveryLink) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  // The temporary directory may itself lie behind a link. Resolving it first lets the expected
  // paths equal the fully resolved results.
  const fs::path root = fs::canonical(dir.path());
  const fs::path prefix = root / "prefix";
  fs::create_directories(prefix / "lib" / "lumivane");
  fs::create_directories(prefix / "bin");
  fs::create_directories(root / "elsewhere");
  std::ofstream(prefix / "lib" / "lumivane" / "lumivane") << "program";
  // A relative link target is resolved from the link's own folder, here bin/, and not from the
  // working directory.
  fs::create_symlink("../lib/lumivane/lumivane", prefix / "bin" / "lumivane");
  fs::create_symlink(prefix / "bin" / "lumivane", root / "elsewhere" / "lumivane");
  fs::create_directory_symlink(prefix, root / "linked-prefix");
  const fs::path want = prefix / "lib" / "lumivane";

  struct Case {
    const char* name;
    fs::path input;
    fs::path want;
  };
  // The link in elsewhere needs two steps: first to bin/lumivane, then to lib/lumivane/lumivane,
  // whose parent is the answer.
  const Case cases[] = {
      {"the program itself", want / "lumivane", want},
      {"the bin link of an installed program", prefix / "bin" / "lumivane", want},
      {"a link to the bin link", root / "elsewhere" / "lumivane", want},
      {"through a linked prefix", root / "linked-prefix" / "bin" / "lumivane", want},
      {"with . and .. on the way", prefix / "bin" / ".." / "lib" / "." / "lumivane" / "lumivane", want},
      {"relative to the working directory", fs::relative(prefix / "bin" / "lumivane"), want},
      // Nothing to resolve (a program replaced while it runs): the reported folder still.
      {"a path that no longer exists", prefix / "gone" / "lumivane", prefix / "gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(real_parent(c.input), c.want);
  }
}

}  // namespace
}  // namespace lumivane
