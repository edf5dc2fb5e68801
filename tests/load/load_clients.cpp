/*
 * Puts clients of several kinds on a server on this machine and reads process counts from /proc.
 * The free functions make one connection and report what became of it. Pollers runs several
 * threads of complete requests, while DrippingFlood serves many unfinished ones from a single
 * thread with poll. In both classes the constructor starts the work, stop() raises an atomic flag
 * and joins, and the destructor calls stop(). Counters are atomics and result lists sit behind a
 * mutex, so both can be read during a run.
 */
#include "tests/load/load_clients.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <fstream>
#include <sstream>

#include "tests/support/http_client.hpp"
#include "ui/common/descriptors.hpp"
#include "ui/common/fd.hpp"

namespace lumivane::testing {
namespace {

int count_entries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

int thread_count(int pid) { return count_entries("/proc/" + std::to_string(pid) + "/task"); }

// Two equal readings 200 ms apart count as settled: 9, 6, 6 returns 6 after about 400 ms. Past the
// five seconds the latest reading is returned even if it still moves. A process that is gone reads
// -1 twice, so -1 comes back after one pause.
int settled_thread_count(int pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int last = thread_count(pid);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int now = thread_count(pid);
    if (now == last || std::chrono::steady_clock::now() >= deadline) return now;
    last = now;
  }
}

int fd_count(int pid) { return count_entries("/proc/" + std::to_string(pid) + "/fd"); }

std::vector<int> child_pids(int pid) {
  std::vector<int> children;
  DIR* d = ::opendir("/proc");
  if (!d) return children;
  while (const dirent* e = ::readdir(d)) {
    const int candidate = std::atoi(e->d_name);
    if (candidate <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(candidate) + "/stat");
    std::string line;
    // A process can end between the directory read and this one; it is skipped and the scan goes
    // on.
    if (!std::getline(stat, line)) continue;
    // Fields after the parenthesised name: state, then the parent's pid.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // The name may hold spaces and brackets itself, hence the split at the last bracket: "812 (a)
    // b) S 77" leaves " S 77", so the parent is 77.
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    if (parent == pid) children.push_back(candidate);
  }
  ::closedir(d);
  return children;
}

HeldConnection hold_connection(int port, const std::string& bytes, std::chrono::milliseconds limit) {
  HeldConnection held;
  const auto start = std::chrono::steady_clock::now();
  FileDescriptor fd = connect_loopback(port);
  if (!fd) return held;
  held.connected = true;
  send_some(fd, bytes);
  const auto deadline = start + limit;
  char buf[4096];
  for (;;) {
    // Worked out afresh on every pass, so a server that trickles bytes cannot stretch the limit.
    // The clock started before the connect, which therefore uses up part of it.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      held.closed = true;
      break;
    }
    held.received.append(buf, static_cast<std::size_t>(n));
  }
  held.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return held;
}

bool connect_and_close(int port, bool reset) {
  FileDescriptor fd = connect_loopback(port);
  if (!fd) return false;
  if (reset) {
    // Linger switched on with zero seconds turns the close into a reset. The close comes when the
    // descriptor goes out of scope at the return.
    linger l{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  return true;
}

std::shared_ptr<void> silent_listener(const std::string& ip, int port) {
  struct Held {
    FileDescriptor listener, queued;
  };
  auto held = std::make_shared<Held>();
  held->listener = open_socket(SOCK_STREAM);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  const int one = 1;
  ::setsockopt(held->listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Linux still queues one finished connection with a backlog of 0. `queued` takes that place
  // below and has to stay open to keep it.
  if (::bind(held->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(held->listener.get(), 0) != 0) {
    throw std::runtime_error("cannot listen on " + ip + ": " + std::strerror(errno));
  }
  held->queued = open_socket(SOCK_STREAM);
  if (::connect(held->queued.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error(std::string("cannot fill the queue: ") + std::strerror(errno));
  }
  return held;
}

int status_of(const std::string& raw) {
  // Twelve characters are the least that hold a status: in "HTTP/1.1 200" the code starts at
  // offset 9, after the version's eight characters and a space.
  if (raw.rfind("HTTP/1.", 0) != 0 || raw.size() < 12) return 0;
  return std::atoi(raw.c_str() + 9);
}

// The threads start in the body, when the members they use are initialised. With a count above
// zero `targets` must not be empty, because run() takes a remainder by its size.
Pollers::Pollers(int port, int count, std::vector<std::string> targets, std::chrono::milliseconds pause, Check check)
    : port_(port), targets_(std::move(targets)), pause_(pause), check_(std::move(check)) {
  threads_.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) threads_.emplace_back([this, i] { run(i); });
}

Pollers::~Pollers() { stop(); }

void Pollers::stop() {
  stop_ = true;
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::vector<std::string> Pollers::problems() const {
  std::lock_guard lock(mutex_);
  return problems_;
}

// A thread hands over its times only as it ends, so a call before stop() lacks those of threads
// still running.
std::vector<long> Pollers::latencies() const {
  std::lock_guard lock(mutex_);
  return latencies_;
}

void Pollers::run(int index) {
  // Spreads the threads over the targets: with three of them, thread 1 asks for targets 1, 2, 0, 1
  // and so on.
  std::size_t turn = static_cast<std::size_t>(index);
  std::vector<long> mine;
  while (!stop_) {
    const std::string& target = targets_[turn++ % targets_.size()];
    std::string problem;
    const auto start = std::chrono::steady_clock::now();
    try {
      const HttpResponse r = get(port_, target);
      const auto took = std::chrono::steady_clock::now() - start;
      // Runs outside the lock and on several threads at a time, so a check that keeps state has to
      // guard it itself.
      problem = check_(target, r.status, r.body);
      if (problem.empty()) mine.push_back(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    } catch (const std::exception& e) {
      if (!failures_expected_) problem = target + ": " + e.what();
    }
    // Counts failed requests too. An expected failure adds to this number but leaves neither a
    // problem nor a latency.
    ++answers_;
    if (!problem.empty()) {
      ++bad_;
      std::lock_guard lock(mutex_);
      if (problems_.size() < 10) problems_.push_back(problem);
    }
    if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
  }
  std::lock_guard lock(mutex_);
  latencies_.insert(latencies_.end(), mine.begin(), mine.end());
}

DrippingFlood::DrippingFlood(int port, int count, std::chrono::milliseconds drip, std::chrono::seconds limit)
    : port_(port), count_(count), drip_(drip) {
  thread_ = std::thread([this, end = std::chrono::steady_clock::now() + limit] { run(end); });
}

DrippingFlood::~DrippingFlood() { stop(); }

void DrippingFlood::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

long DrippingFlood::closed_younger_than(std::chrono::milliseconds age) const {
  std::lock_guard lock(mutex_);
  return std::count_if(closed_ages_.begin(), closed_ages_.end(), [&](auto a) { return a < age; });
}

void DrippingFlood::run(std::chrono::steady_clock::time_point end) {
  using Clock = std::chrono::steady_clock;
  static const std::string HEAD_START = "GET /api/state HTTP/1.0\r\nX-Drip: ";
  struct Dripper {
    FileDescriptor fd;
    std::size_t head_sent = 0;
    Clock::time_point opened;
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto open = [&](Dripper& d) {
    d = Dripper{open_socket(SOCK_STREAM, Blocking::no), 0, Clock::now()};
    // A full accept queue leaves the handshake in progress; the head goes out once it is done.
    ::connect(d.fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ++opened_;
  };
  std::vector<Dripper> drippers(static_cast<std::size_t>(count_));
  for (auto& d : drippers) open(d);
  std::vector<pollfd> waits(drippers.size());
  auto next_drip = Clock::now();
  while (!stop_ && Clock::now() < end) {
    const auto now = Clock::now();
    if (now >= next_drip) {
      for (auto& d : drippers) {
        // Resumes the head where the last send stopped. Once it is all out, one "x" per drip
        // lengthens the header value, and no line end follows. A send that fails, as during a
        // pending handshake, leaves head_sent alone, so the same bytes are tried at the next drip.
        const char* bytes = d.head_sent < HEAD_START.size() ? HEAD_START.data() + d.head_sent : "x";
        const std::size_t size = d.head_sent < HEAD_START.size() ? HEAD_START.size() - d.head_sent : 1;
        const ssize_t n = ::send(d.fd.get(), bytes, size, send_flags() | MSG_DONTWAIT);
        if (n > 0) d.head_sent += static_cast<std::size_t>(n);
      }
      next_drip = now + drip_;
    }
    for (std::size_t i = 0; i < drippers.size(); ++i) waits[i] = {drippers[i].fd.get(), POLLIN, 0};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_drip - Clock::now());
    // An overdue drip makes the wait negative, which poll would take as no time limit, hence the
    // floor of 0.
    if (::poll(waits.data(), waits.size(), static_cast<int>(std::max<long>(wait.count(), 0))) <= 0) continue;
    for (std::size_t i = 0; i < drippers.size(); ++i) {
      // poll reports errors and hang-ups without being asked for them, so a connection that failed
      // to open is noticed here as well.
      if (!waits[i].revents) continue;
      char buffer[512];
      const ssize_t n = ::recv(drippers[i].fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
      // Closed or reset by the server: a hostile client comes straight back.
      {
        std::lock_guard lock(mutex_);
        closed_ages_.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - drippers[i].opened));
      }
      ++closed_by_server_;
      open(drippers[i]);
    }
  }
}

}  // namespace lumivane::testing
