#include "ui/common/paths.hpp"

#include <cstdint>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace lumivane {

std::filesystem::path real_parent(const std::filesystem::path& reported) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(reported, ec);  // realpath: links, "." and ".." resolved
  return (ec ? reported : resolved).parent_path();
}

std::filesystem::path executable_dir() {
#ifdef __APPLE__
  // The path the program was started by, which may be a bin/ link or relative.
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  _NSGetExecutablePath(buf.data(), &size);
  return real_parent(buf.data());
#else
  return real_parent(std::filesystem::read_symlink("/proc/self/exe"));
#endif
}

std::filesystem::path static_dir() { return executable_dir() / "ui" / "static"; }

}  // namespace lumivane
