#include "ui/run/event_stream.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "ui/backend/controller_service.hpp"
#include "ui/common/clock.hpp"
#include "ui/common/descriptors.hpp"
#include "ui/common/socket_io.hpp"
#include "ui/run/event_writer.hpp"
#include "ui/run/http_message.hpp"

namespace lumivane {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How often a waiting stream looks whether its client or its subscription has gone.
constexpr auto LOOK_AGAIN = std::chrono::milliseconds(250);

// Sends all of `bytes`, giving up when the client has taken nothing for STALL_LIMIT, when it
// has gone, or when the subscription ends meanwhile. Returns whether everything was sent.
bool send_stream_bytes(int fd, const std::string& bytes, const Subscription& subscription) {
  std::size_t sent = 0;
  auto stall_deadline = SteadyClock::now() + EventStream::STALL_LIMIT;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, send_flags() | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      stall_deadline = SteadyClock::now() + EventStream::STALL_LIMIT;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (subscription.closed() || SteadyClock::now() >= stall_deadline) return false;
    const int error = wait_for(fd, POLLOUT, std::min(stall_deadline, SteadyClock::now() + LOOK_AGAIN));
    if (error != 0 && error != ETIMEDOUT) return false;
  }
  return true;
}

// The client closed its side or the connection failed; a client never sends on a stream.
bool client_gone(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

void pump_event_stream(int fd, const EventStream& stream, std::string_view server) {
  const Subscription& subscription = *stream.subscription;
  std::string opening = serialize_stream_head("text/event-stream", server, http_date_now());
  opening += sse_retry(EventStream::RETRY);
  // What came since subscribing, with the state read after it: never older than one queued.
  Delivery first = stream.subscription->take(SteadyClock::now());
  if (first.closed) return;
  first.state = stream.service->state();
  if (!first.reconnect) {
    // A page that opens while an attempt waits shows its countdown at once.
    ReconnectNews news = stream.service->reconnect_news();
    if (news.status != ReconnectStatus::idle) first.reconnect = std::move(news);
  }
  if (!first.meters) {
    Json report = stream.service->meters();
    first.meters = MeterFrame{report, report_levels(report)};
  }
  opening += delivery_events(first, wall_now());
  if (stream.lan_body) opening += sse_event("lan", dump_json(stream.lan_body()));
  if (!send_stream_bytes(fd, opening, subscription)) return;
  auto next_comment = SteadyClock::now() + EventStream::KEEP_ALIVE;
  auto next_check = SteadyClock::now() + EventStream::PAIRING_CHECK;
  for (;;) {
    if (stream.still_paired && SteadyClock::now() >= next_check) {
      if (!stream.still_paired()) return;
      next_check = SteadyClock::now() + EventStream::PAIRING_CHECK;
    }
    const Delivery delivery = stream.subscription->take(std::min(next_comment, SteadyClock::now() + LOOK_AGAIN));
    if (delivery.closed) return;
    if (!delivery.empty()) {
      std::string bytes = delivery_events(delivery, wall_now());
      if (delivery.lan && stream.lan_body) bytes += sse_event("lan", dump_json(stream.lan_body()));
      if (!bytes.empty() && !send_stream_bytes(fd, bytes, subscription)) return;
    } else if (client_gone(fd)) {
      return;
    }
    if (SteadyClock::now() >= next_comment) {
      if (!send_stream_bytes(fd, sse_comment("keep-alive"), subscription)) return;
      next_comment = SteadyClock::now() + EventStream::KEEP_ALIVE;
    }
  }
}

}  // namespace lumivane
