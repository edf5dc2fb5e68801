#include "ui/controller/sweep_discovery.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "ui/common/text.hpp"
#include "ui/controller/console_words.hpp"
#include "ui/controller/interrupt_signal.hpp"
#include "ui/controller/output_lines.hpp"
#include "ui/controller/sweep_job_queue.hpp"

namespace lumivane {

namespace {

const std::string RULE(72, '=');
// How often the calling thread of the link-local sweep looks for Ctrl+C while it waits.
constexpr auto INTERRUPT_POLL = std::chrono::milliseconds(50);

std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(value));
}

std::string dotted(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

// A probe that fails with an error is an address that did not answer; the sweep goes on.
bool answered(const Prober& probe, const std::string& local_ip, const std::string& address) {
  try {
    return probe(local_ip, address);
  } catch (...) {
    return false;
  }
}

// Everything a sweep's workers touch; they hold it, so it outlives an interrupted call.
struct Sweep {
  Sweep(std::string local, Prober prober, std::optional<std::size_t> capacity)
      : local_ip(std::move(local)), probe(std::move(prober)), jobs(capacity) {}

  const std::string local_ip;
  const Prober probe;
  SweepJobQueue jobs;
  std::mutex result_mutex;
  std::vector<std::string> results;
  std::atomic<bool> producer_done{false};
  std::atomic<bool> stop{false};

  std::vector<std::string> results_copy() {
    std::lock_guard lock(result_mutex);
    return results;
  }
};

void start_workers(int count, const std::shared_ptr<Sweep>& sweep, void (*work)(std::shared_ptr<Sweep>)) {
  for (int i = 0; i < count; ++i) std::thread(work, sweep).detach();
}

void network_worker(std::shared_ptr<Sweep> sweep) {
  while (std::optional<std::string> address = sweep->jobs.take()) {
    if (answered(sweep->probe, sweep->local_ip, *address)) {
      std::lock_guard lock(sweep->result_mutex);
      sweep->results.push_back(*address);
      print_lines({"", "FOUND TCP/" + std::to_string(DPRO_PORT) + ": " + *address});
    }
    sweep->jobs.task_done();
  }
}

void link_local_worker(std::shared_ptr<Sweep> sweep) {
  while (!sweep->stop) {
    std::optional<std::string> address = sweep->jobs.take(seconds(LINK_LOCAL_JOB_WAIT));
    if (!address) {
      if (sweep->producer_done) return;
      continue;
    }
    if (answered(sweep->probe, sweep->local_ip, *address)) {
      std::lock_guard lock(sweep->result_mutex);
      // After an interrupt the result is already handed back: a late hit is not announced.
      if (!sweep->stop &&
          std::find(sweep->results.begin(), sweep->results.end(), *address) == sweep->results.end()) {
        sweep->results.push_back(*address);
        print_lines({"", fmt::format("*** Possible DPRO found: {}:{} ***", *address, DPRO_PORT), ""});
      }
    }
    sweep->jobs.task_done();
  }
}

}  // namespace

std::string Ipv4Network::text() const {
  return fmt::format("{}/{}", dotted(address), prefix_length);
}

std::vector<std::string> Ipv4Network::hosts() const {
  const std::uint32_t size = prefix_length >= 32 ? 1u : (1u << (32 - prefix_length));
  std::vector<std::string> out;
  if (size <= 2) {
    for (std::uint32_t i = 0; i < size; ++i) out.push_back(dotted(address + i));
    return out;
  }
  out.reserve(size - 2);
  for (std::uint32_t i = 1; i + 1 < size; ++i) out.push_back(dotted(address + i));
  return out;
}

std::vector<Ipv4Network> candidate_networks(const std::string& local_ip) {
  const std::optional<std::string> ip = parse_ipv4(local_ip);
  if (!ip) return {};
  std::uint32_t address = 0;
  for (std::string_view rest = *ip; !rest.empty();) {
    const std::size_t dot = std::min(rest.find('.'), rest.size());
    address = (address << 8) | static_cast<std::uint32_t>(*parse_decimal(rest.substr(0, dot)));
    rest.remove_prefix(std::min(dot + 1, rest.size()));
  }
  return {Ipv4Network{address & 0xFFFFFF00u, 24}};
}

std::string link_local_address(std::size_t index) {
  return fmt::format("169.254.{}.{}", 1 + index / 254, 1 + index % 254);
}

std::vector<std::string> scan_network(const std::string& local_ip, const Ipv4Network& network,
                                      const Prober& probe) {
  auto sweep = std::make_shared<Sweep>(local_ip, probe, std::nullopt);
  std::size_t job_count = 0;
  for (std::string& address : network.hosts()) {
    if (address == local_ip) continue;
    sweep->jobs.put(std::move(address));
    ++job_count;
  }
  start_workers(static_cast<int>(std::min<std::size_t>(DISCOVERY_WORKERS, job_count)), sweep, network_worker);
  // Every probe is bounded, so every job is marked done in the end.
  while (!sweep->jobs.wait_all_done(std::chrono::seconds(1))) {
  }
  return sweep->results_copy();
}

std::vector<std::string> scan_link_local(const std::string& local_ip, const Prober& probe) {
  print_lines(
      {"", "Scanning IPv4 link-local network 169.254.0.0/16...", "This can take a little while.", ""});
  const InterruptScope catching_ctrl_c;
  auto sweep = std::make_shared<Sweep>(local_ip, probe, LINK_LOCAL_QUEUE_SIZE);

  const auto interrupted = [&sweep] {
    print_lines({"", "Discovery interrupted."});
    sweep->producer_done = true;
    std::vector<std::string> found;
    {
      // Stopped and copied in one step, so every hit printed is part of what is returned.
      std::lock_guard lock(sweep->result_mutex);
      sweep->stop = true;
      found = sweep->results;
    }
    sweep->jobs.close();  // the jobs still queued are abandoned
    clear_interrupt();
    return found;
  };

  start_workers(DISCOVERY_WORKERS, sweep, link_local_worker);
  for (std::size_t i = 0; i < LINK_LOCAL_ADDRESS_COUNT; ++i) {
    std::string address = link_local_address(i);
    if (address == local_ip) continue;
    while (!sweep->jobs.put(address, INTERRUPT_POLL)) {
      if (interrupt_pending()) return interrupted();
    }
    if (interrupt_pending()) return interrupted();
  }
  sweep->producer_done = true;
  while (!sweep->jobs.wait_all_done(INTERRUPT_POLL)) {
    if (interrupt_pending()) return interrupted();
  }
  return sweep->results_copy();
}

std::vector<std::string> discover_dpro(const std::string& local_ip, LineSource& input, const Prober& probe) {
  print_lines({RULE, " DPRO DISCOVERY", RULE});
  print_lines({"", "Quick discovery..."});
  std::vector<std::string> candidates;
  if (probe(local_ip, QUICK_CANDIDATE)) {
    print_line(fmt::format("Found device at {}:{}", QUICK_CANDIDATE, DPRO_PORT));
    candidates.emplace_back(QUICK_CANDIDATE);
  }
  for (const Ipv4Network& network : candidate_networks(local_ip)) {
    print_lines({"", fmt::format("Scanning local network {}...", network.text())});
    for (std::string& address : scan_network(local_ip, network, probe)) {
      if (std::find(candidates.begin(), candidates.end(), address) == candidates.end()) {
        candidates.push_back(std::move(address));
      }
    }
  }
  if (!candidates.empty()) return candidates;

  print_line("");
  const InputLine answer = input.read_line("No device found in quick scan. Scan 169.254.0.0/16? [Y/n]: ");
  if (answer.kind == InputLine::Kind::interrupted) end_by_interrupt();
  if (answer.kind == InputLine::Kind::end_of_input) throw EndOfInput();
  const std::string choice = ascii_lower(trim_blanks(answer.text));
  if (choice.empty() || choice == "y" || choice == "yes") return scan_link_local(local_ip, probe);
  return {};
}

}  // namespace lumivane
