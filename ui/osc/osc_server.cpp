#include "ui/osc/osc_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <future>
#include <string_view>

#include "ui/backend/controller_service.hpp"
#include "ui/backend/phantom_consent.hpp"
#include "ui/backend/publisher.hpp"
#include "ui/backend/stored_recall.hpp"
#include "ui/common/errors.hpp"
#include "ui/osc/osc_codec.hpp"

namespace lumivane {
namespace {

using namespace std::chrono_literals;

// The service's own refusal of a second job; the change then waits for the next turn.
constexpr std::string_view BUSY_TEXT = "Another operation is in progress. Please wait.";
constexpr auto TURN = 100ms;           // how long any loop waits before looking at the stop again
constexpr auto BUSY_RECHECK = 10ms;    // how often a waiting change looks whether the service is free
constexpr int RECEIVE_BUFFER = 1 << 20;  // room for a burst while the handler catches up

sockaddr_in socket_address(std::uint32_t address, std::uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_addr.s_addr = htonl(address);
  out.sin_port = htons(port);
  return out;
}

FileDescriptor bound_socket(const OscOptions& options, std::uint16_t& port) {
  FileDescriptor socket = open_socket(SOCK_DGRAM, Blocking::no);
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &RECEIVE_BUFFER, sizeof RECEIVE_BUFFER);
  const sockaddr_in address = socket_address(options.bind.value(), options.port);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw_os_error(errno);
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length);
  port = ntohs(bound.sin_port);
  return socket;
}

// The service's words, except where OSC has its own way to agree to 48V.
std::string refusal_text(const std::exception& e) {
  if (const auto* phantom = dynamic_cast<const PhantomNotAgreed*>(&e)) return arm_needed_text(phantom->inputs());
  return message_of(e);
}

}  // namespace

OscServer::OscServer(const OscOptions& options, std::shared_ptr<ControllerService> service,
                     std::shared_ptr<PresetStore> store, LineSink log)
    : options_(options),
      service_(std::move(service)),
      store_(std::move(store)),
      log_(std::move(log)),
      socket_(bound_socket(options_, port_)),
      wake_(open_pipe(Blocking::no)) {}

// The loops stop and are joined as their owners go, before everything else here.
OscServer::~OscServer() = default;

void OscServer::request_stop() noexcept {
  {
    std::lock_guard guard(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  const char byte = 0;
  [[maybe_unused]] auto written = ::write(wake_.write_end.get(), &byte, 1);
}

void OscServer::receive_loop() {
  std::array<char, 65536> buffer;
  while (!stopping()) {
    std::array<pollfd, 2> fds{{{socket_.get(), POLLIN, 0}, {wake_.read_end.get(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::chrono::milliseconds(TURN).count())) <= 0) continue;
    if (fds[1].revents != 0) return;
    // Everything that waits, then back to the wait.
    while (!stopping()) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t count = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &length);
      if (count < 0) break;
      const OscEndpoint sender{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
      const auto now = OscHandler::Clock::now();
      std::vector<OscSend> answers;
      if (!options_.allows(sender.address)) {
        std::lock_guard guard(lock_);
        handler_.count(OscDrop::outside_allow_list);
        continue;
      }
      {
        std::lock_guard guard(lock_);
        if (!handler_.admit(sender.address, now)) continue;
      }
      std::vector<OscMessage> messages;
      try {
        messages = decode_packet(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
      } catch (const InvalidInput&) {
        std::lock_guard guard(lock_);
        handler_.count(OscDrop::malformed);
        continue;
      }
      const auto state = service_->state();
      {
        std::lock_guard guard(lock_);
        answers = handler_.receive_datagram(messages, sender, now, *state);
      }
      // A change to submit, or a lease for the feed to serve.
      changed_.notify_all();
      send(answers);
    }
    report_drops();
  }
}

void OscServer::submit_loop() {
  while (!stopping()) {
    {
      std::unique_lock guard(lock_);
      changed_.wait_for(guard, TURN, [this] { return stopping() || handler_.has_waiting(); });
      if (stopping() || !handler_.has_waiting()) continue;
    }
    auto state = service_->state();
    if (state->busy) {
      // As the page does while riding: the newest value goes once the running job is done.
      std::unique_lock guard(lock_);
      changed_.wait_for(guard, BUSY_RECHECK, [this] { return stopping(); });
      continue;
    }
    OscHandler::Next next;
    {
      std::lock_guard guard(lock_);
      next = handler_.take_next(*state);
    }
    send(next.answers);
    if (!next.submission) continue;
    OscSubmission submission = std::move(*next.submission);
    const std::string source = "OSC " + submission.sender.address_text();

    std::future<bool> done;
    std::shared_ptr<const RecallReport> report;
    try {
      if (const auto* change = std::get_if<Change>(&submission.what)) {
        done = service_->submit("set", change_request(*change), source);
      } else {
        RecallOrder order = standing_order(store_.get());
        order.target = preset_named(store_.get(), std::get<std::string>(submission.what));
        order.phantom_agreed = submission.phantom_agreed;
        auto ticket = service_->submit_recall(std::move(order), source);
        done = std::move(ticket.done);
        report = std::move(ticket.report);
      }
    } catch (const std::exception& e) {
      std::vector<OscSend> answers;
      {
        std::lock_guard guard(lock_);
        if (message_of(e) == BUSY_TEXT) {
          handler_.put_back(std::move(submission));
          continue;
        }
        answers = handler_.refused(submission, refusal_text(e), *service_->state());
      }
      send(answers);
      continue;
    }

    while (done.wait_for(TURN) != std::future_status::ready) {
      if (stopping()) return;
    }
    std::optional<std::string> failure;
    try {
      done.get();
    } catch (const std::exception& e) {
      failure = refusal_text(e);
    }
    // A recall that made its plan is answered with what it applied and what stayed held.
    std::optional<OscRecallCounts> counts;
    if (report && report->planned) {
      counts = OscRecallCounts{static_cast<std::int64_t>(report->applied.size()),
                               static_cast<std::int64_t>(report->held.size())};
    }
    std::vector<OscSend> answers;
    {
      const auto after = service_->state();
      std::lock_guard guard(lock_);
      answers = failure ? handler_.refused(submission, *failure, *after, counts)
                        : handler_.confirmed(submission, *after, counts);
    }
    send(answers);
  }
}

void OscServer::feed_loop() {
  std::shared_ptr<Subscription> subscription;
  std::shared_ptr<const ServiceState> seen;
  while (!stopping()) {
    bool wanted;
    {
      std::unique_lock guard(lock_);
      wanted = handler_.has_leases(OscHandler::Clock::now());
      if (!wanted) {
        // Nobody listens: no subscription, so the service has no one to tick meters for.
        subscription.reset();
        changed_.wait_for(guard, TURN,
                          [this] { return stopping() || handler_.has_leases(OscHandler::Clock::now()); });
      }
    }
    if (wanted && !subscription) {
      // A feed of the program's own: it takes none of the pages' slots, so they cannot silence it.
      subscription = service_->publisher().subscribe(Subscriber::internal);
      seen = service_->state();
    }
    if (!subscription) {
      report_drops();
      if (wanted) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, TURN, [this] { return stopping(); });
      }
      continue;
    }
    Delivery delivery = subscription->take(std::chrono::steady_clock::now() + TURN);
    if (delivery.closed) subscription.reset();
    std::vector<OscSend> out;
    {
      const auto now = OscHandler::Clock::now();
      std::lock_guard guard(lock_);
      if (delivery.state) {
        out = handler_.state_changed(seen.get(), *delivery.state, now);
        seen = delivery.state;
      }
      if (delivery.meters) {
        if (auto levels = report_levels(delivery.meters->report)) {
          auto more = handler_.meters(*levels, delivery.meters->peak.value_or(*levels), now);
          out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        }
      }
    }
    send(out);
    report_drops();
  }
}

void OscServer::send(std::vector<OscSend> items) {
  {
    std::lock_guard guard(lock_);
    items = handler_.within_send_limit(std::move(items), OscHandler::Clock::now());
  }
  for (const OscSend& item : items) {
    std::string bytes;
    try {
      bytes = encode_message(item.message);
    } catch (const InvalidInput&) {
      continue;  // nothing here makes a message that large
    }
    const sockaddr_in to = socket_address(item.to.address, item.to.port);
    // A full buffer or a vanished listener loses this one datagram, as UDP does.
    [[maybe_unused]] auto sent = ::sendto(socket_.get(), bytes.data(), bytes.size(), send_flags(),
                                          reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
}

void OscServer::report_drops() {
  std::optional<std::string> line;
  {
    std::lock_guard guard(lock_);
    line = handler_.drop_report(OscHandler::Clock::now());
  }
  if (line) report_lines(log_, {*line});
}

}  // namespace lumivane
