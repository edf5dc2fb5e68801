#pragma once
// The standalone launcher: serves the page and its API on a fixed loopback port until
// Ctrl+C, and recognises an instance that already runs there.

#include <string>

namespace lumivane {

// True when the server at `url` ("http://127.0.0.1:{port}") is an instance of this system
// running in the same mode; false in every other case, never an error.
bool existing_ui(const std::string& url, bool demo);

// The launcher's whole run; returns the exit status.
int run_launcher(int argc, char** argv);

}  // namespace lumivane
