#pragma once
// The interactive console controller: pick a host interface, find or type the device's
// address, connect one DPRODevice and drive it by typed commands until the user quits.
// Standard output carries everything; the device's own progress lines are interleaved.
//
// Ctrl+C: during the link-local sweep it ends only the sweep; at the "> " prompt it ends
// the command loop normally (status 0); anywhere else, a command under way included, it
// ends the program at once by SIGINT (the shell sees 130) and the operating system closes
// the device connection with the process.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/common/output_lines.hpp"
#include "ui/controller/console_commands.hpp"
#include "ui/controller/console_input.hpp"
#include "ui/controller/dpro_device.hpp"
#include "ui/controller/network_interfaces.hpp"
#include "ui/controller/sweep_discovery.hpp"

namespace lumivane {

inline constexpr const char* CONSOLE_TITLE = "LUMIVANE DPRO CONSOLE CONTROLLER";
inline constexpr const char* CONNECT_HINT =
    "Check that Serrowind is closed and that the selected network adapter can reach the device.";

using InterfaceLister = std::function<std::vector<NetworkInterface>()>;

void print_header();

// Fails with Failure "No usable IPv4 interfaces found." and with EndOfInput.
NetworkInterface select_interface(
    LineSource& input, const InterfaceLister& list = [] { return get_mac_interfaces(print_lines); });

// The device address, or nothing when the user cancels. Fails with EndOfInput and with
// the errors of discovery.
std::optional<std::string> select_device(const std::string& local_ip, LineSource& input,
                                         const Prober& probe = probe_device_port);

// Runs one parsed command; fails with the error the user is shown as "ERROR: {message}".
void execute_command(const ConsoleCommand& command, const NetworkInterface& interface, DPRODevice& device);

// Reads and runs commands until quit, the end of input or Ctrl+C at the prompt; then
// disconnects the device.
void command_loop(const NetworkInterface& interface, DPRODevice& device, LineSource& input);

void show_status(const NetworkInterface& interface, DPRODevice& device);

// The whole program; returns its exit status.
int run_console(LineSource& input);

}  // namespace lumivane
