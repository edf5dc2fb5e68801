// Start-up of the backend: time from spawning `backend_entry --demo` to its complete ready
// file, next to spawning /bin/true and waiting for it in the same run; then the idle
// resident memory of the backend, read from /proc.
//
//   build/bench/backend_startup_bench [runs]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Each round times /bin/true from spawn to exit, then the backend from spawn until its ready file
// exists, and keeps both in milliseconds. The backend's standard input is a pipe whose write end
// stays here, so closing that end makes it stop, and it is reaped before the next round starts.
// Only the last round pauses to sample memory. The ratio printed at the end divides the two
// medians.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// args points into the strings of argv, which therefore must outlive the posix_spawn call. PATH is
// not searched, so the first element has to be a path. A negative stdin_fd leaves standard input
// inherited.
pid_t spawn(std::vector<std::string> argv, int stdin_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 01, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Sorts its own copy. An even count yields the upper middle value: 40 samples give index 20, the
// 21st smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // stol skips the blanks after the six-character label and stops before the unit, so 5120 kB
    // gives 5120, printed as 5.0 MB.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::stoi(argv[1]) : 40;
  const fs::path exe = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "backend_entry";
  const fs::path dir = fs::temp_directory_path() / ("lumivane-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path ready = dir / "ready.json";

  std::vector<double> true_ms, backend_ms;
  long rss = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    pid_t t = spawn({"/bin/true"}, -1);
    int st = 0;
    waitpid(t, &st, 0);
    true_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

    int pipefd[2];
    // Close-on-exec keeps the write end out of the backend, which would otherwise hold its own
    // input open and never see it end.
    if (pipe2(pipefd, O_CLOEXEC) != 0) return 1;
    fs::remove(ready);
    t0 = Clock::now();
    pid_t b = spawn({exe.string(), "--demo", "--ready-file", ready.string()}, pipefd[0]);
    close(pipefd[0]);
    while (!fs::exists(ready)) std::this_thread::yield();
    backend_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (i == runs - 1) {
      std::this_thread::sleep_for(std::chrono::seconds(2));  // idle: worker polling, nothing served
      rss = rss_kib(b);
    }
    close(pipefd[1]);  // the parent goes away: the backend ends
    waitpid(b, &st, 0);
  }
  fs::remove_all(dir);
  const double ratio = median(backend_ms) / median(true_ms);
  std::printf("spawn /bin/true          median %.3f ms (min %.3f, max %.3f)\n", median(true_ms),
              *std::min_element(true_ms.begin(), true_ms.end()), *std::max_element(true_ms.begin(), true_ms.end()));
  std::printf("backend_entry ready file median %.3f ms (min %.3f, max %.3f)\n", median(backend_ms),
              *std::min_element(backend_ms.begin(), backend_ms.end()),
              *std::max_element(backend_ms.begin(), backend_ms.end()));
  std::printf("ratio                    %.1fx (target <= 10x)\n", ratio);
  std::printf("idle resident memory     %.1f MB (target < 8 MB)\n", rss / 1024.0);
  return 0;
}
