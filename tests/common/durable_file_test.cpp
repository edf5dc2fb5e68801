// The durable replace's order of calls, the store files' reader on things that are no
// regular file, and the start's clearing of temporary files left by killed writers.

#include "ui/common/durable_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "tests/support/unfit_files.hpp"

namespace lumivane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::read_file;

// Checks how store files are replaced, read and tidied up, on real files in a temporary folder.
// The replace is watched through DurableSteps, whose hooks note each call and then do the real
// work, so both the order of calls and the resulting content can be compared. The reader meets
// missing, ordinary, largest allowed and unfit files, and must neither hang on an unfit one nor
// change it. The clearing is tried on writers' temporary names and on near misses of them.
TEST(DurableReplace, FlushesTheFileThenRenamesThenFlushesTheFolder) {
  TempDir dir;
  std::vector<std::string> calls;
  DurableSteps steps;
  steps.flush = [&](int fd, const std::string& what) {
    struct stat st {};
    // The hook gets only a descriptor, so the file type is what tells the folder's flush from the
    // file's.
    ASSERT_EQ(::fstat(fd, &st), 0);
    calls.push_back(S_ISDIR(st.st_mode) ? "flush the folder" : "flush the file");
    flush_to_disk(fd, what);
  };
  // The first 14 characters are ".presets.json."; the random rest of the temporary name is cut off
  // so that the text can be compared.
  steps.rename = [&](const char* from, const char* to) {
    // Whatever was flushed before this must already hold the new bytes.
    calls.push_back("rename " + fs::path(from).filename().string().substr(0, 14) + " to " + fs::path(to).filename().string());
    return std::rename(from, to);
  };
  // Creates the file first, so the watched call replaces an existing one.
  replace_file_durably(dir.path(), "presets.json", "new");
  replace_file_durably(dir.path(), "presets.json", "newer", steps);
  // Renaming before the file's flush could leave the final name on incomplete data after a power
  // cut, and without the folder's flush the rename itself could be lost.
  EXPECT_EQ(calls, (std::vector<std::string>{"flush the file", "rename .presets.json. to presets.json", "flush the folder"}));
  EXPECT_EQ(read_file(dir.path() / "presets.json"), "newer");
}

TEST(StoreFileReader, ReadsOnlyARegularFileOfAtMost4MiB) {
  TempDir dir;
  const fs::path file = dir.path() / "presets.json";
  EXPECT_EQ(read_store_file(dir.path(), "presets.json"), std::nullopt) << "a missing file is no file";
  { std::ofstream(file) << "{}"; }
  EXPECT_EQ(read_store_file(dir.path(), "presets.json"), "{}");
  // Grows the file to exactly the limit, the largest size that must still be accepted.
  fs::resize_file(file, MAX_STORE_FILE_BYTES);
  EXPECT_EQ(read_store_file(dir.path(), "presets.json")->size(), MAX_STORE_FILE_BYTES) << "4 MiB itself is read";
  fs::remove(file);

  const std::string want = "presets.json in " + dir.path().string() +
                           " is not a regular file of at most 4 MiB; move it aside.";
  for (const auto& c : testing::unfit_files()) {
    SCOPED_TRACE(c.name);
    c.make(file);
    const std::string before = testing::file_kind(file);
    // Stays "read" if nothing is thrown, so an unfit file that was accepted fails the comparison
    // with the message.
    std::string got = "read";
    // Opening a pipe that has no writer can block for good, so the read runs under a time limit.
    const bool ended = testing::ends_within(10s, file, [&] {
      try {
        read_store_file(dir.path(), "presets.json");
      } catch (const UnfitStoreFile& e) {
        got = message_of(e);
      }
    });
    EXPECT_TRUE(ended) << "the reader waited for a writer";
    EXPECT_EQ(got, want);
    EXPECT_EQ(testing::file_kind(file), before) << "left as it was";
    fs::remove(file);
  }
}

TEST(StaleTemporaries, OnlyTheWritersOwnNamesAreRemoved) {
  TempDir dir;
  const fs::path& folder = dir.path();
  struct Case {
    std::string name;  // why it goes or stays
    std::string file;
    bool removed;
  };
  // A name goes only if it is a dot, a listed store file, a dot and exactly six letters or digits.
  const std::vector<Case> cases = {
      {"a presets writer's", ".presets.json.Ab12Cd", true},
      {"a settings writer's", ".settings.json.ZZZZZZ", true},
      {"a paired-devices writer's, holding credential hashes", ".paired-devices.json.x1Y2z3", true},
      {"the store file itself", "presets.json", false},
      {"five random characters: not mkstemp's", ".presets.json.Ab12C", false},
      {"seven random characters", ".presets.json.Ab12Cd7", false},
      {"a character mkstemp never uses", ".presets.json.Ab-2Cd", false},
      {"no leading dot", "presets.json.Ab12Cd", false},
      {"another program's file", ".notes.json.Ab12Cd", false},
      {"a file set aside", "presets.json.unreadable-20261218T120000Z", false},
      {"the lock", ".lock", false},
  };
  for (const auto& c : cases) std::ofstream(folder / c.file) << "x";
  // This name fits the pattern in full, so only being a directory can save it.
  fs::create_directory(folder / ".presets.json.Dir123");
  fs::create_directory(folder / "sub");
  std::ofstream(folder / "sub" / ".presets.json.Ab12Cd") << "x";

  remove_stale_temporaries(folder, {"presets.json", "settings.json", "paired-devices.json"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!fs::exists(folder / c.file), c.removed) << c.file;
  }
  EXPECT_TRUE(fs::is_directory(folder / ".presets.json.Dir123")) << "only regular files go";
  EXPECT_TRUE(fs::exists(folder / "sub" / ".presets.json.Ab12Cd")) << "only in the folder itself";
}

}  // namespace
}  // namespace lumivane
