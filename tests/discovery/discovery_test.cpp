// The parts of the discovery sequence that need no network: the query bytes, the neighbour
// table text, the sweep list and the neighbour table command's limits.

#include "ui/discovery/discovery.hpp"
#include "ui/discovery/host_addresses.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ui/common/command_runner.hpp"
#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

using ::testing::ElementsAre;

// Puts an executable shell script called `name` into the test temp directory and returns its path,
// so a test can use it in place of the neighbour table command. A second call with the same name
// replaces the first script.
std::string script(const std::string& name, const std::string& body) {
  const std::string path = ::testing::TempDir() + "/" + name;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file. That has to happen before the script is run: a file still open for writing may be
  // refused as a program.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  chmod(path.c_str(), 0755);
  return path;
}

TEST(MdnsQuery, IsTheBrowseQueryForTheService) {
  const std::vector<std::uint8_t> want = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x04, 0x5F, 0x6F, 0x63, 0x61, 0x04, 0x5F, 0x74, 0x63, 0x70,
                                          0x05, 0x6C, 0x6F, 0x63, 0x61, 0x6C, 0x00, 0x00, 0x0C, 0x00, 0x01};
  EXPECT_EQ(std::vector<std::uint8_t>(MDNS_QUERY.begin(), MDNS_QUERY.end()), want);
}

// The cases fix how a line is matched: the last ' on ' with a name after it must name the
// interface exactly, and the address is the first dotted quad in parentheses before it. A hardware
// address cut down to 0:1 is enough for an entry to count, whereas (incomplete) is not.
TEST(NeighborCandidates, ReadsTheTableLinesOfTheInterface) {
  struct Case {
    std::string name;
    std::string text;
    std::string interface_name;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"macOS line",
       "? (192.168.1.20) at a4:83:e7:12:34:56 on en0 ifscope [ethernet]\n",
       "en0",
       {"192.168.1.20"}},
      {"macOS line without ifscope",
       "? (169.254.217.249) at 0:1d:c1:a:b:c on en7 [ethernet]\n",
       "en7",
       {"169.254.217.249"}},
      {"macOS permanent entry", "? (169.254.105.31) at 0:e0:4c:68:1:2 on en7 permanent [ethernet]\n", "en7",
       {"169.254.105.31"}},
      {"macOS incomplete entry without ifscope", "? (169.254.1.1) at (incomplete) on en7 [ethernet]\n", "en7", {}},
      {"Linux line",
       "? (169.254.217.249) at be:11:71:14:ca:ff [ether] PERM on dpro0\n",
       "dpro0",
       {"169.254.217.249"}},
      {"no final newline", "? (10.0.0.1) at 0:1:2:3:4:5 on en0", "en0", {"10.0.0.1"}},
      {"carriage returns",
       "? (10.0.0.1) at 0:1:2:3:4:5 on en0\r\n? (10.0.0.2) at 0:1 on en0\r\n",
       "en0",
       {"10.0.0.1", "10.0.0.2"}},
      {"incomplete entry", "? (192.168.1.21) at (incomplete) on en0 ifscope [ethernet]\n", "en0", {}},
      {"other interface", "? (192.168.1.22) at 0:1:2:3:4:5 on en1 ifscope [ethernet]\n", "en0", {}},
      {"longer interface name", "? (192.168.1.22) at 0:1:2:3:4:5 on en01\n", "en0", {}},
      {"letter case of the interface", "? (192.168.1.22) at 0:1:2:3:4:5 on EN0\n", "en0", {}},
      {"repeats once, numeric order",
       "? (192.168.1.20) at 0:1 on en0\n? (10.0.0.2) at 0:2 on en0\n? (9.0.0.1) at 0:3 on en0\n"
       "? (192.168.1.20) at 0:1 on en0\n? (192.168.1.3) at 0:4 on en0\n",
       "en0",
       {"9.0.0.1", "10.0.0.2", "192.168.1.3", "192.168.1.20"}},
      {"last ' on ' names the interface", "? (10.0.0.5) at 0:1 on en1 expires on en0\n", "en0", {"10.0.0.5"}},
      {"last ' on ' wins over an earlier one", "? (10.0.0.5) at 0:1 on en1 expires on en0\n", "en1", {}},
      {"' on ' without a name after it is passed over",
       "? (10.0.0.6) at 0:1 on en0 on \n",
       "en0",
       {"10.0.0.6"}},
      {"first quad in parentheses",
       "host (router) (10.0.0.7) (10.0.0.8) at 0:1 on en0\n",
       "en0",
       {"10.0.0.7"}},
      {"quad after ' on '", "? at 0:1 on en0 (10.0.0.9)\n", "en0", {}},
      {"five numbers", "? (10.0.0.1.5) at 0:1 on en0\n", "en0", {}},
      {"tab instead of blank", "? (10.0.0.1) at 0:1 on\ten0\n", "en0", {}},
      {"empty text", "", "en0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(neighbor_candidates(c.text, c.interface_name), c.want);
  }
}

TEST(NeighborCandidates, PassesOverQuadsThatAreNoAddress) {
  struct Case {
    std::string name;
    std::string line;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"number above 255", "? (300.1.1.1) at 0:1 on en0", "cannot be sorted by value or probed"},
      {"leading zero", "? (10.0.0.010) at 0:1 on en0", "not canonical dotted-quad text"},
      {"four digits", "? (1000.0.0.1) at 0:1 on en0", "cannot be sorted by value or probed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.why);
    // The good second line must still be found, so a quad that is no address costs its own line
    // and does not end the reading.
    EXPECT_THAT(neighbor_candidates(c.line + "\n? (10.0.0.1) at 0:1 on en0\n", "en0"),
                ElementsAre("10.0.0.1"));
  }
}

TEST(BroadcastAddress, IsTheNetworksLastAddress) {
  struct Case {
    std::string name;
    std::string address;
    std::string netmask;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"link-local /16", "169.254.105.31", "255.255.0.0", "169.254.255.255"},
      {"/24", "192.168.1.20", "255.255.255.0", "192.168.1.255"},
      {"/30", "10.0.0.5", "255.255.255.252", "10.0.0.7"},
      {"/8", "10.1.2.3", "255.0.0.0", "10.255.255.255"},
      // Two addresses, both hosts (point-to-point links): no broadcast address.
      {"/31", "10.0.0.4", "255.255.255.254", std::nullopt},
      {"/32", "10.0.0.4", "255.255.255.255", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = broadcast_address(Ipv4Address::require(c.address), Ipv4Address::require(c.netmask));
    EXPECT_EQ(got ? std::optional<std::string>(got->text()) : std::nullopt, c.want);
  }
}

TEST(HostAddresses, HoldTheLoopbackAddressAndItsNetworksBroadcast) {
  const HostAddresses host = host_addresses(Ipv4Address::require("127.0.0.1"));
  EXPECT_TRUE(host.contains(Ipv4Address::require("127.0.0.1")));
  EXPECT_TRUE(host.contains(Ipv4Address::require("127.255.255.255")));
  EXPECT_FALSE(host.contains(Ipv4Address::require("169.254.217.9")));
}

TEST(SweepAddresses, ListsTheSlash24WithoutHostAndNeighbors) {
  struct Case {
    std::string name;
    std::string local_ip;
    std::vector<std::string> skip;
    std::size_t want_size;
    std::string want_first;
    std::string want_last;
  };
  const std::vector<Case> cases = {
      {"host in the middle", "192.168.1.10", {}, 253, "192.168.1.1", "192.168.1.254"},
      {"host first", "192.168.1.1", {}, 253, "192.168.1.2", "192.168.1.254"},
      {"neighbours inside and outside the /24",
       "169.254.105.31",
       {"169.254.105.1", "169.254.217.249"},
       252,
       "169.254.105.2",
       "169.254.105.254"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = sweep_addresses(c.local_ip, c.skip);
    ASSERT_EQ(got.size(), c.want_size);
    EXPECT_EQ(got.front(), c.want_first);
    EXPECT_EQ(got.back(), c.want_last);
    EXPECT_EQ(std::count(got.begin(), got.end(), c.local_ip), 0);
    for (const auto& s : c.skip) EXPECT_EQ(std::count(got.begin(), got.end(), s), 0) << s;
  }
  // Ascending by value: .9 before .10 before .100.
  const auto got = sweep_addresses("10.1.2.3", {});
  EXPECT_EQ(got[7], "10.1.2.9");
  EXPECT_EQ(got[8], "10.1.2.10");
}

TEST(Probe, EmptyInputIsAnsweredAtOnce) {
  EXPECT_TRUE(probe("127.0.0.1", {}).empty());
}

std::vector<std::string> numbered(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i)
    out.push_back("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
  return out;
}

TEST(ProbeEach, KeepsInputOrderWhateverFinishesFirst) {
  const auto addresses = numbered(100);
  std::map<std::string, int> index;
  for (int i = 0; i < 100; ++i) index[addresses[static_cast<std::size_t>(i)]] = i;
  // Early addresses take longest, so they finish last.
  const auto got = probe_each(addresses, [&](const std::string& a) {
    // The map is only read here, through at(), because several threads run this probe at once;
    // operator[] could insert and would need a lock.
    const int i = index.at(a);
    std::this_thread::sleep_for(std::chrono::milliseconds((100 - i) / 10));
    return i % 3 == 0;
  });
  std::vector<std::string> want;
  for (int i = 0; i < 100; i += 3) want.push_back(addresses[static_cast<std::size_t>(i)]);
  EXPECT_EQ(got, want);
}

TEST(ProbeEach, RunsAtMost32AtATime) {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int most = 0;
  probe_each(numbered(200), [&](const std::string&) {
    std::unique_lock lock(mutex);
    most = std::max(most, ++running);
    changed.notify_all();
    // Every probe is held until 32 are under way at once, or a bounded wait gives up.
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return most >= 32; });
    --running;
    return false;
  });
  std::lock_guard lock(mutex);
  EXPECT_EQ(most, 32);
}

TEST(ProbeEach, ErrorDropsProbesNotStartedAndWaitsForThoseUnderWay) {
  std::atomic<int> started{0}, finished{0};
  std::atomic<bool> failed{false};
  const auto addresses = numbered(500);
  try {
    probe_each(addresses, [&](const std::string& a) {
      ++started;
      if (a == addresses[0]) {
        failed = true;
        throw Failure("No network interface has IPv4 address 169.254.105.31.");
      }
      // Every other probe is still under way when the error comes, however slow the machine.
      for (int i = 0; i < 500 && !failed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Keeps these probes running a little beyond the error, so a probe_each that returned
      // without waiting would leave `finished` behind `started`.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ++finished;
      return true;
    });
    ADD_FAILURE() << "no error";
  } catch (const Failure& e) {
    EXPECT_STREQ(e.what(), "No network interface has IPv4 address 169.254.105.31.");
    EXPECT_EQ(finished.load(), started.load() - 1);  // all but the failing one ran to their end
  }
  // Each worker starts at most one more probe after the error; the rest are dropped.
  EXPECT_LT(started.load(), 2 * 32);
}

TEST(ReadNeighborTable, ReadsStandardOutputWhateverTheExitStatus) {
  const auto command = script("arp-fails", "echo '? (10.0.0.1) at 0:1 on en0'\necho noise >&2\nexit 3");
  EXPECT_EQ(read_neighbor_table({command, "-an"}), "? (10.0.0.1) at 0:1 on en0\n");
}

TEST(ReadNeighborTable, MissingCommandIsANetworkError) {
  // Nothing creates this path, so the command cannot be started. That must throw instead of giving
  // an empty table, which would read like a network without neighbours.
  EXPECT_THROW(read_neighbor_table({::testing::TempDir() + "/no-such-arp", "-an"}), NetworkError);
}

// Members of process group `group` that still run (zombies left to another parent do not count).
int running_in_group(int group) {
  // The = after each column name suppresses the header line, which would otherwise stop the
  // extraction of numbers below at its first word.
  const CommandResult listing = run_command({"ps", "-A", "-o", "pgid=,stat="});
  std::istringstream lines(listing.output);
  int found = 0;
  int pgid = 0;
  std::string stat;
  while (lines >> pgid >> stat) {
    if (pgid == group && stat.front() != 'Z') ++found;
  }
  return found;
}

TEST(ReadNeighborTable, CommandThatDoesNotEndFailsAtItsLimitWithItsGroupKilled) {
  struct Case {
    std::string name;
    std::string body;  // after the line that records the command's process id
  };
  // In the first case the output stays open while the sleeps hold it. In the second it ends at
  // once but the command stays, so the limit must also cover the wait for its exit. Both outlast
  // the 4-second limit.
  const std::vector<Case> cases = {
      {"keeps its output open, with a child holding it too", "sleep 30 &\nsleep 30"},
      {"closes its output and stays", "echo partial\nexec >&-\nsleep 12"},
  };
  const std::string pid_file = ::testing::TempDir() + "/arp-hangs.pid";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(pid_file.c_str());
    // $$ is the script's own process id, written before the body can hang. It is used below as the
    // process group id as well, which holds when the command leads its own group.
    const auto command = script("arp-hangs", "echo $$ > '" + pid_file + "'\n" + c.body);
    const auto start = std::chrono::steady_clock::now();
    try {
      read_neighbor_table({command, "-an"});
      ADD_FAILURE() << "no error";
    } catch (const Failure& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("timed out after 4 seconds"));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(3900));
    EXPECT_LT(elapsed, std::chrono::seconds(8));

    int pid = 0;
    std::ifstream(pid_file) >> pid;
    // Zero would make waitpid below look at any child in the caller's group instead of the
    // command.
    ASSERT_GT(pid, 0);
    int status = 0;
    // A result of -1 means no such child is left, so it was already waited for; 0 would mean still
    // running, and the id itself a zombie collected only now.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1) << "the command was not reaped";
    // The killed group's last members may take a moment to leave the process table.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (running_in_group(pid) > 0 && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(running_in_group(pid), 0) << "the command's process group lives on";
  }
}

}  // namespace
}  // namespace lumivane
