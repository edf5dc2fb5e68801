// The service's recall: a plan made against values read at its start, each set confirmed as
// a set is, one read of the device at the end, and the report of what happened.

#include "ui/backend/controller_service.hpp"
#include "ui/backend/event_texts.hpp"
#include "ui/backend/phantom_consent.hpp"
#include "ui/common/clock.hpp"
#include "ui/common/errors.hpp"

namespace lumivane {

RecallModel ControllerService::preview_recall(const RecallOrder& order) const {
  const auto state = this->state();
  if (!state->connected || !state->snapshot) throw NetworkError("Connect to a device before changing parameters.");
  return recall_model(values_of(*state->snapshot), order.target, order.choice);
}

void ControllerService::_recall(RecallRun& run) {
  if (!connected()) throw NetworkError("Connect to a device before changing parameters.");
  // The last poll may be 1.5 s old: the plan must fit what the device holds now.
  if (!demo_) _refresh();
  DeviceSnapshot snapshot = state()->snapshot.value();
  const ControlValues current = values_of(snapshot);
  const RecallModel model = recall_model(current, run.order.target, run.order.choice);
  if (!model.plan_error.empty()) throw Failure(model.plan_error);
  require_phantom_agreement(current, model.steps, run.order.phantom_agreed);

  RecallReport& report = run.report;
  report.planned = true;
  report.held = held_controls(model);
  run.expected = current;
  for (std::size_t i = 0; i < model.steps.size(); ++i) {
    const RecallStep& step = model.steps[i];
    const Change change = change_of(step);
    try {
      if (demo_) {
        snapshot = changed_snapshot(snapshot, change);
        const double now = wall_now();
        _update([&](ServiceState& s) {
          s.snapshot = snapshot;
          s.updated_at = now;
        });
      } else {
        _device_apply(change);
      }
    } catch (const std::exception& e) {
      report.failed = step;
      report.failed_message = message_of(e);
      report.not_applied.assign(model.steps.begin() + static_cast<std::ptrdiff_t>(i) + 1, model.steps.end());
      run.expected_after = run.expected;
      apply_set(run.expected_after, step.control, step.value);
      throw;
    }
    apply_set(run.expected, step.control, step.value);
    report.applied.push_back(step);
    _event(change_event(change, demo_), EventKind::success);
  }
  if (!demo_ && !model.steps.empty()) _refresh();
  report.changed_meanwhile = changed_meanwhile(run.expected, run.expected, values_of(state()->snapshot.value()));
}

}  // namespace lumivane
