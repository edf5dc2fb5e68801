// The pieces of LAN access that hold no socket: the pairing code's life, the failed-attempt
// limit, who may do what on the LAN listener, and the paired devices' file.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <vector>

#include "tests/support/name_cases.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unfit_files.hpp"
#include "ui/common/errors.hpp"
#include "ui/common/json.hpp"
#include "ui/lan/lan_access.hpp"
#include "ui/lan/pair_attempts.hpp"
#include "ui/lan/paired_devices.hpp"
#include "ui/lan/pairing_code.hpp"
#include "ui/lan/secret_hash.hpp"

namespace lumivane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TempDir;
using testing::read_file;

// An arbitrary fixed instant. The times under test are arguments counted from it, so minutes pass
// without waiting.
const Clock::time_point T0 = Clock::time_point(1000h);

// A set drops repeats, so 50 entries after 50 mints mean that no code came twice. The permitted
// characters leave out +, / and =, so a code can stand in a URL without escaping.
TEST(PairingCode, HasAtLeast128RandomBitsInUrlSafeCharacters) {
  PairingCode codes;
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string code = codes.mint(DeviceRole::control, T0).code;
    EXPECT_EQ(code.size(), 22u);  // 16 bytes of base64 without padding
    EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(code);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// The end is exclusive: a code minted at T0 is accepted at 299s and invalid at 300s. A code also
// ends when it is redeemed, when a newer one is minted and when pairing is paused, and resuming
// does not bring it back. While paused the outcome is paused even for a code that was live, so a
// caller can tell the two refusals apart.
TEST(PairingCode, Life) {
  // Each case mints one code for view only at T0, may act on it, then redeems what `offer`
  // gives it at `at`.
  struct Case {
    const char* name;
    std::function<void(PairingCode&, const std::string& minted)> before;
    std::function<std::string(const std::string& minted)> offer;
    Clock::duration at;
    PairingCode::Outcome want;
  };
  const auto same = [](const std::string& code) { return code; };
  const auto nothing = [](PairingCode&, const std::string&) {};
  // The wrong code has the full 22 characters and the short one is a true prefix, so neither the
  // length alone nor a prefix match may decide.
  const Case cases[] = {
      {"the live code in time", nothing, same, 10s, PairingCode::Outcome::accepted},
      {"one second before its end", nothing, same, 299s, PairingCode::Outcome::accepted},
      {"expired at five minutes", nothing, same, 300s, PairingCode::Outcome::invalid},
      {"a wrong code", nothing, [](const std::string&) { return std::string("AAAAAAAAAAAAAAAAAAAAAA"); }, 1s,
       PairingCode::Outcome::invalid},
      {"the code cut short", nothing, [](const std::string& c) { return c.substr(0, c.size() - 1); }, 1s,
       PairingCode::Outcome::invalid},
      {"nothing offered", nothing, [](const std::string&) { return std::string(); }, 1s,
       PairingCode::Outcome::invalid},
      {"already used", [](PairingCode& p, const std::string& c) { p.redeem(c, T0 + 1s); }, same, 2s,
       PairingCode::Outcome::invalid},
      {"replaced by a newer code", [](PairingCode& p, const std::string&) { p.mint(DeviceRole::control, T0 + 1s); },
       same, 2s, PairingCode::Outcome::invalid},
      {"pairing paused", [](PairingCode& p, const std::string&) { p.set_open(false); }, same, 1s,
       PairingCode::Outcome::paused},
      {"paused and resumed: the code was dropped",
       [](PairingCode& p, const std::string&) {
         p.set_open(false);
         p.set_open(true);
       },
       same, 1s, PairingCode::Outcome::invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairingCode codes;
    const std::string minted = codes.mint(DeviceRole::view_only, T0).code;
    c.before(codes, minted);
    const auto got = codes.redeem(c.offer(minted), T0 + c.at);
    EXPECT_EQ(got.outcome, c.want);
    if (c.want == PairingCode::Outcome::accepted) {
      // The role is fixed at the mint; redeeming names no role.
      EXPECT_EQ(got.role, DeviceRole::view_only);
      EXPECT_EQ(codes.redeem(minted, T0 + c.at).outcome, PairingCode::Outcome::invalid) << "used twice";
    }
  }
}

// live() gives the code back until it ends, and asking leaves it live: the two calls at 299s both
// find it. Pausing then refuses new codes with a Failure.
TEST(PairingCode, TheLiveCodeIsShownUntilItEnds) {
  PairingCode codes;
  EXPECT_FALSE(codes.live(T0));
  const std::string minted = codes.mint(DeviceRole::control, T0).code;
  ASSERT_TRUE(codes.live(T0 + 299s));
  EXPECT_EQ(codes.live(T0 + 299s)->code, minted);
  EXPECT_FALSE(codes.live(T0 + 300s));
  codes.set_open(false);
  EXPECT_THROW(codes.mint(DeviceRole::control, T0), Failure);
  // T0 lies within the old code's five minutes, yet neither that code nor one from the refused
  // mint is live.
  EXPECT_FALSE(codes.live(T0));
}

// Failures count per address, and the fifth one blocks: with failures at 0s to 4s the address is
// refused at 5s and still at 59s, then free again at 60s, a minute after the first.
TEST(PairAttempts, FiveFailuresInAMinuteRefuseTheRestOfThatMinute) {
  struct Case {
    const char* name;
    std::vector<Clock::duration> failures;  // after T0
    std::string asking;
    Clock::duration at;
    bool want_blocked;
  };
  const std::vector<Clock::duration> five = {0s, 1s, 2s, 3s, 4s};
  // The spread row has five failures too, but they run from 0s to 62s, so no single minute holds
  // them all.
  const Case cases[] = {
      {"four failures", {0s, 1s, 2s, 3s}, "10.0.0.2", 5s, false},
      {"five failures", five, "10.0.0.2", 5s, true},
      {"to the end of the minute", five, "10.0.0.2", 59s, true},
      {"a new minute", five, "10.0.0.2", 60s, false},
      {"another address", five, "10.0.0.3", 5s, false},
      {"five spread over more than a minute", {0s, 20s, 40s, 61s, 62s}, "10.0.0.2", 63s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairAttempts attempts;
    for (auto at : c.failures) attempts.failed("10.0.0.2", T0 + at);
    EXPECT_EQ(attempts.blocked(c.asking, T0 + c.at), c.want_blocked);
  }
}

// Without this the list would grow by one entry for each address that ever failed. The failure at
// 61s is what brings the later time: by then the minute begun at T0 is over for the 100 others,
// and just the new address stays.
TEST(PairAttempts, ForgetsAddressesWhoseMinuteHasEnded) {
  PairAttempts attempts;
  for (int i = 0; i < 100; ++i) attempts.failed("10.0.1." + std::to_string(i), T0);
  attempts.failed("10.0.2.1", T0 + 61s);
  EXPECT_EQ(attempts.tracked(), 1u);
}

// Browsers send a host's cookies to all its ports, so the name carries the port to keep two
// servers on one address apart. The match is on the whole name: a plain search for the text would
// also find it inside xlumivane-device-8767.
TEST(CookieValue, FindsTheNamedCookieOnly) {
  struct Case {
    const char* name;
    std::string header;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"alone", "lumivane-device-8767=abc", "abc"},
      {"among others", "a=1; lumivane-device-8767=abc; b=2", "abc"},
      {"quoted", "lumivane-device-8767=\"abc\"", "abc"},
      {"another port's", "lumivane-device-8768=abc", std::nullopt},
      {"a longer name", "xlumivane-device-8767=abc", std::nullopt},
      {"empty header", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cookie_value(c.header, "lumivane-device-8767"), c.want);
  }
}

// Runs tables of requests through decide_lan_access and compares route, status, message and
// device. The rows also fix the order of the checks: a wrong Host is refused before a good
// credential counts, and the panel's routes are not found even for a device paired for control.
TEST(LanAccess, Decisions) {
  // The hashes are filler: find below matches the bare letters C and W and never looks at them.
  PairedDevice control{"d-1", "iPhone", "Safari on iOS", DeviceRole::control, std::string(64, 'a'), 0, {}};
  PairedDevice watcher{"d-2", "iPad", "Safari on iOS", DeviceRole::view_only, std::string(64, 'b'), 0, {}};
  // Plays the store of paired devices; R, used for a revoked device, falls through to no device.
  const auto find = [&](std::string_view credential) -> std::optional<PairedDevice> {
    if (credential == "C") return control;
    if (credential == "W") return watcher;
    return std::nullopt;
  };
  // The Host header has to equal this text, port included. Another site's name may resolve to this
  // address, but the browser still sends that name as Host.
  const std::string host = "169.254.105.31:8767";
  const std::string control_cookie = "lumivane-device-8767=C";
  const std::string watch_cookie = "lumivane-device-8767=W";
  struct Case {
    const char* name;
    std::string method, target;
    std::optional<std::string> host, cookie;
    LanRoute want;
    int status;
    std::string message;
  };
  // The page, its assets and the pairing page need no credential, since an unpaired device has to
  // load them in order to pair. A device paired to watch may still read the stream, and a query
  // string after the page's path does not matter.
  const Case cases[] = {
      {"the page", "GET", "/", host, {}, LanRoute::open, 0, ""},
      {"the page with a query", "GET", "/?v=2", host, {}, LanRoute::open, 0, ""},
      {"the script", "GET", "/app.js", host, {}, LanRoute::open, 0, ""},
      {"the style sheet", "GET", "/styles.css", host, {}, LanRoute::open, 0, ""},
      {"the icon", "GET", "/favicon.svg", host, {}, LanRoute::open, 0, ""},
      {"the pairing page", "GET", "/pair", host, {}, LanRoute::open, 0, ""},
      {"pairing", "POST", "/api/pair", host, {}, LanRoute::pair, 0, ""},
      {"the state, paired", "GET", "/api/state", host, control_cookie, LanRoute::device, 0, ""},
      {"the stream, watching", "GET", "/api/events", host, watch_cookie, LanRoute::device, 0, ""},
      {"a set, paired for control", "POST", "/api/set", host, control_cookie, LanRoute::device, 0, ""},
      {"a cookie among others", "GET", "/api/config", host, "x=1; " + control_cookie, LanRoute::device, 0, ""},
  };
  // Each refusal and why it must hold.
  const Case refusals[] = {
      {"no Host", "GET", "/", std::nullopt, {}, LanRoute::refused, 403, "Invalid host."},
      {"loopback's Host", "GET", "/", "127.0.0.1:8767", {}, LanRoute::refused, 403, "Invalid host."},
      {"another address of the machine", "GET", "/api/state", "169.254.217.249:8767", control_cookie,
       LanRoute::refused, 403, "Invalid host."},
      {"no port", "GET", "/", "169.254.105.31", {}, LanRoute::refused, 403, "Invalid host."},
      {"a name resolving to it", "POST", "/api/pair", "stage.local:8767", {}, LanRoute::refused, 403,
       "Invalid host."},
      {"no credential: the state", "GET", "/api/state", host, {}, LanRoute::refused, 401, "Pair this device first."},
      {"no credential: the token", "GET", "/api/config", host, {}, LanRoute::refused, 401, "Pair this device first."},
      {"no credential: meters", "GET", "/api/meters", host, {}, LanRoute::refused, 401, "Pair this device first."},
      {"no credential: the stream", "GET", "/api/events", host, {}, LanRoute::refused, 401, "Pair this device first."},
      {"no credential: presets", "GET", "/api/presets", host, {}, LanRoute::refused, 401, "Pair this device first."},
      {"no credential: a set", "POST", "/api/set", host, {}, LanRoute::refused, 401, "Pair this device first."},
      {"a credential nobody holds (revoked)", "GET", "/api/state", host, "lumivane-device-8767=R", LanRoute::refused,
       401, "Pair this device first."},
      {"another port's cookie", "GET", "/api/state", host, "lumivane-device-8768=C", LanRoute::refused, 401,
       "Pair this device first."},
      {"pairing is a POST only", "GET", "/api/pair", host, {}, LanRoute::refused, 401, "Pair this device first."},
      {"the index by its file name", "GET", "/index.html", host, {}, LanRoute::refused, 401,
       "Pair this device first."},
      {"view only posting", "POST", "/api/set", host, watch_cookie, LanRoute::refused, 403,
       "This device is paired to watch only."},
      {"view only saving a preset", "POST", "/api/presets/save", host, watch_cookie, LanRoute::refused, 403,
       "This device is paired to watch only."},
      {"the panel, paired for control", "GET", "/api/lan", host, control_cookie, LanRoute::refused, 404,
       "Not found."},
      {"minting a code, paired for control", "POST", "/api/lan/code", host, control_cookie, LanRoute::refused, 404,
       "Not found."},
      {"revoking, paired for control", "POST", "/api/lan/revoke", host, control_cookie, LanRoute::refused, 404,
       "Not found."},
  };
  // Every POST route the program has, for each role: a route missing here is refused on the
  // LAN whatever it does, so that a new one is let through only when a row says so.
  struct PostRow {
    const char* target;
    LanRoute control;  // what a device paired for control gets
    int control_status, watch_status;
    std::string control_message, watch_message;
  };
  const std::string watch_only = "This device is paired to watch only.";
  const std::string computer_only = "Only the computer's own page can connect, disconnect or discover.";
  const PostRow posts[] = {
      {"/api/set", LanRoute::device, 0, 403, "", watch_only},
      {"/api/refresh", LanRoute::device, 0, 403, "", watch_only},
      {"/api/recall", LanRoute::device, 0, 403, "", watch_only},
      {"/api/presets/save", LanRoute::device, 0, 403, "", watch_only},
      {"/api/presets/rename", LanRoute::device, 0, 403, "", watch_only},
      {"/api/presets/delete", LanRoute::device, 0, 403, "", watch_only},
      {"/api/presets/reorder", LanRoute::device, 0, 403, "", watch_only},
      {"/api/presets/import", LanRoute::device, 0, 403, "", watch_only},
      {"/api/settings", LanRoute::device, 0, 403, "", watch_only},
      // The device's connection belongs to the computer: a tap on a phone must not cut it.
      {"/api/connect", LanRoute::refused, 403, 403, computer_only, computer_only},
      {"/api/disconnect", LanRoute::refused, 403, 403, computer_only, computer_only},
      {"/api/discover", LanRoute::refused, 403, 403, computer_only, computer_only},
      {"/api/reconnect", LanRoute::refused, 403, 403, computer_only, computer_only},
      // Pairing and the panel are decided before the role; kept here so every route has a row.
      {"/api/pair", LanRoute::pair, 0, 0, "", ""},
      {"/api/lan/code", LanRoute::refused, 404, 404, "Not found.", "Not found."},
      {"/api/lan/pairing", LanRoute::refused, 404, 404, "Not found.", "Not found."},
      {"/api/lan/device", LanRoute::refused, 404, 404, "Not found.", "Not found."},
      {"/api/lan/revoke", LanRoute::refused, 404, 404, "Not found.", "Not found."},
      // Unknown to the table: refused, even where the loopback page would have an answer.
      {"/api/frobnicate", LanRoute::refused, 404, 404, "Not found.", "Not found."},
      {"/api/set/", LanRoute::refused, 404, 404, "Not found.", "Not found."},
      {"/api/refresh?x=1", LanRoute::refused, 404, 404, "Not found.", "Not found."},
      {"/not-api", LanRoute::refused, 404, 404, "Not found.", "Not found."},
  };
  std::vector<Case> post_cases;
  for (const auto& row : posts) {
    // True where the role decides. A watching device is then refused, as with /api/set; on the
    // other rows both roles get the row's own route, so /api/pair expects pair twice and
    // /api/connect refused twice.
    const bool by_role = row.control != LanRoute::refused && row.control != LanRoute::pair;
    post_cases.push_back({row.target, "POST", row.target, host, control_cookie, row.control, row.control_status,
                          row.control_message});
    post_cases.push_back({row.target, "POST", row.target, host, watch_cookie,
                          by_role ? LanRoute::refused : row.control, row.watch_status, row.watch_message});
  }
  const auto check = [&](const Case& c) {
    // The two requests made from one row share a name, so the trace adds which cookie was sent; a
    // case with no cookie compares unequal and gets no suffix.
    SCOPED_TRACE(std::string(c.name) + (c.cookie == watch_cookie ? ", watching" : ""));
    const LanDecision got = decide_lan_access(LanRequest{c.method, c.target, c.host, c.cookie}, host, 8767, find);
    EXPECT_EQ(got.route, c.want);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.message, c.message);
    // A device comes back for the device route alone. Pairing with a valid cookie, as the
    // /api/pair row does, must still report none.
    EXPECT_EQ(got.device.has_value(), c.want == LanRoute::device);
  };
  for (const auto& c : cases) check(c);
  for (const auto& c : refusals) check(c);
  for (const auto& c : post_cases) check(c);
}

TEST(DeviceNames, FromTheUserAgent) {
  struct Case {
    const char* name;
    std::string ua;
    std::string kind, browser;
  };
  // The markers overlap, so the order in which they are tried matters: Chrome on iPad also says
  // Safari/604.1, and Chrome on Android ends in Safari/537.36. What parts an Android phone from a
  // tablet is the word Mobile, which the tablet's string lacks. An unknown agent is shown as its
  // own text, cut to 80 characters.
  const Case cases[] = {
      {"iPhone Safari",
       "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/17.0 Mobile/15E148 Safari/604.1",
       "iPhone", "Safari on iOS"},
      {"iPad Chrome",
       "Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS/120.0 "
       "Mobile/15E148 Safari/604.1",
       "iPad", "Chrome on iOS"},
      {"Android phone",
       "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile "
       "Safari/537.36",
       "Android phone", "Chrome on Android"},
      {"Android tablet",
       "Mozilla/5.0 (Linux; Android 13; SM-X700) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
       "Android tablet", "Chrome on Android"},
      {"Firefox on Android", "Mozilla/5.0 (Android 14; Mobile; rv:121.0) Gecko/121.0 Firefox/121.0", "Android phone",
       "Firefox on Android"},
      {"nothing known", "curl/8.5.0", "Phone or tablet", "curl/8.5.0"},
      {"none sent", "", "Phone or tablet", "Unknown browser"},
      {"long and with control bytes", std::string(200, 'x') + "\x01", "Phone or tablet", std::string(80, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(device_kind(c.ua), c.kind);
    EXPECT_EQ(browser_text(c.ua), c.browser);
  }
}

// Blanks at the ends go before the name is judged, so three blanks count as empty. Forty
// characters is the longest name kept; 41 are refused.
TEST(DeviceNames, TypedNames) {
  EXPECT_EQ(checked_device_name("  Stage left  "), "Stage left");
  EXPECT_EQ(checked_device_name(std::string(40, 'n')), std::string(40, 'n'));
  EXPECT_EQ(checked_device_name("B\xc3\xbchne"), "B\xc3\xbchne");  // counted in characters
  struct Bad {
    const char* name;
    std::string text;
  };
  const Bad bad[] = {
      {"empty", ""},
      {"blanks only: empty after the trim", "   "},
      {"41 characters", std::string(41, 'n')},
      {"a line break would split a log line", "a\nb"},
      {"not UTF-8", "\xff"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(checked_device_name(c.text), InvalidInput);
  }
}

TEST(DeviceNames, TypedNamesFollowTheNameRule) {
  for (const auto& c : testing::name_cases()) {
    SCOPED_TRACE(c.name);
    std::string got;
    try {
      got = checked_device_name(c.typed);
    } catch (const InvalidInput& e) {
      // Turning the refusal into text lets one comparison cover both results, and a name wrongly
      // let through shows up in the failure output.
      got = "refused: " + message_of(e);
    }
    EXPECT_EQ(got, c.kept ? *c.kept : std::string("refused: ") + testing::REFUSED_NAME_TEXT);
  }
}

// GoogleTest makes a new fixture for each test, so each starts with a TempDir of its own. Opening
// a second PairedDevices on that folder is how the tests see what is on disk.
class PairedDevicesFile : public ::testing::Test {
 protected:
  fs::path file() const { return dir.path() / PairedDevices::FILE_NAME; }
  TempDir dir;
};

// The credential is handed out by add(), and the file holds just its hash, so a credential offered
// later has to be matched through that hash. The store that wrote the file is gone before the
// second one opens it, so all that the second knows came from disk.
TEST_F(PairedDevicesFile, SurvivesAReloadWithoutTheCredential) {
  std::string credential;
  std::string id;
  {
    PairedDevices devices(dir.path());
    const auto paired = devices.add("iPhone", "Safari on iOS", DeviceRole::control, 1'797'000'000);
    credential = paired.credential;
    id = paired.device.id;
    EXPECT_EQ(credential.size(), 43u);  // 32 bytes
    EXPECT_EQ(devices.add("iPhone", "Safari on iOS", DeviceRole::view_only, 1'797'000'001).device.name, "iPhone 2");
    EXPECT_EQ(devices.add("iPhone", "Safari on iOS", DeviceRole::view_only, 1'797'000'002).device.name, "iPhone 3");
  }
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const std::string bytes = read_file(file());
  EXPECT_EQ(bytes.find(credential), std::string::npos);
  EXPECT_NE(bytes.find(secret_hash(credential)), std::string::npos);

  PairedDevices again(dir.path());
  EXPECT_EQ(again.notice(), "");
  ASSERT_EQ(again.devices().size(), 3u);
  const auto found = again.find(credential);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, id);
  EXPECT_EQ(found->name, "iPhone");
  EXPECT_EQ(found->role, DeviceRole::control);
  EXPECT_EQ(utc_stamp(found->paired_at), "2026-12-11T14:40:00Z");
  EXPECT_FALSE(again.find(credential + "x"));
  EXPECT_FALSE(again.find(""));
}

// The test calls no save: revoke, rename and set_role have to write the file themselves. A fresh
// store then has to show all three changes, with the typed name trimmed.
TEST_F(PairedDevicesFile, ChangesAreWrittenAtOnce) {
  std::string kept, revoked;
  std::string kept_id;
  {
    PairedDevices devices(dir.path());
    auto a = devices.add("iPhone", "Safari on iOS", DeviceRole::control, 100);
    auto b = devices.add("iPad", "Safari on iOS", DeviceRole::control, 100);
    kept = a.credential;
    kept_id = a.device.id;
    revoked = b.credential;
    devices.revoke(b.device.id);
    devices.rename(a.device.id, " Stage box ");
    devices.set_role(a.device.id, DeviceRole::view_only);
    EXPECT_THROW(devices.revoke(b.device.id), NoSuchDevice);
    EXPECT_THROW(devices.rename("d-none", "x"), NoSuchDevice);
  }
  PairedDevices again(dir.path());
  EXPECT_FALSE(again.find(revoked));
  const auto found = again.find(kept);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "Stage box");
  EXPECT_EQ(found->role, DeviceRole::view_only);
}

// Neither store tells the other of a change, so each has to read the file again before it answers
// or writes. If second wrote back the empty list it started with plus its own device, the pairing
// made by first would be lost.
TEST_F(PairedDevicesFile, TwoLaunchersSharingTheFolderKeepEachOthersChanges) {
  PairedDevices first(dir.path());
  PairedDevices second(dir.path());
  const auto a = first.add("iPhone", "Safari", DeviceRole::control, 1000);
  const auto b = second.add("iPhone", "Safari", DeviceRole::control, 1001);
  EXPECT_EQ(b.device.name, "iPhone 2") << "the second saw the first's pairing";
  EXPECT_TRUE(second.find(a.credential));
  EXPECT_TRUE(first.find(b.credential));
  first.revoke(b.device.id);
  EXPECT_FALSE(second.find(b.credential)) << "a revoke elsewhere holds here at once";
  second.rename(a.device.id, "Stage left");
  EXPECT_EQ(first.by_id(a.device.id)->name, "Stage left");
  EXPECT_EQ(PairedDevices(dir.path()).devices().size(), 1u);
}

// The time last written decides. 1010 is the first sighting and is written; 1030 is 20 seconds
// later and stays in memory; 1070 is 60 seconds after 1010 and is written. The stored time can
// therefore trail the one in memory, by less than a minute.
TEST_F(PairedDevicesFile, LastSeenReachesTheFileAtMostOnceAMinute) {
  PairedDevices devices(dir.path());
  const auto paired = devices.add("iPhone", "Safari", DeviceRole::control, 1000);
  devices.seen(paired.device.id, 1010);
  EXPECT_EQ(PairedDevices(dir.path()).devices().at(0).last_seen, 1010);
  devices.seen(paired.device.id, 1030);
  EXPECT_EQ(devices.devices().at(0).last_seen, 1030);
  EXPECT_EQ(PairedDevices(dir.path()).devices().at(0).last_seen, 1010);
  devices.seen(paired.device.id, 1070);
  EXPECT_EQ(PairedDevices(dir.path()).devices().at(0).last_seen, 1070);
}

// The file is judged as a whole: one device without a hash or with an unknown role makes all of it
// unreadable. It is then moved to a name beginning with paired-devices.json.unreadable- with its
// bytes unchanged, the notice gives that name, and the store starts empty but usable, so the next
// pairing overwrites nothing.
TEST_F(PairedDevicesFile, AFileThatCannotBeReadIsSetAsideAndReported) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"not JSON", "{\"version\": 1, \"devices\": ["},
      {"another version", R"({"version": 2, "devices": []})"},
      {"a device without a hash", R"({"version": 1, "devices": [{"id": "d-1", "name": "a", "browser": "b",
        "role": "control", "paired_at": "2026-12-17T15:04:05Z", "last_seen": null}]})"},
      {"an unknown role", R"({"version": 1, "devices": [{"id": "d-1", "name": "a", "browser": "b", "role": "admin",
        "credential_hash": ")" + std::string(64, 'a') + R"(", "paired_at": "2026-12-17T15:04:05Z", "last_seen": null}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    { std::ofstream(folder.path() / PairedDevices::FILE_NAME) << c.bytes; }
    PairedDevices devices(folder.path());
    EXPECT_TRUE(devices.devices().empty());
    EXPECT_NE(devices.notice().find("could not be read"), std::string::npos) << devices.notice();
    int kept = 0;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("paired-devices.json.unreadable-")) {
        ++kept;
        EXPECT_EQ(read_file(entry.path()), c.bytes);
        EXPECT_NE(devices.notice().find(name), std::string::npos);
      }
    }
    EXPECT_EQ(kept, 1);
    // Pairing again starts a new file beside the one kept.
    devices.add("iPhone", "Safari", DeviceRole::control, 1000);
    EXPECT_EQ(PairedDevices(folder.path()).devices().size(), 1u);
  }
}

// Unlike bytes that cannot be parsed, something that is not a fit regular file is not renamed. The
// store starts empty and gives the same text twice, as its notice and as the error from add().
TEST_F(PairedDevicesFile, AFileThatIsNoRegularFileIsLeftAloneAndRefusesPairing) {
  for (const auto& c : testing::unfit_files()) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    const fs::path file = folder.path() / PairedDevices::FILE_NAME;
    c.make(file);
    const std::string before = testing::file_kind(file);
    const std::string want = std::string(PairedDevices::FILE_NAME) + " in " + folder.path().string() +
                             " is not a regular file of at most 4 MiB; move it aside.";
    std::unique_ptr<PairedDevices> devices;
    // Opening a named pipe for reading blocks until something opens it for writing, so the
    // constructor runs under a time limit and a hang becomes a failure.
    ASSERT_TRUE(testing::ends_within(10s, file, [&] { devices = std::make_unique<PairedDevices>(folder.path()); }))
        << "the start waited for a writer";
    EXPECT_TRUE(devices->devices().empty());
    EXPECT_EQ(devices->notice(), want);
    std::string refused = "paired";
    try {
      devices->add("iPhone", "Safari", DeviceRole::control, 1000);
    } catch (const UnfitStoreFile& e) {
      refused = message_of(e);
    }
    EXPECT_EQ(refused, want);
    EXPECT_EQ(testing::file_kind(file), before) << "neither replaced nor set aside";
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 2) << "the file and the lock";
  }
}

// Names already in a file are mended for display, not refused: refusing would set the whole file
// aside, pairing and all. The id is untouched, so the device can still be renamed by it.
TEST_F(PairedDevicesFile, ANameStoredBeforeTheRuleIsShownWithReplacementsAndCanBeRenamed) {
  std::string id;
  {
    PairedDevices devices(dir.path());
    id = devices.add("iPhone", "Safari", DeviceRole::control, 1000).device.id;
  }
  Json document = parse_json_text(read_file(file()));
  // Put straight into the JSON, past the check on typed names. U+202E reverses the direction of
  // the text after it and U+001B is the escape character; each comes back as one U+FFFD.
  document["devices"][0]["name"] = "Stage\u202Eleft\u001b";
  // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
  // before the store opens it.
  std::ofstream(file(), std::ios::trunc) << dump_json(document);

  PairedDevices devices(dir.path());
  ASSERT_EQ(devices.devices().size(), 1u) << devices.notice();
  EXPECT_EQ(devices.devices()[0].name, "Stage\uFFFDleft\uFFFD");
  devices.rename(id, "Stage left");
  EXPECT_EQ(PairedDevices(dir.path()).devices().at(0).name, "Stage left");
}

}  // namespace
}  // namespace lumivane
