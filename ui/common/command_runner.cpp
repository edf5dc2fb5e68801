#include "ui/common/command_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "ui/common/errors.hpp"
#include "ui/common/fd.hpp"

extern char** environ;

namespace lumivane {
namespace {

std::string command_text(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) {
    if (!text.empty()) text += ' ';
    text += a;
  }
  return text;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv,
                          std::optional<std::chrono::milliseconds> limit) {
  if (argv.empty()) throw NetworkError(os_message(EINVAL));
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw_os_error(errno);
  FileDescriptor read_end(fds[0]);
  FileDescriptor write_end(fds[1]);

  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), 1);
  posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);

  // Own process group, so a time-out can kill grandchildren that hold the pipe; default
  // signal handling and an empty mask, whatever this process has set up.
  SpawnAttr attr;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setflags(attr.get(),
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(attr.get(), 0);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environ);
  if (rc != 0) throw NetworkError(os_message(rc));
  write_end.reset();

  using clock = std::chrono::steady_clock;
  const auto deadline = limit ? std::optional(clock::now() + *limit) : std::nullopt;
  CommandResult result;
  char buf[4096];
  bool expired = false;
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now());
      if (left.count() <= 0) {
        expired = true;
        break;
      }
      wait_ms = static_cast<int>(left.count()) + 1;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    int n = poll(&p, 1, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) continue;
    ssize_t got = read(read_end.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (got == 0) break;
    result.output.append(buf, static_cast<std::size_t>(got));
  }
  if (expired) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    wait_child(pid);
    auto seconds = std::chrono::duration<double>(*limit).count();
    throw Failure("Command '" + command_text(argv) + "' timed out after " +
                  fmt::format("{:g}", seconds) + " seconds");
  }
  result.exit_status = wait_child(pid);
  return result;
}

}  // namespace lumivane
