#pragma once
// Files that survive a crash at any moment: a whole-file replace that leaves either the old
// or the new bytes, an advisory lock shared by every process using one folder, and a way to
// set a bad file aside without overwriting anything.

#include <filesystem>
#include <string>
#include <string_view>

#include "ui/common/fd.hpp"

namespace lumivane {

// Pushes a file's or folder's data to the disk itself (F_FULLFSYNC where fsync stops at the
// drive's cache). Throws NetworkError.
void flush_to_disk(int fd, const std::string& what);

// Replaces folder/name with `bytes`, mode 0600: a temporary file made exclusively in the same
// folder, written, flushed, renamed over the file, then the folder flushed. On failure the
// old file is untouched and no temporary file stays. Throws NetworkError with the system's
// reason.
void replace_file_durably(const std::filesystem::path& folder, const std::string& name, std::string_view bytes);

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
