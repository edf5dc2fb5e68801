#pragma once
// lumivane-ctl's whole run: read the command line, talk to Lumivane, print, and say how it
// went in the exit status.

#include <ostream>
#include <string>
#include <vector>

namespace lumivane {

// Exit statuses a script can tell apart.
enum CtlStatus : int { CTL_DONE = 0, CTL_REFUSED = 1, CTL_USAGE = 2, CTL_NOT_ANSWERING = 3 };

// `args` are the arguments after the program's name.
int run_ctl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace lumivane
