#include "ui/ctl/ctl_client.hpp"

#include <chrono>
#include <thread>

#include "ui/common/errors.hpp"
#include "ui/ctl/ctl_answer.hpp"
#include "ui/run/http_client.hpp"

namespace lumivane {
namespace {

using namespace std::chrono_literals;

// A loaded machine may take a while to list its interfaces for /api/config.
constexpr auto READ_WAIT = 5s;
// The service answers a POST within a minute whatever its job does.
constexpr auto POST_WAIT = 70s;
// How long a job that outlasted its request is followed, and how often its state is read.
constexpr auto JOB_FOLLOW = 120s;
constexpr auto JOB_POLL = 200ms;
constexpr std::size_t MAX_ANSWER = 4 * 1024 * 1024;
constexpr const char* TIMEOUT_TEXT =
    "The device is taking longer than expected. Check its connection before retrying.";

// Turns a parse failure into nullopt, so callers can report a body that is not JSON through
// not_lumivane instead of as bad input.
std::optional<Json> json_of(const std::string& body) {
  try {
    return parse_json_text(body);
  } catch (const InvalidInput&) {
    return std::nullopt;
  }
}

}  // namespace

LumivaneClient::LumivaneClient(int port) : port_(port), host_("127.0.0.1:" + std::to_string(port)) {}

void LumivaneClient::not_answering() const {
  throw NetworkError("No Lumivane is answering on port " + std::to_string(port_) + ".");
}

void LumivaneClient::not_lumivane() const {
  throw NetworkError("What answers on port " + std::to_string(port_) + " is not Lumivane.");
}

Json LumivaneClient::fetch(const std::string& path) const {
  const auto answer = http_get(port_, path, host_, READ_WAIT, MAX_ANSWER);
  if (!answer) not_answering();
  auto body = json_of(answer->body);
  if (!body) not_lumivane();
  if (answer->status == 200) return *body;
  // An error status with a text "error" is the service speaking, so its message is passed on.
  // Without one, the answer is taken to come from some other program.
  if (const auto message = error_of(*body)) throw Failure(*message);
  not_lumivane();
}

Json LumivaneClient::state() const {
  Json record = fetch("/api/state");
  try {
    // Called only for its checks; the typed result is dropped and the record goes back as served.
    state_from_json(record);
  } catch (const InvalidInput&) {
    not_lumivane();
  }
  return record;
}

const std::string& LumivaneClient::token() {
  if (token_) return *token_;
  const Json config = fetch("/api/config");
  const Json& app = member_or_null(config, "app_id");
  const Json& token = member_or_null(config, "token");
  // Checked before the token is stored, so a program that does not identify itself as lumivane-ui
  // leaves the cache empty and is sent no POST.
  if (app != "lumivane-ui" || !token.is_string()) not_lumivane();
  return token_.emplace(token.get<std::string>());
}

Json LumivaneClient::post(const std::string& action, const Json& body) { return post_answer(action, body, false); }

Json LumivaneClient::recall(const Json& body) { return post_answer("recall", body, true); }

Json LumivaneClient::post_answer(const std::string& action, const Json& body, bool keep_report) {
  const auto answer = http_post(
      port_, "/api/" + action, host_,
      {{"X-DPRO-Token", token()}, {"Content-Type", "application/json"}, {"X-Lumivane-Source", "cli"}},
      dump_json(body), POST_WAIT, MAX_ANSWER);
  // The request may have been carried out even though no answer came, so it is not sent again.
  if (!answer)
    throw NetworkError("Lumivane on port " + std::to_string(port_) +
                       " stopped answering; the outcome is unknown.");
  auto reply = json_of(answer->body);
  if (!reply) not_lumivane();
  if (answer->status == 200) return *reply;
  // Must come before the status checks, which would turn a partial recall's report into a Failure
  // and lose its list of applied sets.
  if (keep_report && reply->is_object() && reply->contains("applied")) return *reply;
  if (answer->status != 504) {
    const auto message = error_of(*reply);
    throw Failure(message ? *message
                          : "Lumivane refused the request (HTTP " + std::to_string(answer->status) + ").");
  }
  // The job goes on after its request's wait; its end, and its own message, are in the state.
  const auto until = std::chrono::steady_clock::now() + JOB_FOLLOW;
  while (std::chrono::steady_clock::now() < until) {
    // state() throws if the service goes away meanwhile, which ends the wait early.
    Json record = state();
    const ServiceState now = state_from_json(record);
    if (now.busy) {
      std::this_thread::sleep_for(JOB_POLL);
      continue;
    }
    if (now.error) throw Failure(*now.error);
    return record;
  }
  throw Failure(TIMEOUT_TEXT);
}

}  // namespace lumivane
