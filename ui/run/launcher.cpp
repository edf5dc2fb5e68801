/*
 * Turns the command line into a running local web server and, when the port is taken, decides
 * whether the program there is a matching instance. run_launcher checks the options first, then
 * builds the front end, then the OSC server on that front end's service and store, and prints the
 * addresses only once these exist, before it gives its thread to serve(). On a taken port,
 * existing_ui probes the holder over HTTP: a match ends the run with status 0, anything else with
 * 1. Refused --lan or --osc values end it with 2 before the front end is built.
 */
#include "ui/run/launcher.hpp"

#include <algorithm>
#include <iostream>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>

#include "ui/backend/controller_service.hpp"
#include "ui/common/cli.hpp"
#include "ui/common/errors.hpp"
#include "ui/common/ipv4_address.hpp"
#include "ui/common/json.hpp"
#include "ui/common/output_lines.hpp"
#include "ui/common/utf8.hpp"
#include "ui/osc/osc_options.hpp"
#include "ui/run/browser.hpp"
#include "ui/run/http_client.hpp"
#include "ui/run/port_holder.hpp"
#include "ui/lan/stage_access.hpp"
#include "ui/run/web_front_end.hpp"
#ifdef LUMIVANE_HAS_OSC
#include "ui/osc/osc_server.hpp"
#endif

namespace lumivane {
namespace {

// Passed to each request separately, so a recognition that needs both the configuration and the
// page can wait longer than this.
constexpr auto RECOGNITION_TIMEOUT = std::chrono::seconds(2);
// The limit for the page fetch: both fragments that existing_ui searches for have to lie within
// it.
constexpr std::size_t PAGE_PREFIX = 65536;
// A configuration answer longer than this is no instance of ours (ours is far shorter).
constexpr std::size_t CONFIG_LIMIT = 64 * 1024;

// existing_ui accepts only this prefix, so the two have to change together.
std::string url_for(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// The value of a checked --port: beyond the int range it saturates, so the server's range
// check refuses it like any other port above 65535.
int port_number(const std::string& text) {
  // The validator on --port admits only digits after an optional minus, so no other character
  // reaches the subtraction in the loop.
  const bool negative = text.starts_with('-');
  long long value = 0;
  for (char c : std::string_view(text).substr(negative ? 1 : 0)) {
    // Clamped at every digit, so the next multiplication cannot overflow. 99999999999 reaches
    // 9999999999 after ten digits, is cut to 2147483647, and the last digit leaves it there.
    value = std::min<long long>(value * 10 + (c - '0'), std::numeric_limits<int>::max());
  }
  // The lowest result is -2147483647, which still fits an int.
  return static_cast<int>(negative ? -value : value);
}

// The address given to --lan, when it can be one of this machine's on the phones' network.
Ipv4Address lan_address(const std::string& text) {
  const auto address = Ipv4Address::parse(text);
  if (!address) throw InvalidInput("--lan needs an IPv4 address of this computer, such as 192.168.1.20: " + text);
  const std::uint32_t value = address->value();
  if ((value >> 24) == 127) {
    throw InvalidInput("--lan needs an address on the phones' network: " + text +
                       " is this computer's loopback, which the page uses already");
  }
  if (value == 0 || value == 0xffffffffu || (value >> 28) == 0xe) {
    throw InvalidInput("--lan needs one address of this computer, not " + text);
  }
  // Only the form is judged here; an address that no interface of this machine holds still passes.
  return *address;
}

// The port to suggest beside an occupied one: the next, or the one before at the top.
int neighbour_port(int port) { return port < 65535 ? port + 1 : port - 1; }

}  // namespace

// Checks the port's owner first, then the configuration, and fetches the page only when the
// configuration has no app_id. Exceptions from parsing the port or the JSON end as false in the
// catch, so the caller treats any doubt as a foreign program.
bool existing_ui(const std::string& url, bool demo) {
  try {
    const std::string prefix = "http://127.0.0.1:";
    if (url.rfind(prefix, 0) != 0) return false;
    const std::string port_text = url.substr(prefix.size());
    const int port = std::stoi(port_text);
    const std::string host = "127.0.0.1:" + port_text;

    // Where the platform names the port's holder, another user's program is never taken for
    // ours, however it answers.
    if (loopback_port_holder(port) == PortHolder::another_user) return false;
    // One byte beyond the limit is allowed, so the check below can tell a longer body from one of
    // exactly CONFIG_LIMIT bytes.
    auto config = http_get(port, "/api/config", host, RECOGNITION_TIMEOUT, CONFIG_LIMIT + 1);
    if (!config || config->status != 200 || config->body.size() > CONFIG_LIMIT) return false;
    Json value = parse_json_text(config->body);
    if (!value.is_object()) return false;
    auto demo_member = value.find("demo");
    // The mode has to match: a demo instance must not stand in for one that drives the device, nor
    // the other way round.
    if (demo_member == value.end() || !demo_member->is_boolean() || demo_member->get<bool>() != demo) return false;
    auto app_id = value.find("app_id");
    // Once present, app_id settles the matter and the page is not fetched. Handler::config sends
    // this same text, so both have to change together.
    if (app_id != value.end()) return *app_id == "lumivane-ui";

    // An instance of the first release, which sent no app_id.
    auto token = value.find("token");
    auto list = value.find("interfaces");
    if (token == value.end() || !token->is_string() || list == value.end() || !list->is_array()) return false;
    auto page = http_get(port, "/", host, RECOGNITION_TIMEOUT, PAGE_PREFIX);
    if (!page || page->status != 200) return false;
    if (!is_valid_utf8(page->body)) return false;
    return page->body.find("<title>Lumivane</title>") != std::string::npos &&
           page->body.find("id=\"signal-groups\"") != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

int run_launcher(int argc, char** argv) {
  CLI::App app("Serve the Lumivane web control surface for a DPRO on this machine.");
  app.name("lumivane");
  // Kept as text so that the validator sees the digits as typed and port_number alone gives them a
  // value.
  std::string port_text = "8767";
  bool demo = false;
  bool open = false;
  // Decimal digits only: a leading zero is not octal and 0x is not hexadecimal.
  app.add_option("--port", port_text)->check(CLI::Validator(
      [](const std::string& text) {
        // A minus is let through so that -5 is refused by the range check, as 70000 is, and not as
        // malformed text.
        const std::string_view digits = std::string_view(text).substr(text.starts_with('-') ? 1 : 0);
        const bool decimal = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
        // To CLI11 an empty string means valid; other text is the error to show.
        return decimal ? std::string() : "port must be a decimal number: " + text;
      },
      "INT"))
      ->default_val(port_text);
  app.add_flag("--demo", demo, "Simulated device, no hardware writes");
  app.add_flag("--open", open, "Open the UI in your default browser");
  std::optional<std::string> osc_port, osc_bind, osc_allow;
  app.add_option("--osc", osc_port, "Also take OSC from show-control tools on this UDP port of 127.0.0.1")
      ->option_text("PORT");
  app.add_option("--osc-bind", osc_bind, "Listen for OSC on this address of the machine instead (needs --osc-allow)")
      ->option_text("ADDRESS");
  app.add_option("--osc-allow", osc_allow, "Hear OSC only from senders in these networks; others are dropped")
      ->option_text("CIDR[,CIDR...]");
  std::optional<std::string> lan_text;
  app.add_option("--lan", lan_text, "Also let phones and tablets paired from the page reach it on this address")
      ->option_text("ADDRESS");
  if (auto status = parse_command_line(app, argc, argv)) return *status;
  const int port = port_number(port_text);
  std::optional<Ipv4Address> lan;
  if (lan_text) {
#ifndef LUMIVANE_HAS_QR
    std::cerr << "This build of Lumivane has no LAN access: libqrencode was not found when it was built." << std::endl;
    return 2;
#endif
    try {
      lan = lan_address(*lan_text);
    } catch (const InvalidInput& e) {
      std::cerr << message_of(e) << ".\nRun with --help for more information." << std::endl;
      return 2;
    }
  }
  std::optional<OscOptions> osc_options;
  try {
    osc_options = osc_options_from(osc_port, osc_bind, osc_allow);
  } catch (const InvalidInput& e) {
    std::cerr << message_of(e) << "\nRun with --help for more information." << std::endl;
    return 2;
  }

  // Declared outside the try because the rest of the run uses it; it stays empty when the
  // constructor throws.
  std::optional<WebFrontEnd> front_end;
  try {
    front_end.emplace(demo, metered_device_factory(), port, lan);
  } catch (const AddressInUse&) {
    // The service is closed by now: only the recognition runs.
    const std::string url = url_for(port);
    if (existing_ui(url, demo)) {
      std::cout << "Lumivane is already running: " << url << std::endl;
      if (osc_options) {
        std::cerr << "The --osc options were not applied: the running instance keeps its own." << std::endl;
      }
      if (lan) std::cerr << "The --lan option was not applied: the running instance keeps its own." << std::endl;
      if (open) open_in_browser(url);
      return 0;
    }
    std::cerr << "Port " << port << " is occupied by another app or a different UI mode. Try --port "
              << neighbour_port(port) << "." << std::endl;
    return 1;
  } catch (const LanUnavailable& e) {
    std::cerr << "Cannot start LAN access on " << lan->text() << ":" << port << ": " << message_of(e) << "."
              << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "Cannot start UI: " << e.what() << "." << std::endl;
    return 1;
  }

#ifdef LUMIVANE_HAS_OSC
  // Declared after front_end, so it is destroyed first, while the service and store it was given
  // still exist.
  std::optional<OscServer> osc;
  if (osc_options) {
    try {
      osc.emplace(*osc_options, front_end->service(), front_end->store(), print_lines);
    } catch (const std::exception& e) {
      std::cerr << "Cannot start OSC on " << osc_options->bind.text() << ":" << osc_options->port << ": "
                << message_of(e) << "." << std::endl;
      return 1;
    }
  }
#endif

  // Read back from the front end: with --port 0 the system chooses the port, and the requested
  // number would give a useless address.
  const std::string url = url_for(front_end->port());
  std::cout << "Lumivane: " << url << (demo ? " [DEMO \u2014 no hardware connected]" : "") << std::endl;
#ifdef LUMIVANE_HAS_OSC
  if (osc) std::cout << "OSC: udp://" << osc_options->bind.text() << ":" << osc->port() << std::endl;
#endif
  if (const auto& access = front_end->lan()) {
    std::cout << "Phones and tablets: http://" << access->host()
              << "/pair \u2014 pair them from the page's \"Phones and tablets\" panel." << std::endl;
    if (const std::string notice = access->notice(); !notice.empty()) std::cerr << notice << std::endl;
  }
  std::cout << "Press Ctrl+C to stop." << std::endl;
  if (open) {
    // serve() takes this thread, so the browser is opened from another one, half a second later
    // and with its own copy of url. Being detached, it does not delay the end of the run.
    std::thread([url] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      open_in_browser(url);
    }).detach();
  }
  front_end->serve();
  return 0;
}

}  // namespace lumivane
