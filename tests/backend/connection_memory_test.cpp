// The service's connection notes kept in the store's settings file, and settings files of
// earlier versions, which have no such notes.

#include "ui/backend/connection_memory.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"
#include "ui/backend/preset_store.hpp"
#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

const ReconnectTarget TARGET{"169.254.105.31", "169.254.217.249"};

// Members are built in declaration order: the folder path needs temp, the store needs the folder,
// and memory needs the store. The log callback writes into logged through this, so logged must be
// declared before memory and outlive it.
struct Memory : ::testing::Test {
  testing::TempDir temp;
  std::filesystem::path folder = temp.path() / "data";
  std::shared_ptr<PresetStore> store = std::make_shared<PresetStore>(folder);
  std::vector<std::string> logged;
  std::shared_ptr<ConnectionMemory> memory =
      settings_connection_memory(store, [this](const std::string& line) { logged.push_back(line); });
};

TEST_F(Memory, NotesTheConnectionBesideThePagesSettingsAndAnotherRunFindsIt) {
  StoreSettings page;
  page.safes = {"links"};
  page.channel_names = {{"input.1", "Vocal"}};
  page.interface = "169.254.1.1";
  store->change_settings(0, page);

  // The page's write at revision 0 made revision 1, so this note is the second write and returns
  // 2.
  EXPECT_EQ(memory->remember(TARGET), 2);
  EXPECT_EQ(memory->remember(TARGET), std::nullopt) << "nothing new, nothing written";
  // A new store on the same folder shows what reached the file, not what the first store holds in
  // memory.
  const StoreSettings after = PresetStore(folder).settings().settings;
  EXPECT_EQ(after.safes, page.safes);
  EXPECT_EQ(after.channel_names, page.channel_names);
  EXPECT_EQ(after.interface, TARGET.local_ip) << "the interface that connected";
  EXPECT_EQ(after.device, TARGET.device_ip);
  EXPECT_TRUE(after.connected);

  auto next_run = settings_connection_memory(std::make_shared<PresetStore>(folder), {});
  EXPECT_EQ(next_run->recall().connected, TARGET);
  EXPECT_TRUE(next_run->recall().auto_reconnect);

  // Letting go is itself a write, so the revision moves from 2 to 3. next_run was made before that
  // write, so its recall below has to pick up a change made through another store.
  EXPECT_EQ(memory->remember(std::nullopt), 3);
  const RememberedConnection let_go = next_run->recall();
  EXPECT_EQ(let_go.connected, std::nullopt);
  EXPECT_EQ(PresetStore(folder).settings().settings.device, TARGET.device_ip) << "the address stays for the page";
}

TEST_F(Memory, AnotherWriterInBetweenIsReadAgainNotOverwritten) {
  PresetStore other(folder);
  StoreSettings theirs;
  theirs.channel_names = {{"output.2", "Wedge"}};
  store->settings();  // this store has read revision 0
  // This write takes revision 1 while the fixture's store still knows revision 0. remember must
  // therefore work from the newer settings and return 2, with the other writer's channel name
  // kept.
  other.change_settings(0, theirs);
  EXPECT_EQ(memory->remember(TARGET), 2);
  EXPECT_EQ(store->settings().settings.channel_names, theirs.channel_names);
}

TEST_F(Memory, AFolderThatCannotBeWrittenIsToldAndTheConnectionGoesOn) {
  std::filesystem::create_directories(folder.parent_path());
  // A regular file at the folder's own path blocks creating the folder or writing in it, and does
  // so whatever the user's permissions are.
  std::ofstream(folder) << "a file where the folder should be";
  auto blocked = settings_connection_memory(std::make_shared<PresetStore>(folder),
                                            [this](const std::string& line) { logged.push_back(line); });
  // The same empty result also means there was nothing new to write, so the logged line is what
  // tells a failure apart.
  EXPECT_EQ(blocked->remember(TARGET), std::nullopt);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("The connection could not be noted in the settings: ")) << logged[0];
}

TEST(StoreSettingsConnection, OlderFilesReadWithTheDefaultsAndDefaultsAreNotWritten) {
  const Json older = {{"interface", "169.254.105.31"}, {"device", "169.254.217.249"}, {"safes", Json::array()},
                      {"channel_names", Json::object()}, {"preset_order", Json::array()}};
  const StoreSettings read = settings_from_json(older);
  EXPECT_FALSE(read.connected);
  EXPECT_TRUE(read.auto_reconnect);
  // Writing back gives the five members alone: connected at false and auto_reconnect at true are
  // the defaults and are left out.
  EXPECT_EQ(to_json(read), older);

  Json newer = older;
  // Both flags take the opposite of their default, so both must appear when the settings are
  // written back.
  newer["connected"] = true;
  newer["auto_reconnect"] = false;
  const StoreSettings both = settings_from_json(newer);
  EXPECT_TRUE(both.connected);
  EXPECT_FALSE(both.auto_reconnect);
  EXPECT_EQ(to_json(both), newer);

  struct Case {
    const char* name;  // why it is refused
    const char* member;
    Json value;
    std::string want;
  };
  // Neither 0 nor null passes for false: a flag that is present must be a real boolean.
  const Case cases[] = {
      {"a flag as text", "connected", "yes", "settings: connected must be true or false"},
      {"a flag as a number", "auto_reconnect", 0, "settings: auto_reconnect must be true or false"},
      {"a flag as null", "auto_reconnect", nullptr, "settings: auto_reconnect must be true or false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a valid file and adds one wrong member, so the message can come from
    // that member alone.
    Json spoilt = older;
    spoilt[c.member] = c.value;
    try {
      settings_from_json(spoilt);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidInput& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

}  // namespace
}  // namespace lumivane
