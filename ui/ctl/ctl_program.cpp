#include "ui/ctl/ctl_program.hpp"

#include "ui/common/errors.hpp"
#include "ui/ctl/ctl_answer.hpp"
#include "ui/ctl/ctl_client.hpp"
#include "ui/ctl/ctl_command.hpp"
#include "ui/ctl/ctl_format.hpp"

namespace lumivane {
namespace {

// What one command prints on success, as text and as JSON.
struct Printed {
  std::string text;
  Json json;
};

ServiceState connected_state(const Json& record) {
  ServiceState state = state_from_json(record);
  if (!state.connected) throw Failure("Not connected to a device.");
  if (!state.snapshot) throw Failure("No values have been read from the device yet.");
  return state;
}

Printed control_value(const Json& record, const ControlRef& control) {
  const ControlValue value = value_in(*connected_state(record).snapshot, control);
  return {value_text(value) + "\n", value_answer(control, value)};
}

Printed perform(const CtlAction& action, LumivaneClient& client) {
  if (const auto* get = std::get_if<GetCommand>(&action)) return control_value(client.state(), get->control);
  if (const auto* set = std::get_if<SetCommand>(&action)) {
    return control_value(client.post("set", change_request(change_for(*set))), set->control);
  }
  if (const auto* recall = std::get_if<RecallCommand>(&action)) {
    Json answer = client.post("recall", Json{{"preset", recall->name}});
    return {recall_text(recall->name, recall_from_json(answer)) + "\n", std::move(answer)};
  }
  if (std::holds_alternative<StateCommand>(action)) {
    Json record = client.state();
    return {state_text(state_from_json(record)), std::move(record)};
  }
  Json record;
  if (const auto* connect = std::get_if<ConnectCommand>(&action)) {
    record = client.post(
        "connect", Json{{"local_ip", connect->interface_address}, {"device_ip", connect->device_address}});
  } else {
    record = client.post("disconnect", Json::object());
  }
  return {connection_text(state_from_json(record)) + "\n", std::move(record)};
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
    const Printed printed = perform(command.action, client);
    out << (command.json ? dump_json(printed.json) + "\n" : printed.text) << std::flush;
    return CTL_DONE;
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
