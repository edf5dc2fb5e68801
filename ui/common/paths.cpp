#include "ui/common/paths.hpp"

#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace lumivane {

std::filesystem::path executable_dir() {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  _NSGetExecutablePath(buf.data(), &size);
  std::filesystem::path exe(buf.data());
  std::error_code ec;
  auto resolved = std::filesystem::canonical(exe, ec);
  return (ec ? exe : resolved).parent_path();
#else
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
#endif
}

std::filesystem::path static_dir() { return executable_dir() / "ui" / "static"; }

}  // namespace lumivane
