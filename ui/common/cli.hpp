#pragma once
// Command-line parsing with the statuses the front ends promise: a refused command line
// prints the usage and an error line to standard error and ends with 2; --help prints the
// usage and ends with 0.

#include <CLI/CLI.hpp>

#include <optional>

namespace lumivane {

// Parses; returns the exit status when the program must end now, otherwise nothing.
std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv);

}  // namespace lumivane
