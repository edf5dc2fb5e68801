// The OSC server on loopback with a demo service, spoken to through real UDP sockets: what
// comes back for datagrams that are broken, refused in bulk or sent in a flood.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"
#include "ui/backend/controller_service.hpp"
#include "ui/backend/preset_store.hpp"
#include "ui/common/descriptors.hpp"
#include "ui/common/errors.hpp"
#include "ui/osc/osc_codec.hpp"
#include "tests/osc/osc_datagrams.hpp"
#include "tests/osc/osc_print.hpp"
#include "ui/osc/osc_server.hpp"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr std::uint32_t LOOPBACK = 0x7f000001;

sockaddr_in socket_address(std::uint32_t address, std::uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_addr.s_addr = htonl(address);
  out.sin_port = htons(port);
  return out;
}

// One UDP socket on a loopback address, as a show-control tool has.
class Client {
 public:
  Client(std::uint32_t address, std::uint16_t server) : socket_(open_socket(SOCK_DGRAM)), server_(server) {
    const sockaddr_in own = socket_address(address, 0);
    bound_ = ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&own), sizeof own) == 0;
  }
  bool bound() const { return bound_; }

  void send(const std::string& bytes) const {
    const sockaddr_in to = socket_address(LOOPBACK, server_);
    ASSERT_EQ(::sendto(socket_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
  }
  void send(const OscMessage& message) const { send(encode_message(message)); }

  // The next message that comes back within `timeout`.
  std::optional<OscMessage> receive(std::chrono::milliseconds timeout = 5s) const {
    pollfd fd{socket_.get(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    std::string buffer(65536, '\0');
    const ssize_t got = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
    if (got <= 0) return std::nullopt;
    const auto messages = decode_packet(buffer.substr(0, static_cast<std::size_t>(got)));
    return messages.size() == 1 ? std::optional(messages[0]) : std::nullopt;
  }

  // Everything that comes back before the answer to `marker`, which is sent again every
  // `every` until it is answered or `timeout` runs out (then nullopt).
  std::optional<std::vector<OscMessage>> receive_until_answered(const OscMessage& marker,
                                                                 std::chrono::milliseconds every = 5s,
                                                                 std::chrono::milliseconds timeout = 10s) const {
    std::vector<OscMessage> before;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      send(marker);
      const auto resend = std::chrono::steady_clock::now() + every;
      while (std::chrono::steady_clock::now() < resend) {
        const auto message = receive(std::chrono::duration_cast<std::chrono::milliseconds>(resend - std::chrono::steady_clock::now()));
        if (!message) break;
        if (message->address == marker.address) return before;
        before.push_back(*message);
      }
    }
    return std::nullopt;
  }

 private:
  FileDescriptor socket_;
  std::uint16_t server_;
  bool bound_ = false;
};

const OscMessage CONNECTED_QUERY{"/lumivane/connected", {}};
const OscMessage GAIN_QUERY{"/lumivane/input/1/gain", {}};
const OscMessage GAIN_ANSWER{"/lumivane/input/1/gain", {std::int64_t{24}}};

class OscServerTest : public ::testing::Test {
 protected:
  testing::TempDir folder;
  std::shared_ptr<ControllerService> service = ControllerService::create(true, {});
  OscServer server{OscOptions{}, service, std::make_shared<PresetStore>(folder.path()), {}};
};

TEST_F(OscServerTest, DatagramsThatWouldCrashTheDecoderAreDroppedAndTheServerAnswersOn) {
  const Client tool(LOOPBACK, server.port());
  const std::string& two_blobs = TWO_BLOBS;  // the first blob claims 256 MiB
  tool.send(two_blobs);
  tool.send(bundle_of({encode_message(GAIN_QUERY), two_blobs}));
  tool.send(bundle_of({bundle_of({two_blobs})}));
  const auto before = tool.receive_until_answered(CONNECTED_QUERY);
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->empty());  // the bundle with one bad message is dropped whole
}

TEST_F(OscServerTest, ABundleOfRefusalsGetsOneErrorAndTheTruth) {
  const Client tool(LOOPBACK, server.port());
  // 1,000 unarmed 48V messages: once 2,000 answers (error and truth for each).
  tool.send(bundle_of(std::vector<std::string>(1000, encode_message({"/lumivane/input/2/phantom", {std::int64_t{1}}}))));
  const auto before = tool.receive_until_answered(CONNECTED_QUERY);
  ASSERT_TRUE(before);
  const std::vector<OscMessage> want{
      {"/lumivane/error",
       {std::string("/lumivane/input/2/phantom"),
        std::string("48V is switched on only within 10 s of /lumivane/arm/phantom 1 from the same address. "
                    "(and 999 more in this bundle)")}},
      {"/lumivane/input/2/phantom", {std::int64_t{0}}},
  };
  EXPECT_EQ(*before, want);
}

TEST_F(OscServerTest, AnAddressGetsAtMostFiftyDatagramsASecond) {
  const Client tool(LOOPBACK, server.port());
  for (int i = 0; i < 100; ++i) tool.send(GAIN_QUERY);
  // The marker is dropped too until the second is over, then answered.
  const auto before = tool.receive_until_answered(CONNECTED_QUERY, 200ms);
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, std::vector<OscMessage>(50, GAIN_ANSWER));
}

TEST_F(OscServerTest, OneToolFloodingLeavesAnotherItsAnswers) {
  const Client other(0x7f000002, server.port());
  if (!other.bound()) GTEST_SKIP() << "this system has no 127.0.0.2";
  const Client flood(LOOPBACK, server.port());
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  // About 5,000 datagrams a second, more than the rate of all senders together, yet few
  // enough that the server's socket buffer holds them.
  std::thread flooding([&] {
    const std::string query = encode_message(GAIN_QUERY);
    while (!done) {
      for (int i = 0; i < 5; ++i) flood.send(query);
      sent += 5;
      std::this_thread::sleep_for(1ms);
    }
  });
  // Once the flood has run longer than the shared burst lasts.
  EXPECT_TRUE(testing::eventually([&] { return sent >= 2000; }));
  int answered = 0;
  for (int i = 0; i < 24; ++i) {
    other.send(GAIN_QUERY);
    answered += other.receive(1s) == GAIN_ANSWER;
  }
  done = true;
  flooding.join();
  EXPECT_EQ(answered, 24);
}

}  // namespace
}  // namespace lumivane
