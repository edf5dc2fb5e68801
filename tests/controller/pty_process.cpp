/*
 * Starts a program on a pseudo-terminal, types at it, collects what it writes and reports how it
 * ended. The constructor prepares the terminal, spawns the program and then starts a thread that
 * copies the master side into screen_. mutex_ guards screen_, stopping_ and drained_, and changed_
 * wakes waiters when text arrives or the terminal has run dry. Standard error does not pass
 * through that thread; error_output reads it on request.
 */
#include "tests/controller/pty_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "ui/common/descriptors.hpp"

extern char** environ;

namespace lumivane::testing {

PtyProcess::PtyProcess(const std::vector<std::string>& argv) {
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process itself.
  master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master_ || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
    throw std::runtime_error("cannot open a pseudo-terminal");
  }
  const std::string slave_path = ::ptsname(master_.get());
  {
    // Opened only to set the modes and closed with this block: while the parent held it, the
    // reader would not be told that the last user of the terminal is gone.
    FileDescriptor slave(::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios modes{};
    if (!slave || ::tcgetattr(slave.get(), &modes) != 0)
      throw std::runtime_error("cannot set up the terminal");
    // ISIG and ICANON are left alone, since they turn a typed Ctrl+C into SIGINT and Ctrl+D into
    // end of input.
    modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL);
    // Otherwise a written "\n" could arrive as "\r\n".
    modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ::tcsetattr(slave.get(), TCSANOW, &modes);
  }
  Pipe err_pipe = open_pipe();
  int err[2] = {err_pipe.read_end.release(), err_pipe.write_end.release()};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opened by the new session's leader, the terminal becomes its controlling terminal.
  posix_spawn_file_actions_addopen(&actions, 0, slave_path.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals are inherited across exec. An empty mask and default actions let
  // Ctrl+C work whatever the test process has set for itself.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args = argv;
  std::vector<char*> arg_pointers;
  for (std::string& arg : args) arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);
  // posix_spawn does no PATH search, so argv must hold at least the program's path. The pointers
  // refer to the strings in args, which must stay unchanged until here.
  const int rc = ::posix_spawn(&pid_, arg_pointers[0], &actions, &attr, arg_pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(err[1]);
  stderr_.reset(err[0]);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  ::fcntl(stderr_.get(), F_SETFL, O_NONBLOCK);
  // Started last, because an exception after this point would destroy a joinable thread and
  // terminate the process.
  reader_ = std::thread(&PtyProcess::read_screen, this);
}

PtyProcess::~PtyProcess() {
  // A program not yet waited for is killed and reaped. The reader then sees stopping_ after at
  // most about one poll interval, which keeps the join short.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  reader_.join();
}

void PtyProcess::read_screen() {
  char buffer[4096];
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd waiting{master_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const ssize_t n = ::read(master_.get(), buffer, sizeof buffer);
    if (n <= 0) {
      // EIO once no process holds the terminal any more: everything written has been read.
      {
        std::lock_guard lock(mutex_);
        drained_ = true;
      }
      changed_.notify_all();
      // A hung-up terminal makes poll return at once, so without this pause the loop would spin
      // until stopping_ is set.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      screen_.append(buffer, static_cast<std::size_t>(n));
    }
    changed_.notify_all();
  }
}

void PtyProcess::type(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(master_.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot type at the terminal");
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string PtyProcess::screen() const {
  std::lock_guard lock(mutex_);
  return screen_;
}

bool PtyProcess::wait_for(const std::string& needle, std::chrono::milliseconds timeout,
                          std::size_t from) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return screen_.size() >= from && screen_.find(needle, from) != std::string::npos;
  });
}

bool PtyProcess::wait_for_prompt(const std::string& prompt, std::chrono::milliseconds timeout,
                                 std::size_t from) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    // The prompt has to lie wholly after `from`: with from 10 and a prompt of 3 characters, the
    // screen needs at least 13, so an earlier prompt does not count.
    return screen_.size() >= from + prompt.size() &&
           screen_.compare(screen_.size() - prompt.size(), prompt.size(), prompt) == 0;
  });
}

std::optional<int> PtyProcess::wait(std::chrono::milliseconds timeout) {
  // The process can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      signalled_ = WIFSIGNALED(raw);
      // A program ended by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      // The last lines may still sit in the terminal: let the reader take them first.
      std::unique_lock lock(mutex_);
      // Bounded, because a surviving child of the program may still hold the terminal, and then
      // drained_ is not set.
      changed_.wait_for(lock, std::chrono::seconds(2), [this] { return drained_; });
      return status_;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string PtyProcess::error_output() {
  char buffer[4096];
  // The pipe does not block, so this takes what is there now; earlier text is kept, and each call
  // returns everything so far.
  for (ssize_t n; (n = ::read(stderr_.get(), buffer, sizeof buffer)) > 0;) {
    stderr_text_.append(buffer, static_cast<std::size_t>(n));
  }
  return stderr_text_;
}

}  // namespace lumivane::testing
