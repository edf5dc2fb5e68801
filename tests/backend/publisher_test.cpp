// The publisher's queue rules: a subscriber's queue stays bounded however long it is left
// untaken, and still ends with the newest state, merged meters and a told gap.

#include "ui/backend/publisher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.hpp"

namespace lumivane {
namespace {

using namespace std::chrono_literals;

// The time serves as a serial number: a test can tell from it which of many published records
// arrived.
std::shared_ptr<const ServiceState> state_at(double updated_at) {
  auto s = std::make_shared<ServiceState>();
  s->updated_at = updated_at;
  return s;
}

// Without levels the member is still present and holds null, so the publisher is tested with an
// explicit null and not with a missing field.
Json report(const std::string& status, std::optional<std::vector<double>> levels) {
  Json r = Json::object();
  r["status"] = status;
  r["levels"] = levels ? Json(*levels) : Json(nullptr);
  return r;
}

// The number goes into the text as well, so a test can see which entries were kept and in what
// order.
LogItem item(int n) { return LogItem{EventEntry{double(n), "entry " + std::to_string(n), EventKind::info}, "page"}; }

// Given to take() as its deadline, it makes the call answer with what is queued already instead of
// waiting for more.
SteadyTime now() { return std::chrono::steady_clock::now(); }

TEST(Publisher, QueueRules) {
  struct Case {
    std::string name;
    std::function<void(Publisher&)> publish;
    std::function<void(const Delivery&)> check;
  };
  const std::vector<Case> cases = {
      {"reconnect news is replaced by the newest",
       [](Publisher& p) {
         // The last waiting entry and the trying entry share attempt 100, so it is the status that
         // shows which of them was delivered.
         for (int i = 1; i <= 100; ++i) p.publish_reconnect(ReconnectNews{ReconnectStatus::waiting, 10.0 * i, i, {}});
         p.publish_reconnect(ReconnectNews{ReconnectStatus::trying, std::nullopt, 100, {}});
       },
       [](const Delivery& d) {
         ASSERT_TRUE(d.reconnect);
         EXPECT_EQ(d.reconnect->status, ReconnectStatus::trying);
         EXPECT_EQ(d.reconnect->attempt, 100);
         EXPECT_FALSE(d.empty());
       }},
      {"state records are replaced by the newest",
       [](Publisher& p) {
         for (int i = 1; i <= 1000; ++i) p.publish_state(state_at(i));
       },
       [](const Delivery& d) {
         ASSERT_TRUE(d.state);
         EXPECT_EQ(d.state->updated_at, 1000.0);
       }},
      {"meter frames merge: newest levels, highest peak of each meter",
       [](Publisher& p) {
         // Worked by meter over the three frames: the peaks are max(-10, 0, -40) = 0, max(-60,
         // -70, -50) = -50, max(-90, -90, -89.5) = -89.5 and max(-20, -30, -25) = -20. The levels
         // are simply those of the third frame, so the 0 of the second survives only in the peak.
         p.publish_meters(report("live", std::vector<double>{-10, -60, -90, -20}));
         p.publish_meters(report("live", std::vector<double>{0, -70, -90, -30}));  // a clip between two draws
         p.publish_meters(report("live", std::vector<double>{-40, -50, -89.5, -25}));
       },
       [](const Delivery& d) {
         ASSERT_TRUE(d.meters);
         EXPECT_EQ(dump_json(d.meters->report["levels"]), "[-40.0, -50.0, -89.5, -25.0]");
         EXPECT_EQ(d.meters->peak, (std::vector<double>{0, -50, -89.5, -20}));
       }},
      {"a report without levels has no peak",
       [](Publisher& p) {
         // The first report has a peak of 0 on every meter, so a peak left over from it would show
         // up in the check.
         p.publish_meters(report("live", std::vector<double>{0, 0, 0, 0}));
         p.publish_meters(report("stale", std::nullopt));
       },
       [](const Delivery& d) {
         ASSERT_TRUE(d.meters);
         EXPECT_EQ(d.meters->report["status"], "stale");
         EXPECT_FALSE(d.meters->peak);
       }},
      {"levels after none start the peak afresh",
       [](Publisher& p) {
         p.publish_meters(report("offline", std::nullopt));
         p.publish_meters(report("live", std::vector<double>{-3, -4, -5, -6}));
       },
       [](const Delivery& d) {
         ASSERT_TRUE(d.meters);
         EXPECT_EQ(d.meters->peak, (std::vector<double>{-3, -4, -5, -6}));
       }},
      {"log entries are kept in order up to the bound",
       [](Publisher& p) {
         // Fills the queue to its bound exactly, the last count at which no gap may be told.
         for (std::size_t i = 0; i < Subscription::MAX_LOG; ++i) p.publish_log(item(int(i)));
       },
       [](const Delivery& d) {
         // An ASSERT, because front() and back() below are undefined on an empty log.
         ASSERT_EQ(d.log.size(), Subscription::MAX_LOG);
         EXPECT_EQ(d.log.front().entry.text, "entry 0");
         EXPECT_EQ(d.log.back().entry.text, "entry " + std::to_string(Subscription::MAX_LOG - 1));
         EXPECT_FALSE(d.gap);
       }},
      {"beyond the bound the subscriber is told of a gap",
       [](Publisher& p) {
         for (std::size_t i = 0; i < Subscription::MAX_LOG + 500; ++i) p.publish_log(item(int(i)));
       },
       [](const Delivery& d) {
         EXPECT_EQ(d.log.size(), Subscription::MAX_LOG);
         EXPECT_TRUE(d.gap);
       }},
      {"store revisions keep the newest of each file apart",
       [](Publisher& p) {
         // Presets go from 4 to 5 with a settings revision in between, so a single shared value
         // would lose one of the two files.
         p.publish_store(StoreFile::presets, 4);
         p.publish_store(StoreFile::settings, 9);
         p.publish_store(StoreFile::presets, 5);
       },
       [](const Delivery& d) {
         EXPECT_EQ(d.presets_revision, 5);
         EXPECT_EQ(d.settings_revision, 9);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new publisher for each case, so nothing published by one case can reach another.
    Publisher publisher;
    auto subscription = publisher.subscribe();
    ASSERT_TRUE(subscription);
    c.publish(publisher);
    const Delivery first = subscription->take(now());
    // A failed ASSERT inside check leaves only that function, so the loop goes on to the next line
    // and the remaining cases.
    c.check(first);
    // Taken means gone: the next take starts empty.
    EXPECT_TRUE(subscription->take(now()).empty());
  }
}

TEST(Publisher, SubscribersAreBoundedAndFreedWhenLetGo) {
  Publisher publisher;
  std::vector<std::shared_ptr<Subscription>> held;
  for (std::size_t i = 0; i < Publisher::MAX_SUBSCRIBERS; ++i) held.push_back(publisher.subscribe());
  for (const auto& s : held) ASSERT_TRUE(s);
  // A refusal is an empty pointer, not an exception, so callers must test the result before using
  // it.
  EXPECT_FALSE(publisher.subscribe()) << "one beyond the bound";
  // Dropping the last pointer to a subscription is enough to free its slot; there is no separate
  // call to unsubscribe.
  held.pop_back();
  EXPECT_EQ(publisher.subscribers(), Publisher::MAX_SUBSCRIBERS - 1);
  EXPECT_TRUE(publisher.subscribe());
}

TEST(Publisher, TheNetworkNeverTakesTheComputersLastSlotsNorAnyInternalFeed) {
  Publisher publisher;
  std::vector<std::shared_ptr<Subscription>> held;
  // Asks for every slot as a network subscriber. The requests beyond that share answer empty
  // pointers, which also land in held, so the next line counts the real ones.
  for (std::size_t i = 0; i < Publisher::MAX_SUBSCRIBERS; ++i) held.push_back(publisher.subscribe(Subscriber::lan));
  const auto lan_held = static_cast<std::size_t>(std::count_if(held.begin(), held.end(), [](const auto& s) { return !!s; }));
  EXPECT_EQ(lan_held, Publisher::MAX_SUBSCRIBERS - Publisher::LOOPBACK_ONLY) << "the network's share";
  for (std::size_t i = 0; i < Publisher::LOOPBACK_ONLY; ++i) {
    SCOPED_TRACE(i);
    // The subscription is stored in held as it is tested, because a temporary would free its slot
    // at once and the full house would never be reached.
    EXPECT_TRUE(held.emplace_back(publisher.subscribe(Subscriber::loopback)));
  }
  EXPECT_FALSE(publisher.subscribe(Subscriber::loopback)) << "all 32 taken";
  // Feeds inside the program (OSC's) take no slot: a full house never silences them.
  const auto feed = publisher.subscribe(Subscriber::internal);
  ASSERT_TRUE(feed);
  publisher.publish_log(item(1));
  EXPECT_EQ(feed->take(now()).log.size(), 1u);
  // A stream ended (as a revoke or a fifth stream of a phone ends one) frees its slot at once,
  // though its holder has not let go yet.
  held.back()->close();
  EXPECT_TRUE(publisher.subscribe(Subscriber::loopback));
}

TEST(Publisher, AnUntakenSubscriberNeitherBlocksNorStarvesAnother) {
  Publisher publisher;
  auto idle = publisher.subscribe();  // never taken from
  auto reader = publisher.subscribe();
  std::vector<double> seen;
  std::thread taker([&] {
    // Only this thread touches seen until the join, so it needs no lock. The loop ends at record
    // 2000, or when five seconds bring nothing, so a lost wakeup ends in a failed check and not in
    // a hang.
    while (seen.size() < 1 || seen.back() < 2000) {
      Delivery d = reader->take(now() + 5s);
      if (d.closed || d.empty()) break;
      if (d.state) seen.push_back(*d.state->updated_at);
    }
  });
  for (int i = 1; i <= 2000; ++i) {
    publisher.publish_state(state_at(i));
    publisher.publish_log(item(i));
  }
  // Joined before seen is read. How many records it holds depends on timing, since newer states
  // replace untaken ones; only the last is certain.
  taker.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 2000.0) << "the reader ends with the newest record";
  const Delivery d = idle->take(now());
  EXPECT_EQ(d.state->updated_at, 2000.0);
  EXPECT_EQ(d.log.size(), Subscription::MAX_LOG);
  EXPECT_TRUE(d.gap);
}

TEST(Publisher, CloseEndsEveryWaitingSubscriberAtOnce) {
  Publisher publisher;
  auto a = publisher.subscribe();
  auto b = publisher.subscribe();
  // The close may come before or after this thread starts to wait, and both orders must end in a
  // closed delivery. The long deadline means that a waiter that is not woken holds up the join for
  // a minute.
  std::thread waiter([&] { EXPECT_TRUE(a->take(now() + 60s).closed); });
  publisher.close();
  waiter.join();
  EXPECT_TRUE(b->take(now() + 60s).closed);
  EXPECT_FALSE(publisher.subscribe()) << "a closed publisher takes no one";
}

// What the service's meter ticker sleeps on while nobody listens.
TEST(Publisher, AWaitForASubscriberEndsWhenOneComesOrThePublisherCloses) {
  Publisher publisher;
  {
    // The inner block ends this subscription's life before the next part, which needs a publisher
    // that nobody listens to.
    auto present = publisher.subscribe();
    EXPECT_TRUE(publisher.wait_for_subscriber()) << "one already there";
  }
  // The subscriber above was let go: it no longer counts, and the next waiter sleeps.
  std::atomic<int> woken{0};
  std::atomic<bool> answer{false};
  std::thread waiter([&] {
    // The answer is stored before the count goes up, so whoever sees the new count can also read
    // the answer that belongs to it.
    answer = publisher.wait_for_subscriber();
    ++woken;
  });
  // The yield only gives the waiter a chance to run; it does not prove that it is asleep. The
  // check holds either way, because nobody has subscribed yet.
  std::this_thread::yield();
  EXPECT_EQ(woken.load(), 0) << "nobody subscribed yet";
  auto comer = publisher.subscribe();
  EXPECT_TRUE(testing::eventually([&] { return woken.load() == 1; }, 5s)) << "a new subscriber wakes the waiter";
  waiter.join();
  EXPECT_TRUE(answer.load());

  // Let go first, since a subscriber still present would make the second wait answer true at once.
  comer.reset();
  std::thread closer_waiter([&] {
    answer = publisher.wait_for_subscriber();
    ++woken;
  });
  // As above, the close may come before the thread has begun to wait, and the wait must end then
  // too. The answer still holds true from the first part, so the false checked at the end must
  // come from this second wait.
  publisher.close();
  EXPECT_TRUE(testing::eventually([&] { return woken.load() == 2; }, 5s)) << "the close wakes the waiter";
  closer_waiter.join();
  EXPECT_FALSE(answer.load()) << "a closed publisher has no subscriber to wait for";
}

}  // namespace
}  // namespace lumivane
