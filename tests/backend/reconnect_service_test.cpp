// The service connecting again by itself, against the simulated device inside the private test
// network (host side 169.254.105.31, device 169.254.217.249). The schedule runs on a clock the
// test turns by hand, so no test waits out a backoff step.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/test_network.hpp"
#include "tools/dpro-sim/simulator.hpp"
#include "ui/backend/controller_service.hpp"
#include "ui/common/errors.hpp"
#include "ui/common/json.hpp"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using sim::DeviceSimulator;
using testing::CONNECT_BODY;
using testing::DEVICE_IP;
using testing::eventually;
using testing::HOST_IP;

// Runs a real ControllerService against the simulated device and checks how it loses, retries and
// regains the connection. The fixture gives the service a Notebook as its memory and a ManualClock
// as its time. A test turns the clock, calls wake() so that the service looks at it again, and
// polls the outcome with eventually(), because the work goes on in the background. Only the
// backoff follows the hand-turned clock; connections and job timeouts take real time. The
// simulator's count of accepted connections shows whether an attempt really reached the device.
const ReconnectTarget TARGET{HOST_IP, DEVICE_IP};

// A memory that starts with what the test says and notes what the service tells it.
class Notebook final : public ConnectionMemory {
 public:
  explicit Notebook(RememberedConnection start) : start_(std::move(start)) {}
  RememberedConnection recall() override { return start_; }
  std::optional<std::int64_t> remember(const std::optional<ReconnectTarget>& up) noexcept override {
    // The service may write a note while the test reads them, so both sides take the lock.
    std::lock_guard guard(lock_);
    // An empty entry is a note too: it says that no device is to be connected again.
    notes_.push_back(up);
    return std::nullopt;
  }
  std::vector<std::optional<ReconnectTarget>> notes() const {
    std::lock_guard guard(lock_);
    return notes_;
  }

 private:
  // Not changed after construction, which is why recall() reads it without the lock.
  RememberedConnection start_;
  mutable std::mutex lock_;
  std::vector<std::optional<ReconnectTarget>> notes_;
};

class ManualClock {
 public:
  ControllerService::Now reader() const {
    // The reader holds its own share of the offset and a copy of the start, so it stays valid even
    // if the service outlives this clock object.
    return [offset = offset_, start = start_] { return start + std::chrono::steady_clock::duration(offset->load()); };
  }
  // Atomic, because the service can read the clock from another thread while the test turns it.
  void advance(std::chrono::steady_clock::duration d) { *offset_ += d.count(); }

 private:
  std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> offset_ =
      std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class Reconnect : public ::testing::Test {
 protected:
  // Called by each test and not from a SetUp(), because the remembered connection differs and one
  // test starts several services in turn.
  void start(RememberedConnection remembered = {}) {
    memory_ = std::make_shared<Notebook>(std::move(remembered));
    service_ = ControllerService::create(false, metered_device_factory(), memory_, clock_.reader());
    service_->resume_remembered();
  }
  void TearDown() override {
    // Also reached when an ASSERT ends a test early. The pointer is null only where a test has
    // closed and dropped the service itself.
    if (service_) service_->close();
  }
  std::string run(const std::string& action, const char* data = "{}") {
    auto future = service_->submit(action, parse_json_text(data));
    // A job that hangs becomes a failed comparison after 20 s instead of blocking the whole run.
    if (future.wait_for(20s) != std::future_status::ready) return "<job did not finish>";
    try {
      // get() throws again whatever the job threw, and that is how a refusal's message reaches the
      // caller.
      future.get();
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  ReconnectNews news() const { return service_->reconnect_news(); }
  bool connected() const { return service_->state()->connected; }
  // Seconds until the waiting attempt, on the service's clock.
  double wait_left() const {
    const ReconnectNews n = service_->reconnect_news();
    // A little real time passes between the two readings, which is why the tests round the result
    // before comparing it.
    return n.next_at ? to_json(n, wall_now())["in_seconds"].get<double>() : -1;
  }
  // Turns the clock to the waiting attempt and waits for it to end.
  void run_next_attempt() {
    // Noted before the clock turns, since a failed attempt can only be told by a higher number
    // afterwards.
    const int attempt = news().attempt;
    // The extra 0.01 s puts the clock just past the due time. An attempt must already be waiting:
    // with none, wait_left() is -1 and the clock would turn back by 0.99 s.
    clock_.advance(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(wait_left() + 0.01)));
    service_->wake();
    ASSERT_TRUE(eventually([&] {
      const ReconnectNews n = news();
      // Idle means the attempt succeeded. Waiting alone proves nothing, as that is also the state
      // before the attempt starts: with attempt 3 waiting, only a waiting attempt 4 shows that 3
      // has failed.
      return n.status == ReconnectStatus::idle || (n.status == ReconnectStatus::waiting && n.attempt > attempt);
    }, 20s)) << "attempt " << attempt;
  }

  // Exists before start(), so a device is there for the first connect; a test resets the pointer
  // to take the device away.
  std::unique_ptr<DeviceSimulator> sim_ = std::make_unique<DeviceSimulator>(DEVICE_IP);
  ManualClock clock_;
  std::shared_ptr<Notebook> memory_;
  std::shared_ptr<ControllerService> service_;
};

TEST_F(Reconnect, ALostDeviceIsTriedOnTheBackoffStepsAndTakenBackWhenItReturns) {
  start();
  ASSERT_EQ(run("connect", CONNECT_BODY), "");
  EXPECT_EQ(memory_->notes(), (std::vector<std::optional<ReconnectTarget>>{TARGET}));
  EXPECT_EQ(news().status, ReconnectStatus::idle);

  sim_.reset();  // the device goes away; the next poll finds out
  ASSERT_TRUE(eventually([&] { return news().status == ReconnectStatus::waiting; }, 10s));
  EXPECT_FALSE(connected());
  EXPECT_EQ(news().target, TARGET);
  std::vector<double> waits;
  for (int i = 0; i < 7; ++i) {
    // Read before the attempt runs, because its failure replaces the wait with the next step.
    waits.push_back(std::round(wait_left()));
    run_next_attempt();
    ASSERT_EQ(news().status, ReconnectStatus::waiting) << "nothing answers yet";
  }
  EXPECT_EQ(waits, (std::vector<double>{1, 2, 4, 8, 15, 30, 30}));
  // Attempts 1 to 7 have failed, so number 8 is the one waiting.
  EXPECT_EQ(news().attempt, 8);
  // Each attempt was a connect like the page's: its failure is in the log.
  const auto state = service_->state();
  EXPECT_EQ(state->events.size(), 1u + 1u + 7u);  // connected, lost, seven failures
  EXPECT_EQ(state->busy, std::nullopt);

  // A new simulator counts from 0, so the single accepted connection checked below belongs to this
  // device's return.
  sim_ = std::make_unique<DeviceSimulator>(DEVICE_IP);
  run_next_attempt();
  EXPECT_TRUE(connected());
  EXPECT_EQ(news().status, ReconnectStatus::idle);
  // The newest event stands at the front of the list.
  EXPECT_EQ(service_->state()->events.front().text, "Connected to 169.254.217.249. Parameters read from device.");
  EXPECT_EQ(sim_->connections_accepted(), 1u);

  // Back to the first step after the success.
  sim_->close_connections();
  ASSERT_TRUE(eventually([&] { return news().status == ReconnectStatus::waiting; }, 10s));
  EXPECT_EQ(std::round(wait_left()), 1);
  run_next_attempt();
  EXPECT_TRUE(connected());
  EXPECT_EQ(sim_->connections_accepted(), 2u);
}

TEST_F(Reconnect, NowRunsTheWaitingAttemptAndStopEndsTheAttempts) {
  start();
  ASSERT_EQ(run("connect", CONNECT_BODY), "");
  EXPECT_THROW(service_->reconnect(ControllerService::ReconnectOrder::now), Failure) << "nothing waits";

  // This drops the link but leaves the simulator accepting, so the next attempt can succeed,
  // unlike after sim_.reset().
  sim_->close_connections();
  ASSERT_TRUE(eventually([&] { return news().status == ReconnectStatus::waiting; }, 10s));
  service_->reconnect(ControllerService::ReconnectOrder::now);  // the clock stands still
  ASSERT_TRUE(eventually([&] { return connected(); }, 10s));
  EXPECT_EQ(sim_->connections_accepted(), 2u);

  sim_->close_connections();
  ASSERT_TRUE(eventually([&] { return news().status == ReconnectStatus::waiting; }, 10s));
  // The order returns the resulting news, so the stop is checked without polling.
  EXPECT_EQ(service_->reconnect(ControllerService::ReconnectOrder::stop).status, ReconnectStatus::stopped);
  EXPECT_EQ(memory_->notes().back(), std::nullopt) << "not to be reconnected at the next start either";
  clock_.advance(1h);
  service_->wake();
  // Waiting for a job after wake() gives the service a turn with the clock an hour on, so the
  // unchanged count below shows that no attempt was made.
  EXPECT_EQ(run("refresh"), "The device connection was lost. Reconnect to continue.");
  EXPECT_EQ(news().status, ReconnectStatus::stopped);
  EXPECT_EQ(sim_->connections_accepted(), 2u);
}

TEST_F(Reconnect, AUserDisconnectStopsItAndTheNextConnectArmsItAgain) {
  start();
  ASSERT_EQ(run("connect", CONNECT_BODY), "");
  sim_->close_connections();
  ASSERT_TRUE(eventually([&] { return news().status == ReconnectStatus::waiting; }, 10s));
  ASSERT_EQ(run("disconnect"), "");
  EXPECT_EQ(news().status, ReconnectStatus::stopped);
  // The loss adds no note; only the connect and the user's disconnect do. A device that was merely
  // lost therefore stays remembered for the next start.
  EXPECT_EQ(memory_->notes(), (std::vector<std::optional<ReconnectTarget>>{TARGET, std::nullopt}));
  clock_.advance(1h);
  service_->wake();
  // A set refused while disconnected tells the lost-connection story again, but nothing retries.
  EXPECT_EQ(run("set", R"({"group": "output", "field": "mute", "channel": 1, "value": true})"),
            "Connect to a device before changing parameters.");
  EXPECT_EQ(news().status, ReconnectStatus::stopped);
  EXPECT_EQ(sim_->connections_accepted(), 1u);

  ASSERT_EQ(run("connect", CONNECT_BODY), "");
  EXPECT_EQ(news().status, ReconnectStatus::idle);
  sim_->close_connections();
  ASSERT_TRUE(eventually([&] { return news().status == ReconnectStatus::waiting; }, 10s));
}

TEST_F(Reconnect, TheSettingOffLeavesALostDeviceAlone) {
  start(RememberedConnection{false, std::nullopt});
  ASSERT_EQ(run("connect", CONNECT_BODY), "");
  sim_->close_connections();
  // Waits on the connection itself, because with the setting off the status does not turn to
  // waiting.
  ASSERT_TRUE(eventually([&] { return !connected(); }, 10s));
  clock_.advance(1h);
  service_->wake();
  EXPECT_EQ(run("refresh"), "The device connection was lost. Reconnect to continue.");
  // Idle and not stopped, since there was no attempt to end.
  EXPECT_EQ(news().status, ReconnectStatus::idle);
  EXPECT_EQ(sim_->connections_accepted(), 1u);

  // Turned on, it applies from the next connection.
  service_->set_auto_reconnect(true);
  ASSERT_EQ(run("connect", CONNECT_BODY), "");
  sim_->close_connections();
  ASSERT_TRUE(eventually([&] { return news().status == ReconnectStatus::waiting; }, 10s));
  // This time an attempt is waiting, so switching off ends it and the status says stopped.
  service_->set_auto_reconnect(false);
  EXPECT_EQ(news().status, ReconnectStatus::stopped);
}

TEST_F(Reconnect, AtStartOnlyADeviceThatWasConnectedIsConnectedAgainAtOnce) {
  struct Case {
    const char* name;
    RememberedConnection remembered;
    bool want_connected;
  };
  const Case cases[] = {
      {"connected as the last run ended", {true, TARGET}, true},
      {"let go before the last run ended", {true, std::nullopt}, false},
      {"connected, but the setting is off", {false, TARGET}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One simulator serves all the cases and its count keeps growing, so each case compares with
    // the count at its own start.
    const std::size_t before = sim_->connections_accepted();
    start(c.remembered);
    if (c.want_connected) {
      // No turn of the clock: at once.
      EXPECT_TRUE(eventually([&] { return connected(); }, 10s));
      EXPECT_EQ(service_->state()->device_ip, DEVICE_IP);
      EXPECT_EQ(sim_->connections_accepted(), before + 1);
    } else {
      // Nothing happening cannot be polled for, so a finished job stands in as the sign that the
      // service has had its turn.
      EXPECT_EQ(run("refresh"), "The device connection was lost. Reconnect to continue.");
      EXPECT_EQ(news().status, ReconnectStatus::idle);
      EXPECT_EQ(sim_->connections_accepted(), before);
    }
    // Closed before the next start() puts another service in its place, so two never compete for
    // the device.
    service_->close();
    service_.reset();
  }
}

TEST_F(Reconnect, TheRestartAttemptBacksOffWhileTheDeviceIsAway) {
  sim_.reset();
  start(RememberedConnection{true, TARGET});
  // The clock has not been turned, so number 2 can only be waiting because the immediate attempt 1
  // has failed.
  ASSERT_TRUE(eventually([&] { return news().attempt == 2; }, 10s)) << "the first attempt, at once, failed";
  // The immediate attempt used none of the steps, so the backoff begins at 1 s.
  EXPECT_EQ(std::round(wait_left()), 1);
  EXPECT_EQ(service_->state()->error.has_value(), true);
  sim_ = std::make_unique<DeviceSimulator>(DEVICE_IP);
  run_next_attempt();
  EXPECT_TRUE(connected());
}

}  // namespace
}  // namespace lumivane
