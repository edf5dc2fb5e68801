// The reconnect schedule on a clock of the test's own: no thread, no sleep.

#include "ui/backend/reconnect_schedule.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using Time = ReconnectSchedule::Time;

// Drives ReconnectSchedule by handing it the time in each call, so the backoff steps are checked
// without waiting for them. A test arms the schedule with connected() and lost(), or with
// resume(), and then goes round a loop: due() tells when the attempt comes, take_due() hands out
// its target and failed() schedules the next one. stop() and set_enabled(false) end that loop,
// while hurry() brings the waiting attempt forward. Order matters: a lost() with no connected()
// before it leaves the schedule idle.
const ReconnectTarget TARGET{"169.254.105.31", "169.254.217.249"};
const Time T0 = Time(1000h);

// Seconds from `now` to the waiting attempt, or -1 when none waits.
double wait_of(const ReconnectSchedule& s, Time now) {
  const auto due = s.due();
  // 0 is a real answer, an attempt due at once as after resume(), so "none waits" needs a value
  // below it.
  return due ? std::chrono::duration<double>(*due - now).count() : -1;
}

// Fails each attempt the moment it is due; returns the waits between them.
std::vector<double> waits_while_failing(ReconnectSchedule& s, Time& now, int attempts) {
  std::vector<double> waits;
  for (int i = 0; i < attempts; ++i) {
    const double wait = wait_of(s, now);
    waits.push_back(wait);
    // The -1 is already in the list, so a schedule that ended too early shows up in the caller's
    // comparison.
    if (wait < 0) break;
    // `now` is the caller's own variable: on return it stands at the last failure, the moment from
    // which the next wait counts.
    now += std::chrono::duration_cast<Time::duration>(std::chrono::duration<double>(wait));
    // Asking too early must not use the attempt up either, since the next line still has to get
    // it.
    EXPECT_EQ(s.take_due(now - 1ms), std::nullopt) << "not due a moment early";
    EXPECT_EQ(s.take_due(now), TARGET);
    EXPECT_EQ(s.status(), ReconnectStatus::trying);
    s.failed(now);
  }
  return waits;
}

TEST(ReconnectSchedule, BacksOffOneTwoFourEightFifteenThenThirtyForEver) {
  ReconnectSchedule s;
  s.connected();
  Time now = T0;
  s.lost(TARGET, now);
  EXPECT_EQ(s.status(), ReconnectStatus::waiting);
  // The nine waits add up to 150 s, and the last step repeats instead of growing or running out.
  EXPECT_EQ(waits_while_failing(s, now, 9), (std::vector<double>{1, 2, 4, 8, 15, 30, 30, 30, 30}));
  // The number is that of the attempt now waiting, not of the failures: nine failed, so the tenth
  // is next.
  EXPECT_EQ(s.news(now, 5000.0).attempt, 10);
}

TEST(ReconnectSchedule, ASuccessStartsTheStepsOver) {
  ReconnectSchedule s;
  s.connected();
  Time now = T0;
  s.lost(TARGET, now);
  waits_while_failing(s, now, 4);  // now waiting 15 s
  now += 15s;
  ASSERT_EQ(s.take_due(now), TARGET);
  s.connected();
  EXPECT_EQ(s.status(), ReconnectStatus::idle);
  EXPECT_EQ(s.due(), std::nullopt);
  // Steps carried over from before the success would show here as a first wait of 15 s or more.
  s.lost(TARGET, now);
  EXPECT_EQ(waits_while_failing(s, now, 3), (std::vector<double>{1, 2, 4}));
}

TEST(ReconnectSchedule, ResumingAtStartTriesAtOnceThenBacksOff) {
  ReconnectSchedule s;
  Time now = T0;
  // No connected() is needed first. The immediate attempt comes before the steps, so the 1 s wait
  // is only the second one.
  s.resume(TARGET, now);
  EXPECT_EQ(waits_while_failing(s, now, 4), (std::vector<double>{0, 1, 2, 4}));
}

TEST(ReconnectSchedule, OnlyAConnectionThatWasUpIsLostAndOnlyOnce) {
  struct Case {
    const char* name;  // what came before the loss
    void (*before)(ReconnectSchedule&);
    ReconnectStatus want;
  };
  // Letting go of a live connection ends in idle, not stopped, because no attempt was pending.
  const Case cases[] = {
      {"nothing ever connected", [](ReconnectSchedule&) {}, ReconnectStatus::idle},
      {"connected", [](ReconnectSchedule& s) { s.connected(); }, ReconnectStatus::waiting},
      {"connected, then the user let it go", [](ReconnectSchedule& s) { s.connected(); s.stop(); },
       ReconnectStatus::idle},
      {"connected, then the setting turned off", [](ReconnectSchedule& s) { s.connected(); s.set_enabled(false); },
       ReconnectStatus::idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReconnectSchedule s;
    c.before(s);
    s.lost(TARGET, T0);
    EXPECT_EQ(s.status(), c.want);
  }
  // A second loss, as a failed set re-reads a device already gone, keeps the schedule it has.
  ReconnectSchedule s;
  s.connected();
  Time now = T0;
  s.lost(TARGET, now);
  waits_while_failing(s, now, 2);
  // Two failures have used up 1 s and 2 s, so 4 s is waiting; a loss that started over would put
  // it back to 1 s.
  s.lost(TARGET, now);
  EXPECT_EQ(wait_of(s, now), 4);
}

TEST(ReconnectSchedule, StopEndsEverythingUntilTheNextConnection) {
  ReconnectSchedule s;
  s.connected();
  s.lost(TARGET, T0);
  EXPECT_TRUE(s.stop());
  EXPECT_EQ(s.status(), ReconnectStatus::stopped);
  // An hour is longer than the longest step, so an attempt that was still scheduled would come out
  // here.
  EXPECT_EQ(s.take_due(T0 + 1h), std::nullopt);
  EXPECT_FALSE(s.hurry(T0));
  EXPECT_FALSE(s.stop()) << "nothing was pending any more";

  // Stopped while an attempt runs: its failure schedules nothing, its success counts.
  s.connected();
  s.lost(TARGET, T0);
  // Taking the attempt makes it a running one, so the stop() below meets it in the middle and not
  // while it waits.
  ASSERT_EQ(s.take_due(T0 + 1s), TARGET);
  s.stop();
  s.failed(T0 + 2s);
  EXPECT_EQ(s.status(), ReconnectStatus::stopped);
  EXPECT_EQ(s.due(), std::nullopt);
}

TEST(ReconnectSchedule, TurnedOffNothingStartsAndAPendingAttemptEnds) {
  ReconnectSchedule s(false);
  s.resume(TARGET, T0);
  EXPECT_EQ(s.status(), ReconnectStatus::idle);
  s.set_enabled(true);
  s.connected();
  s.lost(TARGET, T0);
  ASSERT_EQ(s.status(), ReconnectStatus::waiting);
  // Here an attempt is waiting, so switching off gives stopped, unlike the idle above where
  // nothing had begun.
  s.set_enabled(false);
  EXPECT_EQ(s.status(), ReconnectStatus::stopped);
  EXPECT_EQ(s.take_due(T0 + 1h), std::nullopt);
}

TEST(ReconnectSchedule, HurryMakesTheWaitingAttemptDueNow) {
  ReconnectSchedule s;
  s.connected();
  Time now = T0;
  s.lost(TARGET, now);
  waits_while_failing(s, now, 5);  // waiting 30 s
  EXPECT_TRUE(s.hurry(now));
  EXPECT_EQ(s.take_due(now), TARGET);
  EXPECT_FALSE(s.hurry(now)) << "an attempt that runs is not hurried";
  s.failed(now);
  EXPECT_EQ(wait_of(s, now), 30) << "a hurried attempt does not start the steps over";
}

TEST(ReconnectNews, JsonShape) {
  ReconnectSchedule s;
  s.connected();
  s.lost(TARGET, T0);
  // news() pairs schedule time T0 with wall time 100.0, so the 1 s step gives next_at 101.0.
  // to_json() is asked at 100.25, which leaves 0.75 s.
  EXPECT_EQ(dump_json(to_json(s.news(T0, 100.0), 100.25)),
            R"({"status": "waiting", "next_at": 101.0, "in_seconds": 0.75, "attempt": 1, )"
            R"("local_ip": "169.254.105.31", "device_ip": "169.254.217.249"})");
  // 101.0 - 200.0 would be -99 s.
  EXPECT_EQ(to_json(s.news(T0, 100.0), 200.0)["in_seconds"], 0.0) << "never below 0";
  ASSERT_EQ(s.take_due(T0 + 1s), TARGET);
  EXPECT_EQ(dump_json(to_json(s.news(T0 + 1s, 101.0), 101.0)),
            R"({"status": "trying", "next_at": null, "in_seconds": null, "attempt": 1, )"
            R"("local_ip": "169.254.105.31", "device_ip": "169.254.217.249"})");
  // Stopping sets the attempt number to 0 but keeps the addresses; only a schedule that never had
  // a target reports them as null.
  s.stop();
  EXPECT_EQ(dump_json(to_json(s.news(T0, 100.0), 100.0)),
            R"({"status": "stopped", "next_at": null, "in_seconds": null, "attempt": 0, )"
            R"("local_ip": "169.254.105.31", "device_ip": "169.254.217.249"})");
  EXPECT_EQ(dump_json(to_json(ReconnectSchedule().news(T0, 100.0), 100.0)),
            R"({"status": "idle", "next_at": null, "in_seconds": null, "attempt": 0, "local_ip": null, "device_ip": null})");
}

}  // namespace
}  // namespace lumivane
