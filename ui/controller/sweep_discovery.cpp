/*
 * Looks for devices in widening steps: one fixed address and the local /24 come first, and the
 * link-local range follows only when both stay empty and the user agrees. The /24 sweep blocks in
 * probe_addresses until its threads are joined. The link-local sweep instead feeds detached
 * workers through a bounded queue, with the calling thread as producer, which wakes regularly to
 * look for Ctrl+C. Its workers share one Sweep, whose result_mutex guards the results, the
 * announcements and the moment of stopping.
 */
#include "ui/controller/sweep_discovery.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "ui/common/output_lines.hpp"
#include "ui/common/signal_pipe.hpp"
#include "ui/common/text.hpp"
#include "ui/controller/sweep_job_queue.hpp"

namespace lumivane {

namespace {

const std::string RULE(72, '=');
// How often the calling thread of the link-local sweep looks for Ctrl+C while it waits.
constexpr auto INTERRUPT_POLL = std::chrono::milliseconds(50);

// A probe that fails with an error is an address that did not answer; the sweep goes on.
bool probe_answered(const Prober& probe, const std::string& local_ip, const std::string& address) {
  try {
    return probe(local_ip, address);
  } catch (...) {
    return false;
  }
}

// Everything the link-local workers touch; they hold it, so it outlives an interrupted call.
struct Sweep {
  Sweep(std::string local, Prober prober)
      : local_ip(std::move(local)), probe(std::move(prober)), jobs(LINK_LOCAL_QUEUE_SIZE) {}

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

void link_local_worker(std::shared_ptr<Sweep> sweep) {
  while (!sweep->stop) {
    std::optional<std::string> address = sweep->jobs.take(LINK_LOCAL_JOB_WAIT);
    if (!address) {
      if (sweep->producer_done) return;
      continue;
    }
    if (probe_answered(sweep->probe, sweep->local_ip, *address)) {
      std::lock_guard lock(sweep->result_mutex);
      // After an interrupt the result is already handed back: a late hit is not announced.
      if (!sweep->stop &&
          std::find(sweep->results.begin(), sweep->results.end(), *address) == sweep->results.end()) {
        sweep->results.push_back(*address);
        print_lines({"", fmt::format("*** Possible DPRO found: {}:{} ***", *address, DPRO_PORT), ""});
      }
    }
    // Marked done only after a hit is stored, so when the count reaches zero every hit is already
    // in results. probe_answered swallows exceptions, so a failing probe is marked too.
    sweep->jobs.task_done();
  }
}

}  // namespace

std::vector<Ipv4Network> candidate_networks(const std::string& local_ip) {
  const std::optional<Ipv4Address> ip = Ipv4Address::parse(local_ip);
  if (!ip) return {};
  return {ip->network_24()};
}

std::string link_local_address(std::size_t index) {
  return fmt::format("169.254.{}.{}", 1 + index / 254, 1 + index % 254);
}

std::vector<std::string> scan_network(const std::string& local_ip, const Ipv4Network& network,
                                      const Prober& probe) {
  std::vector<std::string> jobs = network.hosts();
  std::erase(jobs, local_ip);
  std::mutex result_mutex;
  std::vector<std::string> results;
  probe_addresses(
      jobs, DISCOVERY_WORKERS, [&](const std::string& address) { return probe_answered(probe, local_ip, address); },
      [&](std::size_t i) {
        // Runs on the probing threads; holding the lock over the print as well keeps printed order
        // and result order the same.
        std::lock_guard lock(result_mutex);
        results.push_back(jobs[i]);
        print_lines({"", fmt::format("FOUND TCP/{}: {}", DPRO_PORT, jobs[i])});
      });
  return results;
}

std::vector<std::string> scan_link_local(const std::string& local_ip, const Prober& probe) {
  print_lines(
      {"", "Scanning IPv4 link-local network 169.254.0.0/16...", "This can take a little while.", ""});
  const SignalPipe catching_ctrl_c({SIGINT}, SignalScope::block);
  auto sweep = std::make_shared<Sweep>(local_ip, probe);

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
    SignalPipe::drain();
    return found;
  };

  // Detached, so an interrupted call returns without waiting for probes under way; each thread's
  // shared_ptr keeps the Sweep alive until it ends.
  for (int i = 0; i < DISCOVERY_WORKERS; ++i) std::thread(link_local_worker, sweep).detach();
  for (std::size_t i = 0; i < LINK_LOCAL_ADDRESS_COUNT; ++i) {
    std::string address = link_local_address(i);
    if (address == local_ip) continue;
    // A full queue makes put give up every 50 ms so Ctrl+C is seen; the address is passed as a
    // copy, so it is still there for the next try.
    while (!sweep->jobs.put(address, INTERRUPT_POLL)) {
      if (SignalPipe::pending()) return interrupted();
    }
    if (SignalPipe::pending()) return interrupted();
  }
  // Set only after the last put; set sooner, a worker that found the queue briefly empty would
  // leave while jobs were still coming.
  sweep->producer_done = true;
  while (!sweep->jobs.wait_all_done(INTERRUPT_POLL)) {
    if (SignalPipe::pending()) return interrupted();
  }
  return sweep->results_copy();
}

std::vector<std::string> discover_dpro(const std::string& local_ip, LineSource& input, const Prober& probe) {
  print_lines({RULE, " DPRO DISCOVERY", RULE});
  print_lines({"", "Quick discovery..."});
  std::vector<std::string> candidates;
  // Called directly and not through probe_answered: an error such as an unknown local address ends
  // the discovery here, where the sweeps would count it as no answer at every address.
  if (probe(local_ip, QUICK_CANDIDATE)) {
    print_line(fmt::format("Found device at {}:{}", QUICK_CANDIDATE, DPRO_PORT));
    candidates.emplace_back(QUICK_CANDIDATE);
  }
  for (const Ipv4Network& network : candidate_networks(local_ip)) {
    print_lines({"", fmt::format("Scanning local network {}...", network.text())});
    for (std::string& address : scan_network(local_ip, network, probe)) {
      // The /24 sweep can find the quick candidate again when the local address is in
      // 169.254.217.x.
      if (std::find(candidates.begin(), candidates.end(), address) == candidates.end()) {
        candidates.push_back(std::move(address));
      }
    }
  }
  if (!candidates.empty()) return candidates;

  print_line("");
  const InputLine answer = input.read_line("No device found in quick scan. Scan 169.254.0.0/16? [Y/n]: ");
  if (answer.kind == InputLine::Kind::interrupted) end_by_signal(SIGINT);
  if (answer.kind == InputLine::Kind::end_of_input) throw EndOfInput();
  const std::string choice = ascii_lower(trim(answer.text));
  // Plain Enter means yes, and " YES " passes too after trimming and lowering; any other text ends
  // with an empty list.
  if (choice.empty() || choice == "y" || choice == "yes") return scan_link_local(local_ip, probe);
  return {};
}

}  // namespace lumivane
