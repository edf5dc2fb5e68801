// What the LAN listener and the computer's panel share, driven with clocks the test moves:
// pairing through a code, its refusals and the attempt limit, and a revoke that ends the
// device's open streams and tells the computer's page. Constant JSON is read with at(): a
// member that a wrong answer lacks then fails the test instead of reading past the object.

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "ui/backend/publisher.hpp"
#include "ui/common/errors.hpp"
#include "ui/lan/stage_access.hpp"

namespace lumivane {
namespace {

using namespace std::chrono_literals;

class StageAccessTest : public ::testing::Test {
 public:
  // The fields are initialized before this body runs, so open() can already use the folder and the
  // clocks.
  StageAccessTest() { open(dir.path()); }
  // A fresh access on `folder`, on the test's clocks, counting the panel's changes.
  void open(const std::filesystem::path& folder) {
    StageClocks clocks;
    // The clocks read the fixture's fields at each call, so a test that adds to `steady` moves
    // time for an access that already exists.
    clocks.steady = [this] { return steady; };
    clocks.wall = [this] { return wall; };
    access = StageAccess::create(Ipv4Address::require("192.168.1.20"), 8767, folder, [this] { ++changes; }, clocks);
  }
  std::string mint(DeviceRole role) {
    const Json body = access->mint(role);
    const std::string link = body.at("code").at("link");
    return link.substr(link.find('#') + 1);
  }
  StageAccess::PairAnswer pair(const std::string& code, const std::string& from = "192.168.1.50") {
    return access->pair(from, Json{{"code", code}}, "Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) Safari/604.1");
  }

  testing::TempDir dir;
  std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::time_point(5000h);
  std::int64_t wall = 1'797'000'000;
  int changes = 0;
  // Declared last and so destroyed first: its callbacks hold `this` and use the fields above.
  std::shared_ptr<StageAccess> access;
};

TEST_F(StageAccessTest, ThePanelShowsTheLiveCodeAsLinkAndPicture) {
  EXPECT_EQ(access->panel(), Json::parse(R"({"address": "192.168.1.20", "port": 8767, "pairing": true,
                                              "code": null, "devices": []})"));
  const std::string code = mint(DeviceRole::view_only);
  steady += 100s;
  const Json shown = access->panel()["code"];
  EXPECT_EQ(shown.at("link"), "http://192.168.1.20:8767/pair#" + code);
  EXPECT_TRUE(shown.at("qr").get<std::string>().starts_with("data:image/svg+xml;base64,"));
  // A code lives 300 seconds: 100 have passed, so 200 are left. The next step brings the age to
  // exactly 300, and the code is already gone then, so the end is not part of its life.
  EXPECT_EQ(shown.at("expires_in"), 200);
  EXPECT_EQ(shown.at("role"), "view only");
  steady += 200s;
  EXPECT_EQ(access->panel()["code"], nullptr);
}

TEST_F(StageAccessTest, PairingAnswers) {
  struct Case {
    const char* name;
    // Takes the fixture as an argument because it runs only after open() has replaced the access,
    // so the code is minted on the case's own one.
    std::function<std::string(StageAccessTest&)> prepare;  // returns the code offered
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"a live code", [](StageAccessTest& t) { return t.mint(DeviceRole::control); }, 200, ""},
      {"an expired code",
       [](StageAccessTest& t) {
         const std::string code = t.mint(DeviceRole::control);
         t.steady += 301s;
         return code;
       },
       403, CODE_NOT_VALID},
      {"a used code",
       [](StageAccessTest& t) {
         const std::string code = t.mint(DeviceRole::control);
         // The first pairing uses the code up. Its answer is dropped, since the second attempt is
         // the one under test.
         t.pair(code);
         return code;
       },
       403, CODE_NOT_VALID},
      {"no code minted", [](StageAccessTest&) { return std::string("AAAAAAAAAAAAAAAAAAAAAA"); }, 403, CODE_NOT_VALID},
      {"paused",
       [](StageAccessTest& t) {
         const std::string code = t.mint(DeviceRole::control);
         // The code is minted before the pause and has not expired, so the refusal comes from the
         // pause alone and carries its own error.
         t.access->set_pairing(false);
         return code;
       },
       403, PAIRING_PAUSED_HERE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder and access for each case keep devices from carrying over. After an earlier
    // pairing in the same folder, the name expected below would be "iPad 2" instead of "iPad".
    testing::TempDir folder;
    open(folder.path());
    const std::string code = c.prepare(*this);
    const auto answer = pair(code);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer.body.at("name"), "iPad");
      EXPECT_EQ(answer.body.at("role"), "control");
      EXPECT_TRUE(answer.set_cookie.starts_with("lumivane-device-8767=")) << answer.set_cookie;
      // 31536000 seconds are 365 days.
      EXPECT_TRUE(answer.set_cookie.ends_with("; Path=/; Max-Age=31536000; HttpOnly; SameSite=Strict"));
    } else {
      EXPECT_EQ(answer.body.at("error"), c.error);
      EXPECT_EQ(answer.set_cookie, "");
    }
  }
}

TEST_F(StageAccessTest, FailedAttemptsAreLimitedPerAddressForTheRestOfTheMinute) {
  const std::string code = mint(DeviceRole::control);
  // Five wrong codes are still answered 403; the limit shows from the sixth attempt on.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pair("wrong", "192.168.1.66").status, 403);
  steady += 30s;
  // Even the right code is refused now, and the refusal does not use it up: the same code pairs at
  // 60 seconds, well within its 300. Nor do these two refused attempts lengthen the wait.
  EXPECT_EQ(pair(code, "192.168.1.66").status, 429);
  EXPECT_EQ(pair(code, "192.168.1.66").body["error"], TOO_MANY_ATTEMPTS);
  steady += 30s;  // the minute since the first failure has passed
  EXPECT_EQ(pair(code, "192.168.1.66").status, 200);
}

TEST_F(StageAccessTest, ARevokeEndsTheDevicesStreamsOnlyAndTellsThePanel) {
  const auto gone = pair(mint(DeviceRole::control));
  const auto stays = pair(mint(DeviceRole::control));
  const std::string gone_id = gone.body.at("id"), stays_id = stays.body.at("id");
  EXPECT_EQ(stays.body.at("name"), "iPad 2");
  auto gone_stream = std::make_shared<Subscription>();
  auto stays_stream = std::make_shared<Subscription>();
  // The holder stands for the open stream: the device counts as online while it is kept, and
  // dropping it takes the device offline, as the end of this test shows.
  auto gone_holder = access->watch(gone_id, gone_stream);
  auto stays_holder = access->watch(stays_id, stays_stream);
  EXPECT_EQ(access->panel()["devices"][0]["online"], true);

  // The cookie's name and '=' take 21 characters, and the 43 after them are the token: 32 bytes in
  // unpadded base64. Only this pair goes into the request, without the attributes.
  const LanRequest asking{"GET", "/api/state", "192.168.1.20:8767",
                          "lumivane-device-8767=" + gone.set_cookie.substr(21, 43)};
  // Shows that the cookie is accepted first, so the 401 further down can only come from the
  // revoke.
  EXPECT_EQ(access->decide(asking).route, LanRoute::device);
  // Minting has already raised the count, so the revoke is measured from here.
  const int before = changes;
  const Json after = access->revoke(gone_id);
  EXPECT_EQ(changes, before + 1);
  EXPECT_TRUE(gone_stream->closed());
  EXPECT_FALSE(stays_stream->closed());
  ASSERT_EQ(after["devices"].size(), 1u);
  EXPECT_EQ(after.at("devices").at(0).at("id"), stays_id);
  EXPECT_EQ(access->decide(asking).status, 401);
  EXPECT_THROW(access->revoke(gone_id), NoSuchDevice);

  // A stream whose request was let through just before the revoke ends as it opens.
  auto late_stream = std::make_shared<Subscription>();
  // The holder is null and the stream is closed at once, so a caller has to check for both instead
  // of serving it.
  EXPECT_FALSE(access->watch(gone_id, late_stream));
  EXPECT_TRUE(late_stream->closed());

  // The revoked device has left the list, so index 0 is now the one that stays.
  stays_holder.reset();
  EXPECT_EQ(access->panel()["devices"][0]["online"], false);
}

TEST_F(StageAccessTest, AFifthStreamOfADeviceEndsItsOldestAndRoomIsMadeBeforeOneOpens) {
  const std::string id = pair(mint(DeviceRole::view_only)).body.at("id");
  const std::string other = pair(mint(DeviceRole::view_only)).body.at("id");
  auto others_stream = std::make_shared<Subscription>();
  auto others_holder = access->watch(other, others_stream);
  std::vector<std::shared_ptr<Subscription>> streams;
  std::vector<std::shared_ptr<void>> holders;
  // With `<=` the loop opens one stream more than the limit: at a limit of four, indexes 0 to 4,
  // and the last one pushes out index 0. The holders are kept in a vector so that the earlier
  // streams still count as open.
  for (std::size_t i = 0; i <= StageAccess::MAX_DEVICE_STREAMS; ++i) {
    streams.push_back(std::make_shared<Subscription>());
    holders.push_back(access->watch(id, streams.back()));
  }
  EXPECT_TRUE(streams[0]->closed()) << "the fifth ended the oldest";
  for (std::size_t i = 1; i < streams.size(); ++i) EXPECT_FALSE(streams[i]->closed()) << i;
  // Four streams are open again, so the device is at its limit. This ends the oldest, index 1, and
  // leaves three, without opening a new one.
  access->make_room(id);
  EXPECT_TRUE(streams[1]->closed()) << "room for one more, made before it takes a slot";
  EXPECT_FALSE(streams[2]->closed());
  EXPECT_FALSE(others_stream->closed()) << "another device's stream is its own";
}

TEST_F(StageAccessTest, ARevokeMadeByAnotherLauncherOnTheFolderIsSeenAtOnce) {
  const std::string id = pair(mint(DeviceRole::control)).body.at("id");
  // A second access on the same folder under another port, created after the pairing, so it must
  // find the device there.
  const auto other = StageAccess::create(Ipv4Address::require("192.168.1.20"), 8768, dir.path());
  EXPECT_TRUE(other->paired(id));
  access->revoke(id);
  // The revoke went through `access`, and `other` was told nothing. A device list that it read
  // once when created would still answer true here.
  EXPECT_FALSE(other->paired(id)) << "the other launcher still takes the device for paired";
  EXPECT_FALSE(other->paired("d-unknown"));
}

TEST_F(StageAccessTest, ChangesTellThePanelButTimeTicksDoNot) {
  const auto paired = pair(mint(DeviceRole::control));
  const std::string id = paired.body.at("id");
  struct Case {
    const char* name;
    std::function<void()> act;
    int want_changes;
  };
  // The cases run in order on one access, and state carries over. Each change is a real one: the
  // device starts in the control role and pairing starts switched on. The two refused calls must
  // throw and also leave the count alone.
  const Case cases[] = {
      {"a new code", [&] { access->mint(DeviceRole::control); }, 1},
      {"a rename", [&] { access->change_device(id, "Stage left", std::nullopt); }, 1},
      {"a role", [&] { access->change_device(id, std::nullopt, DeviceRole::view_only); }, 1},
      {"a pause", [&] { access->set_pairing(false); }, 1},
      {"a request seen", [&] { access->seen(id); }, 0},
      {"the code's time running", [&] { steady += 10s; }, 0},
      {"a rename refused", [&] { EXPECT_THROW(access->change_device(id, "", std::nullopt), InvalidInput); }, 0},
      {"an unknown device", [&] { EXPECT_THROW(access->change_device("d-x", "a", std::nullopt), NoSuchDevice); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so calls made by the pairing and by earlier cases are not counted.
    const int before = changes;
    c.act();
    EXPECT_EQ(changes - before, c.want_changes);
  }
}

}  // namespace
}  // namespace lumivane
