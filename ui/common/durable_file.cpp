/*
 * Keeps a folder's small files whole across crashes. A replace writes a temporary file beside the
 * target, flushes it, renames it over the target and then flushes the folder, so the name never
 * points at unflushed bytes. The cleanup takes the folder lock itself but replace_file_durably
 * does not: its caller must hold a FolderLock, or a cleanup elsewhere may delete the temporary
 * file in use.
 */
#include "ui/common/durable_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

[[noreturn]] void fail(const std::string& what, int err) { throw NetworkError(what + ": " + os_message(err), std::error_code(err, std::generic_category())); }

// mkstemp replaces the six X of "XXXXXX" with letters and digits.
constexpr std::size_t TEMPORARY_RANDOM = 6;

std::string temporary_prefix(const std::string& name) { return "." + name + "."; }

std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

}  // namespace

void flush_to_disk(int fd, const std::string& what) {
#ifdef __APPLE__
  if (::fcntl(fd, F_FULLFSYNC) == 0) return;
#endif
  if (::fsync(fd) != 0) fail(what, errno);
}

void replace_file_durably(const std::filesystem::path& folder, const std::string& name, std::string_view bytes,
                          const DurableSteps& steps) {
  const std::filesystem::path target = folder / name;
  // For "a.json" the pattern is ".a.json.XXXXXX". Using the target's own folder keeps the rename
  // within one file system, where it is atomic.
  std::string pattern = (folder / (temporary_prefix(name) + std::string(TEMPORARY_RANDOM, 'X'))).string();
  std::vector<char> temp(pattern.begin(), pattern.end());
  temp.push_back('\0');
  // mkstemp opens with O_EXCL and mode 0600.
  FileDescriptor fd(::mkstemp(temp.data()));
  if (!fd) fail("Could not write in " + folder.string(), errno);
  const std::string temp_path(temp.data());
  try {
    if (::fchmod(fd.get(), 0600) != 0) fail("Could not write " + temp_path, errno);
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from done; an interrupted call is
    // simply repeated.
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("Could not write " + temp_path, errno);
      done += static_cast<std::size_t>(n);
    }
    steps.flush(fd.get(), "Could not write " + temp_path);
    // release comes first so that the destructor does not close the same number again, even when
    // close reports an error.
    if (::close(fd.release()) != 0) fail("Could not write " + temp_path, errno);
    if (steps.rename(temp_path.c_str(), target.c_str()) != 0) fail("Could not replace " + target.string(), errno);
  } catch (...) {
    ::unlink(temp_path.c_str());
    throw;
  }
  // The new name is part of the folder's data, so the folder needs its own flush. This stands
  // outside the try because after the rename no temporary file is left to unlink.
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) fail("Could not open " + folder.string(), errno);
  steps.flush(dir.get(), "Could not write in " + folder.string());
}

void remove_stale_temporaries(const std::filesystem::path& folder, std::initializer_list<std::string_view> names) noexcept {
  // Under the lock no replace is under way, so every temporary file left is stale.
  try {
    if (!std::filesystem::is_directory(folder)) return;
    // flock ties the lock to one open of the file, so a caller already holding a FolderLock on
    // this folder would wait here for itself forever.
    FolderLock folder_lock(folder);
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string file = entry.path().filename().string();
      const bool ours = std::any_of(names.begin(), names.end(), [&](std::string_view name) {
        const std::string prefix = temporary_prefix(std::string(name));
        // For "a.json" the prefix ".a.json." has 8 characters, so only names of 14 characters can
        // match; ".a.json.tmp" is left alone.
        return file.size() == prefix.size() + TEMPORARY_RANDOM && file.starts_with(prefix) &&
               std::all_of(file.begin() + static_cast<std::ptrdiff_t>(prefix.size()), file.end(),
                           [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
      });
      std::error_code ec;
      // symlink_status does not follow links, so a link with a matching name is kept. The
      // error_code forms let the loop go on after one file fails.
      if (ours && entry.symlink_status(ec).type() == std::filesystem::file_type::regular) {
        std::filesystem::remove(entry.path(), ec);
      }
    }
  } catch (const std::exception&) {
    // A folder that cannot be listed or locked keeps them; the next start tries again.
  }
}

UnfitStoreFile::UnfitStoreFile(const std::filesystem::path& folder, const std::string& name)
    : Failure(name + " in " + folder.string() + " is not a regular file of at most 4 MiB; move it aside.") {}

std::optional<std::string> read_store_file(const std::filesystem::path& folder, const std::string& name) {
  const std::filesystem::path file = folder / name;
  // Without O_NONBLOCK a FIFO would hold the open until a writer came.
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    // A socket or a device without a driver: not a file at all.
    if (err == ENXIO || err == ENODEV || err == EOPNOTSUPP) throw UnfitStoreFile(folder, name);
    throw NetworkError(os_message(err), std::error_code(err, std::generic_category()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw NetworkError(os_message(errno), std::error_code(errno, std::generic_category()));
  // A folder opens read-only without an error, so this test is what turns it away. A file of
  // exactly 4 MiB passes.
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > MAX_STORE_FILE_BYTES) {
    throw UnfitStoreFile(folder, name);
  }
  std::string bytes;
  char chunk[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw NetworkError(os_message(errno), std::error_code(errno, std::generic_category()));
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
    // It grew while being read.
    if (bytes.size() > MAX_STORE_FILE_BYTES) throw UnfitStoreFile(folder, name);
  }
  return bytes;
}

void make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  // A failure to make the parents was dropped above because mkdir then fails and reports it. A
  // folder that exists counts as success and keeps its mode.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail("Could not make the folder " + folder.string(), errno);
}

FolderLock::FolderLock(const std::filesystem::path& folder)
    : fd_(::open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
  if (!fd_) fail("Could not lock " + folder.string(), errno);
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) fail("Could not lock " + folder.string(), errno);
  }
}

std::filesystem::path set_aside(const std::filesystem::path& file, const std::string& label) {
  // The stamp counts whole seconds, so a second call with the same label within one second finds
  // the name taken and goes on to "-2".
  const std::string base = file.string() + "." + label + "-" + utc_stamp();
  for (int n = 1;; ++n) {
    const std::string aside = n == 1 ? base : fmt::format("{}-{}", base, n);
    // link refuses an existing name, where rename would replace it.
    if (::link(file.c_str(), aside.c_str()) == 0) {
      // Until this unlink the file has both names, so a crash in between loses no bytes.
      if (::unlink(file.c_str()) != 0) fail("Could not set " + file.string() + " aside", errno);
      return aside;
    }
    if (errno != EEXIST) fail("Could not set " + file.string() + " aside", errno);
  }
}

}  // namespace lumivane
