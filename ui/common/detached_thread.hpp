#pragma once
// A daemon thread with a stack size of its own choosing: the platform's default differs
// (8 MiB on Linux, 512 KiB for threads on macOS, or whatever `ulimit -s` says).

#include <cstddef>
#include <functional>

namespace lumivane {

// Runs `body` on a new detached thread with a stack of `stack_bytes`; fails with
// NetworkError (the operating system's message) when no thread could be started.
void start_detached_thread(std::function<void()> body, std::size_t stack_bytes);

}  // namespace lumivane
