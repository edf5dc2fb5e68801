#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ui/common/descriptors.hpp"
#include "ui/common/errors.hpp"
#include "ui/controller/interface_socket.hpp"
#include "ui/controller/tcp_socket.hpp"

namespace lumivane {
namespace {

// The loopback interface's name differs between the hosts the suite runs on.
#ifdef __APPLE__
constexpr const char* LOOPBACK = "lo0";
#else
constexpr const char* LOOPBACK = "lo";
#endif

// Installs a fake host interface list and counts how often it is consulted.
class InterfaceIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_interface_index_cache();
    set_interface_list_source([this] {
      ++listings;
      std::lock_guard lock(mutex);
      return fake;
    });
  }
  void TearDown() override {
    set_interface_list_source(nullptr);
    set_interface_name_index(nullptr);
    clear_interface_index_cache();
  }
  void use(std::vector<NetworkInterface> list) {
    std::lock_guard lock(mutex);
    fake = std::move(list);
  }

  const int lo = static_cast<int>(if_nametoindex(LOOPBACK));
  std::atomic<int> listings{0};
  std::mutex mutex;
  std::vector<NetworkInterface> fake;
};

std::string address(int n) {
  return "10.0.0." + std::to_string(n);
}

TEST_F(InterfaceIndexTest, ServesRepeatedLookupsFromTheCache) {
  ASSERT_GT(lo, 0);
  use({{LOOPBACK, "10.0.0.1", "", ""}});
  EXPECT_EQ(interface_index("10.0.0.1"), lo);
  EXPECT_EQ(interface_index("10.0.0.1"), lo);
  EXPECT_EQ(listings, 1);

  // The cache is never invalidated: the index first found stays.
  use({});
  EXPECT_EQ(interface_index("10.0.0.1"), lo);
  EXPECT_EQ(listings, 1);
}

TEST_F(InterfaceIndexTest, EvictsTheLeastRecentlyUsedOfSeventeen) {
  std::vector<NetworkInterface> list;
  for (int n = 1; n <= 17; ++n) list.push_back({LOOPBACK, address(n), "", ""});
  use(list);
  for (int n = 1; n <= 16; ++n) interface_index(address(n));
  ASSERT_EQ(listings, 16);
  interface_index(address(1));  // a hit: 2 is now the least recently used
  ASSERT_EQ(listings, 16);
  interface_index(address(17));  // the seventeenth evicts 2
  ASSERT_EQ(listings, 17);
  interface_index(address(1));
  interface_index(address(3));
  EXPECT_EQ(listings, 17);
  interface_index(address(2));
  EXPECT_EQ(listings, 18);
}

TEST_F(InterfaceIndexTest, FailedLookupsAreNotCached) {
  use({{LOOPBACK, "10.0.0.1", "", ""}});
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    try {
      interface_index("169.254.105.31");
      ADD_FAILURE() << "found an interface";
    } catch (const NetworkError&) {
      ADD_FAILURE() << "a missing address is a failure, not a network error";
    } catch (const Failure& error) {
      EXPECT_EQ(std::string(error.what()), "No network interface has IPv4 address 169.254.105.31.");
    }
    EXPECT_EQ(listings, attempt);
  }
  // Found later, once the interface exists.
  use({{LOOPBACK, "169.254.105.31", "", ""}});
  EXPECT_EQ(interface_index("169.254.105.31"), lo);
}

TEST_F(InterfaceIndexTest, FirstListedInterfaceWins) {
  use({{LOOPBACK, "10.0.0.5", "", ""},
       {"nosuchif0", "10.0.0.5", "", ""},
       {"nosuchif1", "10.0.0.6", "", ""},
       {LOOPBACK, "10.0.0.6", "", ""}});
  EXPECT_EQ(interface_index("10.0.0.5"), lo);
  // The first record's name does not exist: its lookup fails as an operating-system error, and
  // the later record with the same address is not tried.
  EXPECT_THROW(interface_index("10.0.0.6"), NetworkError);
  EXPECT_THROW(interface_index("10.0.0.6"), NetworkError);
  EXPECT_EQ(listings, 3);
}

TEST_F(InterfaceIndexTest, IsSafeFromManyThreads) {
  std::vector<NetworkInterface> list;
  for (int n = 1; n <= 24; ++n) list.push_back({LOOPBACK, address(n), "", ""});
  use(list);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (interface_index(address(1 + (i * 7 + t) % 24)) != lo) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(InterfaceIndexTest, BindingOutsideMacOSOnlyBindsTheAddress) {
  // Listed so that macOS, which ties the socket to the interface first, finds it too.
  use({{LOOPBACK, "127.0.0.1", "", ""}});
  FileDescriptor sock = open_socket(SOCK_STREAM);
  bind_control_socket(sock.get(), "127.0.0.1");
  const std::string bound = local_endpoint(sock.get());
  EXPECT_EQ(bound.substr(0, 10), "127.0.0.1:");
  EXPECT_NE(bound, "127.0.0.1:0");
#ifdef __APPLE__
  EXPECT_EQ(listings, 1) << "macOS ties the socket by the interface's index";
#else
  EXPECT_EQ(listings, 0) << "interface_index was consulted";
#endif
}

// An adapter plugged into another port keeps its address and gets a new index: the tie
// with the old index fails, and the address is looked up once more, at most every 5 s.
TEST_F(InterfaceIndexTest, AStaleIndexIsLookedUpOnceMoreAtMostEveryFiveSeconds) {
  struct Case {
    const char* name;
    int error;
    bool looked_up_again;
  };
  const Case cases[] = {
      {"the interface option finds no interface of that index", ENXIO, true},
      {"the device of that index is gone", ENODEV, true},
      {"the bind finds the address on no interface of that index", EADDRNOTAVAIL, true},
      // A refusal says nothing of the index: looking it up again would only cost a listing.
      {"permission refused", EACCES, false},
  };
  using std::chrono::seconds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_interface_index_cache();
    listings = 0;
    std::atomic<int> current{7};
    set_interface_name_index([&](const std::string& name) {
      EXPECT_EQ(name, "en7");
      return current.load();
    });
    use({{"en7", "169.254.3.9", "", ""}});
    std::vector<int> tried;
    const InterfaceTie tie = [&](int, int index, const std::string& ip) {
      EXPECT_EQ(ip, "169.254.3.9");
      tried.push_back(index);
      return index == current ? 0 : c.error;
    };
    const auto start = std::chrono::steady_clock::now();

    tie_to_interface(-1, "169.254.3.9", tie, start);
    EXPECT_EQ(tried, std::vector<int>({7}));
    ASSERT_EQ(listings, 1);

    current = 9;  // the adapter moved
    const auto outcome = [&](std::chrono::steady_clock::time_point now) -> int {
      try {
        tie_to_interface(-1, "169.254.3.9", tie, now);
        return 0;
      } catch (const NetworkError& error) {
        return error.code().value();
      }
    };
    if (!c.looked_up_again) {
      EXPECT_EQ(outcome(start + seconds(1)), c.error);
      EXPECT_EQ(outcome(start + seconds(7)), c.error);
      EXPECT_EQ(listings, 1);
      continue;
    }
    EXPECT_EQ(outcome(start + seconds(1)), 0);
    EXPECT_EQ(tried, std::vector<int>({7, 7, 9}));
    EXPECT_EQ(listings, 2);
    EXPECT_EQ(interface_index("169.254.3.9"), 9) << "the new index is the cached one";

    current = 11;  // moved again, within 5 s of the last look-up: the error stands
    EXPECT_EQ(outcome(start + seconds(5)), c.error);
    EXPECT_EQ(listings, 2);
    EXPECT_EQ(outcome(start + seconds(6)), 0);
    EXPECT_EQ(listings, 3);
    EXPECT_EQ(tried.back(), 11);
  }
}

// A sweep's probes that all meet the stale index at once list the interfaces once more, not
// once each.
TEST_F(InterfaceIndexTest, ManyProbesMeetingAStaleIndexLookItUpOnce) {
  std::atomic<int> current{7};
  set_interface_name_index([&](const std::string&) { return current.load(); });
  use({{"en7", "169.254.3.9", "", ""}});
  const InterfaceTie tie = [&](int, int index, const std::string&) { return index == current ? 0 : ENXIO; };
  const auto now = std::chrono::steady_clock::now();
  tie_to_interface(-1, "169.254.3.9", tie, now);
  current = 9;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        try {
          tie_to_interface(-1, "169.254.3.9", tie, now);
        } catch (const NetworkError&) {
          ++failed;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(listings, 2);
  EXPECT_LT(failed, 16 * 50) << "the index found again serves the probes after it";
}

}  // namespace
}  // namespace lumivane
