/*
 * Feeds socket_address() four malformed addresses, each of which must throw InvalidInput, then
 * checks the port of a valid one.
 */
#include "ui/controller/tcp_socket.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

TEST(SocketAddress, RefusesWhatIsNotADottedQuad) {
  struct Case {
    std::string name;  // why it is refused
    std::string text;
  };
  const std::vector<Case> cases = {
      {"three parts", "169.254.1"},
      {"part above 255", "169.254.1.256"},
      {"host name", "localhost"},
      {"trailing blank", "10.0.0.1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(socket_address(c.text, 1), InvalidInput);
  }
  // sin_port is held in network byte order, so the expected port goes through htons() too.
  EXPECT_EQ(socket_address("127.0.0.1", 49280).sin_port, htons(49280));
}

}  // namespace
}  // namespace lumivane
