// dpro-mdns: the mDNS side of a simulated DPRO, for tests inside the private test network.

#include <signal.h>

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "tools/dpro-mdns/mdns_responder.hpp"
#include "ui/common/ipv4_address.hpp"

namespace {

// A signal handler gets no argument of the program's own, so it reaches the responder through this
// pointer; null means there is nothing to stop.
lumivane::MdnsResponder* running = nullptr;

void on_stop_signal(int) {
  if (running) running->stop();
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  // Output to a pipe is buffered, so without the flush a waiting test would not see the line in
  // time.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Answers mDNS browse queries for _oca._tcp.local as a DPRO would."};
  std::string interface_ip;
  std::string device_ip;
  std::string mode_name = "single";
  app.add_option("--interface-ip", interface_ip, "IPv4 address of the interface to listen on")->required();
  app.add_option("--device-ip", device_ip, "IPv4 address to advertise")->required();
  app.add_option("--mode", mode_name, "how to answer: " + lumivane::answer_mode_names());
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Asking for help counts as success; other parse errors become status 2, the same as bad
    // values below, while failures at run time give 1.
    return app.exit(error) == 0 ? 0 : 2;
  }
  const auto mode = lumivane::parse_answer_mode(mode_name);
  if (!mode || !lumivane::Ipv4Address::parse(interface_ip) || !lumivane::Ipv4Address::parse(device_ip)) {
    std::fprintf(stderr, "dpro-mdns: bad --mode or address (modes: %s)\n",
                 lumivane::answer_mode_names().c_str());
    return 2;
  }
  try {
    lumivane::MdnsResponder responder(interface_ip, device_ip, *mode);
    // The pointer is set before the handlers are installed, so the first signal they catch already
    // finds the responder.
    running = &responder;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    say("dpro-mdns: answering on " + interface_ip + " for " + device_ip + " (" + mode_name + ")");
    responder.serve(say);
    // The responder is destroyed at the end of this block, so the pointer is cleared first and a
    // late signal does nothing.
    running = nullptr;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "dpro-mdns: %s\n", error.what());
    return 1;
  }
  return 0;
}
