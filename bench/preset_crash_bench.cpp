// Crash safety of the preset store: a writer process saving as fast as it can is killed
// with SIGKILL at a random moment, RUNS times (1,000 by default); after each kill the file
// must parse and hold the list of the last save the writer reported, or of the one after.
//   preset_crash_bench [RUNS]       prints the tally; exits 1 on any torn or lost file
// The same program is the writer when started as `preset_crash_bench --writer FOLDER`.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "tests/backend/preset_samples.hpp"
#include "ui/backend/preset_store.hpp"
#include "ui/common/errors.hpp"

namespace fs = std::filesystem;
using namespace lumivane;

namespace {

int write_forever(const char* folder) {
  PresetStore store(folder);
  while (true) {
    const auto now = store.presets();
    const auto next = now.revision + 1;
    store.change_presets(now.revision, [next](std::vector<Preset>) { return testing::list_at(next); });
    std::printf("saved %lld\n", static_cast<long long>(next));
    std::fflush(stdout);
  }
}

// Reads what the writer printed until `want` revisions were reported or `deadline` passed;
// returns the last revision reported (or `from`).
long long read_reports(int fd, std::string& text, long long from, long long want, std::chrono::steady_clock::time_point deadline) {
  long long last = from;
  char chunk[4096];
  while (last < want && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t at = text.find("saved "); at != std::string::npos; at = text.find("saved ", at + 1)) {
      if (text.find('\n', at) != std::string::npos) last = std::stoll(text.substr(at + 6));
    }
  }
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--writer") {
    try {
      return write_forever(argv[2]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", message_of(e).c_str());
      return 1;
    }
  }
  const int runs = argc > 1 ? std::atoi(argv[1]) : 1000;
  std::string pattern = (fs::temp_directory_path() / "lumivane-crash-XXXXXX").string();
  const fs::path folder = ::mkdtemp(pattern.data());
  std::mt19937 random(std::random_device{}());
  int old_list = 0, new_list = 0, bad = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int run = 0; run < runs; ++run) {
    int out[2];
    if (::pipe(out) != 0) return 2;
    const long long before = PresetStore(folder).presets().revision;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execl(argv[0], argv[0], "--writer", folder.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    long long reported = read_reports(out[0], text, before, before + 1, std::chrono::steady_clock::now() + std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    reported = read_reports(out[0], text, reported, 1LL << 60, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    ::close(out[0]);
    const auto read = PresetStore(folder).presets();
    const bool whole = read.notice.empty() && read.presets == testing::list_at(read.revision);
    if (whole && read.revision == reported) {
      ++old_list;
    } else if (whole && read.revision == reported + 1) {
      ++new_list;
    } else {
      ++bad;
      std::fprintf(stderr, "run %d: revision %lld after %lld reported: %s\n", run, static_cast<long long>(read.revision),
                   reported, read.notice.c_str());
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("runs %d  old list %d  new list %d  torn or lost %d  (%.1f s)\n", runs, old_list, new_list, bad, seconds);
  std::error_code ec;
  fs::remove_all(folder, ec);
  return bad == 0 ? 0 : 1;
}
