// A full recall through POST /api/recall — every one of the sixteen controls changed,
// thirteen sets — beside its anchor from the same run: the same sets posted one by one to
// /api/set, each waiting for its confirmed answer. Both start from the simulator's start
// values, re-read by a refresh, and alternate run by run. It connects to a device address,
// so it runs only inside the private test network:
//
//   scripts/with-test-network build/bench/recall_route_bench [runs]

#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/backend_process.hpp"
#include "tests/support/test_network.hpp"
#include "tools/dpro-sim/simulator.hpp"
#include "ui/common/json.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace t = lumivane::testing;
using lumivane::Json;

namespace {

constexpr const char* FULL = R"({"values": {"inputs": [
    {"channel": 1, "mode": 1, "pad": true, "phantom": true, "hpf": true, "gain": 30},
    {"channel": 2, "mode": 1, "pad": true, "phantom": true, "hpf": true, "gain": 30}],
  "outputs": [{"channel": 1, "mute": true, "level": 200}, {"channel": 2, "mute": true, "level": 200}],
  "input_link": true, "output_link": true}, "phantom_agreed": true})";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[(v.size() - 1) / 2];
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The set request of one planned step: "input.1.gain" to 30, "output.link" to true.
std::string set_body(const Json& step) {
  const std::string id = step["control"];
  Json body = Json::object();
  body["group"] = id.substr(0, id.find('.'));
  const std::string rest = id.substr(id.find('.') + 1);
  if (rest == "link") {
    body["field"] = "link";
  } else {
    body["field"] = rest.substr(2);
    body["channel"] = std::stoi(rest.substr(0, 1));
  }
  body["value"] = step["to"];
  return lumivane::dump_json(body);
}

}  // namespace

int main(int argc, char** argv) {
  if (if_nametoindex("dpro0") == 0) {
    std::fprintf(stderr, "run me inside scripts/with-test-network\n");
    return 2;
  }
  const int runs = argc > 1 ? std::stoi(argv[1]) : 10;
  ::setenv("LUMIVANE_BUILD_DIR", (std::string(std::getenv("PWD")) + "/build-release").c_str(), 0);
  t::TempDir dir;
  ::setenv("LUMIVANE_DATA_DIR", (dir.path() / "data").c_str(), 1);

  lumivane::sim::DeviceSimulator sim(t::DEVICE_IP);
  t::Backend backend(dir.path() / "ready.json", {});
  if (!backend.start()) {
    std::fprintf(stderr, "backend did not start (LUMIVANE_BUILD_DIR=%s)\n", std::getenv("LUMIVANE_BUILD_DIR"));
    return 1;
  }
  auto expect_ok = [](const t::HttpResponse& r, const char* what) {
    if (r.status == 200) return true;
    std::fprintf(stderr, "%s: %d %s\n", what, r.status, r.body.c_str());
    return false;
  };
  if (!expect_ok(backend.post("/api/connect", t::CONNECT_BODY), "connect")) return 1;
  // Back to the simulator's start values, stored without a frame, and read by the backend.
  auto reset = [&] {
    for (int ch = 1; ch <= 2; ++ch) {
      for (int p : {0x01, 0x02, 0x03, 0x04, 0x05, 0x08, 0x09}) sim.set_value(p, ch, 0);
      sim.set_value(0x07, ch, 255);
    }
    return expect_ok(backend.post("/api/refresh", "{}"), "refresh");
  };

  std::vector<double> recall_ms;
  std::vector<double> direct_ms;
  std::vector<double> ratios;
  std::size_t sets = 0;
  for (int run = 0; run < runs; ++run) {
    if (!reset()) return 1;
    auto t0 = Clock::now();
    auto r = backend.post("/api/recall", FULL);
    recall_ms.push_back(ms_since(t0));
    if (!expect_ok(r, "recall")) return 1;
    const Json applied = lumivane::parse_json_text(r.body)["applied"];
    sets = applied.size();

    if (!reset()) return 1;
    t0 = Clock::now();
    for (const Json& step : applied) {
      if (!expect_ok(backend.post("/api/set", set_body(step)), "set")) return 1;
    }
    direct_ms.push_back(ms_since(t0));
    ratios.push_back(recall_ms.back() / direct_ms.back());
  }

  auto line = [](const char* what, const std::vector<double>& v) {
    std::printf("%s: median %.1f ms (min %.1f, max %.1f)\n", what, median(v), *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  };
  std::printf("full recall via POST /api/recall, %zu sets, %d runs\n", sets, runs);
  line("recall route", recall_ms);
  line("same sets posted one by one", direct_ms);
  std::printf("ratio run by run: median %.2f (min %.2f, max %.2f)  (target <= 1.2)\n", median(ratios),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  backend.child().close_stdin();
  backend.child().wait(10s);
  return 0;
}
