#include "ui/run/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <system_error>
#include <thread>

#include "ui/common/descriptor_limit.hpp"
#include "ui/common/descriptors.hpp"
#include "ui/common/detached_thread.hpp"
#include "ui/common/errors.hpp"
#include "ui/common/socket_io.hpp"
#include "ui/run/connection_slots.hpp"
#include "ui/run/event_stream.hpp"
#include "ui/run/wildcard_port.hpp"

namespace lumivane {
namespace {

constexpr const char* SERVER_NAME = "Lumivane/0.1";
constexpr int ACCEPT_BATCH = 64;
// Connections accepted in one pass at most: a flood cannot keep the loop from a signal.
constexpr int ACCEPT_PASS = 1024;
// How long accepting pauses when descriptors ran out, and how often a paused or full loop
// looks again.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);
constexpr auto ACCEPT_RECHECK = std::chrono::milliseconds(20);
// How long a new connection has to get its request read before a full server may let it go.
constexpr auto LET_GO_GRACE = std::chrono::milliseconds(300);
// A connection thread parses one request and writes one answer: a small stack is plenty,
// and small stacks stay in the C library's cache instead of being mapped anew each time.
constexpr std::size_t CONNECTION_STACK = 256 * 1024;
// What a client may still send after an early answer before the connection is closed.
constexpr auto DRAIN_TIME = std::chrono::seconds(1);
constexpr std::size_t DRAIN_BYTES = 64 * 1024;
constexpr const char* TIMED_OUT = "Request timed out.";

// Bounds the wait for room when a write would block.
constexpr auto SEND_DEADLINE = std::chrono::seconds(10);

// Writes everything it can; a client that has gone away is not an error worth reporting.
void answer_all(int fd, const std::string& bytes) {
  try {
    send_all(fd, bytes.data(), bytes.size(), std::chrono::steady_clock::now() + SEND_DEADLINE);
  } catch (const NetworkError&) {
    // The client has gone or stopped reading: nobody is left to tell.
  }
}

enum class ReadMore { read, gone, late };

// Reads more bytes into `buffer`: `gone` at the end of the stream or on an error, `late` once
// the deadline has passed.
ReadMore read_more(int fd, std::string& buffer, SteadyTime deadline) {
  char chunk[4096];
  const ReadResult got = read_some(fd, chunk, sizeof chunk, deadline);
  if (got.timed_out()) return ReadMore::late;
  if (got.error || got.count == 0) return ReadMore::gone;
  buffer.append(chunk, got.count);
  return ReadMore::read;
}

// After an answer given before the request was read to its end: the client may still be
// writing, and closing on unread bytes would reset the connection, which can destroy the
// answer on its way. Stop sending, then take and drop what still comes, bounded.
void drain_before_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + DRAIN_TIME;
  std::string dropped;
  while (dropped.size() < DRAIN_BYTES && read_more(fd, dropped, deadline) == ReadMore::read) {
  }
}

// A client that connected and left before being taken (its close or reset already here)
// has nothing to be answered: no thread is started for it.
bool already_closed(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// The client's IPv4 address as text, "" when it cannot be told.
std::string peer_address(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) return "";
  return Ipv4Address(ntohl(addr.sin_addr.s_addr)).text();
}

// Reads one request from its connection and writes its answer; the body of a connection thread.
void serve_connection(const Handler& handler, ConnectionSlots::Slot& connection) {
  const int fd = connection.fd();
  int nodelay = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  const auto deadline = std::chrono::steady_clock::now() + HttpServer::READ_DEADLINE;
  std::string buffer;
  RequestHead head;
  std::size_t consumed = 0;
  auto answer = [&](const Response& r) { answer_all(fd, serialize_response(r, SERVER_NAME, http_date_now())); };
  // An answer that leaves part of the request unread: the rest is drained, not reset.
  auto answer_early = [&](const Response& r) {
    connection.request_read();
    answer(r);
    drain_before_close(fd);
  };
  // A client still sending at the deadline is told so; one that sent nothing, such as a
  // browser's connection opened ahead of need, is simply closed.
  auto end_read = [&](ReadMore outcome, bool begun) {
    if (outcome == ReadMore::late && begun) answer_early(Handler::error(408, TIMED_OUT));
  };
  for (;;) {
    HeadStatus status = parse_request_head(buffer, head, consumed);
    if (status == HeadStatus::complete) break;
    if (status == HeadStatus::bad_request) return answer_early(Handler::error(400, "Bad request syntax."));
    if (status == HeadStatus::too_large) return answer_early(Handler::error(431, "Request header too large."));
    if (const ReadMore outcome = read_more(fd, buffer, deadline); outcome != ReadMore::read) {
      return end_read(outcome, !buffer.empty());
    }
  }
  head.peer = peer_address(fd);
  // A GET has nothing more to send (its answer may take a while: the interface list).
  if (head.method == "GET") connection.request_read();
  auto first = handler.on_head(head);
  if (auto* stream = std::get_if<EventStream>(&first)) return pump_event_stream(fd, *stream, SERVER_NAME);
  if (auto* response = std::get_if<Response>(&first)) {
    // A POST refused on its head still has its body coming.
    return head.method == "GET" ? answer(*response) : answer_early(*response);
  }
  const std::size_t length = std::get<NeedBody>(first).length;
  std::string body = buffer.substr(consumed);
  while (body.size() < length) {
    if (const ReadMore outcome = read_more(fd, body, deadline); outcome != ReadMore::read) {
      return end_read(outcome, true);
    }
  }
  connection.request_read();
  body.resize(length);
  answer(handler.on_body(head, body));
}

// Serves the connection in `slot` on a detached thread with a small stack; when no thread can
// be started, the connection is closed unanswered.
void start_connection_thread(const std::shared_ptr<Handler>& handler, ConnectionSlots::Slot slot) {
  try {
    start_detached_thread(
        [handler, connection = std::make_shared<ConnectionSlots::Slot>(std::move(slot))]() mutable {
          serve_connection(*handler, *connection);
          connection.reset();
        },
        CONNECTION_STACK);
  } catch (const NetworkError&) {
    // Out of threads for now: this client tries again.
  }
}

}  // namespace

// Half the descriptors, leaving the rest to everything else the process opens (commands,
// device sockets, page files).
std::size_t HttpServer::default_cap() { return std::clamp<std::size_t>(descriptor_limit() / 2, 4, 4096); }

HttpServer::HttpServer(int port, std::shared_ptr<Handler> handler)
    : HttpServer(Ipv4Address(INADDR_LOOPBACK), port, std::move(handler)) {}

HttpServer::HttpServer(Ipv4Address address, int port, std::shared_ptr<Handler> handler, std::size_t cap)
    : handler_(std::move(handler)), slots_(ConnectionSlots::create(cap ? cap : default_cap(), LET_GO_GRACE)) {
  if (port < 0 || port > 65535) throw NetworkError("port must be 0-65535");
  listener_ = open_socket(SOCK_STREAM, Blocking::no);
  int one = 1;
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(address.value());
#ifdef __APPLE__
  // macOS would let the bind below share a port that another program holds on every address.
  if (port != 0 && address.value() != INADDR_ANY && wildcard_port_held(port)) {
    throw AddressInUse(os_message(EADDRINUSE), std::error_code(EADDRINUSE, std::system_category()));
  }
#endif
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    if (err == EADDRINUSE) throw AddressInUse(os_message(err), std::error_code(err, std::system_category()));
    throw_os_error(err);
  }
  // A burst of connections must wait in the queue, not have its SYNs dropped (1 s retries).
  if (::listen(listener_.get(), SOMAXCONN) != 0) throw_os_error(errno);
  socklen_t len = sizeof addr;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  handler_->set_port(port_);
  Pipe wake = open_pipe(Blocking::no);
  wake_read_ = std::move(wake.read_end);
  wake_write_ = std::move(wake.write_end);
}

HttpServer::~HttpServer() { handler_->close_streams(); }

void HttpServer::serve_forever(int signal_fd, const std::function<void()>& on_signal) {
  {
    std::lock_guard guard(loop_lock_);
    serving_ = true;
    loop_done_ = false;
  }
  auto accept_paused_until = std::chrono::steady_clock::time_point();
  while (!shutdown_requested_) {
    // New connections wait in the queue while the served ones are at the cap with none to
    // let go, or after the descriptors ran out.
    const bool accepting = slots_->can_take() && std::chrono::steady_clock::now() >= accept_paused_until;
    pollfd fds[3] = {
        {accepting ? listener_.get() : -1, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}, {signal_fd, POLLIN, 0}};
    const int wait_ms = accepting ? 200 : static_cast<int>(ACCEPT_RECHECK.count());
    int ready = ::poll(fds, signal_fd >= 0 ? 3 : 2, wait_ms);
    if (ready <= 0) continue;
    if (fds[2].revents & POLLIN) on_signal();
    if (shutdown_requested_) break;
    if (fds[0].revents & POLLIN) take_connections(accept_paused_until);
  }
  {
    std::lock_guard guard(loop_lock_);
    serving_ = false;
    loop_done_ = true;
  }
  loop_done_cv_.notify_all();
}

void HttpServer::take_connections(std::chrono::steady_clock::time_point& accept_paused_until) {
  // The kernel's queue is emptied before each thread start: it holds only 128 handshakes on
  // macOS, and one it drops is retried a second later. At most a batch of threads is started
  // before polling again, so that clients that keep coming faster than threads start cannot
  // hide a stop request or a signal. Each connection thread owns a handler reference, so it
  // never outlives what it uses.
  std::deque<ConnectionSlots::Slot> accepted;
  bool out_of_descriptors = false;
  int taken = 0;
  for (int started = 0; started < ACCEPT_BATCH;) {
    while (!out_of_descriptors && taken < ACCEPT_PASS && !shutdown_requested_ && slots_->can_take()) {
      FileDescriptor client = accept_connection(listener_.get());
      if (!client) {
        // Out of descriptors: the listener stays readable, so wait for some to be freed
        // instead of polling it again at once.
        if (errno == EMFILE || errno == ENFILE) {
          accept_paused_until = std::chrono::steady_clock::now() + ACCEPT_PAUSE;
          out_of_descriptors = true;
        }
        break;  // or none waits now
      }
      ++taken;
      if (!already_closed(client.get())) accepted.push_back(slots_->take(std::move(client)));
    }
    if (accepted.empty()) return;
    start_connection_thread(handler_, std::move(accepted.front()));
    accepted.pop_front();
    ++started;
  }
  for (ConnectionSlots::Slot& slot : accepted) start_connection_thread(handler_, std::move(slot));
}

void HttpServer::request_shutdown() {
  shutdown_requested_ = true;
  char byte = 1;
  [[maybe_unused]] auto n = ::write(wake_write_.get(), &byte, 1);
}

void HttpServer::shutdown() {
  request_shutdown();
  std::unique_lock guard(loop_lock_);
  loop_done_cv_.wait(guard, [this] { return loop_done_ || !serving_; });
}

void HttpServer::server_close() {
  listener_.reset();
  handler_->close_streams();
}

}  // namespace lumivane
