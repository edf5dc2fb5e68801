# Sourced by the scripts: the programs a user runs (packaging/programs, which CMake's install
# reads too) and the test tools built beside them.
mapfile -t LUMIVANE_PROGRAMS < <(grep -v '^#' "$(dirname "${BASH_SOURCE[0]}")/../packaging/programs")
LUMIVANE_TOOLS=(dpro-sim dpro-mdns)
