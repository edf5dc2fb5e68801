/*
 * Composes the demo and offline reports with the same five keys, so a reader can treat both alike;
 * offline, the levels are null instead of a list.
 */
#include "ui/backend/meter_report.hpp"

#include <cmath>

namespace lumivane {

Json demo_meter_report(double t) {
  Json report = Json::object();
  report["valid"] = true;
  report["demo"] = true;
  report["status"] = "demo";
  // Truncated to tenths of a second: 12.34 gives 123.
  report["sequence"] = static_cast<long long>(t * 10);
  Json levels = Json::array();
  for (int i = 0; i < 4; ++i) {
    // Swings between -47 and -9, each level one radian ahead of the one before.
    double level = -28.0 + 19.0 * std::sin(2.0 * t + i);
    levels.push_back(std::nearbyint(2.0 * level) / 2.0);  // ties to even
  }
  report["levels"] = std::move(levels);
  return report;
}

Json offline_meter_report(bool demo) {
  Json report = Json::object();
  report["valid"] = false;
  report["demo"] = demo;
  report["status"] = "offline";
  report["levels"] = nullptr;
  report["sequence"] = 0;
  return report;
}

}  // namespace lumivane
