/*
 * Runs a program with its three standard streams on pipes and collects what it writes. The
 * constructor spawns it and keeps the parent's pipe ends; wait(), out(), err() and
 * wait_for_output() then all read through drain(), which appends to out_ and err_. Nothing is read
 * in the background, so output is gathered only during those calls. status_ is set once, when
 * wait() reaps the child, and from then on the pid is no longer used.
 */
#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "ui/common/descriptors.hpp"

extern char** environ;

namespace lumivane::testing {

// Falls back to the current directory when the variable is unset.
std::string build_path(const std::string& name) {
  const char* dir = std::getenv("LUMIVANE_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/" + name;
}

std::string source_path(const std::string& relative) {
  const char* dir = std::getenv("LUMIVANE_SOURCE_DIR");
  return std::string(dir ? dir : ".") + "/" + relative;
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env) {
  Pipe in_pipe = open_pipe(), out_pipe = open_pipe(), err_pipe = open_pipe();
  int in[2] = {in_pipe.read_end.release(), in_pipe.write_end.release()};
  int out[2] = {out_pipe.read_end.release(), out_pipe.write_end.release()};
  int err[2] = {err_pipe.read_end.release(), err_pipe.write_end.release()};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A spawned program inherits the signal mask and any ignored signals. Without this reset, a
  // parent that blocks SIGTERM or ignores SIGPIPE would start a child that does the same, and
  // signal() might have no effect on it.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& add : env) {
      // Compares names up to and including '=', so an added "HOME=x" replaces "HOME=y" but leaves
      // "HOMEDIR=z" alone.
      if (entry.substr(0, entry.find('=') + 1) == add.substr(0, add.find('=') + 1)) replaced = true;
    }
    if (!replaced) envs.push_back(entry);
  }
  for (const auto& add : env) envs.push_back(add);
  // These arrays point into the strings of argv and envs, so neither vector may change until
  // posix_spawn has returned.
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends had to be closed first: while the parent held its own copy of a write end,
  // reading that pipe would never reach end of file.
  stdin_.reset(in[1]);
  stdout_.reset(out[0]);
  stderr_.reset(err[0]);
  // posix_spawn returns the error number rather than setting errno. Throwing only after the
  // members own the pipe ends lets them be closed on this path too.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  // drain() reads until nothing is left, so a blocking descriptor would hang it while the child is
  // alive but quiet.
  fcntl(stdout_.get(), F_SETFL, O_NONBLOCK);
  fcntl(stderr_.get(), F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

void ChildProcess::write_stdin(const std::string& text) {
  if (!stdin_) return;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(stdin_.get(), text.data() + done, text.size() - done);
    // Gives up silently on an error, leaving the rest of the text unsent.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit code of 3 gives 3; death by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    // Emptying the pipes while waiting keeps a child with much output from blocking on a full pipe
    // and so never exiting.
    drain();
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Picks up what the child wrote between the last pass and its exit.
  drain();
  return status_;
}

// A zero timeout still polls waitpid once before the deadline check, so this call can itself reap
// the child and store its status.
bool ChildProcess::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

void ChildProcess::drain() {
  char buf[4096];
  for (auto [fd, sink] : {std::pair{stdout_.get(), &out_}, std::pair{stderr_.get(), &err_}}) {
    if (fd < 0) continue;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // Both end of file (0) and an empty non-blocking pipe (-1) end the loop.
      if (n <= 0) break;
      sink->append(buf, static_cast<std::size_t>(n));
    }
  }
}

const std::string& ChildProcess::out() {
  drain();
  return out_;
}

const std::string& ChildProcess::err() {
  drain();
  return err_;
}

bool ChildProcess::wait_for_output(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searches all output since the start, so a needle split over two reads is found, and so is one
  // printed before this call.
  while (out().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace lumivane::testing
