/*
 * Sums up a finished recall: which controls someone else changed meanwhile, which ones stayed put,
 * and the whole report as JSON.
 */
#include "ui/backend/recall_job.hpp"

namespace lumivane {

std::vector<ChangedMeanwhile> changed_meanwhile(const ControlValues& expected, const ControlValues& or_else,
                                                const ControlValues& found) {
  std::vector<ChangedMeanwhile> out;
  for (std::size_t c = 0; c < CONTROL_COUNT; ++c) {
    // If a gain set from 24 to 30 failed, `expected` has 24 and `or_else` has 30: finding either
    // is no outside change, finding 27 is.
    if (found[c] != expected[c] && found[c] != or_else[c]) out.push_back({c, expected[c], found[c]});
  }
  return out;
}

std::vector<std::size_t> held_controls(const RecallModel& model) {
  std::vector<std::size_t> out;
  for (const RecallRow& row : model.rows) {
    // Rows copied by the link or following it are not listed, as the link decides them and not a
    // safe or a leave-out.
    if (row.status == RowStatus::safe || row.status == RowStatus::left_out) out.push_back(row.control);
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
    // Written by the failed control's kind, so a switch gives true or false; null means that no
    // value could be read back.
    failed["device_holds"] =
        report.device_holds ? value_json(report.failed->control, *report.device_holds) : Json(nullptr);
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
  Json held = Json::array();
  for (std::size_t c : report.held) held.push_back(control_id(c));
  out["held"] = std::move(held);
  return out;
}

}  // namespace lumivane
