/*
 * Joins pairing, the device list and the open event streams behind one mutex. A panel action
 * changes state and builds the new body under the lock, then releases it before the change
 * callback, which may therefore call back in without deadlock. A phone trades a code for a cookie
 * in pair, and decide later looks credentials up in the same device list. Streams are registered
 * by watch and trimmed per device; those already listed are closed only after the lock is
 * released.
 */
#include "ui/lan/stage_access.hpp"

#include "ui/backend/publisher.hpp"
#include "ui/common/errors.hpp"
#include "ui/lan/qr_image.hpp"

namespace lumivane {
namespace {

constexpr auto COOKIE_LIFETIME = std::chrono::seconds(365 * 24 * 3600);

}  // namespace

std::shared_ptr<StageAccess> StageAccess::create(Ipv4Address address, int port, std::filesystem::path folder,
                                                 std::function<void()> on_change, Clocks clocks) {
  return std::make_shared<StageAccess>(Made{}, address, port, std::move(folder), std::move(on_change),
                                       std::move(clocks));
}

StageAccess::StageAccess(Made, Ipv4Address address, int port, std::filesystem::path folder,
                         std::function<void()> on_change, Clocks clocks)
    : address_(address),
      port_(port),
      host_(address.text() + ":" + std::to_string(port)),
      on_change_(std::move(on_change)),
      clocks_(std::move(clocks)),
      devices_(std::move(folder)) {}

std::string StageAccess::notice() const {
  std::lock_guard guard(lock_);
  return devices_.notice();
}

void StageAccess::changed() const {
  if (on_change_) on_change_();
}

LanDecision StageAccess::decide(const LanRequest& request) const {
  // The lock is taken only for the credential lookup; host_ and port_ are const and need none.
  return decide_lan_access(request, host_, port_, [this](std::string_view credential) {
    std::lock_guard guard(lock_);
    return devices_.find(credential);
  });
}

Json StageAccess::panel_locked() const {
  Json body = Json::object();
  body["address"] = address_.text();
  body["port"] = port_;
  body["pairing"] = code_.open();
  const auto now = clocks_.steady();
  if (const auto live = code_.live(now)) {
    // The code follows the #, a part of the address that browsers do not send when they request
    // the page.
    const std::string link = "http://" + host_ + "/pair#" + live->code;
    // The picture is drawn again only for a new link. The link is remembered after the drawing, so
    // if that throws, the next call tries again instead of showing the old picture.
    if (qr_text_ != link) {
      qr_url_ = qr_data_url(link);
      qr_text_ = link;
    }
    // Rounded up, so a live code never shows 0: with 0.2 seconds left the panel says 1.
    const auto left = std::chrono::ceil<std::chrono::seconds>(live->expires - now).count();
    Json code = Json::object();
    code["link"] = link;
    code["qr"] = qr_url_;
    code["expires_in"] = left;
    code["role"] = role_text(live->role);
    body["code"] = std::move(code);
  } else {
    body["code"] = nullptr;
  }
  Json list = Json::array();
  for (const auto& device : devices_.devices()) {
    Json item = Json::object();
    item["id"] = device.id;
    item["name"] = device.name;
    item["browser"] = device.browser;
    item["role"] = role_text(device.role);
    item["paired_at"] = utc_stamp(device.paired_at);
    item["last_seen"] = device.last_seen ? Json(utc_stamp(*device.last_seen)) : Json(nullptr);
    const auto online = online_.find(device.id);
    item["online"] = online != online_.end() && online->second > 0;
    list.push_back(std::move(item));
  }
  body["devices"] = std::move(list);
  return body;
}

Json StageAccess::panel() const {
  std::lock_guard guard(lock_);
  return panel_locked();
}

Json StageAccess::mint(DeviceRole role) {
  Json body;
  {
    std::lock_guard guard(lock_);
    code_.mint(role, clocks_.steady());
    body = panel_locked();
  }
  changed();
  return body;
}

Json StageAccess::set_pairing(bool open) {
  Json body;
  {
    std::lock_guard guard(lock_);
    code_.set_open(open);
    body = panel_locked();
  }
  changed();
  return body;
}

Json StageAccess::change_device(const std::string& id, const std::optional<std::string>& name,
                                std::optional<DeviceRole> role) {
  Json body;
  {
    std::lock_guard guard(lock_);
    // Checked here so that an unknown id fails even when neither a name nor a role is given.
    if (!devices_.by_id(id)) throw NoSuchDevice();
    if (name) devices_.rename(id, *name);
    if (role) devices_.set_role(id, *role);
    body = panel_locked();
  }
  changed();
  return body;
}

Json StageAccess::revoke(const std::string& id) {
  Json body;
  std::vector<std::weak_ptr<Subscription>> ended;
  {
    std::lock_guard guard(lock_);
    devices_.revoke(id);
    // Removing the device and taking its streams happen under one lock, so a concurrent watch has
    // either listed its stream in time to be taken here or finds the device gone and refuses. An
    // unknown id throws above, before the streams are touched.
    if (const auto it = streams_.find(id); it != streams_.end()) ended = std::move(it->second);
    streams_.erase(id);
    body = panel_locked();
  }
  for (const auto& weak : ended) {
    if (const auto subscription = weak.lock()) subscription->close();
  }
  changed();
  return body;
}

StageAccess::PairAnswer StageAccess::pair(const std::string& source, const Json& data, std::string_view user_agent) {
  const Json& code = member_or_null(data, "code");
  const Json& name = member_or_null(data, "name");
  std::optional<std::string> chosen;
  if (!name.is_null()) {
    if (!name.is_string()) throw InvalidInput("The name must be text.");
    // A bad name throws before the code is redeemed, so it costs neither the code nor a failed
    // attempt.
    chosen = checked_device_name(name.get<std::string>());
  }
  PairAnswer answer;
  {
    std::lock_guard guard(lock_);
    const auto now = clocks_.steady();
    // Comes before redeem, so a blocked source cannot test or use up the live code.
    if (attempts_.blocked(source, now)) {
      answer.status = 429;
      answer.body = Json{{"error", TOO_MANY_ATTEMPTS}};
      return answer;
    }
    const auto redeemed = code_.redeem(code.is_string() ? code.get<std::string>() : std::string(), now);
    // A paused answer is not counted as a failed attempt; only an invalid code is.
    if (redeemed.outcome == PairingCode::Outcome::paused) {
      answer.status = 403;
      answer.body = Json{{"error", PAIRING_PAUSED_HERE}};
      return answer;
    }
    if (redeemed.outcome == PairingCode::Outcome::invalid) {
      attempts_.failed(source, now);
      answer.status = 403;
      answer.body = Json{{"error", CODE_NOT_VALID}};
      return answer;
    }
    // The role comes from the redeemed code, so the phone's request cannot choose it.
    const auto paired =
        devices_.add(chosen.value_or(device_kind(user_agent)), browser_text(user_agent), redeemed.role, clocks_.wall());
    answer.body = Json::object();
    answer.body["id"] = paired.device.id;
    answer.body["name"] = paired.device.name;
    answer.body["role"] = role_text(paired.device.role);
    // Browsers share a host's cookies across ports, so the name is made from the port. Max-Age
    // comes to 31536000 seconds. HttpOnly keeps page scripts from reading the credential, and
    // SameSite=Strict keeps it off cross-site requests.
    answer.set_cookie = device_cookie_name(port_) + "=" + paired.credential + "; Path=/; Max-Age=" +
                        std::to_string(COOKIE_LIFETIME.count()) + "; HttpOnly; SameSite=Strict";
  }
  // Reached only when a device was added; the refusals above return without the callback.
  changed();
  return answer;
}

bool StageAccess::paired(const std::string& id) const {
  std::lock_guard guard(lock_);
  return devices_.by_id(id).has_value();
}

void StageAccess::seen(const std::string& id) {
  std::lock_guard guard(lock_);
  devices_.seen(id, clocks_.wall());
}

std::vector<std::shared_ptr<Subscription>> StageAccess::beyond_locked(const std::string& id, std::size_t keep) {
  std::vector<std::shared_ptr<Subscription>> ended;
  auto& list = streams_[id];
  // Streams that are gone or closed leave first, so they take no place from live ones.
  std::erase_if(list, [](const auto& weak) {
    const auto held = weak.lock();
    return !held || held->closed();
  });
  // New streams are appended, so the front is the oldest. With keep at 3 and five live streams,
  // the first two are handed to the caller to close.
  while (list.size() > keep) {
    if (auto oldest = list.front().lock()) ended.push_back(std::move(oldest));
    list.erase(list.begin());
  }
  return ended;
}

void StageAccess::make_room(const std::string& id) {
  std::vector<std::shared_ptr<Subscription>> ended;
  {
    std::lock_guard guard(lock_);
    // Keeps 3 of the 4 places, leaving one for the stream about to open.
    ended = beyond_locked(id, MAX_DEVICE_STREAMS - 1);
  }
  for (const auto& subscription : ended) subscription->close();
}

std::shared_ptr<void> StageAccess::watch(const std::string& id, const std::shared_ptr<Subscription>& subscription) {
  std::vector<std::shared_ptr<Subscription>> ended;
  {
    std::lock_guard guard(lock_);
    // Revoked between the request's check and now: the stream ends before it starts.
    if (!devices_.by_id(id)) {
      subscription->close();
      return nullptr;
    }
    streams_[id].push_back(subscription);
    // Another stream of the device may have opened since its room was made.
    ended = beyond_locked(id, MAX_DEVICE_STREAMS);
    // Undone by stream_ended when the holder returned below is released, not when the stream is
    // closed or taken off the list.
    ++online_[id];
  }
  for (const auto& oldest : ended) oldest->close();
  changed();
  auto self = shared_from_this();
  // The holder points at nothing; its deleter still runs once, when the last copy goes. A null
  // test therefore cannot tell it from the refusal above. Capturing self keeps this object alive
  // until then.
  return std::shared_ptr<void>(nullptr, [self, id](void*) noexcept { self->stream_ended(id); });
}

void StageAccess::stream_ended(const std::string& id) {
  {
    std::lock_guard guard(lock_);
    // The entry goes with the last holder, so the map lists only devices that have one.
    if (const auto it = online_.find(id); it != online_.end() && --it->second <= 0) online_.erase(it);
  }
  // The caller is a noexcept deleter, where an escaping exception would terminate the program.
  try {
    changed();
  } catch (const std::exception&) {
    // A closing stream has nobody to tell.
  }
}

}  // namespace lumivane
