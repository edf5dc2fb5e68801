#pragma once
// The process's limit on open descriptors. GUI-started processes on macOS commonly get a
// soft limit of 256, far under what the system allows them.

#include <cstddef>

namespace lumivane {

// Raises the soft limit on open descriptors as far as the hard limit (and the platform)
// allows; returns the soft limit in force afterwards. Never fails: a limit that cannot be
// raised stays as it was.
std::size_t raise_descriptor_limit();

// The soft limit on open descriptors now in force.
std::size_t descriptor_limit();

}  // namespace lumivane
