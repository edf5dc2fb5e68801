// Ending the backend while it is busy: 64 clients polling (the configuration route runs the
// interface command, so children come and go) and a job waiting on a device that does not
// answer. Closing standard input or SIGTERM ends it with status 0 within 7 s, the ready file
// gone and no process of its own left running. Inside the private test network.

#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <future>
#include <iostream>
#include <optional>
#include <thread>

#include "tests/load/load_clients.hpp"
#include "tests/support/backend_process.hpp"
#include "tests/support/test_network.hpp"
#include "tools/dpro-sim/simulator.hpp"
#include "ui/common/json.hpp"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using namespace lumivane::testing;
using sim::DeviceSimulator;
using sim::Fault;

// Answers of an ending server may be cut short; only an answer that arrived is judged.
std::string check_poll(const std::string& target, int status, const std::string& body) {
  if (status == 0) return {};
  if (status != 200) return target + ": status " + std::to_string(status) + " " + body;
  return {};
}

std::shared_ptr<void> silence_everything(DeviceSimulator& sim) {
  for (int p : {0x01, 0x02, 0x03, 0x04, 0x05, 0x07, 0x08, 0x09}) {
    for (int ch : {1, 2}) sim.add_fault({Fault::Kind::silent, p, ch, 0, 0});
  }
  return nullptr;
}

bool is_write(const sim::Bytes& frame, int parameter, int channel) {
  const sim::Request request = sim::classify_request(frame);
  return request.kind == sim::RequestKind::write && request.parameter == parameter && request.channel == channel;
}

bool received_write(const DeviceSimulator& sim, int parameter, int channel) {
  const auto frames = sim.frames();
  return std::any_of(frames.begin(), frames.end(), [&](const sim::Bytes& f) { return is_write(f, parameter, channel); });
}

// Nothing has come from the backend since the write: the job is still waiting for its echo
// (a failed write is followed by a read-back, and the worker sends nothing else while busy).
bool write_is_last_frame(const DeviceSimulator& sim, int parameter, int channel) {
  const auto frames = sim.frames();
  return !frames.empty() && is_write(frames.back(), parameter, channel);
}

// Threads that open and drop connections as fast as they can, until destroyed.
class Flood {
 public:
  Flood(int port, int threads) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, port, i] {
        for (long n = 0; running_; ++n) testing::connect_and_close(port, (n + i) % 2 == 0);
      });
    }
  }
  ~Flood() {
    running_ = false;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> running_{true};
  std::vector<std::thread> threads_;
};

struct Ending {
  const char* name;
  std::function<void(ChildProcess&)> stop;
  // Makes the device silent for the job that is waiting when the stop comes; what it
  // returns is kept until the end.
  std::function<std::shared_ptr<void>(DeviceSimulator&)> arrange;
  const char* post_target;
  const char* post_body;
  int flooders = 0;  // threads that open and drop connections as fast as they can
  // How long the job has been waiting when the stop comes.
  std::chrono::milliseconds into_job{300};
};

class LifetimeUnderLoad : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    // Orphans of the backend come to this process, where the test can see them.
#ifdef __linux__
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
  }
};

const Ending ENDINGS[] = {
    {"end of standard input, a set whose write is never answered",
     [](ChildProcess& c) { c.close_stdin(); },
     [](DeviceSimulator& sim) {
       sim.add_fault({Fault::Kind::no_echo, 0x04, 1, 0, 1});
       return nullptr;
     },
     "/api/set",
     R"({"group": "input", "field": "gain", "channel": 1, "value": 30})"},
    // The set's wait and its re-read's take 6 s in all; stopped 2 s in, the end comes well
    // before the 7 s even where sanitizers slow the exit.
    {"SIGTERM, a set waiting on a device that stopped answering everything",
     [](ChildProcess& c) { c.signal(SIGTERM); }, silence_everything,
     "/api/set", R"({"group": "output", "field": "mute", "channel": 2, "value": true})", 0, 2000ms},
    {"SIGTERM, a connect whose handshake is never answered",
     [](ChildProcess& c) { c.signal(SIGTERM); }, [](DeviceSimulator&) { return silent_listener(HOST_IP, 49280); },
     "/api/connect", R"({"local_ip": "169.254.105.31", "device_ip": "169.254.105.31"})"},
    // The flood is what this case is about: the job waits on one unanswered write only and
    // is stopped 1.5 s into its 3 s wait, so the time to the end is mostly the serving loop's
    // and the read-back's under the flood, not the worker's bound.
    {"end of standard input while connections keep arriving faster than they can be taken",
     [](ChildProcess& c) { c.close_stdin(); },
     [](DeviceSimulator& sim) {
       sim.add_fault({Fault::Kind::no_echo, 0x05, 1, 0, 1});
       return nullptr;
     },
     "/api/set", R"({"group": "output", "field": "mute", "channel": 1, "value": true})", 16, 1500ms},
};

TEST_P(LifetimeUnderLoad, EndsWithStatusZeroWithinSevenSeconds) {
  const Ending& ending = ENDINGS[GetParam()];
  SCOPED_TRACE(ending.name);
  DeviceSimulator sim(DEVICE_IP);
  sim.start_meters(50, {36, 36, 36, 36});
  TempDir dir;
  const auto ready = dir.path() / "ready.json";
  Backend backend(ready, {});
  ASSERT_TRUE(backend.start()) << backend.child().err();
  const int pid = backend.child().pid();
  ASSERT_EQ(backend.post("/api/connect", CONNECT_BODY).status, 200);

  auto pollers = std::make_unique<Pollers>(backend.port(), 64,
                                           std::vector<std::string>{"/api/state", "/api/meters", "/api/config"},
                                           10ms, check_poll);
  ASSERT_TRUE(eventually([&] { return pollers->answers() > 64; }, 10s));

  // The flood goes on from before the job until the backend has ended.
  std::optional<Flood> flood;
  if (ending.flooders > 0) flood.emplace(backend.port(), ending.flooders);
  // A refresh just before puts the worker's next poll 1.5 s away, so the job, not a poll,
  // is what meets the silenced device.
  ASSERT_EQ(backend.post("/api/refresh", "{}").status, 200);
  const std::shared_ptr<void> kept = ending.arrange(sim);
  auto waiting = std::async(std::launch::async, [&] {
    try {
      return post(backend.port(), ending.post_target, backend.token(), ending.post_body).status;
    } catch (const std::exception&) {
      return 0;  // cut off by the end of the server
    }
  });
  if (flood) {
    // State reads may be slow under the flood; the device receiving the unanswered write of
    // the flood case (mute of output 1) shows that the job is inside its device wait.
    ASSERT_TRUE(eventually([&] { return received_write(sim, 0x05, 1); }, 10s));
    std::this_thread::sleep_for(ending.into_job);  // a chosen point inside the echo wait
    ASSERT_TRUE(write_is_last_frame(sim, 0x05, 1)) << "the job ended before the stop";
  } else {
    ASSERT_TRUE(eventually(
        [&] { return parse_json_text(backend.get("/api/state").body)["busy"].is_string(); }, 5s));
    std::this_thread::sleep_for(ending.into_job);  // the job is inside its device wait now
    const Json before_stop = parse_json_text(backend.get("/api/state").body);
    ASSERT_TRUE(before_stop["busy"].is_string()) << "the job ended early: " << dump_json(before_stop["events"]);
  }

  pollers->expect_failures();
  const auto stopped = std::chrono::steady_clock::now();
  ending.stop(backend.child());
  const auto status = backend.child().wait(7s);
  const auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_EQ(status, 0) << "after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                       << " ms; stderr: " << backend.child().err();
  flood.reset();
  std::cout << "ended " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after the stop" << std::endl;
  EXPECT_FALSE(std::filesystem::exists(ready));
  pollers->stop();
  EXPECT_EQ(pollers->bad(), 0);
  for (const auto& p : pollers->problems()) ADD_FAILURE() << p;
  std::cout << "the waiting post: " << waiting.get() << std::endl;

  // Nothing of the backend's keeps running: its orphans come to this process. An interface
  // command that a request thread had under way ends on its own and is only reaped here
  // (init would reap it elsewhere); one that went on running would be left behind.
  auto live_orphans = [&] {
    std::string described;
    for (int child : child_pids(::getpid())) {
      const std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
      const auto name_end = stat.rfind(')');
      if (child == pid || name_end == std::string::npos || stat.substr(name_end + 2, 1) == "Z") continue;
      described += "\n  " + stat.substr(0, name_end + 3);
    }
    return described;
  };
  EXPECT_TRUE(eventually([&] { return live_orphans().empty(); }, 2s)) << "left running:" << live_orphans();
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  EXPECT_TRUE(eventually([&] { return sim.connections_open() == 0; }, 2s));
}

INSTANTIATE_TEST_SUITE_P(Endings, LifetimeUnderLoad, ::testing::Range(0, 4));

}  // namespace
}  // namespace lumivane
