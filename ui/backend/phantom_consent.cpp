/*
 * Finds the inputs on which a recall or a link would switch 48V on, by playing the steps through
 * on a copy of the current values. require_phantom_agreement turns a non-empty result into an
 * exception, so it has to run before the first step is sent.
 */
#include "ui/backend/phantom_consent.hpp"

#include <algorithm>

namespace lumivane {

std::vector<int> phantom_switched_on(const ControlValues& current, const std::vector<RecallStep>& steps) {
  std::vector<int> out;
  ControlValues values = current;
  for (const RecallStep& step : steps) {
    // Comparing around each step, not just start with end, also catches an input that goes on and
    // is switched off again later.
    const ControlValues before = values;
    apply_set(values, step.control, step.value);
    for (int channel = 1; channel <= 2; ++channel) {
      const std::size_t c = index_of(ControlGroup::input, channel, Control::phantom);
      if (!before[c] && values[c] && std::find(out.begin(), out.end(), channel) == out.end()) out.push_back(channel);
    }
  }
  // Steps may reach input 2 before input 1; the result is in channel order regardless.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<int> phantom_switched_on_by_link(const DeviceSnapshot& snapshot) {
  if (snapshot.inputs[0].phantom && !snapshot.inputs[1].phantom) return {2};
  return {};
}

std::string inputs_text(const std::vector<int>& inputs) {
  if (inputs.size() == 1) return "input " + std::to_string(inputs[0]);
  std::string out = "inputs ";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // Three inputs would read "inputs 1, 2 and 3".
    if (i > 0) out += i + 1 == inputs.size() ? " and " : ", ";
    out += std::to_string(inputs[i]);
  }
  return out;
}

// The base is initialised before inputs_, so the message is built before the vector is moved from.
PhantomNotAgreed::PhantomNotAgreed(std::vector<int> inputs)
    : Failure("This recall switches 48V on for " + inputs_text(inputs) + ". Confirm it first."),
      inputs_(std::move(inputs)) {}

void require_phantom_agreement(const ControlValues& current, const std::vector<RecallStep>& steps, bool agreed) {
  if (agreed) return;
  std::vector<int> inputs = phantom_switched_on(current, steps);
  if (!inputs.empty()) throw PhantomNotAgreed(std::move(inputs));
}

}  // namespace lumivane
