#include "ui/common/command_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "ui/common/errors.hpp"
#include "ui/common/descriptors.hpp"
#include "ui/common/socket_io.hpp"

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

using Clock = std::chrono::steady_clock;

int exit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exit_status(status);
}

// The child's exit status once it has ended before `deadline`; nothing when the deadline
// passes first. There is no portable descriptor for a child's end, so this looks with
// WNOHANG at short, growing intervals.
std::optional<int> wait_child_until(pid_t pid, Clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return exit_status(status);
    if (done < 0 && errno != EINTR) return -1;
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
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
  if (argv.empty()) throw os_error(EINVAL);
  Pipe output = open_pipe();
  FileDescriptor& read_end = output.read_end;
  FileDescriptor& write_end = output.write_end;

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
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
  // Only the descriptors named above reach the child, whatever another thread has just
  // opened without close-on-exec.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(attr.get(), flags);
  posix_spawnattr_setpgroup(attr.get(), 0);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environ);
  if (rc != 0) throw os_error(rc);
  write_end.reset();

  const bool bounded = limit.has_value();
  const auto deadline = Clock::now() + limit.value_or(std::chrono::milliseconds(0));
  CommandResult result;
  char buf[4096];
  bool expired = false;
  for (;;) {
    const ReadResult got = read_some(read_end.get(), buf, sizeof buf, bounded ? deadline : NO_DEADLINE);
    if (got.timed_out()) {
      expired = true;
      break;
    }
    if (got.error || got.count == 0) break;
    result.output.append(buf, got.count);
  }
  // The limit covers the child's end too: one that closes its output and keeps running
  // is as late as one that keeps writing.
  std::optional<int> status;
  if (!expired) status = bounded ? wait_child_until(pid, deadline) : std::optional(wait_child(pid));
  if (!status) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    wait_child(pid);
    auto seconds = std::chrono::duration<double>(limit.value_or(std::chrono::milliseconds(0))).count();
    throw CommandTimeout("Command '" + command_text(argv) + "' timed out after " + fmt::format("{:g}", seconds) +
                         " seconds");
  }
  result.exit_status = *status;
  return result;
}

}  // namespace lumivane
