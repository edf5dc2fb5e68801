/*
 * Compares the whole JSON text of meter_report for a fixed connection state, sample and clock
 * value. The cases show an order of precedence: a lost connection is offline whatever the sample
 * holds, then a sample without a time is waiting, then an age of 1.0 s or more is stale, and the
 * rest is live. Levels are given only when live, while the sequence is passed on in every case.
 */
#include "ui/metering/meter_report.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumivane {
namespace {

TEST(MeterReport, StatesFollowConnectionAndAge) {
  const MeterLevels levels = {0.0, -0.5, -18.0, -90.0};
  struct Case {
    std::string name;
    bool running;
    MeterSample sample;
    double now;
    std::string want;
  };
  // The times are chosen to be exact in binary, such as 100.25 - 100.0 = 0.25, so the age prints
  // without stray digits and the texts can be compared.
  const std::vector<Case> cases = {
      {"live",
       true,
       {levels, 100.0, 7},
       100.25,
       R"({"valid": true, "levels": [0.0, -0.5, -18.0, -90.0], "age_seconds": 0.25, "sequence": 7, "demo": false, "status": "live"})"},
      {"just inside the bound",
       true,
       {levels, 0.5, 7},
       1.25,
       R"({"valid": true, "levels": [0.0, -0.5, -18.0, -90.0], "age_seconds": 0.75, "sequence": 7, "demo": false, "status": "live"})"},
      {"exactly 1.0 s old is stale",
       true,
       {levels, 100.0, 7},
       101.0,
       R"({"valid": false, "levels": null, "age_seconds": 1.0, "sequence": 7, "demo": false, "status": "stale"})"},
      {"no notification since connect",
       true,
       {std::nullopt, std::nullopt, 7},
       5.0,
       R"({"valid": false, "levels": null, "age_seconds": null, "sequence": 7, "demo": false, "status": "waiting"})"},
      {"connection lost, values kept",
       false,
       {levels, 100.0, 9},
       100.5,
       R"({"valid": false, "levels": null, "age_seconds": 0.5, "sequence": 9, "demo": false, "status": "offline"})"},
      {"disconnected",
       false,
       {std::nullopt, std::nullopt, 9},
       100.5,
       R"({"valid": false, "levels": null, "age_seconds": null, "sequence": 9, "demo": false, "status": "offline"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump_json(meter_report(c.running, c.sample, c.now)), c.want);
  }
}

}  // namespace
}  // namespace lumivane
