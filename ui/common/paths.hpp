#pragma once
// Where the running program lies, and the page assets beside it.

#include <filesystem>

namespace lumivane {

// The folder that really holds the program reported at `reported` (as the system names the
// running executable), through every symbolic link on the way, such as an installed bin/
// link; `reported` itself when it cannot be resolved.
std::filesystem::path real_parent(const std::filesystem::path& reported);

// Directory of the running executable (/proc/self/exe, or _NSGetExecutablePath on macOS).
std::filesystem::path executable_dir();

// ui/static beside the executable.
std::filesystem::path static_dir();

}  // namespace lumivane
