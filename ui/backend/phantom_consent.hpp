#pragma once
// 48V goes on only when a person said so: which inputs a recall's sets or the input link
// would switch it on for, and the refusal that names them.

#include <string>
#include <vector>

#include "ui/backend/recall_plan.hpp"
#include "ui/common/errors.hpp"

namespace lumivane {

// The inputs (1, 2) whose 48V is off before one of `steps` and on after it, from `current`
// on; a link's copy and a linked partner count as much as a set of 48V itself.
std::vector<int> phantom_switched_on(const ControlValues& current, const std::vector<RecallStep>& steps);

// The inputs whose 48V switching the input link on would turn on: it copies input 1 over 2.
std::vector<int> phantom_switched_on_by_link(const DeviceSnapshot& snapshot);

// "input 2", "inputs 1 and 2".
std::string inputs_text(const std::vector<int>& inputs);

// A recall that would switch 48V on without the agreement it needs; nothing was sent.
class PhantomNotAgreed : public Failure {
 public:
  explicit PhantomNotAgreed(std::vector<int> inputs);
  const std::vector<int>& inputs() const noexcept { return inputs_; }

 private:
  std::vector<int> inputs_;
};

// PhantomNotAgreed when `steps` switch 48V on from `current` and nobody agreed to it.
void require_phantom_agreement(const ControlValues& current, const std::vector<RecallStep>& steps, bool agreed);

}  // namespace lumivane
