// The preset and settings routes through the real server and a real client, on a store in a
// folder of the test's own, with a service that has no device.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.hpp"
#include "tests/support/name_cases.hpp"
#include "tests/support/sse_client.hpp"
#include "ui/backend/controller_service.hpp"
#include "ui/backend/preset.hpp"
#include "ui/backend/preset_store.hpp"
#include "ui/common/json.hpp"
#include "ui/run/http_server.hpp"
#include "ui/run/request_handler.hpp"

namespace lumivane {
namespace {

namespace fs = std::filesystem;
constexpr const char* TOKEN = "preset-routes-token";

// The default gain of 12 is a value the routes accept, a 3 dB step within 0–66. Tests pass another
// gain for a reason: 30 tells a replaced preset from the one first saved under that name, and 13
// must be refused.
Json preset_json(const std::string& name, int gain = 12) {
  return {{"name", name},
          {"saved_at", "2026-01-31T18:30:00Z"},
          {"device", "169.254.10.20"},
          {"values",
           {{"inputs",
             {{{"channel", 1}, {"mode", 0}, {"pad", false}, {"phantom", false}, {"hpf", false}, {"gain", gain}},
              {{"channel", 2}, {"mode", 1}, {"pad", true}, {"phantom", false}, {"hpf", true}, {"gain", 0}}}},
            {"outputs", {{{"channel", 1}, {"mute", false}, {"level", 200}}, {{"channel", 2}, {"mute", true}, {"level", 0}}}},
            {"input_link", false},
            {"output_link", false}}}};
}

// Takes the fields around the list from preset_document, so the import sees a document in the
// program's own format, and puts the presets in as raw JSON. Nothing checks them here, so a test
// can slip in a name that the import route has to judge.
Json document_of(Json presets) {
  Json doc = preset_document({});
  doc["presets"] = std::move(presets);
  return doc;
}

// One server on a fresh port over a store in `folder`, as one run of the program has.
class Server {
 public:
  // Members are built in the order of their declaration, not of this list: the service first, as
  // make_handler needs it, then the server, then the thread, which calls server_ as soon as it
  // starts. Port 0 lets the system choose, so two servers can be up at once.
  explicit Server(const fs::path& folder)
      : server_(0, make_handler(service_, TOKEN, std::make_shared<PresetStore>(folder))),
        loop_([this] { server_.serve_forever(); }) {}
  // The order matters: shutdown() makes serve_forever() return, without which join() would wait
  // forever, and a thread still joinable at its destruction would end the whole test program. The
  // service is closed last, once the loop that hands requests to its handler has ended.
  ~Server() {
    server_.shutdown();
    loop_.join();
    service_->close();
  }
  int port() const { return server_.port(); }

 private:
  // Must stay declared before server_, whose initializer already passes it on, and loop_ must stay
  // last.
  std::shared_ptr<ControllerService> service_ = ControllerService::create(false, {});
  HttpServer server_;
  std::thread loop_;
};

// The body is parsed for refusals as well as successes, so the tests can read "error" beside a 400
// or 409 just as they read the list beside a 200.
struct Answer {
  int status;
  Json body;
};

// GoogleTest builds a new fixture for each test, so each test begins with an empty folder, and its
// presets and settings both start at revision 0.
class PresetRoutes : public ::testing::Test {
 protected:
  // mkdtemp writes the final name over the X's in place, so it needs the string's own writable
  // buffer.
  PresetRoutes() {
    std::string pattern = (fs::temp_directory_path() / "lumivane-routes-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    server = std::make_unique<Server>(folder);
  }
  // Stops the server before its folder goes, so no store is still at work in it. The error_code
  // overload keeps a failed removal from throwing out of a destructor.
  ~PresetRoutes() override {
    server.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  // Sends the right token with each request. Tests of a wrong token, or of a body with an exact
  // size, call testing::post themselves.
  Answer post(const std::string& target, const Json& body) const {
    const auto r = testing::post(server->port(), target, TOKEN, dump_json(body));
    return {r.status, parse_json_text(r.body)};
  }
  Answer get(const std::string& target) const {
    const auto r = testing::get(server->port(), target);
    return {r.status, parse_json_text(r.body)};
  }
  // Keeps the order of the answer, which the tests compare too. The answer must hold a "presets"
  // list: the 200 and 409 answers of the preset edits do, but an answer with nothing but an error
  // would not.
  static std::vector<std::string> names(const Answer& a) {
    std::vector<std::string> out;
    for (const Json& p : a.body["presets"]) out.push_back(p["name"]);
    return out;
  }
  fs::path folder;
  // Replacing this pointer is how a test restarts the program on the same folder. Between reset()
  // and the next make_unique it is null, and post() and get() must not be called.
  std::unique_ptr<Server> server;
};

TEST_F(PresetRoutes, EachEditAnswersTheNewListAndARestartOnANewPortKeepsIt) {
  auto a = get("/api/presets");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(dump_json(a.body), R"({"revision": 0, "presets": []})");

  struct Step {
    std::string name;
    std::string target;
    Json body;
    int status;
    std::vector<std::string> want;
  };
  // The steps build on each other, so their order is fixed. Each accepted change raises the
  // revision by one, and the refused save leaves it alone: that is why both "save over a name" and
  // "replace it" send 2. Seven of the eight steps are accepted, which gives the final revision 7.
  const std::vector<Step> steps = {
      {"save", "/api/presets/save", {{"revision", 0}, {"preset", preset_json("Verse")}, {"replace", false}}, 200, {"Verse"}},
      {"save a second", "/api/presets/save", {{"revision", 1}, {"preset", preset_json("Chorus")}}, 200, {"Verse", "Chorus"}},
      {"save over a name", "/api/presets/save", {{"revision", 2}, {"preset", preset_json("Verse", 30)}}, 409,
       {"Verse", "Chorus"}},
      {"replace it", "/api/presets/save",
       {{"revision", 2}, {"preset", preset_json("Verse", 30)}, {"replace", true}}, 200, {"Verse", "Chorus"}},
      {"rename", "/api/presets/rename", {{"revision", 3}, {"name", "Chorus"}, {"new_name", "Bridge"}}, 200,
       {"Verse", "Bridge"}},
      {"reorder", "/api/presets/reorder", {{"revision", 4}, {"names", {"Bridge", "Verse"}}}, 200, {"Bridge", "Verse"}},
      {"import with a clash", "/api/presets/import",
       {{"revision", 5}, {"document", document_of({preset_json("Verse"), preset_json("Outro")})}},
       200, {"Bridge", "Verse", "Verse (2)", "Outro"}},
      {"delete", "/api/presets/delete", {{"revision", 6}, {"name", "Bridge"}}, 200, {"Verse", "Verse (2)", "Outro"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    a = post(step.target, step.body);
    EXPECT_EQ(a.status, step.status) << dump_json(a.body);
    EXPECT_EQ(names(a), step.want);
  }
  EXPECT_EQ(a.body["revision"], 7);
  const Json kept = a.body;

  // The new server is built, and has its port, before the assignment destroys the old one. The
  // list it answers can come only from the folder, as the two share no store.
  server = std::make_unique<Server>(folder);
  a = get("/api/presets");
  EXPECT_EQ(a.body, kept);
  // Verse is first again because the reorder put Bridge before it and the delete then took Bridge
  // away. Its gain is 30 from the accepted replace, not the 12 of the first save.
  EXPECT_EQ(a.body["presets"][0]["values"]["inputs"][0]["gain"], 30);
}

// The second save stands for a client that still holds revision 0 while the store is at 1. Its
// name clashes with nothing, so the old revision is the one reason to refuse it.
TEST_F(PresetRoutes, AStaleRevisionGets409WithTheCurrentList) {
  ASSERT_EQ(post("/api/presets/save", {{"revision", 0}, {"preset", preset_json("Mine")}}).status, 200);
  const auto a = post("/api/presets/save", {{"revision", 0}, {"preset", preset_json("Theirs")}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["error"], "The presets were changed elsewhere in the meantime; nothing was changed here. These are the current presets.");
  EXPECT_EQ(a.body["revision"], 1);
  EXPECT_EQ(names(a), std::vector<std::string>{"Mine"});
}

TEST_F(PresetRoutes, BadRequestsGet400NamingWhatIsWrong) {
  Json spoilt = preset_json("Loud", 13);
  struct Case {
    std::string name;  // why the request is refused
    std::string target;
    Json body;
    std::string want;
  };
  // The expected text is compared whole, so each case pins down which complaint the answer makes.
  // The rename names a preset that does not exist, yet the answer is about the new name: 61
  // characters, one over the limit, is reported rather than the missing preset.
  const std::vector<Case> cases = {
      {"a gain between steps", "/api/presets/save", {{"revision", 0}, {"preset", spoilt}},
       "Not saved: the preset “Loud”, input 1: gain must be 0–66 dB in 3 dB steps (found 13)."},
      {"no revision", "/api/presets/save", {{"preset", preset_json("A")}}, "revision must be a whole number."},
      {"a document of another program", "/api/presets/import", {{"revision", 0}, {"document", {{"format", "x"}}}},
       "Nothing was imported: the document is not a Lumivane preset file."},
      {"a new name too long", "/api/presets/rename", {{"revision", 0}, {"name", "A"}, {"new_name", std::string(61, 'x')}},
       "Not renamed: the new name: the name must be text of 1–60 characters."},
      {"settings with an unknown safe", "/api/settings",
       {{"revision", 0},
        {"settings",
         {{"interface", nullptr}, {"device", nullptr}, {"safes", {"all"}}, {"channel_names", Json::object()},
          {"preset_order", Json::array()}}}},
       "Not saved: settings: safes holds an unknown safe \"all\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = post(c.target, c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body["error"], c.want);
  }
  EXPECT_EQ(get("/api/presets").body["revision"], 0) << "nothing was stored";
}

TEST_F(PresetRoutes, EveryGivenNameFollowsTheNameRule) {
  const Json no_settings = {{"interface", nullptr}, {"device", nullptr}, {"safes", Json::array()},
                            {"channel_names", Json::object()}, {"preset_order", Json::array()}};
  ASSERT_EQ(post("/api/presets/save", {{"revision", 0}, {"preset", preset_json("Base")}}).status, 200);
  // The presets and the settings count their changes separately, so the loop carries two numbers.
  // This one starts at 1 because saving Base was the first change.
  std::int64_t revision = 1;
  std::int64_t settings_revision = 0;
  for (const auto& c : testing::name_cases()) {
    SCOPED_TRACE(c.name);
    // The lambdas capture by reference and so read the revision when called, not when the table is
    // built. That is needed, as it moves between entries: for an accepted name the save takes it
    // from 1 to 2 and its undo to 3, and the rename must then send 3.
    struct Entry {
      std::string what;
      std::function<Answer()> post;
      std::function<std::string(const Answer&)> kept;  // the name the answer gives back
    };
    // How the stored name is found depends on where each route leaves it: a save or an import adds
    // at the end, while a rename changes Base, the only preset, at index 0. The import lists Outro
    // first so that the typed name comes last.
    const std::vector<Entry> entries = {
        {"preset save", [&] { return post("/api/presets/save", {{"revision", revision}, {"preset", preset_json(c.typed)}}); },
         [](const Answer& a) { return a.body["presets"].back()["name"].get<std::string>(); }},
        {"preset rename", [&] { return post("/api/presets/rename", {{"revision", revision}, {"name", "Base"}, {"new_name", c.typed}}); },
         [](const Answer& a) { return a.body["presets"][0]["name"].get<std::string>(); }},
        {"import, beside a good preset",
         [&] {
           return post("/api/presets/import",
                       {{"revision", revision}, {"document", document_of({preset_json("Outro"), preset_json(c.typed)})}});
         },
         [](const Answer& a) { return a.body["presets"].back()["name"].get<std::string>(); }},
        {"channel name",
         [&] {
           Json settings = no_settings;
           settings["channel_names"]["input.1"] = c.typed;
           return post("/api/settings", {{"revision", settings_revision}, {"settings", settings}});
         },
         [](const Answer& a) { return a.body["settings"]["channel_names"]["input.1"].get<std::string>(); }},
    };
    for (const auto& entry : entries) {
      SCOPED_TRACE(entry.what);
      const Answer a = entry.post();
      // A refused request changes no revision, so the next entry can send the same numbers and
      // there is nothing to undo.
      if (!c.kept) {
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.body["error"], testing::REFUSED_NAME_TEXT) << "refused whole, in the same words everywhere";
        continue;
      }
      ASSERT_EQ(a.status, 200) << dump_json(a.body);
      EXPECT_EQ(entry.kept(a), *c.kept) << "the stored form is answered back";
      // This entry touches no preset, so there is nothing to put back; only the settings revision
      // moves on.
      if (entry.what == "channel name") {
        settings_revision = a.body["revision"];
        continue;
      }
      // Back to the one preset named Base for the next entry.
      const std::string kept = entry.kept(a);
      // The undo uses the name as the store answered it, which can differ from the typed one. It
      // sends the revision of the answer just received, since the entry itself raised it.
      Answer undone = entry.what == "preset rename"
                          ? post("/api/presets/rename", {{"revision", a.body["revision"]}, {"name", kept}, {"new_name", "Base"}})
                          : post("/api/presets/delete", {{"revision", a.body["revision"]}, {"name", kept}});
      // The import added two presets, so Outro has to go as well. The first delete raised the
      // revision again, hence the number from its answer.
      if (entry.what == "import, beside a good preset") {
        undone = post("/api/presets/delete", {{"revision", undone.body["revision"]}, {"name", "Outro"}});
      }
      ASSERT_EQ(names(undone), std::vector<std::string>{"Base"}) << dump_json(undone.body);
      revision = undone.body["revision"];
    }
  }
  EXPECT_EQ(names(get("/api/presets")), std::vector<std::string>{"Base"}) << "no refused import left a preset";
}

TEST_F(PresetRoutes, ANameStoredBeforeTheRuleIsShownWithReplacementsAndCanBeRenamed) {
  // The store reads its files when it is built, so the server is stopped, the files are written by
  // hand, past the name rule of the routes, and a new server is started on them.
  server.reset();
  Json stored = preset_document({});
  stored["revision"] = 3;
  stored["presets"] = Json::array({preset_json("Old\x1b[2Jshow"), preset_json("Right\u202Eleft")});
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // new server reads it.
  std::ofstream(folder / PRESETS_FILE) << dump_json(stored);
  std::ofstream(folder / SETTINGS_FILE) << dump_json(
      Json{{"revision", 1},
           {"settings",
            {{"interface", nullptr}, {"device", nullptr}, {"safes", Json::array()},
             {"channel_names", {{"output.1", "Wedge\u0085"}}}, {"preset_order", {"Right\u202Eleft", "Old\x1b[2Jshow"}}}}});
  server = std::make_unique<Server>(folder);

  const auto listed = get("/api/presets");
  ASSERT_EQ(listed.status, 200);
  // One character is replaced by one U+FFFD: the escape character goes, while the "[2J" after it
  // stays as plain text.
  EXPECT_EQ(names(listed), (std::vector<std::string>{"Old\uFFFD[2Jshow", "Right\uFFFDleft"}));
  EXPECT_TRUE(listed.body.value("notice", "").empty()) << "the file is read, not set aside";
  const auto settings = get("/api/settings");
  EXPECT_EQ(settings.body["settings"]["channel_names"]["output.1"], "Wedge\uFFFD");
  // The order list gets the same replacements as the presets, so its entries still match the names
  // shown.
  EXPECT_EQ(settings.body["settings"]["preset_order"], Json({"Right\uFFFDleft", "Old\uFFFD[2Jshow"}));

  // The client knows only the shown name, so that is the one that must find the preset. Revision 3
  // is the number written in the file: reading with replacements does not count as a change.
  const auto renamed = post("/api/presets/rename", {{"revision", 3}, {"name", "Old\uFFFD[2Jshow"}, {"new_name", "Old show"}});
  ASSERT_EQ(renamed.status, 200) << dump_json(renamed.body);
  EXPECT_EQ(names(renamed), (std::vector<std::string>{"Old show", "Right\uFFFDleft"}));
}

// The test leaves open what a recall without a device answers. It asks only that the typed name
// with its line end gets the same status as plain "Verse", and not the complaint that "Chorus"
// gets, which shows that the preset was found.
TEST_F(PresetRoutes, ARecallByATypedNameWithALineEndFindsTheTrimmedPreset) {
  ASSERT_EQ(post("/api/presets/save", {{"revision", 0}, {"preset", preset_json("Verse\n")}}).status, 200);
  const auto typed = post("/api/recall", {{"preset", "Verse\n"}, {"dry_run", true}});
  const auto other = post("/api/recall", {{"preset", "Chorus"}, {"dry_run", true}});
  EXPECT_EQ(other.body["error"], "No preset is named “Chorus”.");
  EXPECT_NE(typed.body.value("error", ""), "No preset is named “Verse\n”.") << dump_json(typed.body);
  EXPECT_EQ(typed.status, post("/api/recall", {{"preset", "Verse"}, {"dry_run", true}}).status);
}

TEST_F(PresetRoutes, TheseRoutesAloneTakeBodiesUpTo512KiB) {
  Json many = Json::array();
  for (int i = 0; i < 200; ++i) many.push_back(preset_json("Preset " + std::to_string(i)));
  Json body = {{"revision", 0}, {"document", document_of(many)}};
  std::string text = dump_json(body);
  // Blanks after the document are valid JSON, so they bring the body to exactly 400 KiB without
  // changing its meaning. The document itself must stay shorter than that, or the unsigned
  // subtraction would wrap around.
  text.append(400 * 1024 - text.size(), ' ');
  auto r = testing::post(server->port(), "/api/presets/import", TOKEN, text);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse_json_text(r.body)["presets"].size(), 200u);

  // The blanks alone fill the 512 KiB, so the JSON in front takes the body over the limit. The
  // revision is the current one after the import, and the answer is about the size, not about the
  // missing preset "x".
  const std::string too_big = dump_json(Json{{"revision", 1}, {"name", "x"}}) + std::string(512 * 1024, ' ');
  r = testing::post(server->port(), "/api/presets/delete", TOKEN, too_big);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(parse_json_text(r.body)["error"], "Invalid request size.");

  // About 5,000 bytes, far less than the import above was allowed, are already too many for this
  // route.
  r = testing::post(server->port(), "/api/set", TOKEN, R"({"pad": 1})" + std::string(5000, ' '));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(parse_json_text(r.body)["error"], "Invalid request size.");
}

TEST_F(PresetRoutes, TheTokenAndHostRulesHold) {
  // With the right token this request would reach the store and be told that there is no such
  // preset; 403 shows that it does not get that far.
  auto r = testing::post(server->port(), "/api/presets/delete", "wrong", R"({"revision": 0, "name": "A"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(parse_json_text(r.body)["error"], "Reload this local control page and try again.");
  testing::HttpRequest request;
  request.target = "/api/presets";
  // The port is the server's own, so only the host name can be the reason for the refusal.
  request.headers = {{"Host", "evil.example:" + std::to_string(server->port())}};
  r = testing::send(server->port(), request);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(parse_json_text(r.body)["error"], "Invalid host.");
}

TEST_F(PresetRoutes, SettingsRoundTripWithTheirOwnRevision) {
  const Json settings = {{"interface", "169.254.105.31"}, {"device", "169.254.10.20"}, {"safes", {"outputs"}},
                         {"channel_names", {{"input.2", "Guitar"}}}, {"preset_order", {"Verse"}}};
  auto a = get("/api/settings");
  EXPECT_EQ(a.body["revision"], 0);
  a = post("/api/settings", {{"revision", 0}, {"settings", settings}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["revision"], 1);
  // The same settings again, but with the revision from before the first post: even an identical
  // change is refused when its number is old, and the answer carries the stored settings.
  a = post("/api/settings", {{"revision", 0}, {"settings", settings}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["settings"], settings);
  server = std::make_unique<Server>(folder);
  // Compares the whole body, so an additional member, such as a notice, would fail here too.
  EXPECT_EQ(get("/api/settings").body, (Json{{"revision", 1}, {"settings", settings}}));
}

// What happened to an unreadable file at start reaches every client until the next change.
TEST_F(PresetRoutes, AnUnreadableFileIsToldInTheAnswers) {
  server.reset();
  // The text breaks off after a key, so it cannot be parsed as JSON.
  std::ofstream(folder / PRESETS_FILE) << "{\"format\": ";
  server = std::make_unique<Server>(folder);
  const auto a = get("/api/presets");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["presets"], Json::array());
  EXPECT_NE(a.body.value("notice", "").find("it was kept as " + (folder / PRESETS_FILE).string() + ".unreadable-"),
            std::string::npos)
      << dump_json(a.body);
  // After an unreadable file the store starts empty at revision 0, so a first save sends 0 as in a
  // new folder.
  const auto b = post("/api/presets/save", {{"revision", 0}, {"preset", preset_json("New")}});
  EXPECT_EQ(b.status, 200);
  EXPECT_FALSE(b.body.contains("notice"));
}

// Every open page hears of a change another client made, by the file's new revision.
TEST_F(PresetRoutes, EachStoredChangeIsPushedWithItsRevisionAndARefusedOneIsNot) {
  testing::SseClient stream(server->port());
  // Waiting for the first state event makes sure that the stream is open before anything changes;
  // an event sent earlier could be missed.
  ASSERT_TRUE(stream.next_of("state")) << "the stream opened";
  struct Step {
    const char* name;
    std::string target;
    Json body;
    int status;
    std::optional<std::string> want;  // the next store event, type and data, for a change
  };
  const Json settings = {{"interface", "169.254.105.31"}, {"device", "169.254.10.20"}, {"safes", Json::array()},
                         {"channel_names", Json::object()}, {"preset_order", Json::array()}};
  // The delete sends presets revision 1: neither the stale save nor the settings change has moved
  // that number.
  const Step steps[] = {
      {"a save", "/api/presets/save", {{"revision", 0}, {"preset", preset_json("Verse")}}, 200, "presets {\"revision\": 1}"},
      {"a stale save", "/api/presets/save", {{"revision", 0}, {"preset", preset_json("Chorus")}}, 409, std::nullopt},
      {"settings", "/api/settings", {{"revision", 0}, {"settings", settings}}, 200, "settings {\"revision\": 1}"},
      {"a delete", "/api/presets/delete", {{"revision", 1}, {"name", "Verse"}}, 200, "presets {\"revision\": 2}"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(post(step.target, step.body).status, step.status);
    if (!step.want) continue;
    // A refused change before it would have shown up here first.
    std::optional<testing::SseEvent> event;
    // Passes over other events, such as state. If the stale save had been pushed, the loop would
    // stop at that presets event while the settings step expects its own, and the comparison would
    // fail. An empty event also ends the loop and fails the assertion after it.
    do {
      event = stream.next();
    } while (event && event->type != "presets" && event->type != "settings");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type + " " + event->data, *step.want);
  }
}

}  // namespace
}  // namespace lumivane
