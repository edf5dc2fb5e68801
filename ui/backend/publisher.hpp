#pragma once
// Hands the service's news to any number of subscribers: every new state record, every event
// log entry and every meter report. Each subscriber has a bounded queue of its own, so
// publishing never waits on a subscriber, however slowly it takes what it is given.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ui/backend/reconnect_schedule.hpp"
#include "ui/backend/service_state.hpp"
#include "ui/common/json.hpp"
#include "ui/common/socket_io.hpp"

namespace lumivane {

// One event log entry with where its change came from ("page" and the like; null if none).
struct LogItem {
  EventEntry entry;
  std::optional<std::string> source;
};

// A meter report with the highest level of each meter since the previous frame delivered;
// `peak` is absent where the report has no levels.
struct MeterFrame {
  Json report;
  std::optional<std::vector<double>> peak;
};

// Which of the store's files a new revision belongs to.
enum class StoreFile { presets, settings };

// What a subscriber has been given since it last took: the newest state record, the merged
// meter frame, the log entries in order, whether entries were dropped on the way, the
// newest revision of each store file that changed, and the newest reconnect news.
struct Delivery {
  std::shared_ptr<const ServiceState> state;
  std::optional<MeterFrame> meters;
  std::vector<LogItem> log;
  bool gap = false;
  std::optional<std::int64_t> presets_revision;
  std::optional<std::int64_t> settings_revision;
  std::optional<ReconnectNews> reconnect;
  bool lan = false;  // the LAN panel's body has changed
  bool closed = false;  // the subscription has ended; nothing more will come

  bool empty() const {
    return !state && !meters && log.empty() && !gap && !presets_revision && !settings_revision && !reconnect && !lan;
  }
};

// The levels of a meter report, absent when it has none.
std::optional<std::vector<double>> report_levels(const Json& report);

// One subscriber's queue. Everything in it is bounded: one state record (the newest), one
// meter frame (merged) and at most MAX_LOG log entries, after which `gap` is set.
class Subscription {
 public:
  static constexpr std::size_t MAX_LOG = 64;

  Subscription() = default;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  void push_state(std::shared_ptr<const ServiceState> state);
  void push_log(const LogItem& item);
  void push_meters(const Json& report);
  void push_store(StoreFile file, std::int64_t revision);
  void push_reconnect(const ReconnectNews& news);
  void push_lan();
  void close();
  bool closed() const;

  // Takes everything queued, waiting until there is something, the subscription ends or
  // `deadline` passes (then the delivery may be empty).
  Delivery take(SteadyTime deadline);

 private:
  mutable std::mutex lock_;
  std::condition_variable ready_;
  Delivery pending_;
};

// Who a subscription is for: the computer's own page (or a tool on it), a device on the
// network, or a feed inside the program that must never wait for a slot (OSC's).
enum class Subscriber { loopback, lan, internal };

class Publisher {
 public:
  static constexpr std::size_t MAX_SUBSCRIBERS = 32;
  // Slots the network never takes, so devices on it cannot shut out the computer's page.
  static constexpr std::size_t LOOPBACK_ONLY = 8;

  // A new subscription, or none when the publisher is closed or `who` finds no slot: of
  // MAX_SUBSCRIBERS open streams the network holds at most all but LOOPBACK_ONLY; internal
  // feeds take none. Ended ones count no more; it ends when its holder lets it go.
  std::shared_ptr<Subscription> subscribe(Subscriber who = Subscriber::loopback);

  void publish_state(const std::shared_ptr<const ServiceState>& state);
  void publish_log(const LogItem& item);
  void publish_meters(const Json& report);
  // A store file now holds `revision`; pages that show it read it again.
  void publish_store(StoreFile file, std::int64_t revision);
  // The service's attempts to reach a lost device again have a new schedule.
  void publish_reconnect(const ReconnectNews& news);
  // The LAN panel's body has changed; streams that show the panel read it again.
  void publish_lan();

  // The status of the last meter report published ("" before any).
  std::string last_meter_status() const;

  std::size_t subscribers() const;

  // Waits until a subscription is open or the publisher closes; returns whether one is open.
  bool wait_for_subscriber();

  // Ends every subscription and refuses new ones.
  void close();

 private:
  std::vector<std::shared_ptr<Subscription>> _live();

  mutable std::mutex lock_;
  std::condition_variable subscribed_;  // a new subscription, or the close
  struct Entry {
    std::weak_ptr<Subscription> subscription;
    Subscriber who;
  };
  static bool held(const Entry& e) { return !e.subscription.expired(); }
  std::vector<Entry> subscribers_;
  std::string last_meter_status_;
  bool closed_ = false;
};

}  // namespace lumivane
