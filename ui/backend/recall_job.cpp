#include "ui/backend/recall_job.hpp"

namespace lumivane {

std::vector<ChangedMeanwhile> changed_meanwhile(const ControlValues& expected, const ControlValues& or_else,
                                                const ControlValues& found) {
  std::vector<ChangedMeanwhile> out;
  for (std::size_t c = 0; c < CONTROL_COUNT; ++c) {
    if (found[c] != expected[c] && found[c] != or_else[c]) out.push_back({c, expected[c], found[c]});
  }
  return out;
}

Json to_json(const RecallReport& report) {
  auto steps = [](const std::vector<RecallStep>& list) {
    Json out = Json::array();
    for (const RecallStep& s : list) out.push_back(to_json(s));
    return out;
  };
  Json out = Json::object();
  out["applied"] = steps(report.applied);
  if (report.failed) {
    Json failed = to_json(*report.failed);
    failed["message"] = report.failed_message;
    out["failed"] = std::move(failed);
  } else {
    out["failed"] = nullptr;
  }
  out["not_applied"] = steps(report.not_applied);
  Json changed = Json::array();
  for (const ChangedMeanwhile& m : report.changed_meanwhile) {
    Json item = Json::object();
    item["control"] = control_id(m.control);
    item["expected"] = value_json(m.control, m.expected);
    item["found"] = value_json(m.control, m.found);
    changed.push_back(std::move(item));
  }
  out["changed_meanwhile"] = std::move(changed);
  return out;
}

}  // namespace lumivane
