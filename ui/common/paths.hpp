#pragma once
// Where the running program lies, and the page assets beside it.

#include <filesystem>

namespace lumivane {

// Directory of the running executable (/proc/self/exe, or _NSGetExecutablePath on macOS).
std::filesystem::path executable_dir();

// ui/static beside the executable.
std::filesystem::path static_dir();

}  // namespace lumivane
