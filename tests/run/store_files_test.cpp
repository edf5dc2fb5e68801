// The backend started on a data folder whose store files are no regular files, and on one
// that killed writers left temporary files in: it starts, leaves the files alone, and the
// routes that need a file say what is wrong with it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/backend_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unfit_files.hpp"
#include "ui/common/json.hpp"

namespace lumivane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Backend;
using testing::TempDir;
using testing::error_of;

// The save route posts this document whole, so both channels of each direction are filled in. Its
// name, "Verse", is also the one the recall route asks for.
const Json PRESET = {
    {"name", "Verse"},
    {"saved_at", "2026-01-31T18:30:00Z"},
    {"device", nullptr},
    {"values",
     {{"inputs",
       {{{"channel", 1}, {"mode", 0}, {"pad", false}, {"phantom", false}, {"hpf", false}, {"gain", 12}},
        {{"channel", 2}, {"mode", 0}, {"pad", false}, {"phantom", false}, {"hpf", false}, {"gain", 12}}}},
      {"outputs", {{{"channel", 1}, {"mute", false}, {"level", 200}}, {{"channel", 2}, {"mute", false}, {"level", 200}}}},
      {"input_link", false},
      {"output_link", false}}}};

// The empty members are spelled with Json::array() and Json::object() so that they go out as []
// and {}, not as null.
const Json SETTINGS = {{"interface", nullptr}, {"device", nullptr}, {"safes", Json::array()},
                       {"channel_names", Json::object()}, {"preset_order", Json::array()}};

// For both store files and each kind of unfit file, a fresh folder and a fresh process go through
// the whole route table. The TempDir is declared before the Backend, so the folder outlives the
// process that uses it.
TEST(StoreFiles, AFileThatIsNoRegularFileIsLeftAndItsRoutesAnswer409) {
  struct Route {
    std::string what;
    std::string method;
    std::string target;
    Json body;
    std::string needs;  // the file the route reads
  };
  const std::vector<Route> routes = {
      {"the list", "GET", "/api/presets", nullptr, "presets.json"},
      {"a save", "POST", "/api/presets/save", {{"revision", 0}, {"preset", PRESET}}, "presets.json"},
      {"the settings", "GET", "/api/settings", nullptr, "settings.json"},
      {"a settings change", "POST", "/api/settings", {{"revision", 0}, {"settings", SETTINGS}}, "settings.json"},
      // The standing safes come from the settings, the values from the presets.
      {"a recall by name", "POST", "/api/recall", {{"preset", "Verse"}}, "settings.json presets.json"},
  };
  for (const std::string file : {"presets.json", "settings.json"}) {
    for (const auto& unfit : testing::unfit_files()) {
      SCOPED_TRACE(file + " is " + unfit.name);
      TempDir dir;
      Backend backend(dir.path() / "ready.json", {});
      // The folder has to exist before the start, because the unfit file must already be in place
      // when the backend first looks.
      fs::create_directories(backend.data_dir());
      const fs::path path = backend.data_dir() / file;
      unfit.make(path);
      // Taken before the start and compared after the last route, so a change made by the start or
      // by any of the requests shows up.
      const std::string before = testing::file_kind(path);
      // Backend::start waits at most 10 s for the ready file.
      ASSERT_TRUE(backend.start()) << "the start waited on " << file << ": " << backend.child().err();
      // The state route has to answer even though a store file is unfit.
      EXPECT_EQ(backend.get("/api/state").status, 200);
      const std::string want = file + " in " + backend.data_dir().string() +
                               " is not a regular file of at most 4 MiB; move it aside.";
      for (const auto& route : routes) {
        SCOPED_TRACE(route.what);
        // The null body of the GET routes is a placeholder and is not sent.
        const auto answer = route.method == "GET" ? backend.get(route.target) : backend.post(route.target, dump_json(route.body));
        // `needs` may name two files, so this is a substring search: "settings.json presets.json"
        // matches in both rounds, and a recall must answer 409 whichever of the two is unfit. For
        // a route that does not need the file, any status but 409 will do.
        if (route.needs.find(file) == std::string::npos) {
          EXPECT_NE(answer.status, 409) << error_of(answer);
          continue;
        }
        EXPECT_EQ(answer.status, 409);
        EXPECT_EQ(error_of(answer), want);
      }
      EXPECT_EQ(testing::file_kind(path), before) << "neither read, replaced nor set aside";
      // Closing its standard input asks the backend to end; exit code 0 within 10 s shows that the
      // unfit file did not spoil the shutdown either.
      backend.child().close_stdin();
      EXPECT_EQ(backend.child().wait(10s), 0);
    }
  }
}

TEST(StoreFiles, TheStartClearsTemporaryFilesThatKilledWritersLeft) {
  TempDir dir;
  Backend backend(dir.path() / "ready.json", {});
  fs::create_directories(backend.data_dir());
  struct Case {
    std::string name;  // why it goes or stays
    std::string file;
    bool removed;
  };
  // The names that go have a leading dot, the store's file name, another dot and six characters,
  // as in "Q7mK2p". The two that stay each miss this by one detail: "Zz9Yy" has five characters,
  // and the last name lacks the dot in front.
  const std::vector<Case> cases = {
      {"a presets writer's", ".presets.json.Q7mK2p", true},
      {"a settings writer's", ".settings.json.a0B1c2", true},
      {"a paired-devices writer's, even without the LAN listener", ".paired-devices.json.Zz9Yy8", true},
      {"looks similar: one character short", ".paired-devices.json.Zz9Yy", false},
      {"looks similar: no leading dot", "paired-devices.json.Zz9Yy8", false},
  };
  // The stream is a temporary that closes at the end of the statement, so each file is complete on
  // disk before the backend starts.
  for (const auto& c : cases) std::ofstream(backend.data_dir() / c.file) << "{\"credential_hash\": \"...\"}";
  ASSERT_TRUE(backend.start()) << backend.child().err();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares in both directions: a leftover that survives fails, and so does a lookalike that
    // was deleted.
    EXPECT_EQ(!fs::exists(backend.data_dir() / c.file), c.removed);
  }
  backend.child().close_stdin();
  EXPECT_EQ(backend.child().wait(10s), 0);
}

}  // namespace
}  // namespace lumivane
