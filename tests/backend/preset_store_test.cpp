// The preset store on real folders: what one store writes another reads, files that cannot
// be read are kept, a folder that cannot be written loses nothing, writers that share a
// folder never overwrite each other, and a writer killed at any moment leaves a whole file.

#include "ui/backend/preset_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/backend/preset_samples.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"
#include "ui/backend/preset_list.hpp"
#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::sample_preset;
using ::testing::HasSubstr;

// Reads in binary mode so that comparisons are byte for byte. A file that cannot be opened gives
// an empty string, not an error.
std::string file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, so the file is flushed and closed before the function returns and a
// store opened next sees all of it. A failed write is not reported here.
void write_text(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> names_of(const std::vector<Preset>& list) {
  std::vector<std::string> out;
  for (const Preset& p : list) out.push_back(p.name);
  return out;
}

// Wraps a save as an edit function: the store hands it the current list and takes back the new
// one. The edit holds its own copy of the preset, and the false means that a name already taken is
// refused, not replaced.
PresetStore::PresetEdit adding(Preset p) {
  return [p = std::move(p)](std::vector<Preset> list) { return save_preset(std::move(list), p, false); };
}

// Makes a folder read-only until destruction: by its mode, or, for the superuser whom modes
// do not stop, by a read-only mount of it in a mount namespace of this process's own.
class ReadOnlyFolder {
 public:
  // Callers must ask ok() before relying on the folder being read-only. It stays false when a
  // mount step fails, and for the superuser on systems other than Linux.
  explicit ReadOnlyFolder(fs::path folder) : folder_(std::move(folder)) {
    if (::geteuid() != 0) {
      // Read and execute stay on, so files inside can still be listed and read, but none can be
      // created, renamed or removed.
      fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
      ok_ = true;
      return;
    }
#ifdef __linux__
    // Each step runs only if the one before it succeeded. The private remount of "/" keeps the
    // later mounts from spreading outside the new namespace, and binding the folder onto itself
    // turns it into a mount point, which the read-only remount below needs.
    ok_ = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          ::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    // Noted before the remount, so that a bind mount whose remount fails is still detached by
    // undo().
    mounted_ = ok_;
    // With MS_BIND the remount changes the flags of this one mount, not of the whole file system
    // beneath it.
    ok_ = ok_ && ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
#endif
  }
  ~ReadOnlyFolder() { undo(); }
  // May run twice, once from the test and once from the destructor: the second call finds mounted_
  // false and only sets the mode again. The error_code form keeps it from throwing, which matters
  // in a destructor and while a read-only mount refuses the mode change.
  void undo() {
    std::error_code ec;
    fs::permissions(folder_, fs::perms::owner_all, ec);
#ifdef __linux__
    // MNT_DETACH takes the mount out of the tree at once, even if something still has a file open
    // in it.
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
#endif
    mounted_ = false;
  }
  bool ok() const { return ok_; }

 private:
  fs::path folder_;
  bool ok_ = false;
  bool mounted_ = false;
};

class StoreFolder : public ::testing::Test {
 protected:
  // A test may leave the folder read-only; the temporary folder's removal needs it open again.
  ~StoreFolder() override {
    // A test may end before any store has made the folder; the error_code form turns that into an
    // ignored error, not an exception from a destructor. This body runs before the members are
    // destroyed, so the temporary folder still exists here.
    std::error_code ec;
    fs::permissions(folder, fs::perms::owner_all, ec);
  }
  // Gives bare names in no fixed order, since directory iteration promises none; comparisons must
  // therefore ignore order. Dot files such as ".lock" are included.
  std::vector<fs::path> files_in_folder() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
    return out;
  }
  // The order of these three members matters: root refers into temp, and folder is built from
  // root, so each must be declared after the one it uses.
  testing::TempDir temp;
  const fs::path& root = temp.path();
  // Only the path is formed here. Neither level below the temporary root exists until a store
  // makes it.
  fs::path folder = root / "data" / "lumivane";
};

TEST_F(StoreFolder, WhatOneStoreWritesAnotherReadsInPrivateFiles) {
  PresetStore first(folder);
  EXPECT_EQ(first.presets().revision, 0);
  EXPECT_TRUE(first.presets().notice.empty());
  EXPECT_FALSE(fs::exists(folder)) << "reading alone makes no folder";

  // The first argument is the revision the caller last saw. Each accepted change adds one, so 0
  // leads to 1 here and 1 leads to 2 on the next save.
  first.change_presets(0, adding(sample_preset("Rehearsal", 1)));
  const auto saved = first.change_presets(1, adding(sample_preset("Show — night", 4)));
  EXPECT_EQ(saved.revision, 2);
  StoreSettings settings;
  settings.interface = "169.254.105.31";
  settings.device = "169.254.10.20";
  settings.safes = {"preamps", "links"};
  settings.channel_names = {{"input.1", "Vocal"}, {"output.2", "Wedge"}};
  settings.preset_order = {"Show — night", "Rehearsal"};
  // Settings count their revisions apart from presets: 0 is right here although the presets
  // already stand at 2.
  first.change_settings(0, settings);

  PresetStore second(folder);
  const auto read = second.presets();
  EXPECT_EQ(read.revision, 2);
  // The two seeds cover both forms of the device field: 1 is odd and gives an address, 4 is even
  // and gives none.
  EXPECT_EQ(read.presets, (std::vector<Preset>{sample_preset("Rehearsal", 1), sample_preset("Show — night", 4)}));
  EXPECT_EQ(second.settings().settings, settings);
  EXPECT_EQ(second.settings().revision, 1);

  // Masking with perms::all leaves out the set-id and sticky bits, so only the access bits are
  // compared: 0700 for the folder and 0600 for each file.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const char* name : {PRESETS_FILE, SETTINGS_FILE}) {
    EXPECT_EQ(fs::status(folder / name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
  // The page's own reader takes the file once the store's revision is left out.
  Json doc = parse_json_text(file_text(folder / PRESETS_FILE));
  EXPECT_EQ(doc["revision"], 2);
  // The document reader refuses members it does not know, revision among them, so it must go
  // before the file is read as an exported document.
  doc.erase("revision");
  EXPECT_EQ(presets_from_document(doc), read.presets);
  EXPECT_THAT(files_in_folder(), ::testing::UnorderedElementsAre(".lock", PRESETS_FILE, SETTINGS_FILE))
      << "no temporary file stays behind";
}

TEST_F(StoreFolder, AFileThatCannotBeReadIsKeptAsideAndTheStoreStartsEmpty) {
  // The valid text comes from a real save, so the damaged cases below differ from a good file only
  // where they were changed.
  const std::string good = [&] {
    PresetStore store(folder);
    store.change_presets(0, adding(sample_preset("Kept", 2)));
    return file_text(folder / PRESETS_FILE);
  }();
  struct Case {
    std::string name;  // why the file cannot be read
    std::string bytes;
    std::string reason;
  };
  // The invalid preset comes from replacing nine characters, the eight of the key with its colon
  // and space plus one digit. Seed 2 gives input 1 a gain of 2 * 3 = 6, which becomes 5 and so
  // falls between the 3 dB steps, while the text stays valid JSON.
  const std::vector<Case> cases = {
      {"cut short by a crash of another program", good.substr(0, good.size() / 2), "parse error"},
      {"not JSON at all", "\x01\x02 garbage", "parse error"},
      {"another program's file", R"({"format": "other", "version": 1, "presets": []})", "is not a Lumivane preset file"},
      {"a newer format", R"({"format": "lumivane-presets", "version": 2, "revision": 1, "presets": []})",
       "has format version 2; this page reads version 1"},
      {"an invalid preset", std::string(good).replace(good.find("\"gain\": "), 9, "\"gain\": 5"), "gain must be 0–66 dB"},
      {"no revision", R"({"format": "lumivane-presets", "version": 1, "presets": []})", "lacks the field \"revision\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(folder / PRESETS_FILE, c.bytes);
    PresetStore store(folder);
    const auto read = store.presets();
    EXPECT_EQ(read.revision, 0);
    EXPECT_TRUE(read.presets.empty());
    EXPECT_THAT(read.notice, HasSubstr(c.reason));
    // The bad file is moved, not copied: its old name must be free again once the store has been
    // read.
    EXPECT_FALSE(fs::exists(folder / PRESETS_FILE));
    const std::string marker = "it was kept as ";
    ASSERT_NE(read.notice.find(marker), std::string::npos) << read.notice;
    // The path is cut out of the notice itself, between the marker and the words about the empty
    // list. The notice must therefore give a path that can be opened as it stands, and a change to
    // its wording breaks this step.
    const std::string rest = read.notice.substr(read.notice.find(marker) + marker.size());
    const fs::path aside = rest.substr(0, rest.find(" and the list starts empty"));
    EXPECT_EQ(file_text(aside), c.bytes);
    // A save afterwards writes a new file beside the kept one.
    store.change_presets(0, adding(sample_preset("New")));
    EXPECT_EQ(file_text(aside), c.bytes);
    EXPECT_EQ(PresetStore(folder).presets().presets, std::vector<Preset>{sample_preset("New")});
    fs::remove(folder / PRESETS_FILE);
  }
  int kept = 0;
  // starts_with gives a bool, which adds 1 for each file set aside. All cases share one folder, so
  // a smaller sum than the number of cases means that one kept file replaced another.
  for (const auto& name : files_in_folder()) kept += name.string().starts_with("presets.json.unreadable-");
  EXPECT_EQ(kept, static_cast<int>(cases.size())) << "each bad file has a name of its own, none overwritten";

  // This is valid JSON with the wrong shape: safes is a text where a list belongs. The count of
  // kept preset files was taken above, so this file does not disturb it.
  write_text(folder / SETTINGS_FILE, "{\"revision\": 1, \"settings\": {\"safes\": \"all\"}}");
  PresetStore store(folder);
  EXPECT_THAT(store.settings().notice, HasSubstr("it was kept as "));
  EXPECT_EQ(store.settings().settings, StoreSettings{});
}

TEST_F(StoreFolder, AFolderThatCannotBeWrittenGivesAClearErrorAndLosesNothing) {
  PresetStore store(folder);
  store.change_presets(0, adding(sample_preset("Before")));
  const std::string before = file_text(folder / PRESETS_FILE);
  ReadOnlyFolder read_only(folder);
  // Without this, a system that forbids the mounts would let the save below succeed and fail the
  // test for the wrong reason.
  if (!read_only.ok()) GTEST_SKIP() << "this system lets no folder be made read-only here";

  try {
    store.change_presets(1, adding(sample_preset("After")));
    ADD_FAILURE() << "a read-only folder took a change";
  } catch (const NetworkError& e) {
    EXPECT_THAT(message_of(e), HasSubstr("The change could not be stored in " + folder.string()));
    // The two texts match the two ways the folder is closed: the mode gives the first and the
    // read-only mount gives the second.
    EXPECT_THAT(message_of(e), ::testing::AnyOf(HasSubstr("Permission denied"), HasSubstr("Read-only file system")));
    EXPECT_THAT(message_of(e), HasSubstr("Nothing was changed."));
  }
  EXPECT_THROW(store.change_settings(0, StoreSettings{}), NetworkError);
  const auto now = store.presets();
  EXPECT_EQ(now.revision, 1);
  EXPECT_EQ(names_of(now.presets), std::vector<std::string>{"Before"});
  EXPECT_EQ(file_text(folder / PRESETS_FILE), before);

  read_only.undo();
  // Revision 1 is still the right one to pass, which shows that the refused attempts used up no
  // revision number.
  EXPECT_EQ(store.change_presets(1, adding(sample_preset("After"))).revision, 2);
}

TEST_F(StoreFolder, AChangeAgainstAnOldRevisionIsRefusedWithTheCurrentList) {
  PresetStore one(folder);
  PresetStore other(folder);
  EXPECT_EQ(one.presets().revision, other.presets().revision);
  one.change_presets(0, adding(sample_preset("First")));
  // Both stores saw revision 0, but the save through the first moved the folder to 1. The second
  // must notice that from the folder, since nothing else connects the two objects.
  EXPECT_THROW(other.change_presets(0, adding(sample_preset("Second"))), StaleRevision);
  const auto now = other.presets();
  EXPECT_EQ(now.revision, 1);
  EXPECT_EQ(names_of(now.presets), std::vector<std::string>{"First"});

  one.change_settings(0, StoreSettings{});
  EXPECT_THROW(other.change_settings(0, StoreSettings{}), StaleRevision);
}

// Two stores on one folder, each adding its own presets as fast as it can and retrying on a
// stale revision: every addition of both ends up in the file.
TEST_F(StoreFolder, WritersSharingAFolderLoseNothing) {
  constexpr int EACH = 40;
  auto writer = [&](const std::string& prefix) {
    // Each thread has a store of its own, so the writers meet only through the folder, as two
    // programs would.
    PresetStore store(folder);
    for (int i = 0; i < EACH; ++i) {
      while (true) {
        try {
          // Reading the revision and making the change are two separate calls, so the other writer
          // can save in between. The change is then refused as stale and the loop reads the
          // revision again.
          store.change_presets(store.presets().revision, adding(sample_preset(prefix + std::to_string(i), i)));
          break;
        } catch (const StaleRevision&) {
        }
      }
    }
  };
  std::thread a(writer, "a");
  std::thread b(writer, "b");
  a.join();
  b.join();
  const auto now = PresetStore(folder).presets();
  // Refused attempts must not count: 2 * 40 additions give revision 80 exactly. The distinct names
  // a0 to a39 and b0 to b39 then show that no addition replaced another.
  EXPECT_EQ(now.revision, 2 * EACH);
  const auto names = names_of(now.presets);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 2u * EACH);
}

// A writer process killed at a random moment, again and again: the file always parses and
// holds the list of the last revision the writer reported, or of the one after it.
TEST_F(StoreFolder, AWriterKilledAtAnyMomentLeavesTheOldOrTheNewList) {
  std::mt19937 random(std::random_device{}());
  constexpr int RUNS = 30;
  for (int run = 0; run < RUNS; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // The count is far more than a run gets through, so the writer is still saving when the kill
    // arrives.
    testing::ChildProcess writer({testing::build_path("tests/preset_writer"), folder.string(), "100000"});
    // The writer is already running, so this may be any revision it has reached. Waiting for the
    // one after it works in either case, and the newline in the wanted text keeps "saved 1" from
    // matching "saved 10".
    const std::int64_t start = PresetStore(folder).presets().revision;
    // At least one save of this run, so that the kill falls among writes, not at start.
    ASSERT_TRUE(writer.wait_for_output("saved " + std::to_string(start + 1) + "\n", 20s)) << writer.err();
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
    // SIGKILL cannot be caught, so the writer gets no chance to finish a write or tidy up.
    writer.signal(SIGKILL);
    ASSERT_TRUE(writer.wait(10s).has_value());
    // Starts from the revision read above and is overwritten by each "saved" line in turn, leaving
    // the last one printed.
    std::int64_t reported = start;
    for (std::size_t at = writer.out().find("saved "); at != std::string::npos; at = writer.out().find("saved ", at + 1)) {
      reported = std::stoll(writer.out().substr(at + 6));
    }
    const auto read = PresetStore(folder).presets();
    ASSERT_EQ(read.notice, "");
    // The writer prints after it has stored, so a kill between the two leaves the file one
    // revision ahead of the output.
    ASSERT_TRUE(read.revision == reported || read.revision == reported + 1) << read.revision << " after " << reported;
    // list_at rebuilds the list from the revision alone. Revision 41 must hold 41 % 40 + 1 = 2
    // presets, "Rev 41 no 0" and "Rev 41 no 1", so a mixture of two lists cannot pass.
    ASSERT_EQ(read.presets, testing::list_at(read.revision));
  }
  EXPECT_THAT(files_in_folder(), ::testing::UnorderedElementsAre(".lock", PRESETS_FILE))
      << "a start clears what killed writers left";
}

}  // namespace
}  // namespace lumivane
