#pragma once
// lumivane-ctl's conversation with a running Lumivane over its HTTP API on loopback.
// NetworkError: nothing answers there as Lumivane. Failure: the service refused or failed,
// with its own message.

#include <optional>
#include <string>

#include "ui/common/json.hpp"

namespace lumivane {

class LumivaneClient {
 public:
  explicit LumivaneClient(int port);

  // The state record as served.
  Json state() const;

  // Posts `body` to /api/{action} and returns the answer to a job that succeeded; the
  // answer comes once the job is over, so a set is confirmed by then. When the service
  // took longer than a request may wait, follows the job to its end: its own message on
  // failure, else the state record after it.
  Json post(const std::string& action, const Json& body);

  // Posts a recall as post does, except that a recall that stopped partway comes back as its
  // report, with its "error" beside it, rather than as a Failure.
  Json recall(const Json& body);

 private:
  const std::string& token();
  // A GET's JSON answer; Failure with the service's message for an error answer.
  Json fetch(const std::string& path) const;
  [[noreturn]] void not_answering() const;
  [[noreturn]] void not_lumivane() const;
  Json post_answer(const std::string& action, const Json& body, bool keep_report);

  int port_;
  std::string host_;
  std::optional<std::string> token_;
};

}  // namespace lumivane
