/*
 * Offers the simulator's text commands over TCP on the loopback address. The constructor opens the
 * listener and starts one thread, in which State::run() polls for new clients and input, and
 * State::serve() cuts the input into lines and answers them. Since that thread does all the work,
 * commands from different clients run one after another, and a long wait holds up the rest. The
 * destructor stops the loop through a flag and a pipe, then joins the thread.
 */
#include "tools/dpro-sim/control_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tools/dpro-sim/control_commands.hpp"
#include "ui/common/descriptors.hpp"
#include "ui/common/errors.hpp"
#include "ui/common/socket_io.hpp"

namespace lumivane::sim {

namespace {

// Bounds the memory that a client can take up by sending text without a line end.
constexpr std::size_t LONGEST_LINE = 1 << 20;

struct ControlClient {
  FileDescriptor fd;
  std::string pending;
  bool done = false;
};

// How long an answer may wait for a client that does not read.
constexpr auto SEND_LIMIT = std::chrono::seconds(5);

// Reports a network failure or a missed deadline as false, so that one bad client is dropped and
// the server thread goes on.
bool send_text(int fd, const std::string& text) {
  try {
    send_all(fd, text.data(), text.size(), std::chrono::steady_clock::now() + SEND_LIMIT);
    return true;
  } catch (const NetworkError&) {
    return false;
  }
}

}  // namespace

// The constructor's thread holds its own shared_ptr to this, so the state lasts as long as the
// loop does. The simulator is merely pointed to and must outlive the thread.
struct ControlServer::State {
  DeviceSimulator* simulator = nullptr;
  std::function<void()> on_quit;
  FileDescriptor listener;
  FileDescriptor wake_read;
  FileDescriptor wake_write;
  std::atomic<bool> stop{false};

  void serve(ControlClient& client) {
    std::array<char, 4096> buffer{};
    const ssize_t n = ::recv(client.fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    // Zero means the peer has closed; text without a final newline is then dropped. The three
    // exempt errors mean there is nothing to read just now, and the client stays.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      client.done = true;
      return;
    }
    if (n < 0) return;
    client.pending.append(buffer.data(), static_cast<std::size_t>(n));
    // One read may bring several commands or part of one: "get 4 1\nge" runs the first and keeps
    // "ge" for the next read.
    for (std::size_t end; (end = client.pending.find('\n')) != std::string::npos;) {
      std::string line = client.pending.substr(0, end);
      client.pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const CommandReply reply = run_control_command(*simulator, line);
      if (!send_text(client.fd.get(), reply.text)) {
        client.done = true;
        return;
      }
      if (reply.quit && on_quit) on_quit();
    }
    // Complete lines are gone by now, so the limit applies to the unfinished rest.
    if (client.pending.size() > LONGEST_LINE) client.done = true;
  }

  static void run(const std::shared_ptr<State>& self) {
    State& s = *self;
    std::list<ControlClient> clients;
    std::vector<pollfd> polled;
    while (!s.stop) {
      // Rebuilt on each round because clients come and go. Slot 0 is the wake pipe, slot 1 the
      // listener, and clients follow from slot 2 in list order.
      polled.assign({{s.wake_read.get(), POLLIN, 0}, {s.listener.get(), POLLIN, 0}});
      for (ControlClient& client : clients) polled.push_back({client.fd.get(), POLLIN, 0});
      if (::poll(polled.data(), polled.size(), 1000) < 0 && errno != EINTR) break;
      if (s.stop) break;
      if (polled[1].revents & POLLIN) {
        if (FileDescriptor fd = accept_connection(s.listener.get())) {
          const timeval limit{static_cast<time_t>(SEND_LIMIT.count()), 0};
          ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
          clients.emplace_back().fd = std::move(fd);
        }
      }
      std::size_t i = 2;
      for (ControlClient& client : clients) {
        // A client accepted in this round is in the list but not in polled, so the index check
        // makes it wait for the next round.
        if (i < polled.size() && polled[i].fd == client.fd.get() &&
            (polled[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          s.serve(client);
        }
        ++i;
      }
      // Done clients are removed after the loop, so that list positions and polled slots stay in
      // step during it.
      clients.remove_if([](const ControlClient& client) { return client.done; });
    }
  }
};

ControlServer::ControlServer(DeviceSimulator& simulator, int port, std::function<void()> on_quit)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.simulator = &simulator;
  s.on_quit = std::move(on_quit);
  s.listener = open_socket(SOCK_STREAM);
  const int on = 1;
  ::setsockopt(s.listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listener.get(), 8) != 0) {
    throw std::runtime_error(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, std::strerror(errno)));
  }
  // With port 0 the system picks the port at bind(), so the real number has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(s.listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  Pipe wake = open_pipe();
  s.wake_read = std::move(wake.read_end);
  s.wake_write = std::move(wake.write_end);
  // Started last, because the loop uses the listener and the wake pipe at once.
  loop_ = std::thread([state = state_] { State::run(state); });
}

ControlServer::~ControlServer() {
  // The flag must be set before the byte is written, so that the woken loop sees it. If the write
  // fails, the loop still notices after its 1000 ms poll timeout.
  state_->stop = true;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(state_->wake_write.get(), &byte, 1);
  // A command under way is bounded (waits take at most the time the command names).
  if (loop_.joinable()) loop_.join();
}

}  // namespace lumivane::sim
