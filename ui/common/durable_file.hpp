#pragma once
// Files that survive a crash at any moment: a whole-file replace that leaves either the old
// or the new bytes, an advisory lock shared by every process using one folder, and a way to
// set a bad file aside without overwriting anything.

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "ui/common/errors.hpp"
#include "ui/common/fd.hpp"

namespace lumivane {

// Pushes a file's or folder's data to the disk itself (F_FULLFSYNC where fsync stops at the
// drive's cache). Throws NetworkError.
void flush_to_disk(int fd, const std::string& what);

// The calls whose order makes a replace survive a crash; a test puts recorders in their place.
struct DurableSteps {
  std::function<void(int fd, const std::string& what)> flush = flush_to_disk;
  std::function<int(const char* from, const char* to)> rename = [](const char* from, const char* to) {
    return std::rename(from, to);
  };
};

// Replaces folder/name with `bytes`, mode 0600: a temporary file made exclusively in the same
// folder (".NAME.XXXXXX"), written, flushed, renamed over the file, then the folder flushed.
// On failure the old file is untouched and no temporary file stays. Throws NetworkError with
// the system's reason.
void replace_file_durably(const std::filesystem::path& folder, const std::string& name, std::string_view bytes,
                          const DurableSteps& steps = {});

// Removes the temporary files that writers killed mid-replace left for each of `names`: only
// regular files named exactly as replace_file_durably names them, only in `folder`, under the
// folder's lock. Never throws; what cannot be removed stays for the next start.
void remove_stale_temporaries(const std::filesystem::path& folder, std::initializer_list<std::string_view> names) noexcept;

// The largest store file read; anything bigger is someone else's doing.
inline constexpr std::size_t MAX_STORE_FILE_BYTES = 4 * 1024 * 1024;

// A store file that is not a regular file of at most 4 MiB (a FIFO, a device, a folder, a
// huge file): it is never read, replaced nor moved; the user is asked to move it.
class UnfitStoreFile : public Failure {
 public:
  UnfitStoreFile(const std::filesystem::path& folder, const std::string& name);
};

// folder/name whole; nullopt when it does not exist. Opened without blocking and judged on
// the opened descriptor, so nothing swapped in between is read. Throws UnfitStoreFile, or
// NetworkError when it cannot be opened or read.
std::optional<std::string> read_store_file(const std::filesystem::path& folder, const std::string& name);

// Makes `folder` (and its parents) when missing; the folder itself is made 0700.
void make_private_folder(const std::filesystem::path& folder);

// An exclusive advisory lock on the folder's lock file, held until destruction. Blocks while
// another process or object holds it. Throws NetworkError when the lock file cannot be opened.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder);

 private:
  FileDescriptor fd_;
};

// Renames `file` to `file` + "." + `label` + "-" + a UTC stamp, adding "-2", "-3" ... until
// the name is free; never replaces a file. Returns the new path; throws NetworkError.
std::filesystem::path set_aside(const std::filesystem::path& file, const std::string& label);

}  // namespace lumivane
