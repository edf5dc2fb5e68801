#include "ui/controller/tcp_socket.hpp"

#include <signal.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

TEST(SendAll, APeerThatIsGoneFailsTheWriteNotTheProcess) {
  // With the default action a broken pipe would end this test binary.
  struct sigaction previous {};
  struct sigaction fatal {};
  fatal.sa_handler = SIG_DFL;
  sigemptyset(&fatal.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &fatal, &previous), 0);

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  FileDescriptor mine(pair[0]);
  ::close(pair[1]);
  const Bytes frame(28, 0x3b);
  EXPECT_THROW(send_all(mine.get(), frame), NetworkError);

  ::sigaction(SIGPIPE, &previous, nullptr);
}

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
  EXPECT_EQ(socket_address("127.0.0.1", 49280).sin_port, htons(49280));
}

}  // namespace
}  // namespace lumivane
