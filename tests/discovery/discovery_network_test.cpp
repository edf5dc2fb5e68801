// The discovery sequence on real sockets, inside the private test network only: dpro0
// (169.254.105.31) is the host's interface, dpro1 (169.254.217.249) the device side.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/discovery/datagram_flood.hpp"
#include "tests/discovery/sample_datagrams.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/test_network.hpp"
#include "tools/dpro-mdns/dns_builder.hpp"
#include "ui/common/command_runner.hpp"
#include "ui/common/descriptors.hpp"
#include "ui/common/errors.hpp"
#include "ui/common/fd.hpp"
#include "ui/discovery/discovery.hpp"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::DEVICE_INTERFACE;
using testing::DEVICE_IP;
using testing::HOST_INTERFACE;
using testing::HOST_IP;

// What the simulated devices advertise: an address that none of the host's interfaces has
// (both ends of the test network's link are the host's own).
constexpr const char* ADVERTISED_IP = "169.254.217.200";

// Runs one ip command and marks the test as failed if it does not succeed. The ASSERT leaves only
// this helper, so the caller still goes on.
void ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = run_command(argv, 5000ms);
  ASSERT_EQ(result.exit_status, 0) << "ip command failed";
}

// An extra address on the device side, so that it answers from the host's /24.
class DeviceAddress {
 public:
  // The /32 adds the address alone, without a route to a subnet of its own.
  explicit DeviceAddress(std::string address) : address_(std::move(address)) {
    ip({"addr", "add", address_ + "/32", "dev", DEVICE_INTERFACE});
  }
  // Calls run_command directly, because a failed removal at the end of a test should not count as
  // a failure of that test.
  ~DeviceAddress() { run_command({"ip", "addr", "del", address_ + "/32", "dev", DEVICE_INTERFACE}, 5000ms); }
  DeviceAddress(const DeviceAddress&) = delete;
  DeviceAddress& operator=(const DeviceAddress&) = delete;

 private:
  std::string address_;
};

// A permanent entry of the host's neighbour table on dpro0.
class Neighbor {
 public:
  // "replace" works whether or not the address already has an entry, and "permanent" keeps the
  // kernel from ageing it out or resolving it anew.
  Neighbor(std::string address, const std::string& mac) : address_(std::move(address)) {
    ip({"neigh", "replace", address_, "lladdr", mac, "dev", HOST_INTERFACE, "nud", "permanent"});
  }
  ~Neighbor() { run_command({"ip", "neigh", "del", address_, "dev", HOST_INTERFACE}, 5000ms); }
  Neighbor(const Neighbor&) = delete;
  Neighbor& operator=(const Neighbor&) = delete;

 private:
  std::string address_;
};

sockaddr_in socket_address(const std::string& address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

// A "device" that accepts TCP connections on the device port.
FileDescriptor listen_on(const std::string& address) {
  FileDescriptor fd = open_socket(SOCK_STREAM);
  const int one = 1;
  // Lets a later test bind the same address and port while connections of an earlier one are still
  // in TIME_WAIT.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const auto a = socket_address(address, 49280);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << address;
  // Nobody calls accept on this socket. The kernel completes the handshakes by itself and queues
  // up to 512 connections, which is enough for a probe to succeed.
  EXPECT_EQ(::listen(fd.get(), 512), 0);
  return fd;
}

// Holds the mDNS port alone: no address reuse, so any other bind of it fails.
FileDescriptor hold_mdns_port() {
  FileDescriptor fd = open_socket(SOCK_DGRAM);
  const auto a = socket_address("0.0.0.0", 5353);
  // An empty descriptor tells the caller that the port is taken. Tests use this in two ways: to
  // keep discovery from getting the port, and afterwards to show that discovery has let go of it.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fd.reset();
  return fd;
}

// TCP connections this network namespace has started: one per probe.
long active_opens() {
  // The file comes in pairs of lines, first names and then values, both starting with the
  // protocol. Reading two at a time and walking them in step finds the value under its name; the
  // leading "Tcp:" is in both, so the columns stay aligned.
  std::ifstream in("/proc/net/snmp");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("Tcp:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "ActiveOpens") return std::stol(value);
    }
  }
  // Returned if the counter is not found. Callers compare two readings, as the counter covers
  // everything since the namespace was made.
  return -1;
}

std::string script(const std::string& name, const std::string& body) {
  const std::string path = ::testing::TempDir() + "/" + name;
  // The stream is a temporary, so the file is written and closed at the end of this statement.
  // That has to happen before it is run, since Linux refuses to execute a file that is open for
  // writing.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  chmod(path.c_str(), 0755);
  return path;
}

// Returns once the responder says that it is answering, so a query sent right afterwards does not
// go unheard. It runs for as long as the caller keeps the returned object.
ChildProcess responder(const std::string& mode, const std::string& device_ip = ADVERTISED_IP) {
  ChildProcess child({testing::build_path("dpro-mdns"), "--interface-ip", DEVICE_IP, "--device-ip", device_ip,
                      "--mode", mode});
  EXPECT_TRUE(child.wait_for_output("answering on", 5s)) << child.err();
  return child;
}

// Uses the steady clock, so setting the system time during a test cannot distort the measured
// window.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class DiscoveryNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    // Everything here sends mDNS and probes: never outside the private test network.
    const char* inside = std::getenv("LUMIVANE_IN_TEST_NETWORK");
    if (inside == nullptr || std::string(inside) != "1") GTEST_SKIP() << "needs scripts/with-test-network";
    // Removes neighbours learned in earlier tests, which could otherwise turn up as candidates in
    // this one.
    ip({"neigh", "flush", "dev", HOST_INTERFACE});
  }
};

TEST_F(DiscoveryNetwork, BonjourReadsEveryWayOfAnswering) {
  struct Case {
    std::string mode;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"single", {ADVERTISED_IP}},
      {"split", {ADVERTISED_IP}},
      {"txt-only", {ADVERTISED_IP}},
      {"upper-case", {ADVERTISED_IP}},
      {"goodbye", {}},
      {"wrong-port", {}},
      {"several", {"169.254.217.9", "169.254.217.100", ADVERTISED_IP}},
      {"malformed-first", {ADVERTISED_IP}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto child = responder(c.mode);
    EXPECT_EQ(bonjour_candidates(HOST_IP, HOST_INTERFACE, 600ms), c.want);
  }
}

// A second link beside dpro0: lan0 (10.77.0.1, host side) <-> lan1 (10.77.0.2).
void add_second_link() {
  // The link is made once per process and never removed, so tests that run later in the same
  // process still have it. A second attempt to add it would fail.
  static std::once_flag once;
  std::call_once(once, [] {
    ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"});
    ip({"addr", "add", "10.77.0.1/24", "dev", "lan0"});
    ip({"addr", "add", "10.77.0.2/24", "dev", "lan1"});
    ip({"link", "set", "lan0", "up"});
    ip({"link", "set", "lan1", "up"});
    // Both ends live here: take lan1's datagrams on lan0 although their source is local.
    std::ofstream("/proc/sys/net/ipv4/conf/lan0/accept_local") << "1\n";
  });
}

// Joins the mDNS group on one interface, as any other program on the host may.
FileDescriptor join_group(const std::string& interface_ip) {
  FileDescriptor fd = open_socket(SOCK_DGRAM);
  ip_mreq membership{};
  inet_pton(AF_INET, "224.0.0.251", &membership.imr_multiaddr);
  inet_pton(AF_INET, interface_ip.c_str(), &membership.imr_interface);
  // Membership belongs to the interface as much as to the socket: while this descriptor is open,
  // the host accepts the group's datagrams there. On Linux they may then reach other sockets bound
  // to the port that never joined on that interface.
  EXPECT_EQ(setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership), 0);
  return fd;
}

// Sends an answer every 50 ms from `from_ip`: to the mDNS group out of that address's
// interface, or to `to_ip` port 5353 when that is given.
class AnswerSender {
 public:
  explicit AnswerSender(const std::string& from_ip,
                        std::vector<std::uint8_t> answer = testing::typical_answer(ADVERTISED_IP),
                        const std::string& to_ip = "224.0.0.251")
      : fd_(open_socket(SOCK_DGRAM)), answer_(std::move(answer)), to_(socket_address(to_ip, 5353)) {
    // Binding to the source address with port 0 fixes where the answers come from and leaves the
    // port to the system.
    const auto from = socket_address(from_ip, 0);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from), 0) << from_ip;
    // Multicast would otherwise follow the routing table and might leave by a different interface
    // than the one under test.
    setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_IF, &from.sin_addr, sizeof from.sin_addr);
    const unsigned char no = 0;
    setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &no, sizeof no);
    thread_ = std::thread([this] {
      // The lock is held except during the wait below, so stop_ can be a plain bool: it is read
      // and written under the mutex.
      std::unique_lock lock(mutex_);
      while (!stop_) {
        ::sendto(fd_.get(), answer_.data(), answer_.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
                 sizeof to_);
        // Sleeps for 50 ms but wakes at once on a stop. The predicate also covers a stop set
        // before the wait begins, whose notification would otherwise be missed.
        stopped_.wait_for(lock, 50ms, [this] { return stop_; });
      }
    });
  }
  ~AnswerSender() {
    {
      // Released before the notify and the join. Held during the join, it would keep the thread
      // from waking and the two would wait for each other.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    thread_.join();
  }
  AnswerSender(const AnswerSender&) = delete;
  AnswerSender& operator=(const AnswerSender&) = delete;

 private:
  FileDescriptor fd_;
  std::vector<std::uint8_t> answer_;
  sockaddr_in to_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread thread_;
};

TEST_F(DiscoveryNetwork, BonjourHearsOnlyTheChosenInterface) {
  add_second_link();
  // Has to live through the whole test. Without a member on lan0 the host would drop the datagrams
  // there, and the first case would pass without testing anything.
  const auto other_member = join_group("10.77.0.1");
  struct Case {
    const char* name;
    std::string sender_ip;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"an answer arriving on another interface is no candidate", "10.77.0.2", {}},
      {"an answer arriving on the chosen interface is", DEVICE_IP, {ADVERTISED_IP}},
  };
  // The second case is the counter-check: with the same link and the same member, an answer on the
  // right interface is still heard, so the empty list before it is no accident.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerSender sender(c.sender_ip);
    EXPECT_EQ(bonjour_candidates(HOST_IP, HOST_INTERFACE, 600ms), c.want);
  }
}

// A socket bound to every address also takes unicast sent to the host's other addresses. Such
// answers must be left out by where they arrived, although their content is the same valid answer
// each time.
TEST_F(DiscoveryNetwork, BonjourCountsNoUnicastThatArrivedElsewhere) {
  add_second_link();
  struct Case {
    const char* name;
    std::string from_ip;
    std::string to_ip;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // Unicast to the address of lan0, which the socket's bind to every address takes.
      {"unicast to another interface's address", "10.77.0.2", "10.77.0.1", {}},
      {"unicast to loopback", "127.0.0.1", "127.0.0.1", {}},
      {"unicast to another loopback address", "127.0.0.1", "127.0.0.2", {}},
      {"multicast arriving on the chosen interface still counts", DEVICE_IP, "224.0.0.251", {ADVERTISED_IP}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerSender sender(c.from_ip, testing::typical_answer(ADVERTISED_IP), c.to_ip);
    EXPECT_EQ(bonjour_candidates(HOST_IP, HOST_INTERFACE, 600ms), c.want);
  }
}

TEST_F(DiscoveryNetwork, BonjourFailsWithANetworkErrorOnAnInterfaceNameOfNoInterface) {
  EXPECT_THROW(bonjour_candidates(HOST_IP, "dpro9", 200ms), NetworkError);
  // Succeeds only if no other socket has the port, so the failed call must have closed its own.
  // The temporary descriptor gives the port up again at the end of this statement.
  EXPECT_TRUE(hold_mdns_port()) << "the mDNS socket is still open";
}

// Puts all the addresses into one answer under one host name, so the rows differ in nothing but
// the address. The listed rows must stand in ascending order, because want is built in table order
// and compared exactly.
TEST_F(DiscoveryNetwork, BonjourListsNoAddressOfTheHostNorTheBroadcastAddress) {
  add_second_link();
  struct Case {
    const char* name;
    std::string address;
    bool listed;
  };
  const Case cases[] = {
      {"the chosen interface's own address", HOST_IP, false},
      {"the address of another of the host's interfaces", DEVICE_IP, false},
      {"an address of a third interface", "10.77.0.1", false},
      {"the broadcast address of the chosen 169.254.0.0/16", "169.254.255.255", false},
      {"a device's address", "169.254.217.9", true},
      {"the highest host address of the network", "169.254.255.254", true},
  };
  DnsBuilder answer;
  // The count is the PTR, the SRV and one A record for each case: 2 + 6 = 8.
  answer.header(DnsBuilder::RESPONSE, 0, 2 + static_cast<std::uint16_t>(std::size(cases)))
      .ptr("_oca._tcp.local", testing::INSTANCE)
      .srv(testing::INSTANCE, 49280, testing::HOST);
  std::vector<std::string> want;
  for (const auto& c : cases) {
    answer.a(testing::HOST, c.address);
    if (c.listed) want.push_back(c.address);
  }
  AnswerSender sender(DEVICE_IP, answer.bytes());
  EXPECT_EQ(bonjour_candidates(HOST_IP, HOST_INTERFACE, 600ms), want);
}

TEST_F(DiscoveryNetwork, DiscoverKeepsTheFirst64CandidatesInAscendingOrder) {
  // 169.254.1.1 to 169.254.1.100: as texts, .10 and .100 would come before .2.
  DnsBuilder answer;
  // 102 records: the PTR, the SRV and 100 addresses.
  answer.header(DnsBuilder::RESPONSE, 0, 102)
      .ptr("_oca._tcp.local", testing::INSTANCE)
      .srv(testing::INSTANCE, 49280, testing::HOST);
  std::vector<std::string> want;
  // Added from the highest down. If the list were cut at 64 before it was sorted, .100 to .37
  // would be left instead of .1 to .64.
  for (int i = 100; i >= 1; --i) answer.a(testing::HOST, "169.254.1." + std::to_string(i));
  for (int i = 1; i <= 64; ++i) want.push_back("169.254.1." + std::to_string(i));
  AnswerSender sender(DEVICE_IP, answer.bytes());
  // The table script prints nothing, so all the expected addresses come from the multicast answer.
  EXPECT_EQ(discover(HOST_IP, HOST_INTERFACE, {script("arp-none", "true"), "-an"}), want);
}

TEST_F(DiscoveryNetwork, BonjourWindowKeepsItsLengthUnderFloodsOfCraftedAnswers) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> flood;
    std::vector<std::string> want;
  };
  // Sixteen datagrams with different names, so that reading one does not spare the reader work on
  // the next.
  std::vector<std::vector<std::uint8_t>> distinct;
  for (std::uint32_t serial = 0; serial < 16; ++serial)
    distinct.push_back(testing::names_at_the_limit(serial));
  const Case cases[] = {
      {"the device's ordinary answer", {testing::typical_answer("169.254.217.9")}, {"169.254.217.9"}},
      // Every record reaches one name of 16,000 labels, on a route to an address of its own.
      {"a name of 16,000 labels in every record", {testing::long_name_answer()}, {}},
      {"different names of the longest length allowed", distinct, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::DatagramFlood flood(c.flood, DEVICE_IP);
    // The clock may start only when the flood is under way, or the first window could pass in
    // silence.
    ASSERT_TRUE(testing::eventually([&] { return flood.sent() > 0; }, 5s)) << "the flood sends nothing";
    // A window that runs over does so every time; a loaded machine only now and then, so the
    // shortest of three windows is the one held to the bound.
    double shortest = 1e9;
    // Stops at the first window shorter than 1.8 seconds. With 2.0 and then 1.6 seconds there is
    // no third attempt and 1.6 is judged; the start value of 1e9 makes sure that at least one
    // window runs.
    for (int attempt = 0; attempt < 3 && shortest >= 1.4 + 0.4; ++attempt) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(bonjour_candidates(HOST_IP, HOST_INTERFACE), c.want);
      const double took = seconds_since(start);
      // Checked on each attempt: a flood must not end the window early either.
      EXPECT_GE(took, 1.4);
      shortest = std::min(shortest, took);
    }
    EXPECT_LT(shortest, 1.4 + 0.4) << "the window ran over while reading the flood";
  }
}

TEST_F(DiscoveryNetwork, BonjourListensForTheWholeWindowAndClosesItsSocket) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(bonjour_candidates(HOST_IP, HOST_INTERFACE).empty());
  const double took = seconds_since(start);
  EXPECT_GE(took, 1.4);
  EXPECT_LT(took, 2.5);
  EXPECT_TRUE(hold_mdns_port()) << "the mDNS socket is still open";
}

TEST_F(DiscoveryNetwork, BonjourFailsWithANetworkErrorOnAnAddressOfNoInterface) {
  EXPECT_THROW(bonjour_candidates("169.254.1.1", HOST_INTERFACE, 200ms), NetworkError);
  EXPECT_TRUE(hold_mdns_port()) << "the mDNS socket is still open";
}

// The advertised address has no listener, so it can be returned only if it is taken from the
// answer without a probe. The two checks after the call confirm this.
TEST_F(DiscoveryNetwork, MdnsAnswerWinsWithoutProbesOrNeighborTable) {
  auto child = responder("txt-only", "169.254.10.20");
  const auto marker = ::testing::TempDir() + "/table-was-read";
  // A marker left by an earlier run would look like a read of the table.
  std::remove(marker.c_str());
  const long opens = active_opens();
  EXPECT_EQ(discover(HOST_IP, HOST_INTERFACE, {script("arp-marks", "touch " + marker), "-an"}),
            std::vector<std::string>{"169.254.10.20"});
  EXPECT_EQ(active_opens(), opens) << "an mDNS address was probed";
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the neighbour table was read";
}

TEST_F(DiscoveryNetwork, MdnsSocketTroubleGoesOnWithTheNeighborTable) {
  // Has to stay open during the discover call. It makes the bind of the mDNS port fail, and the
  // search must go on instead of throwing.
  const auto held = hold_mdns_port();
  ASSERT_TRUE(held);
  // The table only suggests the address; the listener is what lets the probe succeed, so that the
  // address is reported.
  const auto device = listen_on(DEVICE_IP);
  const auto table =
      script("arp-device", std::string("echo '? (") + DEVICE_IP + ") at 2:0:0:0:0:1 on dpro0'");
  EXPECT_EQ(discover(HOST_IP, HOST_INTERFACE, {table, "-an"}), std::vector<std::string>{DEVICE_IP});
}

TEST_F(DiscoveryNetwork, NeighborTableOfTheInterfaceWithoutTheHostItself) {
  if (::access("/usr/sbin/arp", X_OK) != 0) GTEST_SKIP() << "no /usr/sbin/arp here";
  const auto device = listen_on(DEVICE_IP);
  // The host listens as well, so if its own entry were probed it would answer and be listed. The
  // listener makes a missing exclusion visible.
  const auto host = listen_on(HOST_IP);
  // The device's addresses are local to this namespace, so the link-layer address is never used.
  const Neighbor device_entry(DEVICE_IP, "02:00:00:00:00:01");
  const Neighbor host_entry(HOST_IP, "02:00:00:00:00:02");
  const long opens = active_opens();
  // The device lies outside the host's /24 and is found in the table all the same.
  EXPECT_EQ(discover(HOST_IP, HOST_INTERFACE), std::vector<std::string>{DEVICE_IP});
  EXPECT_EQ(active_opens() - opens, 1) << "only the device may be probed";
}

// The two devices can be reached by the sweep alone: the one neighbour on dpro0 stays silent and
// the table has .9 only on dpro9. As texts .200 would come before .9, so the expected order shows
// a sort by number.
TEST_F(DiscoveryNetwork, SweepSkipsHostAndNeighborsAndListsAscending) {
  const DeviceAddress low("169.254.105.9");
  const DeviceAddress high("169.254.105.200");
  const auto low_device = listen_on("169.254.105.9");
  const auto high_device = listen_on("169.254.105.200");
  const auto host = listen_on(HOST_IP);
  // A neighbour of the /24 that stays silent, and one of another interface.
  const auto table = script("arp-silent",
                            "echo '? (169.254.105.77) at 2:0:0:0:0:77 on dpro0'\n"
                            "echo '? (169.254.105.9) at 2:0:0:0:0:9 on dpro9'");
  // Gives the silent address a fixed link-layer address, so the probe is sent and stays unanswered
  // instead of failing in address resolution.
  const Neighbor silent("169.254.105.77", "02:00:00:00:00:77");
  const long opens = active_opens();
  EXPECT_EQ(discover(HOST_IP, HOST_INTERFACE, {table, "-an"}),
            (std::vector<std::string>{"169.254.105.9", "169.254.105.200"}));
  // One neighbour probe, then 254 hosts less the host itself and that neighbour.
  EXPECT_EQ(active_opens() - opens, 1 + 252);
}

// A table command that does not end must become an error and not an empty result. It would sleep
// for 30 seconds, far past the limit checked below.
TEST_F(DiscoveryNetwork, HangingNeighborTableFailsTheSequence) {
  const auto table = script("arp-hangs", "sleep 30");
  const auto start = std::chrono::steady_clock::now();
  try {
    discover(HOST_IP, HOST_INTERFACE, {table, "-an"});
    // Reached only if discover returns normally; without it such a run would pass the message
    // check unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const Failure& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("timed out after 4 seconds"));
  }
  const double took = seconds_since(start);
  // 1.4 seconds of listening and 4 of waiting for the table, with 0.05 allowed for rounding. The
  // upper limit of 8.4 leaves room for a slow machine and still rules out that the script was
  // waited for.
  EXPECT_GE(took, 1.4 + 4.0 - 0.05);
  EXPECT_LT(took, 1.4 + 4.0 + 3.0);
}

}  // namespace
}  // namespace lumivane
