/*
 * One loop thread serves every connection with poll, and the public methods reach it through a
 * shared state under one mutex, which the loop releases only while it polls. Received bytes
 * collect in a client's inbox, are cut into frames, classified and answered by the model, and the
 * answers wait in the client's outbox until they are due and the socket takes them. Methods that
 * need the loop's attention change the state and then write to a pipe that ends the poll early. A
 * generation counter and a condition variable tell waiting callers that something changed.
 */
#include "tools/dpro-sim/simulator.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "ui/common/descriptors.hpp"
#include "ui/common/socket_io.hpp"

namespace lumivane::sim {

namespace {

using Clock = std::chrono::steady_clock;

// MSG_DONTWAIT makes a send to a full socket fail with EAGAIN instead of blocking, which would
// hold the state's mutex and stall every other connection.
const int SEND_FLAGS = send_flags() | MSG_DONTWAIT;

// Pieces of a split frame leave this far apart, so that they travel as separate segments.
constexpr auto SPLIT_GAP = std::chrono::milliseconds(2);
// Bounds how late the loop notices a change made without wake(), such as stop_meters().
constexpr auto LONGEST_POLL = std::chrono::milliseconds(100);
constexpr std::size_t READ_SIZE = 65536;

std::string hex(ByteView data) {
  std::string text;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) text += ' ';
    text += fmt::format("{:02x}", data[i]);
  }
  return text;
}

// Takes the reason from errno, so call it right after the failed system call, before another one
// overwrites it.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// A slice [offset, end) of a buffer that other slices and other clients may share. Partial sends
// move offset forward, and the slice is finished when it reaches end.
struct Outgoing {
  Clock::time_point due;
  std::shared_ptr<const Bytes> data;
  std::size_t offset = 0;
  std::size_t end = 0;
};

struct Client {
  FileDescriptor fd;
  std::string peer;
  Bytes inbox;
  std::deque<Outgoing> outbox;
  bool blocked = false;  // the last write could not take everything
  // Set by close_client; the loop erases the entry on its next pass. Until then nothing more is
  // sent or parsed for it.
  bool closing = false;
};

}  // namespace

struct DeviceSimulator::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Grows with every notify(), so wait_until can tell that something changed between its check and
  // its wait.
  std::uint64_t generation = 0;

  DeviceModel model;
  std::vector<Bytes> frames;
  std::vector<MalformedFrame> malformed;
  // A list, because the loop keeps Client pointers across the poll and accept_clients appends
  // before they are used; a vector could move the elements.
  std::list<Client> clients;
  std::size_t accepted = 0;

  bool meters_on = false;
  Clock::duration meter_period{};
  std::array<std::uint8_t, 4> meter_levels{};
  Clock::time_point next_meter;
  std::uint64_t meters_sent = 0;
  // A ring: the time of notification number n sits in slot n % 1024 until number n + 1024 replaces
  // it.
  std::array<Clock::time_point, DeviceSimulator::METER_TIMES_KEPT> meter_times{};
  std::uint32_t meter_counter = 0;

  bool stop = false;
  bool reading = true;  // off: requests pile up in the socket buffers unread
  FileDescriptor listener;
  FileDescriptor wake_read;
  FileDescriptor wake_write;
  std::function<void(const std::string&)> log;
  Bytes read_buffer = Bytes(READ_SIZE);

  void notify() {
    ++generation;
    changed.notify_all();
  }

  // Needs no lock, since the pipe's descriptors stay the same once the constructor has set them.
  void wake() const {
    const char byte = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] const ssize_t n = ::write(wake_write.get(), &byte, 1);
  }

  // Runs with the mutex held, so a log callback that calls a locking method of the simulator would
  // deadlock. close_connections gets here on its caller's thread, the other paths on the loop
  // thread.
  void say(const std::string& line) const {
    if (log) log(line);
  }

  // Queues data whole or, with a split, in pieces. A 21-byte response with split 8 becomes [0,8),
  // [8,16) and [16,21), due 0, 2 and 4 ms after `due`.
  void enqueue(Client& client, std::shared_ptr<const Bytes> data, Clock::time_point due) {
    const std::size_t split = model.stream().split;
    if (split == 0) {
      // Read before the initializer below moves the pointer away.
      const std::size_t size = data->size();
      client.outbox.push_back({due, std::move(data), 0, size});
      return;
    }
    for (std::size_t offset = 0; offset < data->size(); offset += split) {
      client.outbox.push_back({due, data, offset, std::min(data->size(), offset + split)});
      due += SPLIT_GAP;
    }
  }

  void enqueue_all(const Bytes& bytes, Clock::time_point due) {
    auto shared = std::make_shared<const Bytes>(bytes);
    for (Client& client : clients) {
      if (!client.closing) enqueue(client, shared, due);
    }
  }

  void close_client(Client& client) {
    if (!client.closing) say(fmt::format("connection from {} closed", client.peer));
    client.closing = true;
  }

  void receive(Client& client, Clock::time_point now) {
    while (client.inbox.size() >= 4 && !client.closing) {
      // Without a valid header the next frame boundary is unknown, so the whole inbox is recorded
      // and the connection ends. A malformed frame inside a valid envelope, further down, leaves
      // the connection open.
      if (client.inbox[0] != 0x3b || client.inbox[1] != 0x01) {
        malformed.push_back({client.inbox, "bad header"});
        close_client(client);
        break;
      }
      // The field holds the total length minus one, big-endian: 00 14 gives 20 + 1 = 21 bytes,
      // header included.
      const std::size_t length = ((static_cast<std::size_t>(client.inbox[2]) << 8) | client.inbox[3]) + 1;
      if (length < 12) {
        malformed.push_back({client.inbox, "length below 12"});
        close_client(client);
        break;
      }
      // An incomplete frame stays in the inbox, and the next read appends to it.
      if (client.inbox.size() < length) break;
      Bytes frame(client.inbox.begin(), client.inbox.begin() + static_cast<std::ptrdiff_t>(length));
      client.inbox.erase(client.inbox.begin(), client.inbox.begin() + static_cast<std::ptrdiff_t>(length));
      frames.push_back(frame);
      const Request request = classify_request(frame);
      say(fmt::format("RX {}", hex(frame)));
      if (request.kind == RequestKind::malformed) {
        say(fmt::format("MALFORMED ({})", request.problem));
        malformed.push_back({frame, request.problem});
      }
      StreamFaults& stream = model.stream();
      // The count is shared by all connections. With 3, two frames are answered and the third is
      // recorded but neither applied nor answered; the counter then rests at 0, which is off.
      if (stream.close_after > 0 && --stream.close_after == 0) {
        close_client(client);
        break;
      }
      for (Reply& reply : model.answer(request)) {
        enqueue(client, std::make_shared<const Bytes>(std::move(reply.bytes)), now + reply.delay);
      }
    }
  }

  // Writes whatever is due, in order; a later piece never overtakes an earlier one.
  void transmit(Client& client, Clock::time_point now) {
    client.blocked = false;
    while (!client.outbox.empty() && !client.closing) {
      Outgoing& head = client.outbox.front();
      // Only the head is examined, so a delayed answer also holds back pieces behind it that are
      // already due.
      if (head.due > now) break;
      const ssize_t n =
          ::send(client.fd.get(), head.data->data() + head.offset, head.end - head.offset, SEND_FLAGS);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          client.blocked = true;
        } else if (errno != EINTR) {
          close_client(client);
        }
        break;
      }
      head.offset += static_cast<std::size_t>(n);
      // The socket buffer is full. The rest stays at the head, and `blocked` makes the loop wait
      // for POLLOUT.
      if (head.offset < head.end) {
        client.blocked = true;
        break;
      }
      client.outbox.pop_front();
    }
  }

  void accept_clients() {
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      FileDescriptor accepted_fd = accept_connection(listener.get());
      if (!accepted_fd || ::getpeername(accepted_fd.get(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) return;
      // Copied now because the move below empties accepted_fd.
      const int fd = accepted_fd.get();
      Client& client = clients.emplace_back();
      client.fd = std::move(accepted_fd);
      set_blocking(fd, Blocking::no);
      // Without TCP_NODELAY the kernel may merge small writes, undoing the gaps between split
      // pieces.
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      client.peer = fmt::format("{}:{}", text, ntohs(peer.sin_port));
      ++accepted;
      say(fmt::format("connection from {}", client.peer));
    }
  }

  void read_client(Client& client, Clock::time_point now) {
    Bytes& buffer = read_buffer;
    for (;;) {
      const ssize_t n = ::recv(client.fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n == 0) {
        close_client(client);
        return;
      }
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) close_client(client);
        return;
      }
      client.inbox.insert(client.inbox.end(), buffer.begin(), buffer.begin() + n);
      receive(client, now);
      // A short read emptied the socket; asking again would only return EAGAIN.
      if (static_cast<std::size_t>(n) < buffer.size()) return;
    }
  }

  void send_meters(Clock::time_point now) {
    if (!meters_on) return;
    // next_meter advances by whole periods, so small delays do not lower the rate. With a 10 ms
    // period and next_meter at 0, waking at 15 sends two notifications, but waking at 35 sends one
    // and resumes at 45. With no clients the schedule moves on and nothing is counted.
    while (now >= next_meter) {
      if (!clients.empty()) {
        enqueue_all(meter_frame(meter_levels, meter_counter++), now);
        ++meters_sent;
        meter_times[meters_sent % meter_times.size()] = now;
      }
      next_meter += meter_period;
      // After a long stall start afresh instead of sending a burst.
      if (next_meter + meter_period < now) next_meter = now + meter_period;
    }
  }

  static void run(const std::shared_ptr<State>& self) {
    State& s = *self;
    std::vector<pollfd> polled;
    std::vector<Client*> polled_clients;
    std::unique_lock lock(s.mutex);
    while (!s.stop) {
      Clock::time_point now = Clock::now();
      s.send_meters(now);
      Clock::time_point wake_at = now + LONGEST_POLL;
      if (s.meters_on) wake_at = std::min(wake_at, s.next_meter);
      // Slots 0 and 1 are the wake pipe and the listener; client i sits at i + 2, in step with
      // polled_clients.
      polled.assign({{s.wake_read.get(), POLLIN, 0}, {s.listener.get(), POLLIN, 0}});
      polled_clients.clear();
      bool changed = false;
      for (auto it = s.clients.begin(); it != s.clients.end();) {
        const std::size_t before = it->outbox.size();
        s.transmit(*it, now);
        changed |= before != it->outbox.size();
        if (it->closing) {
          it = s.clients.erase(it);
          changed = true;
          continue;
        }
        // With no events requested, poll still reports POLLHUP and POLLERR, so a lost connection
        // is noticed while reading is off.
        short events = s.reading ? POLLIN : 0;
        if (it->blocked) events |= POLLOUT;
        // A blocked client is left out: its head is already due, so counting it would make poll
        // return at once, over and over.
        if (!it->blocked && !it->outbox.empty()) wake_at = std::min(wake_at, it->outbox.front().due);
        polled.push_back({it->fd.get(), events, 0});
        polled_clients.push_back(&*it);
        ++it;
      }
      if (changed) s.notify();
      const int wait_ms = millis_until(wake_at);

      // Other threads may now queue data or mark clients as closing. Only this thread adds or
      // erases list entries, so the saved pointers stay valid.
      lock.unlock();
      ::poll(polled.data(), polled.size(), wait_ms);
      lock.lock();

      now = Clock::now();
      if (polled[0].revents & POLLIN) {
        std::array<char, 64> drain{};
        // Emptied completely, since a leftover byte would end every following poll at once. The
        // pipe is non-blocking, so the last read fails instead of waiting.
        while (::read(s.wake_read.get(), drain.data(), drain.size()) > 0) {
        }
      }
      const std::size_t frames_before = s.frames.size();
      const std::size_t accepted_before = s.accepted;
      // New clients are not in polled_clients, so they are first read on the next pass.
      if (polled[1].revents & POLLIN) s.accept_clients();
      for (std::size_t i = 0; i < polled_clients.size(); ++i) {
        const short revents = polled[i + 2].revents;
        if (s.reading && (revents & (POLLIN | POLLHUP | POLLERR))) {
          s.read_client(*polled_clients[i], now);
        } else if (revents & (POLLHUP | POLLERR)) {
          s.close_client(*polled_clients[i]);  // gone while unread: nothing left to wait for
        }
      }
      if (s.frames.size() != frames_before || s.accepted != accepted_before) s.notify();
    }
    s.clients.clear();
    s.notify();
  }
};

DeviceSimulator::DeviceSimulator(const std::string& address, int port)
    : state_(std::make_shared<State>()), address_(address) {
  State& s = *state_;
  s.listener = open_socket(SOCK_STREAM);
  const int on = 1;
  ::setsockopt(s.listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    throw std::runtime_error(fmt::format("not an IPv4 address: {}", address));
  }
  if (::bind(s.listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fail(fmt::format("cannot bind {}:{}", address, port));
  }
  if (::listen(s.listener.get(), 16) != 0) fail("listen");
  // accept_clients loops until no connection is left, which would block on a blocking listener.
  set_blocking(s.listener.get(), Blocking::no);
  socklen_t len = sizeof addr;
  if (::getsockname(s.listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
  port_ = ntohs(addr.sin_port);

  // The pipe has to exist before the thread starts, because the loop polls it from its first pass.
  Pipe wake = open_pipe(Blocking::no);
  s.wake_read = std::move(wake.read_end);
  s.wake_write = std::move(wake.write_end);
  loop_ = std::thread([state = state_] { State::run(state); });
}

DeviceSimulator::~DeviceSimulator() {
  {
    // The lock ends with this block, because the loop needs the mutex to see `stop` and a join
    // under it would never return.
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->wake();
  // The loop never blocks for long: it polls with a short bound and writes without waiting.
  if (loop_.joinable()) loop_.join();
}

std::optional<int> DeviceSimulator::value(int parameter, int channel) const {
  std::lock_guard lock(state_->mutex);
  return state_->model.value(parameter, channel);
}

bool DeviceSimulator::set_value(int parameter, int channel, int value) {
  std::lock_guard lock(state_->mutex);
  return state_->model.set_value(parameter, channel, value);
}

std::vector<Bytes> DeviceSimulator::frames() const {
  std::lock_guard lock(state_->mutex);
  return state_->frames;
}

std::size_t DeviceSimulator::frame_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->frames.size();
}

std::vector<MalformedFrame> DeviceSimulator::malformed() const {
  std::lock_guard lock(state_->mutex);
  return state_->malformed;
}

// Also restarts the count that wait_for_frames compares with; connections and their half-received
// frames are untouched.
void DeviceSimulator::clear_frames() {
  std::lock_guard lock(state_->mutex);
  state_->frames.clear();
  state_->malformed.clear();
  state_->notify();
}

void DeviceSimulator::add_fault(const Fault& fault) {
  std::lock_guard lock(state_->mutex);
  state_->model.add_fault(fault);
}

StreamFaults DeviceSimulator::stream_faults() const {
  std::lock_guard lock(state_->mutex);
  return state_->model.stream();
}

// Replaces all the settings, so to change one start from stream_faults(), whose close_after is the
// number still left. A new split applies only to data queued from now on.
void DeviceSimulator::set_stream_faults(const StreamFaults& faults) {
  std::lock_guard lock(state_->mutex);
  state_->model.stream() = faults;
}

void DeviceSimulator::clear_faults() {
  std::lock_guard lock(state_->mutex);
  state_->model.clear_faults();
}

void DeviceSimulator::start_meters(double rate_hz, const std::array<std::uint8_t, 4>& levels) {
  // Written as a negation so that NaN is refused too.
  if (!(rate_hz > 0)) throw std::invalid_argument("meter rate must be above 0");
  {
    std::lock_guard lock(state_->mutex);
    state_->meters_on = true;
    state_->meter_period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate_hz));
    state_->meter_levels = levels;
    // The first notification is due at once. meters_sent and the frame counter carry on from an
    // earlier run.
    state_->next_meter = Clock::now();
  }
  state_->wake();
}

void DeviceSimulator::stop_meters() {
  std::lock_guard lock(state_->mutex);
  state_->meters_on = false;
}

std::uint64_t DeviceSimulator::meters_sent() const {
  std::lock_guard lock(state_->mutex);
  return state_->meters_sent;
}

std::optional<std::chrono::steady_clock::time_point> DeviceSimulator::meter_sent_at(std::uint64_t count) const {
  std::lock_guard lock(state_->mutex);
  // The order keeps the unsigned subtraction from wrapping. With 2000 sent, 977 is the oldest kept
  // (2000 - 977 = 1023); 976 shares slot 976 with number 2000 and is refused.
  if (count == 0 || count > state_->meters_sent || state_->meters_sent - count >= METER_TIMES_KEPT) return std::nullopt;
  return state_->meter_times[count % METER_TIMES_KEPT];
}

void DeviceSimulator::send_raw(const Bytes& bytes) {
  {
    std::lock_guard lock(state_->mutex);
    state_->enqueue_all(bytes, Clock::now());
  }
  state_->wake();
}

// The same seed gives the same bytes. Bit 0 of each pick chooses the frame kind: 0x0506 is even,
// so it gives a response for channel 2 (bit 1 set) with value 5 % 23 = 5. Everything is built
// before locking, so the loop keeps running meanwhile.
void DeviceSimulator::flood(std::size_t frame_count, std::uint32_t seed) {
  std::mt19937 random(seed);
  auto stream = std::make_shared<Bytes>();
  stream->reserve(frame_count * 43);
  for (std::size_t i = 0; i < frame_count; ++i) {
    const std::uint32_t pick = random();
    Bytes frame =
        (pick & 1)
            ? meter_frame({static_cast<std::uint8_t>(pick >> 8), 36, 72, 180}, static_cast<std::uint32_t>(i))
            : response_frame(0x04, 1 + ((pick >> 1) & 1), static_cast<int>((pick >> 8) % 23));
    stream->insert(stream->end(), frame.begin(), frame.end());
  }
  std::shared_ptr<const Bytes> data = std::move(stream);
  {
    std::lock_guard lock(state_->mutex);
    const auto now = Clock::now();
    for (Client& client : state_->clients) {
      // Pieces of 1 to 4096 bytes ignore frame boundaries and bypass enqueue, so a stream split
      // does not apply here.
      for (std::size_t offset = 0; offset < data->size();) {
        const std::size_t size = std::min<std::size_t>(1 + random() % 4096, data->size() - offset);
        client.outbox.push_back({now, data, offset, offset + size});
        offset += size;
      }
    }
  }
  state_->wake();
}

void DeviceSimulator::set_reading(bool on) {
  {
    std::lock_guard lock(state_->mutex);
    state_->reading = on;
  }
  state_->wake();
}

void DeviceSimulator::close_connections() {
  {
    std::lock_guard lock(state_->mutex);
    // Only marks the clients and drops their unsent data; the loop, woken below, erases them.
    for (Client& client : state_->clients) state_->close_client(client);
  }
  state_->wake();
}

std::size_t DeviceSimulator::connections_accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::size_t DeviceSimulator::connections_open() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::count_if(state_->clients.begin(), state_->clients.end(),
                                                [](const Client& client) { return !client.closing; }));
}

std::size_t DeviceSimulator::bytes_pending() const {
  std::lock_guard lock(state_->mutex);
  std::size_t pending = 0;
  for (const Client& client : state_->clients) {
    for (const Outgoing& item : client.outbox) pending += item.end - item.offset;
  }
  return pending;
}

// `count` is the total since the last clear_frames(), not the number of new frames.
bool DeviceSimulator::wait_for_frames(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->frames.size() >= count; });
}

bool DeviceSimulator::wait_for_connections(std::size_t accepted, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->accepted >= accepted; });
}

// The generation is read before the condition runs, so a change during the check ends the wait at
// once instead of being missed. The 50 ms limit covers conditions that depend on something that
// never notifies. The condition is tested at least once, even with a zero timeout.
bool DeviceSimulator::wait_until(const std::function<bool()>& condition,
                                 std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(state_->mutex);
      seen = state_->generation;
    }
    if (condition()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)),
                               [&] { return state_->generation != seen; });
  }
}

void DeviceSimulator::set_log(std::function<void(const std::string&)> log) {
  std::lock_guard lock(state_->mutex);
  state_->log = std::move(log);
}

}  // namespace lumivane::sim
