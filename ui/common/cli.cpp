/*
 * Runs the parser and turns its exceptions into exit statuses, leaving the caller to end the
 * program.
 */
#include "ui/common/cli.hpp"

#include <iostream>

namespace lumivane {

std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // The help exceptions also derive from ParseError, so this handler must come after theirs.
    std::cerr << app.help() << std::flush;
    std::cerr << app.get_name() << ": error: " << e.what() << std::endl;
    return 2;
  }
  return std::nullopt;
}

}  // namespace lumivane
