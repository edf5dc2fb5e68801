#pragma once
// Things that stand where a store file should be and are no regular file of at most 4 MiB,
// and a bounded run of a reader that one of them (a FIFO) could hold forever.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace lumivane::testing {

struct UnfitFile {
  std::string name;  // what stands there
  std::function<void(const std::filesystem::path&)> make;
};

// A FIFO, a folder, a sparse file one byte over 4 MiB, and /dev/zero through a symlink.
std::vector<UnfitFile> unfit_files();

// The file's kind and size as seen without following a link, to show it was left alone.
std::string file_kind(const std::filesystem::path& file);

// Runs `action` on a thread and waits at most `bound`. When it has not ended by then, the
// FIFO at `fifo` (if any) is opened for writing once so that a reader held in it goes on,
// and false is returned.
bool ends_within(std::chrono::milliseconds bound, const std::filesystem::path& fifo, const std::function<void()>& action);

}  // namespace lumivane::testing
