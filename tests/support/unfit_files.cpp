/*
 * Each table row pairs a label with a function that puts the unfit thing at a given path;
 * file_kind then describes what stands there as text a test can compare before and after.
 * ends_within runs the reader under test on its own thread, so a reader stuck on a FIFO can be
 * noticed and released.
 */
#include "tests/support/unfit_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

namespace lumivane::testing {

namespace fs = std::filesystem;

std::vector<UnfitFile> unfit_files() {
  return {
      {"a FIFO",
       [](const fs::path& p) {
         if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
       }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"a sparse file one byte over 4 MiB",
       [](const fs::path& p) {
         { std::ofstream touch(p); }
         // Growing the empty file to 4194305 bytes sets its length without writing data.
         fs::resize_file(p, 4 * 1024 * 1024 + 1);
       }},
      {"/dev/zero through a symlink", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
}

std::string file_kind(const fs::path& file) {
  std::error_code ec;
  const auto status = fs::symlink_status(file, ec);
  if (ec) return "missing";
  switch (status.type()) {
    case fs::file_type::fifo: return "fifo";
    case fs::file_type::directory: return "directory";
    case fs::file_type::symlink: return "symlink to " + fs::read_symlink(file).string();
    case fs::file_type::regular: return "regular of " + std::to_string(fs::file_size(file)) + " bytes";
    default: return "other";
  }
}

bool ends_within(std::chrono::milliseconds bound, const fs::path& fifo, const std::function<void()>& action) {
  std::packaged_task<void()> task(action);
  auto done = task.get_future();
  std::thread runner(std::move(task));
  const bool ended = done.wait_for(bound) == std::future_status::ready;
  if (!ended && !fifo.empty()) {
    // A reader held in open() counts as a reader, so this open does not wait.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  // The thread is joined on both paths, since destroying a joinable std::thread ends the program.
  runner.join();
  // An exception thrown by the action in time comes out here; after a late end it is dropped.
  if (ended) done.get();
  return ended;
}

}  // namespace lumivane::testing
