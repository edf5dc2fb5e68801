// The console's sweeps with probes replaced by test doubles: no packet is sent. Ctrl+C is
// a real SIGINT sent to this process while the link-local sweep catches it.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/controller/device_fixture.hpp"
#include "ui/common/errors.hpp"
#include "ui/controller/sweep_discovery.hpp"
#include "ui/controller/sweep_job_queue.hpp"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::StdoutCapture;

// Answers the prompts from a list of lines, then reports the end of input.
class ScriptedInput : public LineSource {
 public:
  explicit ScriptedInput(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  InputLine read_line(std::string_view prompt) override {
    // Recorded before the check for remaining lines, so a question that meets the end of input is
    // listed too.
    prompts.emplace_back(prompt);
    // With an empty list the very first question gets the end of input, which is not the same as
    // an empty line.
    if (next_ >= lines_.size()) return {InputLine::Kind::end_of_input, {}};
    return {InputLine::Kind::line, lines_[next_++]};
  }
  std::vector<std::string> prompts;

 private:
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
};

// Records every probe; answers from a fixed set of addresses.
class FakeNetwork {
 public:
  explicit FakeNetwork(std::set<std::string> answering = {}) : answering_(std::move(answering)) {}

  // The returned function keeps a pointer to this object, so the network must outlive all copies
  // of it. Sweeps call it from several threads at once.
  Prober prober() {
    return [this](const std::string& local_ip, const std::string& remote_ip) {
      {
        std::lock_guard lock(mutex_);
        calls_.push_back(remote_ip);
        locals_.insert(local_ip);
      }
      // Read without the lock, which is sound because the set is const and never changes after
      // construction.
      return answering_.count(remote_ip) > 0;
    };
  }
  std::vector<std::string> calls() const {
    // The copy is made under the lock, so a caller can go through it while probes are still being
    // recorded.
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::set<std::string> locals() const {
    std::lock_guard lock(mutex_);
    return locals_;
  }

 private:
  const std::set<std::string> answering_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::set<std::string> locals_;
};

// Holds probes until released, so a test sees what is in flight.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    // The limit turns a gate that nobody opens into a failed expectation instead of a test that
    // hangs. Passing the limit is not reported to the caller.
    opened_.wait_for(lock, 20s, [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      // Never set back, so a probe that arrives after the opening goes straight through.
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Runs `action` with standard output captured; the test's own reports stay visible.
template <class Action>
auto captured(Action action) {
  // The result is stored before the text is read, so the action has to return a value; tests that
  // have nothing to return give 0.
  StdoutCapture out;
  auto result = action();
  return std::make_pair(std::move(result), out.text());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A newline ends a line and does not start another: "a\n\nb\n" gives "a", "" and "b", with no
  // empty entry at the end.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// ---------------------------------------------------------------------------------------
// The job queue

TEST(SweepJobQueue, FirstInFirstOut) {
  SweepJobQueue queue;
  for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) ASSERT_TRUE(queue.put(address));
  EXPECT_EQ(queue.take(), "10.0.0.1");
  EXPECT_EQ(queue.take(), "10.0.0.2");
  EXPECT_EQ(queue.take(), "10.0.0.3");
  EXPECT_EQ(queue.take(), std::nullopt);
}

TEST(SweepJobQueue, BoundedPutWaitsForRoomThenGivesUp) {
  // Room for two, so the third put has to wait its full 50 ms and then fail. The refused job must
  // leave no trace: the size stays 2, and "c" later comes out once, after "b".
  SweepJobQueue queue(2);
  ASSERT_TRUE(queue.put("a"));
  ASSERT_TRUE(queue.put("b"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.put("c", 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(queue.size(), 2u);

  std::thread taker([&] {
    std::this_thread::sleep_for(30ms);
    queue.take();
  });
  // The taker removes "a" after about 30 ms, far inside the five seconds, so success here means
  // that the waiting put was woken.
  EXPECT_TRUE(queue.put("c", 5s)) << "a take must make room for a waiting put";
  taker.join();
  EXPECT_EQ(queue.take(), "b");
  EXPECT_EQ(queue.take(), "c");
}

TEST(SweepJobQueue, TakeWaitsAtMostItsTimeout) {
  SweepJobQueue queue;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(queue.take(80ms), std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 80ms);
  // A generous upper limit: a loaded machine may wake the thread late, but the call must not wait
  // without end.
  EXPECT_LT(waited, 2s);

  std::thread putter([&] {
    std::this_thread::sleep_for(30ms);
    queue.put("late");
  });
  // The job arrives during the wait, so take has to return it and not wait out its five seconds.
  EXPECT_EQ(queue.take(5s), "late");
  putter.join();
}

TEST(SweepJobQueue, DoneCountsEveryJobTaken) {
  // The count goes from 2 to 1 with the first task_done and to 0 with the second. Taking a job
  // does not lower it, so an empty queue alone does not mean that the work is finished.
  SweepJobQueue queue;
  queue.put("a");
  queue.put("b");
  EXPECT_FALSE(queue.wait_all_done(10ms));
  queue.take();
  queue.task_done();
  EXPECT_EQ(queue.unfinished(), 1u);
  EXPECT_FALSE(queue.wait_all_done(10ms)) << "one job is still queued";
  queue.take();
  EXPECT_FALSE(queue.wait_all_done(10ms)) << "taken is not done";
  queue.task_done();
  // With nothing left to do the answer must be yes even when no waiting time is granted.
  EXPECT_TRUE(queue.wait_all_done(0ms));
}

TEST(SweepJobQueue, CloseAbandonsQueuedJobsAndWakesWaiters) {
  // One job is taken but not done and another fills the single place, so the next put has to
  // block. close must wake that put with false and drop "queued", which brings the unfinished
  // count from 2 to 1.
  SweepJobQueue queue(1);
  queue.put("in flight");
  queue.take();
  queue.put("queued");
  std::thread putter([&] { EXPECT_FALSE(queue.put("blocked", 10s)); });
  // Gives the other thread time to reach its blocking put before the queue is closed.
  std::this_thread::sleep_for(20ms);
  const auto start = std::chrono::steady_clock::now();
  queue.close();
  putter.join();
  // Far below the ten seconds the put was allowed, so it was close that ended the wait and not the
  // time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(queue.take(10s), std::nullopt);
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.unfinished(), 1u) << "the job in flight is still to be marked done";
  queue.task_done();
  EXPECT_TRUE(queue.wait_all_done(0ms));
}

// ---------------------------------------------------------------------------------------
// Address ranges

TEST(CandidateNetworks, TheSlash24OfTheLocalAddress) {
  struct Case {
    std::string input;
    std::string want;
  };
  // Only the last number is replaced by 0, whatever netmask the interface has. The last two inputs
  // show that addresses ending in 0 or 255 are not refused.
  const std::vector<Case> cases = {
      {"192.168.1.20", "192.168.1.0/24"},
      {"169.254.105.31", "169.254.105.0/24"},
      {"10.0.0.0", "10.0.0.0/24"},
      {"255.255.255.255", "255.255.255.0/24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::vector<Ipv4Network> networks = candidate_networks(c.input);
    ASSERT_EQ(networks.size(), 1u);
    EXPECT_EQ(networks[0].text(), c.want);
  }
}

TEST(CandidateNetworks, NoneForTextThatIsNoIpv4Address) {
  // The text must be exactly four decimal numbers. The leading zero matters because some address
  // parsers read 01 as octal.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "an interface without an address"},
      {"fe80::1", "IPv6"},
      {"192.168.1", "three numbers"},
      {"192.168.1.256", "a number above 255"},
      {"192.168.01.2", "a leading zero"},
      {" 192.168.1.2", "a blank"},
      {"dpro.local", "a name"},
  };
  for (const auto& [input, why] : cases) {
    SCOPED_TRACE(why);
    EXPECT_THAT(candidate_networks(input), IsEmpty());
  }
}

TEST(Ipv4Network, HostsLeaveOutNetworkAndBroadcast) {
  const std::vector<std::string> hosts = Ipv4Network{0xC0A80100u, 24}.hosts();
  ASSERT_EQ(hosts.size(), 254u);
  EXPECT_EQ(hosts.front(), "192.168.1.1");
  EXPECT_EQ(hosts.back(), "192.168.1.254");
  EXPECT_TRUE(std::is_sorted(hosts.begin(), hosts.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(a.substr(a.rfind('.') + 1)) < std::stoi(b.substr(b.rfind('.') + 1));
  }));
}

TEST(LinkLocalRange, OrderAndLimits) {
  struct Case {
    std::size_t index;
    std::string want;
  };
  // Both the third and the fourth number run from 1 to 254, the fourth one fastest: the third is 1
  // + index / 254, the fourth 1 + index % 254. Index 1524, written as 6 * 254 + 0, gives
  // 169.254.7.1.
  const std::vector<Case> cases = {
      {0, "169.254.1.1"},   {1, "169.254.1.2"},           {253, "169.254.1.254"},
      {254, "169.254.2.1"}, {6 * 254 + 0, "169.254.7.1"}, {LINK_LOCAL_ADDRESS_COUNT - 1, "169.254.254.254"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(link_local_address(c.index), c.want);
  }
  // 254 values of the third number times 254 of the fourth.
  EXPECT_EQ(LINK_LOCAL_ADDRESS_COUNT, 64516u);
}

// ---------------------------------------------------------------------------------------
// What both sweeps do alike: the /24 sweep of the interface's network and the link-local sweep

// One sweep from one local address, with what it prints before its hits and for each hit.
struct Sweep {
  const char* name;
  // Takes just the probe; the local address is already bound in by the two functions below, so one
  // test body can drive both sweeps.
  std::function<std::vector<std::string>(const Prober&)> run;
  std::string heading;
  std::function<std::string(const std::string&)> hit_line;
};

// local_ip must be a valid IPv4 address, since the first candidate network is taken without a
// check. The heading is empty because scan_network prints none; the line naming the network comes
// from discover_dpro.
Sweep network_sweep(const std::string& local_ip) {
  return {"the /24 sweep",
          [local_ip](const Prober& probe) { return scan_network(local_ip, candidate_networks(local_ip)[0], probe); },
          "", [](const std::string& hit) { return "\nFOUND TCP/49280: " + hit + "\n"; }};
}

Sweep link_local_sweep(const std::string& local_ip) {
  return {"the link-local sweep", [local_ip](const Prober& probe) { return scan_link_local(local_ip, probe); },
          "\nScanning IPv4 link-local network 169.254.0.0/16...\nThis can take a little while.\n\n",
          [](const std::string& hit) { return "\n*** Possible DPRO found: " + hit + ":49280 ***\n\n"; }};
}

TEST(Sweeps, ProbeEveryAddressOnceButTheOwnAndPrintEachHit) {
  struct Case {
    Sweep sweep;
    std::string local_ip;
    std::set<std::string> answering;
    std::size_t want_calls;
    std::vector<std::string> never;
  };
  // The /24 has 254 hosts and one is the own address, which leaves 253 probes. The addresses never
  // to be probed cover the own one, the blocks 169.254.0.x and 169.254.255.x, and last numbers 0
  // and 255.
  const std::vector<Case> cases = {
      {network_sweep("192.168.1.20"), "192.168.1.20", {"192.168.1.30"}, 253,
       {"192.168.1.0", "192.168.1.255", "192.168.1.20"}},
      {link_local_sweep("169.254.105.31"), "169.254.105.31", {"169.254.9.9", "169.254.200.1"},
       LINK_LOCAL_ADDRESS_COUNT - 1,
       {"169.254.105.31", "169.254.0.1", "169.254.255.1", "169.254.7.0", "169.254.7.255"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sweep.name);
    FakeNetwork network(c.answering);
    const auto [found, text] = captured([&] { return c.sweep.run(network.prober()); });
    // Compared as sets, because which of several hits comes first depends on the threads.
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), c.answering);
    std::string want_text = c.sweep.heading;
    // Built in the order of the result, so the printed lines must follow the same order as the
    // returned list.
    for (const auto& hit : found) want_text += c.sweep.hit_line(hit);
    EXPECT_EQ(text, want_text);
    const std::vector<std::string> calls = network.calls();
    EXPECT_EQ(calls.size(), c.want_calls);
    const std::set<std::string> distinct(calls.begin(), calls.end());
    EXPECT_EQ(distinct.size(), calls.size()) << "an address probed twice";
    for (const auto& never : c.never) EXPECT_EQ(distinct.count(never), 0u) << never;
    // Each probe must be given the interface's own address as its local end.
    EXPECT_EQ(network.locals(), std::set<std::string>{c.local_ip});
  }
}

// The probe of the lower address is held until the line of the higher one is on standard output.
// That yields a result in order of success, not of address, and also shows that a hit is printed
// while the sweep is still running.
TEST(Sweeps, HitsComeBackInTheOrderTheirProbesSucceeded) {
  struct Case {
    Sweep sweep;
    std::string early_hit;  // probed later, answers at once
    std::string late_hit;   // probed first, answers only after the early hit is out
  };
  const std::vector<Case> cases = {
      {network_sweep("10.1.2.3"), "10.1.2.200", "10.1.2.9"},
      {link_local_sweep("192.168.1.20"), "169.254.3.1", "169.254.1.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sweep.name);
    std::vector<std::string> found;
    std::string text;
    {
      StdoutCapture out;
      const std::string early_line = c.sweep.hit_line(c.early_hit);
      found = c.sweep.run([&](const std::string&, const std::string& remote) {
        if (remote == c.late_hit) {
          // The late address counts as a hit only if the early line was seen, so a sweep that
          // prints nothing until its end fails the test.
          return testing::eventually([&] { return out.text().find(early_line) != std::string::npos; });
        }
        return remote == c.early_hit;
      });
      text = out.text();
    }
    EXPECT_THAT(found, ElementsAre(c.early_hit, c.late_hit));
    EXPECT_EQ(text, c.sweep.heading + c.sweep.hit_line(c.early_hit) + c.sweep.hit_line(c.late_hit));
  }
}

TEST(Sweeps, AProbeThatFailsCountsAsNotAnswered) {
  struct Case {
    Sweep sweep;
    std::string hit;  // empty: every probe fails
    std::size_t want_failures;
  };
  const std::vector<Case> cases = {
      {network_sweep("10.1.2.3"), "10.1.2.50", 252},
      {link_local_sweep("10.9.9.9"), "", LINK_LOCAL_ADDRESS_COUNT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sweep.name);
    // Atomic because the probes run on several worker threads.
    std::atomic<std::size_t> failures{0};
    const auto found = captured([&] {
                         return c.sweep.run([&](const std::string& local_ip, const std::string& remote) -> bool {
                           if (remote == c.hit) return true;
                           ++failures;
                           // Addresses ending in 7 throw a plain standard exception and the others
                           // a Failure. The workers have to absorb both, since an exception that
                           // leaves a thread's function terminates the process.
                           if (remote.back() == '7') throw std::runtime_error("not even a network error");
                           throw Failure("No network interface has IPv4 address " + local_ip + ".");
                         });
                       }).first;
    if (c.hit.empty()) {
      EXPECT_THAT(found, IsEmpty());
    } else {
      EXPECT_THAT(found, ElementsAre(c.hit));
    }
    EXPECT_EQ(failures.load(), c.want_failures);
  }
}

// ---------------------------------------------------------------------------------------
// The /24 sweep

TEST(ScanNetwork, WorkersAreAtMostTheJobsAndAtMost64) {
  struct Case {
    std::string name;
    Ipv4Network network;
    std::string local_ip;
    int want_in_flight;
  };
  const std::vector<Case> cases = {
      {"a /24 has more jobs than workers", Ipv4Network{0x0A010200u, 24}, "10.1.2.3", DISCOVERY_WORKERS},
      {"a /28 without the own address: 13 jobs", Ipv4Network{0x0A010200u, 28}, "10.1.2.3", 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::condition_variable changed;
    int in_flight = 0;
    int most = 0;
    Prober probe = [&](const std::string&, const std::string&) {
      std::unique_lock lock(mutex);
      // Keeps the peak and never falls. Once the wanted number has been reached, the remaining
      // probes no longer wait; with too few workers the held probes go on after five seconds and
      // the comparison below fails.
      most = std::max(most, ++in_flight);
      changed.notify_all();
      // Hold every probe until all expected workers are in, or give up after a while.
      changed.wait_for(lock, 5s, [&] { return most >= c.want_in_flight; });
      --in_flight;
      return false;
    };
    EXPECT_THAT(captured([&] { return scan_network(c.local_ip, c.network, probe); }).first, IsEmpty());
    std::lock_guard lock(mutex);
    EXPECT_EQ(most, c.want_in_flight);
  }
}

// ---------------------------------------------------------------------------------------
// The link-local sweep

TEST(ScanLinkLocal, CtrlCEndsOnlyTheSweepWithWhatWasFoundSoFar) {
  // 169.254.1.2 answers at once; every other probe is held at the gate. Once that hit is
  // out, every worker holds a job and the producer has had time to fill the queue, the
  // probe of 169.254.1.40 presses Ctrl+C: the sweep catches SIGINT while it runs.
  auto gate = std::make_shared<Gate>();
  // Shared ownership, because the sweep may return while its workers are still inside the probe
  // and use the counter and the gate.
  auto calls = std::make_shared<std::atomic<int>>(0);
  std::vector<std::string> found;
  std::string text_at_return, text_after_gate;
  std::chrono::steady_clock::duration took{};
  int probed = 0;
  // Held by every copy of the probe: when only the test's own is left, the sweep and all
  // of its workers are gone.
  auto sweep_alive = std::make_shared<int>(0);
  bool workers_ended = false;
  {
    StdoutCapture out;
    // out is captured by reference, so this block must not end while a worker may still read it;
    // the wait for workers_ended sees to that.
    Prober probe = [gate, calls, sweep_alive, &out](const std::string&, const std::string& remote) {
      ++*calls;
      if (remote == "169.254.1.2") return true;
      if (remote == "169.254.1.40") {
        testing::eventually([&] { return out.text().find("169.254.1.2:49280") != std::string::npos; });
        // The counter includes this probe itself: one that has answered plus one held by each
        // worker.
        testing::eventually([&] { return calls->load() == DISCOVERY_WORKERS + 1; });
        // Nothing observable from here tells that the queue is full, so the producer is simply
        // given time.
        std::this_thread::sleep_for(300ms);
        ::kill(::getpid(), SIGINT);
      }
      gate->wait();
      return remote == "169.254.1.7";  // a late hit, after the interrupt
    };
    const auto start = std::chrono::steady_clock::now();
    // Has to return while the workers are still held at the gate. A sweep that joined them first
    // would be stuck until the gate's own limit of 20 seconds and miss the five seconds allowed
    // below.
    found = scan_link_local("169.254.105.31", probe);
    took = std::chrono::steady_clock::now() - start;
    text_at_return = out.text();
    // Read before the gate opens, so it shows how many probes had begun by the time the sweep
    // returned.
    probed = calls->load();
    // Workers finish their probe, announce no late hit, and start no other probe.
    gate->open();
    // The two owners left are sweep_alive itself and the copy inside probe, which is still in
    // scope. Any further owner would be a copy held by the sweep or its workers.
    workers_ended = testing::eventually([&] { return sweep_alive.use_count() == 2; });
    text_after_gate = out.text();
  }
  EXPECT_LT(took, 5s);
  EXPECT_THAT(found, ElementsAre("169.254.1.2"));
  EXPECT_THAT(text_at_return,
              HasSubstr("\n*** Possible DPRO found: 169.254.1.2:49280 ***\n\n\nDiscovery interrupted.\n"));
  EXPECT_EQ(probed, DISCOVERY_WORKERS + 1) << "one answered, then one held by each worker";
  EXPECT_TRUE(workers_ended);
  EXPECT_EQ(text_after_gate, text_at_return) << "a hit that is not part of the result was printed";
  // One answered probe before the interrupt; after it, each worker at most the job it held.
  EXPECT_LE(calls->load(), DISCOVERY_WORKERS + 1) << "queued jobs were probed after the interrupt";
}

// ---------------------------------------------------------------------------------------
// The discovery sequence

const std::string RULE(72, '=');

// A quick hit does not stop the /24 sweep, but it does make the link-local question needless: no
// prompt is recorded. The quick hit comes first in the result.
TEST(DiscoverDpro, QuickCandidateThenTheSlash24EvenAfterAHit) {
  FakeNetwork network({QUICK_CANDIDATE, "192.168.1.30"});
  ScriptedInput input({});
  const auto [found, text] = captured([&] { return discover_dpro("192.168.1.20", input, network.prober()); });
  EXPECT_THAT(found, ElementsAre("169.254.217.249", "192.168.1.30"));
  EXPECT_THAT(input.prompts, IsEmpty());
  // Compares the whole output. The empty line before the hit comes from the newline that opens the
  // hit's own text.
  EXPECT_THAT(lines_of(text),
              ElementsAre(RULE, " DPRO DISCOVERY", RULE, "", "Quick discovery...",
                          "Found device at 169.254.217.249:49280", "",
                          "Scanning local network 192.168.1.0/24...", "", "FOUND TCP/49280: 192.168.1.30"));
  EXPECT_EQ(network.calls().front(), QUICK_CANDIDATE) << "the quick probe runs before any sweep";
}

TEST(DiscoverDpro, AQuickCandidateFoundTwiceIsListedOnce) {
  FakeNetwork network({QUICK_CANDIDATE});
  ScriptedInput input({});
  // The local address puts the quick candidate inside the /24, so it answers twice. Both hits are
  // printed, while the returned list holds it once.
  const auto [found, text] =
      captured([&] { return discover_dpro("169.254.217.20", input, network.prober()); });
  EXPECT_THAT(found, ElementsAre("169.254.217.249"));
  EXPECT_THAT(text, HasSubstr("Found device at 169.254.217.249:49280\n"));
  EXPECT_THAT(
      text, HasSubstr("\nScanning local network 169.254.217.0/24...\n\nFOUND TCP/49280: 169.254.217.249\n"));
}

TEST(DiscoverDpro, TheLinkLocalQuestion) {
  struct Case {
    std::string answer;
    bool want_sweep;
  };
  // Blanks around the answer and the case of its letters do not matter, and an empty line takes
  // the default, yes. Anything other than y or yes counts as no, including near misses such as
  // "yess" and "y es".
  const std::vector<Case> cases = {
      {"", true},   {"y", true},   {"Y", true},   {"yes", true},   {"YES", true},   {"  yes \t", true},
      {"n", false}, {"no", false}, {"NO", false}, {"nope", false}, {"yess", false}, {"y es", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("answer '" + c.answer + "'");
    // 169.254.1.1 answers; once its hit is out, another probe presses Ctrl+C, so the
    // sweep ends soon.
    auto link_local_probes = std::make_shared<std::atomic<int>>(0);
    // Makes one probe alone send the signal. Several probes run at once, and a second SIGINT could
    // arrive when the sweep no longer catches it, which would end the test process.
    auto pressed = std::make_shared<std::atomic<bool>>(false);
    // Set once the pressing probe has stopped reading the capture: the signal alone
    // orders nothing a race detector can see.
    auto done_reading = std::make_shared<std::atomic<bool>>(false);
    std::string text;
    std::vector<std::string> found;
    // The capture is created after the probe, so the probe refers to this pointer, which is set
    // before discovery starts.
    StdoutCapture* out = nullptr;
    Prober probe = [link_local_probes, pressed, done_reading, &out](const std::string&,
                                                                    const std::string& remote) {
      // The quick candidate is itself a 169.254 address. It is turned down before the count, so
      // the question is asked and the counter shows only probes of the link-local sweep.
      if (remote.rfind("169.254.", 0) != 0 || remote == QUICK_CANDIDATE) return false;
      ++*link_local_probes;
      if (remote == "169.254.1.1") return true;
      if (!pressed->exchange(true)) {
        testing::eventually([&] { return out->text().find("169.254.1.1:49280") != std::string::npos; });
        done_reading->store(true, std::memory_order_release);
        ::kill(::getpid(), SIGINT);
      }
      return false;
    };
    ScriptedInput input({c.answer});
    {
      StdoutCapture capture;
      out = &capture;
      found = discover_dpro("10.0.0.5", input, probe);
      // The interrupted sweep can return before its probes have ended, so the capture must live
      // until the pressing probe is through with it. Without a sweep no probe sets the flag, and
      // the wait would be in vain.
      if (c.want_sweep) {
        EXPECT_TRUE(testing::eventually([&] { return done_reading->load(std::memory_order_acquire); }));
      }
      text = capture.text();
    }
    EXPECT_THAT(input.prompts, ElementsAre("No device found in quick scan. Scan 169.254.0.0/16? [Y/n]: "));
    EXPECT_THAT(text, HasSubstr("\nScanning local network 10.0.0.0/24...\n\n"));
    if (c.want_sweep) {
      EXPECT_THAT(found, ElementsAre("169.254.1.1"));
      EXPECT_THAT(text, HasSubstr("Scanning IPv4 link-local network 169.254.0.0/16..."));
    } else {
      EXPECT_THAT(found, IsEmpty());
      // After a no, not one link-local address may be probed apart from the quick candidate.
      EXPECT_EQ(link_local_probes->load(), 0);
      EXPECT_THAT(text, ::testing::Not(HasSubstr("link-local")));
    }
  }
}

// The end of input is not taken for an empty answer, which would mean yes: discover_dpro lets
// EndOfInput through to its caller.
TEST(DiscoverDpro, EndOfInputAtTheQuestion) {
  FakeNetwork network;
  ScriptedInput input({});
  bool ended = false;
  captured([&] {
    try {
      discover_dpro("10.0.0.5", input, network.prober());
    } catch (const EndOfInput&) {
      ended = true;
    }
    return 0;
  });
  EXPECT_TRUE(ended);
}

TEST(DiscoverDpro, NoSweepOfANetworkForAnAddressThatIsNone) {
  FakeNetwork network;
  ScriptedInput input({"n"});
  const auto [found, text] =
      captured([&] { return discover_dpro("not-an-address", input, network.prober()); });
  EXPECT_THAT(found, IsEmpty());
  // The quick probe runs even though no /24 can be derived from the local address. The question
  // still follows, and its "n" keeps the link-local sweep from adding calls.
  EXPECT_THAT(network.calls(), ElementsAre(QUICK_CANDIDATE));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("Scanning local network")));
}

TEST(DiscoverDpro, AnErrorOfTheQuickProbeEndsDiscovery) {
  // The sweeps treat a probe that throws as not answered, but the quick probe's error has to reach
  // the caller. The "y" stands ready in case the question were asked after all, and the missing
  // "Scanning" shows that no sweep began.
  Prober probe = [](const std::string& local, const std::string&) -> bool {
    throw Failure("No network interface has IPv4 address " + local + ".");
  };
  ScriptedInput input({"y"});
  // Stays in place if nothing is thrown, so the comparison below fails with a readable text.
  std::string message = "no error";
  const std::string text = captured([&] {
                             try {
                               discover_dpro("10.0.0.5", input, probe);
                             } catch (const Failure& error) {
                               message = error.what();
                             }
                             return 0;
                           }).second;
  EXPECT_EQ(message, "No network interface has IPv4 address 10.0.0.5.");
  EXPECT_THAT(text, ::testing::Not(HasSubstr("Scanning")));
}

}  // namespace
}  // namespace lumivane
