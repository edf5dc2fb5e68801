// dpro-sim: a simulated DPRO on a real socket, for manual trials and end-to-end tests.
// See tools/dpro-sim/README.md.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "tools/dpro-sim/control_commands.hpp"
#include "tools/dpro-sim/control_server.hpp"
#include "tools/dpro-sim/simulator.hpp"

namespace {

// The newline is joined to the text first so that a single fputs writes the whole line, since the
// simulator's log callback also prints from another thread. The flush matters on a pipe, where
// stdout would otherwise be held back in a buffer.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

namespace {

int run(int argc, char** argv) {
  using lumivane::sim::ControlServer;
  using lumivane::sim::DeviceSimulator;

  CLI::App app{"Simulated DPRO: answers the control protocol on ADDRESS:PORT and sends meter notifications."};
  std::string address;
  int port = lumivane::sim::DEFAULT_PORT;
  // -1 means no control channel. The range check refuses negative numbers, so only this default
  // can mean that, while 0 still asks for a free port.
  int control_port = -1;
  double meter_rate = 0;
  std::vector<int> levels = {36, 36, 36, 36};
  std::vector<std::string> sets;
  std::vector<std::string> faults;
  bool quiet = false;
  bool log_frames = false;
  app.add_option("--listen", address, "IPv4 address to listen on")->required();
  app.add_option("--port", port, "TCP port (0 picks a free one)")->check(CLI::Range(0, 65535));
  app.add_option("--control", control_port, "control channel port on 127.0.0.1 (0 picks a free one)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--meters", meter_rate, "send meter notifications at this rate in Hz")
      ->check(CLI::Range(0.0, 10000.0));
  app.add_option("--levels", levels, "the four meter level bytes")
      ->delimiter(',')
      ->expected(4)
      ->check(CLI::Range(0, 255));
  app.add_option("--set", sets, "store a value first: \"P C V\" (P in hex)");
  app.add_option("--fault", faults, "inject a fault first, as the control command \"fault ...\" takes it");
  app.add_flag("--quiet", quiet, "print only the listening lines");
  app.add_flag("--log-frames", log_frames, "also print every frame received");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and version end normally; a refused command line ends with status 2.
    return app.exit(error) == 0 ? 0 : 2;
  }

  // Signals are taken by sigwait below; no thread may die of them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads inherit the mask of the thread that creates them, so this has to come before the
  // simulator and the control server. A signal that arrives during startup stays pending until
  // sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<DeviceSimulator> simulator;
  try {
    simulator = std::make_unique<DeviceSimulator>(address, port);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "dpro-sim: %s\n", error.what());
    return 1;
  }
  if (!quiet) {
    // Frame lines are opt-in: a reader that leaves a pipe unread must not stall the device.
    simulator->set_log([log_frames](const std::string& line) {
      // rfind at position 0 is a starts-with test: "connection from ..." passes, while "RX ..."
      // and "MALFORMED ..." need --log-frames.
      if (log_frames || line.rfind("connection", 0) == 0) say(line);
    });
  }
  for (const std::string& set : sets) {
    // `--set "04 1 10"` runs as the control command "set 04 1 10". A reply that does not start
    // with "ok" ends the program with status 2, like a refused command line.
    const auto reply = lumivane::sim::run_control_command(*simulator, "set " + set);
    if (reply.text.rfind("ok", 0) != 0) {
      std::fprintf(stderr, "dpro-sim: --set %s: %s", set.c_str(), reply.text.c_str());
      return 2;
    }
  }
  for (const std::string& fault : faults) {
    const auto reply = lumivane::sim::run_control_command(*simulator, "fault " + fault);
    if (reply.text.rfind("ok", 0) != 0) {
      std::fprintf(stderr, "dpro-sim: --fault %s: %s", fault.c_str(), reply.text.c_str());
      return 2;
    }
  }
  if (meter_rate > 0) {
    simulator->start_meters(meter_rate,
                            {static_cast<std::uint8_t>(levels[0]), static_cast<std::uint8_t>(levels[1]),
                             static_cast<std::uint8_t>(levels[2]), static_cast<std::uint8_t>(levels[3])});
  }

  std::unique_ptr<ControlServer> control;
  if (control_port >= 0) {
    try {
      // The callback signals the process itself. SIGTERM is blocked, so it waits for sigwait, and
      // a stop requested here takes the same way out as one from a terminal.
      control =
          std::make_unique<ControlServer>(*simulator, control_port, [] { ::kill(::getpid(), SIGTERM); });
    } catch (const std::exception& error) {
      std::fprintf(stderr, "dpro-sim: %s\n", error.what());
      return 1;
    }
  }
  // Printed once values, faults and the control server are in place, so whoever waits for this
  // line finds the device prepared. It shows the port really bound, even when 0 was asked for.
  say(fmt::format("dpro-sim listening on {}:{}", simulator->address(), simulator->port()));
  if (control) say(fmt::format("dpro-sim control on 127.0.0.1:{}", control->port()));

  int received = 0;
  sigwait(&stop_signals, &received);
  // The control server was given a reference to the simulator, so it has to go first.
  control.reset();
  simulator.reset();
  say("dpro-sim stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "dpro-sim: %s\n", error.what());
    return 1;
  }
}
