#include "ui/ctl/ctl_program.hpp"

#include <optional>

#include "ui/backend/phantom_consent.hpp"
#include "ui/common/errors.hpp"
#include "ui/ctl/ctl_answer.hpp"
#include "ui/ctl/ctl_client.hpp"
#include "ui/ctl/ctl_command.hpp"
#include "ui/ctl/ctl_format.hpp"

namespace lumivane {
namespace {

// What one command prints, as text and as JSON; a recall that stopped partway prints its
// report too, with its reason on standard error.
struct Printed {
  std::string text;
  Json json;
  std::optional<std::string> failure;
};

ServiceState connected_state(const Json& record) {
  ServiceState state = state_from_json(record);
  if (!state.connected) throw Failure("Not connected to a device.");
  if (!state.snapshot) throw Failure("No values have been read from the device yet.");
  return state;
}

Printed control_value(const Json& record, const ControlRef& control) {
  const ControlValue value = value_in(*connected_state(record).snapshot, control);
  return {value_text(value) + "\n", value_answer(control, value), std::nullopt};
}

// Refuses, before anything is sent, a change that would switch 48V on for `inputs` unasked.
void refuse_phantom(const std::vector<int>& inputs, const std::string& what, bool phantom_ok) {
  if (inputs.empty() || phantom_ok) return;
  throw Failure(what + " switches 48V on for " + inputs_text(inputs) + ": add --phantom-ok to allow it.");
}

Printed perform(const CtlCommand& command, LumivaneClient& client) {
  const CtlAction& action = command.action;
  if (const auto* get = std::get_if<GetCommand>(&action)) return control_value(client.state(), get->control);
  if (const auto* set = std::get_if<SetCommand>(&action)) {
    const Change change = change_for(*set);
    if (change.field == Control::link && change.group == ControlGroup::input && change.value == 1) {
      // The link copies input 1 over input 2, 48V included.
      const ServiceState now = state_from_json(client.state());
      if (now.snapshot) refuse_phantom(phantom_switched_on_by_link(*now.snapshot), "Linking the inputs", command.phantom_ok);
    }
    return control_value(client.post("set", change_request(change)), set->control);
  }
  if (const auto* recall = std::get_if<RecallCommand>(&action)) {
    Json body{{"preset", recall->name}};
    if (!command.phantom_ok) {
      // The dry run sends nothing to the device; the recall itself is refused as well when
      // the values move in between.
      const Json dry = client.post("recall", Json{{"preset", recall->name}, {"dry_run", true}});
      refuse_phantom(phantom_going_on(dry), "Recalling \u201c" + recall->name + "\u201d", false);
    } else {
      body["phantom_agreed"] = true;
    }
    Json answer = client.recall(body);
    const RecallAnswer report = recall_from_json(answer);
    std::optional<std::string> failure;
    // The device's own words for the failed set; the answer's may be the fixed time-out text.
    if (report.failed) failure = report.failed_message.empty() ? report.error.value_or("") : report.failed_message;
    return {recall_text(recall->name, report) + "\n", std::move(answer), failure};
  }
  if (std::holds_alternative<StateCommand>(action)) {
    Json record = client.state();
    return {state_text(state_from_json(record)), std::move(record), std::nullopt};
  }
  Json record;
  if (const auto* connect = std::get_if<ConnectCommand>(&action)) {
    record = client.post(
        "connect", Json{{"local_ip", connect->interface_address}, {"device_ip", connect->device_address}});
  } else {
    record = client.post("disconnect", Json::object());
  }
  return {connection_text(state_from_json(record)) + "\n", std::move(record), std::nullopt};
}

}  // namespace

int run_ctl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CtlCommand command;
  try {
    command = parse_ctl_command(args);
  } catch (const NoCommand& e) {
    err << ctl_usage() << "lumivane-ctl: error: " << message_of(e) << std::endl;
    return CTL_USAGE;
  } catch (const InvalidInput& e) {
    // A mistaken word gets one line that names it, not the whole usage in front of it.
    err << "lumivane-ctl: error: " << message_of(e) << " (see lumivane-ctl --help)" << std::endl;
    return CTL_USAGE;
  }
  if (std::holds_alternative<HelpCommand>(command.action)) {
    out << ctl_usage() << std::flush;
    return CTL_DONE;
  }
  int status = CTL_REFUSED;
  std::string message;
  try {
    LumivaneClient client(command.port);
    const Printed printed = perform(command, client);
    out << (command.json ? dump_json(printed.json) + "\n" : printed.text) << std::flush;
    if (!printed.failure) return CTL_DONE;
    err << *printed.failure << std::endl;
    return CTL_REFUSED;
  } catch (const TimeoutError& e) {
    message = message_of(e);
  } catch (const NetworkError& e) {
    status = CTL_NOT_ANSWERING;
    message = message_of(e);
  } catch (const std::exception& e) {
    message = message_of(e);
  }
  if (command.json) out << dump_json(Json{{"error", message}}) << std::endl;
  err << message << std::endl;
  return status;
}

}  // namespace lumivane
