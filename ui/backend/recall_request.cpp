/*
 * Reads a recall's JSON body into a RecallRequest and throws InvalidInput at the first thing it
 * refuses. Field names are checked before their contents; then come the target, the two control
 * lists and the two flags, so a body with several faults reports the earliest in that order.
 * Whether a preset of the given name exists is not looked up here.
 */
#include "ui/backend/recall_request.hpp"

#include <algorithm>

#include "ui/backend/recall_plan.hpp"
#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

// The optional list `member` of control ids.
std::vector<std::size_t> controls_named(const Json& data, const std::string& member) {
  // An absent or null member gives an empty list. Order and duplicates are kept. An id that is not
  // a string, such as 7, is refused like an unknown name.
  std::vector<std::size_t> out;
  const Json& list = member_or_null(data, member);
  if (list.is_null()) return out;
  if (!list.is_array()) throw InvalidInput(member + " must be a list of control ids.");
  for (const Json& id : list) {
    const auto control = id.is_string() ? control_named(id.get<std::string>()) : std::nullopt;
    if (!control) throw InvalidInput(member + " names an unknown control " + dump_json(id) + ".");
    out.push_back(*control);
  }
  return out;
}

}  // namespace

RecallRequest recall_request_from_json(const Json& data) {
  static constexpr const char* MEMBERS[] = {"preset", "values", "leave_out", "include", "dry_run",
                                            "phantom_agreed"};
  for (const auto& [key, value] : data.items()) {
    if (std::find(std::begin(MEMBERS), std::end(MEMBERS), key) == std::end(MEMBERS)) {
      throw InvalidInput("A recall has no field \"" + key + "\".");
    }
  }
  RecallRequest request;
  const Json& preset = member_or_null(data, "preset");
  const Json& values = member_or_null(data, "values");
  // Equal null tests mean that neither or both were given; an explicit null counts as not given.
  if (preset.is_null() == values.is_null()) throw InvalidInput("Name a preset or give values to recall, not both.");
  if (!preset.is_null()) {
    if (!preset.is_string()) throw InvalidInput("preset must be the name of a preset.");
    request.target = preset.get<std::string>();
  } else {
    try {
      request.target = values_from_json(values, "the preset");
    } catch (const InvalidInput& e) {
      throw InvalidInput("Not recalled: " + message_of(e) + ".");
    }
  }
  request.leave_out = controls_named(data, "leave_out");
  request.include = controls_named(data, "include");
  // A control in both lists would contradict itself, so neither list takes precedence.
  for (std::size_t control : request.include) {
    if (std::find(request.leave_out.begin(), request.leave_out.end(), control) != request.leave_out.end()) {
      throw InvalidInput("The control \"" + control_id(control) + "\" is both left out and included.");
    }
  }
  const Json& dry_run = member_or_null(data, "dry_run");
  if (!dry_run.is_null() && !dry_run.is_boolean()) throw InvalidInput("dry_run must be true or false.");
  // The type test comes first, so a null flag reads as false without being converted.
  request.dry_run = dry_run.is_boolean() && dry_run.get<bool>();
  const Json& agreed = member_or_null(data, "phantom_agreed");
  if (!agreed.is_null() && !agreed.is_boolean()) throw InvalidInput("phantom_agreed must be true or false.");
  request.phantom_agreed = agreed.is_boolean() && agreed.get<bool>();
  return request;
}

}  // namespace lumivane
