/*
 * Builds the JSON report from one meter sample and a clock reading and keeps no state, so the same
 * arguments give the same report.
 */
#include "ui/metering/meter_report.hpp"

namespace lumivane {

Json meter_report(bool running, const MeterSample& sample, double now) {
  std::optional<double> age;
  if (sample.time) age = now - *sample.time;
  const bool valid = running && age && *age < METER_LIVE_SECONDS;
  // Tested in this order: not running outranks everything, then a missing time; an age of exactly
  // 1.0 s is already stale.
  const char* status = !running ? "offline" : !age ? "waiting" : valid ? "live" : "stale";

  Json report = Json::object();
  report["valid"] = valid;
  if (valid && sample.values) {
    report["levels"] = Json::array();
    for (double level : *sample.values) report["levels"].push_back(level);
  } else {
    report["levels"] = nullptr;
  }
  report["age_seconds"] = age ? Json(*age) : Json(nullptr);
  report["sequence"] = sample.sequence;
  report["demo"] = false;
  report["status"] = status;
  return report;
}

}  // namespace lumivane
