/*
 * Passes the arguments after the program's name to run_ctl and returns its status.
 */
#include <iostream>

#include "ui/ctl/ctl_program.hpp"

int main(int argc, char** argv) {
  return lumivane::run_ctl(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
