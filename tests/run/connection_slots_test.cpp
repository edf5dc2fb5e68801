// Which connection a full server lets go for a new one, over socket pairs: the one that has
// gone longest without its whole request, never one whose request has been read.

#include "ui/run/connection_slots.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.hpp"

namespace lumivane {
namespace {

// One connection: the server's end goes into the table, the client's end stays here.
struct Client {
  FileDescriptor own;
  std::optional<ConnectionSlots::Slot> slot;

  // The server shut its end down: the client reads the end of the stream at once.
  bool let_go() const {
    char byte;
    return ::recv(own.get(), &byte, 1, MSG_DONTWAIT) == 0;
  }
};

Client connect(ConnectionSlots& slots) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) throw std::runtime_error("socketpair");
  Client client{FileDescriptor(ends[0]), std::nullopt};
  client.slot.emplace(slots.take(FileDescriptor(ends[1])));
  return client;
}

TEST(ConnectionSlots, AFullTableLetsGoTheOldestConnectionStillReading) {
  struct Step {
    std::string name;
    std::string action;  // "take X", "read X" (request read whole), "end X" (its thread ended)
    bool can_take_after;
    std::vector<std::string> let_go_after;  // connections let go whose threads hold on
  };
  const std::vector<Step> steps = {
      {"first place", "take a", true, {}},
      {"second place", "take b", true, {}},
      {"third place", "take c", true, {}},
      {"full: a, the oldest, is let go for d", "take d", true, {"a"}},
      {"b's request is read", "read b", true, {"a"}},
      {"full again: c goes, not b, whose request was read", "take e", true, {"a", "c"}},
      {"d's request is read", "read d", true, {"a", "c"}},
      {"e's too: nothing is left to let go", "read e", false, {"a", "c"}},
      {"a's thread ends: its place was already given away", "end a", false, {"c"}},
      {"c's thread ends likewise", "end c", false, {}},
      {"b ends: a place is free", "end b", true, {}},
      {"f takes the free place and lets nobody go", "take f", true, {}},
  };
  const auto slots = ConnectionSlots::create(3);
  std::map<std::string, Client> clients;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string verb = step.action.substr(0, step.action.find(' '));
    const std::string who = step.action.substr(step.action.find(' ') + 1);
    if (verb == "take") clients.emplace(who, connect(*slots));
    if (verb == "read") clients.at(who).slot->request_read();
    if (verb == "end") clients.at(who).slot.reset();
    EXPECT_EQ(slots->can_take(), step.can_take_after);
    std::vector<std::string> let_go;
    for (const auto& [name, client] : clients) {
      if (client.slot && client.let_go()) let_go.push_back(name);
    }
    EXPECT_EQ(let_go, step.let_go_after);
  }
}

TEST(ConnectionSlots, ASlotClosesItsDescriptorAfterGivingUpItsPlace) {
  const auto slots = ConnectionSlots::create(1);
  Client client = connect(*slots);
  const int fd = client.slot->fd();
  EXPECT_EQ(slots->size(), 1u);
  client.slot.reset();
  EXPECT_EQ(slots->size(), 0u);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "descriptor still open";
}

TEST(ConnectionSlots, LettingGoIsBoundedUntilThoseLetGoHaveEnded) {
  const auto slots = ConnectionSlots::create(1);
  std::vector<Client> clients;
  clients.push_back(connect(*slots));
  for (std::size_t i = 0; i < ConnectionSlots::MAX_LETTING_GO; ++i) {
    ASSERT_TRUE(slots->can_take()) << i;
    clients.push_back(connect(*slots));
  }
  // Every connection but the newest has been let go and none of their threads has ended.
  EXPECT_FALSE(slots->can_take());
  EXPECT_EQ(slots->size(), ConnectionSlots::MAX_LETTING_GO + 1);
  clients.front().slot.reset();
  EXPECT_TRUE(slots->can_take());
}

// A request sent whole must not be let go before its thread, slow on a loaded machine, has
// had the time to read it: a young connection keeps its place until its grace has run out.
TEST(ConnectionSlots, AYoungConnectionIsLetGoOnlyAfterItsGrace) {
  const auto slots = ConnectionSlots::create(1, std::chrono::milliseconds(200));
  Client young = connect(*slots);
  EXPECT_FALSE(slots->can_take()) << "the only connection is younger than its grace";
  ASSERT_TRUE(testing::eventually([&] { return slots->can_take(); }, std::chrono::seconds(10)));
  Client next = connect(*slots);
  EXPECT_TRUE(young.let_go());
  EXPECT_FALSE(next.let_go());
}

}  // namespace
}  // namespace lumivane
