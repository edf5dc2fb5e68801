/*
 * Starts the launcher and hands its status to the system.
 */
#include "ui/run/launcher.hpp"

int main(int argc, char** argv) { return lumivane::run_launcher(argc, argv); }
