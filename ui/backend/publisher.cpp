/*
 * Fans news out to many subscribers without letting a slow one hold up the rest. A publish call
 * collects the subscriptions still held, lets go of the publisher's lock, then pushes into each
 * one's own pending Delivery, where states and revisions are overwritten, meters merge and log
 * entries queue up to a limit. The subscriber's thread empties that Delivery with take(). The
 * publisher keeps only weak references, so a subscription lives as long as its holder keeps the
 * pointer.
 */
#include "ui/backend/publisher.hpp"

#include <algorithm>
#include <utility>

namespace lumivane {

std::optional<std::vector<double>> report_levels(const Json& report) {
  const Json& levels = member_or_null(report, "levels");
  if (!levels.is_array()) return std::nullopt;
  std::vector<double> out;
  out.reserve(levels.size());
  for (const Json& level : levels) {
    // One entry that is not a number voids the whole list, since dropping it would shift the later
    // meters to wrong positions.
    if (!level.is_number()) return std::nullopt;
    out.push_back(level.get<double>());
  }
  return out;
}

void Subscription::push_state(std::shared_ptr<const ServiceState> state) {
  {
    std::lock_guard guard(lock_);
    if (pending_.closed) return;
    pending_.state = std::move(state);
  }
  ready_.notify_one();
}

void Subscription::push_log(const LogItem& item) {
  {
    std::lock_guard guard(lock_);
    if (pending_.closed) return;
    // When full, the oldest entries stay and new ones are dropped: 70 entries between two takes
    // deliver the first 64 with `gap` set.
    if (pending_.log.size() < MAX_LOG) {
      pending_.log.push_back(item);
    } else {
      pending_.gap = true;
    }
  }
  ready_.notify_one();
}

void Subscription::push_meters(const Json& report) {
  std::optional<std::vector<double>> levels = report_levels(report);
  {
    std::lock_guard guard(lock_);
    if (pending_.closed) return;
    // Peaks merge only between frames with the same number of meters: {-20, -6} followed by {-12,
    // -9} leaves {-12, -6} beside the newer report. Otherwise the new report starts over and the
    // earlier peaks go.
    if (pending_.meters && pending_.meters->peak && levels && pending_.meters->peak->size() == levels->size()) {
      auto& peak = *pending_.meters->peak;
      for (std::size_t i = 0; i < peak.size(); ++i) peak[i] = std::max(peak[i], (*levels)[i]);
      pending_.meters->report = report;
    } else {
      pending_.meters = MeterFrame{report, std::move(levels)};
    }
  }
  ready_.notify_one();
}

void Subscription::push_store(StoreFile file, std::int64_t revision) {
  {
    std::lock_guard guard(lock_);
    if (pending_.closed) return;
    (file == StoreFile::presets ? pending_.presets_revision : pending_.settings_revision) = revision;
  }
  ready_.notify_one();
}

void Subscription::push_reconnect(const ReconnectNews& news) {
  {
    std::lock_guard guard(lock_);
    if (pending_.closed) return;
    pending_.reconnect = news;
  }
  ready_.notify_one();
}

void Subscription::push_lan() {
  {
    std::lock_guard guard(lock_);
    if (pending_.closed) return;
    pending_.lan = true;
  }
  ready_.notify_one();
}

void Subscription::close() {
  {
    std::lock_guard guard(lock_);
    pending_.closed = true;
  }
  ready_.notify_all();
}

bool Subscription::closed() const {
  std::lock_guard guard(lock_);
  return pending_.closed;
}

Delivery Subscription::take(SteadyTime deadline) {
  std::unique_lock guard(lock_);
  ready_.wait_until(guard, deadline, [this] { return pending_.closed || !pending_.empty(); });
  Delivery out = std::move(pending_);
  // The reset is needed, as a moved-from optional still counts as set and would make the next take
  // return at once. `closed` is carried over, so takes after the end do not wait.
  pending_ = Delivery{};
  pending_.closed = out.closed;
  return out;
}

std::shared_ptr<Subscription> Publisher::subscribe(Subscriber who) {
  std::shared_ptr<Subscription> subscription;
  {
    std::lock_guard guard(lock_);
    if (closed_) return nullptr;
    // Ended subscriptions go before the count, so their slots are free for this caller.
    std::erase_if(subscribers_, [](const Entry& e) {
      const auto held = e.subscription.lock();
      return !held || held->closed();
    });
    std::size_t streams = 0, from_network = 0;
    for (const Entry& e : subscribers_) {
      streams += e.who != Subscriber::internal;
      from_network += e.who == Subscriber::lan;
    }
    if (who != Subscriber::internal && streams >= MAX_SUBSCRIBERS) return nullptr;
    // Both limits hold together: with 24 network streams open the 25th is refused although 8 slots
    // are left, and with 10 local streams open the network gets 22.
    if (who == Subscriber::lan && from_network >= MAX_SUBSCRIBERS - LOOPBACK_ONLY) return nullptr;
    subscription = std::make_shared<Subscription>();
    subscribers_.push_back({subscription, who});
  }
  subscribed_.notify_all();
  return subscription;
}

// Turns the weak references into owning ones under the lock, so each subscription outlives the
// pushes made after the lock is released.
std::vector<std::shared_ptr<Subscription>> Publisher::_live() {
  std::lock_guard guard(lock_);
  std::vector<std::shared_ptr<Subscription>> live;
  live.reserve(subscribers_.size());
  for (const Entry& e : subscribers_) {
    if (auto s = e.subscription.lock()) live.push_back(std::move(s));
  }
  return live;
}

void Publisher::publish_state(const std::shared_ptr<const ServiceState>& state) {
  for (const auto& s : _live()) s->push_state(state);
}

void Publisher::publish_log(const LogItem& item) {
  for (const auto& s : _live()) s->push_log(item);
}

void Publisher::publish_meters(const Json& report) {
  {
    std::lock_guard guard(lock_);
    const Json& status = member_or_null(report, "status");
    last_meter_status_ = status.is_string() ? status.get<std::string>() : std::string();
  }
  for (const auto& s : _live()) s->push_meters(report);
}

void Publisher::publish_store(StoreFile file, std::int64_t revision) {
  for (const auto& s : _live()) s->push_store(file, revision);
}

void Publisher::publish_reconnect(const ReconnectNews& news) {
  for (const auto& s : _live()) s->push_reconnect(news);
}

void Publisher::publish_lan() {
  for (const auto& s : _live()) s->push_lan();
}

std::string Publisher::last_meter_status() const {
  std::lock_guard guard(lock_);
  return last_meter_status_;
}

std::size_t Publisher::subscribers() const {
  std::lock_guard guard(lock_);
  return static_cast<std::size_t>(std::count_if(subscribers_.begin(), subscribers_.end(), held));
}

bool Publisher::wait_for_subscriber() {
  std::unique_lock guard(lock_);
  subscribed_.wait(guard, [this] {
    return closed_ || std::any_of(subscribers_.begin(), subscribers_.end(), held);
  });
  return !closed_;
}

void Publisher::close() {
  std::vector<std::shared_ptr<Subscription>> live;
  {
    // Gathering and clearing share one hold of the lock, so no subscription can slip in between;
    // calling _live() here would lock the same mutex twice.
    std::lock_guard guard(lock_);
    closed_ = true;
    for (const Entry& e : subscribers_) {
      if (auto s = e.subscription.lock()) live.push_back(std::move(s));
    }
    subscribers_.clear();
  }
  subscribed_.notify_all();
  for (const auto& s : live) s->close();
}

}  // namespace lumivane
