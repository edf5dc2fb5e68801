// The window's records: kept once, only what can name a device, never more than its bound.

#include "ui/discovery/answer_window.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/discovery/sample_datagrams.hpp"
#include "tools/dpro-mdns/dns_builder.hpp"

namespace lumivane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::HOST;
using testing::INSTANCE;

// A shorter name for the header flags of an answer.
constexpr auto RESPONSE = DnsBuilder::RESPONSE;

// The header counts one answer and two additional records, which are the PTR, SRV and A that
// follow. Together they lead from the service to an instance, to its host and port, and to an
// address.
Bytes full_answer(const std::string& ip = "169.254.217.249") {
  return DnsBuilder()
      .header(RESPONSE, 0, 1, 0, 2)
      .ptr(SERVICE, INSTANCE)
      .srv(INSTANCE, 49280, HOST)
      .a(HOST, ip)
      .bytes();
}

// Feeds datagrams to the window one by one and checks how many records it holds and which
// addresses come out. In the last case all five records miss: another service, another instance or
// port 49281 in place of 49280, so none is kept.
TEST(AnswerWindow, KeepsOnceWhatCanNameADevice) {
  struct Case {
    std::string name;
    std::vector<Bytes> datagrams;
    std::size_t want_kept;
    std::vector<std::string> want_addresses;
  };
  const std::vector<Case> cases = {
      {"one answer", {full_answer()}, 3, {"169.254.217.249"}},
      {"the same answer a thousand times", std::vector<Bytes>(1000, full_answer()), 3, {"169.254.217.249"}},
      {"the device's own answer: its TXT keeps the address string alone",
       {testing::typical_answer()},
       4,
       {"169.254.217.249"}},
      {"records that cannot name a device",
       {DnsBuilder()
            .header(RESPONSE, 0, 5)
            .ptr("_http._tcp.local", INSTANCE)
            .ptr(SERVICE, "other._oca._tcp.local")
            .srv(INSTANCE, 49281, HOST)
            .srv("other._oca._tcp.local", 49280, HOST)
            .txt(INSTANCE, {"Model=DPRO", "IPv4 Address=169.254.10.20:49281"})
            .bytes()},
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerWindow window;
    // Gathers every parsed record, including those the window drops. It is filled before the move
    // below empties got.
    std::vector<ObservedRecord> all;
    for (const auto& d : c.datagrams) {
      auto got = records(d);
      all.insert(all.end(), got.begin(), got.end());
      window.add(std::move(got));
    }
    EXPECT_EQ(window.size(), c.want_kept);
    EXPECT_EQ(window.addresses(), c.want_addresses);
    // Dropping and merging records must not change the result: the window has to find the same
    // addresses as a search through everything received.
    EXPECT_EQ(window.addresses(), dpro_addresses(all));
  }
}

// Fills the window to its limit and then offers more. The serial gives each datagram different
// names; repeated ones would be merged and the fill loop would never end.
TEST(AnswerWindow, HoldsNoMoreThanItsBound) {
  AnswerWindow window;
  std::uint32_t serial = 0;
  while (window.size() < MAX_WINDOW_RECORDS) window.add(records(testing::names_at_the_limit(serial++)));
  // Exactly the limit, so the datagram that filled the window did not push it over.
  EXPECT_EQ(window.size(), MAX_WINDOW_RECORDS);
  window.add(records(testing::names_at_the_limit(serial++)));
  window.add(records(full_answer()));
  EXPECT_EQ(window.size(), MAX_WINDOW_RECORDS) << "a full window takes nothing more";
  // The last datagram alone would yield an address, as the test above shows, so an empty list
  // proves that it was left out.
  EXPECT_TRUE(window.addresses().empty());
}

}  // namespace
}  // namespace lumivane
