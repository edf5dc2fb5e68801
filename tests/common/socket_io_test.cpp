// Descriptors, the send loop and the bounded connect, on loopback only.

#include "ui/common/socket_io.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ui/common/descriptors.hpp"
#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Port and address go in network byte order. Port 0 asks the system to pick a free port when
// binding.
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Reads back the port the system chose, so the tests need no fixed port that might be taken.
int port_of(int sock) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &length);
  return ntohs(addr.sin_port);
}

// A listener on 127.0.0.1 with an ephemeral port and the given accept queue length.
FileDescriptor listener(int backlog, Blocking blocking = Blocking::yes) {
  FileDescriptor sock = open_socket(SOCK_STREAM, blocking);
  // Binding to loopback keeps the listener out of reach of other machines.
  const sockaddr_in addr = loopback(0);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(sock.get(), backlog) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  return sock;
}

// A listener whose accept queue is already full: further handshakes are never answered.
struct FullListener {
  // The members are initialised in the order they are declared, so the listener exists before the
  // body dials it. With a backlog of 0, the one connection made here is enough to fill the queue,
  // and nobody accepts it.
  FullListener() : sock(listener(0)), queued(open_socket(SOCK_STREAM)) {
    const sockaddr_in addr = loopback(port_of(sock.get()));
    if (connect_within(queued.get(), addr, 2s) != 0) throw std::runtime_error("cannot fill the queue");
  }
  FileDescriptor sock;
  // Must live as long as the listener is meant to stay full, hence it is a member and not a local
  // of the constructor.
  FileDescriptor queued;
};

// Close-on-exec is a descriptor flag, read with F_GETFD; the blocking mode is a file status flag,
// read with F_GETFL. The two sets must not be mixed up.
bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool non_blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// A connected pair over loopback: one end from open_socket, the other from accept_connection.
struct Pair {
  // The listener does not block, so accepting straight away could find no connection yet. Polling
  // for up to 2 seconds first makes sure one is ready.
  Pair() : listening(listener(1, Blocking::no)), dialled(open_socket(SOCK_STREAM)) {
    if (connect_within(dialled.get(), loopback(port_of(listening.get())), 2s) != 0) {
      throw std::runtime_error("cannot connect");
    }
    pollfd p{listening.get(), POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) throw std::runtime_error("no connection to accept");
    accepted = accept_connection(listening.get());
  }
  FileDescriptor listening, dialled, accepted;
};

TEST(Descriptors, AreCloseOnExecAndBlockAsAsked) {
  Pair pair;
  Pipe pipe = open_pipe();
  Pipe quick = open_pipe(Blocking::no);
  FileDescriptor datagram = open_socket(SOCK_DGRAM, Blocking::no);
  struct Case {
    std::string name;
    int fd;
    bool want_non_blocking;
  };
  // The accepted socket is expected to block although its listener does not: the mode must not
  // carry over from one to the other.
  const std::vector<Case> cases = {
      {"stream socket", pair.dialled.get(), false},
      {"non-blocking listener", pair.listening.get(), true},
      {"accepted from a non-blocking listener", pair.accepted.get(), false},
      {"pipe, read end", pipe.read_end.get(), false},
      {"pipe, write end", pipe.write_end.get(), false},
      {"non-blocking pipe, read end", quick.read_end.get(), true},
      {"non-blocking pipe, write end", quick.write_end.get(), true},
      {"non-blocking datagram socket", datagram.get(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fatal check, because the flag queries below mean nothing for an invalid descriptor.
    ASSERT_GE(c.fd, 0);
    EXPECT_TRUE(close_on_exec(c.fd));
    EXPECT_EQ(non_blocking(c.fd), c.want_non_blocking);
  }
}

TEST(SendAll, APeerThatIsGoneFailsTheWriteNotTheProcess) {
  // With the default action a broken pipe would end this test binary.
  struct sigaction previous {};
  struct sigaction fatal {};
  // Set explicitly, as the process may have inherited an ignored SIGPIPE, which would let the test
  // pass for the wrong reason. The previous action is put back at the end.
  fatal.sa_handler = SIG_DFL;
  sigemptyset(&fatal.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &fatal, &previous), 0);

  // Both ways of getting a socket are tried, so that protection given to only one of them would
  // show.
  for (const bool from_accepted : {false, true}) {
    SCOPED_TRACE(from_accepted ? "writer from accept_connection" : "writer from open_socket");
    Pair pair;
    FileDescriptor& writer = from_accepted ? pair.accepted : pair.dialled;
    (from_accepted ? pair.dialled : pair.accepted).reset();
    const std::string frame(28, ';');
    // The first write may still be taken; the peer's reset makes a later one fail.
    bool failed = false;
    // The loop allows 100 writes, as the reset arrives at its own time. It stops at the first
    // NetworkError.
    for (int i = 0; i < 100 && !failed; ++i) {
      try {
        send_all(writer.get(), frame.data(), frame.size(), Clock::now() + 1s);
      } catch (const NetworkError&) {
        failed = true;
      }
    }
    EXPECT_TRUE(failed);
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST(SendAll, APeerThatStopsReadingEndsInATimeOutAtTheDeadline) {
  Pair pair;
  // Without blocking, a full socket buffer makes a write return at once, so send_all has to do the
  // waiting and keep the deadline itself.
  set_blocking(pair.dialled.get(), Blocking::no);
  // 32 MiB is meant to exceed what both socket buffers hold, so with nobody reading the send
  // cannot finish.
  const std::string lots(32 << 20, 'x');
  const auto start = Clock::now();
  EXPECT_THROW(send_all(pair.dialled.get(), lots.data(), lots.size(), start + 300ms), TimeoutError);
  const auto took = Clock::now() - start;
  // The lower bound catches giving up early, the upper one a wait that ignores the deadline; the
  // gap leaves room for a slow machine.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
}

// What a read_some came to, in one word or two.
std::string outcome(const ReadResult& r, const char* buffer) {
  // The order counts: a wake-up is told first, and a time-out before other errors, so a result
  // that also carries an error code still gets its more exact name.
  if (r.woken) return "woken";
  if (r.timed_out()) return "timed out";
  if (r.error) return "error " + std::to_string(r.error.value());
  if (r.end_of_stream()) return "end of stream";
  return "read " + std::string(buffer, r.count);
}

TEST(ReadSome, EndsWithWhatComesFirst) {
  struct Case {
    std::string name;
    std::function<void(Pair&, Pipe&)> setup;  // before the read, on the writer's side
    std::chrono::milliseconds wait;           // the read's deadline, from its start
    std::string want;
    bool waits_to_the_deadline;
  };
  // The accepted end writes and the dialled end reads. Sending with send_flags() keeps the call
  // the same as in the other setups.
  const auto write_hello = [](Pair& pair, Pipe&) { ::send(pair.accepted.get(), "hello", 5, send_flags()); };
  // A wait of 0 ms makes the deadline equal to the start, so it has passed when read_some looks at
  // it, and the waiting bytes must stay unread. In the wake case both descriptors are ready before
  // the call, which shows which of them wins.
  const std::vector<Case> cases = {
      {"bytes already there", write_hello, 2s, "read hello", false},
      {"bytes that come later", [](Pair& pair, Pipe&) {
         std::thread([fd = pair.accepted.get()] {
           std::this_thread::sleep_for(50ms);
           ::send(fd, "late", 4, send_flags());
         }).detach();
       }, 5s, "read late", false},
      {"the peer closed", [](Pair& pair, Pipe&) { pair.accepted.reset(); }, 2s, "end of stream", false},
      {"the peer reset", [](Pair& pair, Pipe&) {
         // Lingering for zero seconds makes closing send a reset instead of the normal end, so the
         // reader gets ECONNRESET and not end of stream.
         const linger reset{1, 0};
         ::setsockopt(pair.accepted.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
         pair.accepted.reset();
       }, 2s, "error " + std::to_string(ECONNRESET), false},
      {"nothing comes", [](Pair&, Pipe&) {}, 300ms, "timed out", true},
      {"a deadline already passed reads nothing, even what is there", write_hello, 0ms, "timed out", false},
      {"the wake descriptor goes first, even with bytes there", [](Pair& pair, Pipe& wake) {
         ::send(pair.accepted.get(), "hello", 5, send_flags());
         [[maybe_unused]] auto n = ::write(wake.write_end.get(), "!", 1);
       }, 2s, "woken", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pair and pipe for each case, since the setups close sockets or leave bytes behind.
    Pair pair;
    Pipe wake = open_pipe();
    c.setup(pair, wake);
    char buffer[64] = {};
    const auto start = Clock::now();
    const ReadResult got = read_some(pair.dialled.get(), buffer, sizeof buffer, start + c.wait, wake.read_end.get());
    const auto took = Clock::now() - start;
    EXPECT_EQ(outcome(got, buffer), c.want);
    if (c.waits_to_the_deadline) {
      // Only the time-out at a real deadline has a lower bound; the other outcomes should come
      // sooner.
      EXPECT_GE(took, c.wait);
    }
    EXPECT_LT(took, c.wait + 3s);
  }
}

TEST(ReadSome, ANonBlockingDescriptorIsWaitedForLikeABlockingOne) {
  // The pipe is empty when the read starts, so a single plain read would fail with EAGAIN.
  // read_some must wait until the writer has slept its 50 ms.
  Pipe pipe = open_pipe(Blocking::no);
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    [[maybe_unused]] auto n = ::write(pipe.write_end.get(), "ok", 2);
  });
  char buffer[8] = {};
  const ReadResult got = read_some(pipe.read_end.get(), buffer, sizeof buffer, NO_DEADLINE);
  // Joined before the check, as the writer uses the pipe by reference.
  writer.join();
  EXPECT_EQ(outcome(got, buffer), "read ok");
}

TEST(ReadSome, SignalsDuringTheWaitLeaveOnlyTheDeadline) {
  struct sigaction action {};
  // An empty handler is enough: the signal interrupts the wait, whereas the default action of
  // SIGUSR1 would end the process.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the wait sees EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  Pair pair;
  // Hands the reading thread's id to this one, so the signals hit the thread that waits and not
  // just some thread of the process.
  std::promise<pthread_t> reading;
  std::atomic<bool> done{false};
  auto result = std::async(std::launch::async, [&] {
    reading.set_value(::pthread_self());
    char buffer[8];
    const auto start = Clock::now();
    const ReadResult got = read_some(pair.dialled.get(), buffer, sizeof buffer, start + 1s);
    done = true;
    return std::make_pair(outcome(got, buffer), Clock::now() - start);
  });
  const pthread_t thread = reading.get_future().get();
  // Sends a signal about every 50 ms. Code that began the full 1 second again after each
  // interruption would never reach its end, so the remaining time must be worked out from the
  // fixed deadline.
  while (result.wait_for(50ms) != std::future_status::ready) {
    if (!done) ::pthread_kill(thread, SIGUSR1);
  }
  const auto [got, took] = result.get();
  EXPECT_EQ(got, "timed out");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 4s);
  ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(OsErrors, KeepTheirErrnoAsAnErrorCode) {
  struct Case {
    std::string name;
    std::function<void()> fail;
    std::string want_kind;
    int want_errno;
  };
  // throw_os_error picks the exception type by number: EAGAIN, ETIMEDOUT and EINPROGRESS become
  // time-outs, and EINPROGRESS is also recorded as ETIMEDOUT. os_error makes no such choice, so
  // the same EAGAIN stays a network error there.
  const std::vector<Case> cases = {
      {"refused", [] { throw_os_error(ECONNREFUSED); }, "network", ECONNREFUSED},
      {"a socket time-out", [] { throw_os_error(EAGAIN); }, "time-out", EAGAIN},
      {"a bound ran out", [] { throw_os_error(ETIMEDOUT); }, "time-out", ETIMEDOUT},
      {"a connect still in progress is a time-out", [] { throw_os_error(EINPROGRESS); }, "time-out", ETIMEDOUT},
      {"no resources, where EAGAIN means no time-out", [] { throw os_error(EAGAIN); }, "network", EAGAIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.fail();
      ADD_FAILURE() << "nothing thrown";
    } catch (const TimeoutError& e) {
      // Each handler checks the wanted kind, so a right number in the wrong exception type still
      // fails.
      EXPECT_EQ(c.want_kind, "time-out");
      EXPECT_EQ(e.code(), std::error_code(c.want_errno, std::system_category()));
      EXPECT_EQ(e.message(), os_message(c.want_errno));
    } catch (const NetworkError& e) {
      EXPECT_EQ(c.want_kind, "network");
      EXPECT_EQ(e.code(), std::error_code(c.want_errno, std::system_category()));
      EXPECT_EQ(e.message(), os_message(c.want_errno));
    }
  }
}

TEST(ConnectWithin, AnswersByWhatIsListening) {
  FullListener full;
  FileDescriptor open = listener(4);
  // Takes a port the system has just given out and closes its listener on return, which leaves a
  // port where nothing listens.
  const int refused_port = [] {
    FileDescriptor closed = listener(1);
    return port_of(closed.get());
  }();
  struct Case {
    std::string name;
    int port;
    int want;
  };
  const std::vector<Case> cases = {
      {"listening", port_of(open.get()), 0},
      {"nothing listens", refused_port, ECONNREFUSED},
      {"accept queue full", port_of(full.sock.get()), ETIMEDOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileDescriptor sock = open_socket(SOCK_STREAM);
    const auto start = Clock::now();
    // The result is an errno value, 0 for success, and not an exception.
    EXPECT_EQ(connect_within(sock.get(), loopback(c.port), 400ms), c.want);
    const auto took = Clock::now() - start;
    if (c.want == ETIMEDOUT) {
      EXPECT_GE(took, 400ms);
      EXPECT_LT(took, 3s);
    } else {
      EXPECT_LT(took, 400ms);
    }
    // Checked after success, refusal and time-out alike: the socket came in blocking and must
    // leave that way on each path.
    EXPECT_FALSE(non_blocking(sock.get())) << "blocking mode not restored";
  }
}

// Has C linkage, as a handler for the C signal interface, and does nothing: its use is to
// interrupt the wait.
extern "C" void note_signal(int) {}

TEST(ConnectWithin, SignalsDuringTheWaitLeaveOnlyTheBound) {
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the wait sees EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  // The full queue leaves the handshake unanswered, so the connect has to wait out its whole bound
  // while signals arrive.
  FullListener full;
  std::promise<pthread_t> connecting;
  std::atomic<bool> done{false};
  auto outcome = std::async(std::launch::async, [&] {
    connecting.set_value(::pthread_self());
    FileDescriptor sock = open_socket(SOCK_STREAM);
    const auto start = Clock::now();
    const int error = connect_within(sock.get(), loopback(port_of(full.sock.get())), 1s);
    done = true;
    return std::make_pair(error, Clock::now() - start);
  });
  const pthread_t thread = connecting.get_future().get();
  while (outcome.wait_for(50ms) != std::future_status::ready) {
    // Once the flag is set no more signals are sent, as the call under test has returned.
    if (!done) ::pthread_kill(thread, SIGUSR1);
  }
  const auto [error, took] = outcome.get();
  EXPECT_EQ(error, ETIMEDOUT);
  // An interruption must not count as the end: a connect that gave up at the first signal would
  // return after about 50 ms instead of 1 second.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 4s);
  ::sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
}  // namespace lumivane
