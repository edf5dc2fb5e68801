#pragma once
// The four error kinds every layer throws. Each carries the message written for the user;
// a wrapped error keeps its cause. The HTTP layer maps them to 400 / 504 / 409.

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

namespace lumivane {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), message_(message), cause_(std::move(cause)) {}
  // The whole message: a user's text may hold U+0000, where what() would stop.
  const std::string& message() const noexcept { return message_; }
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::string message_;
  std::exception_ptr cause_;
};

// A request or value that is not acceptable (HTTP 400).
class InvalidInput : public Error {
 public:
  using Error::Error;
};

// A socket or operating-system failure, including a lost connection (HTTP 409).
class NetworkError : public Error {
 public:
  using Error::Error;
  NetworkError(const std::string& message, std::error_code code) : Error(message), code_(code) {}
  // The operating system's error behind this one; empty when there is none.
  const std::error_code& code() const noexcept { return code_; }

 private:
  std::error_code code_;
};

// A bounded wait ran out; also a network error wherever those are caught (HTTP 504).
class TimeoutError : public NetworkError {
 public:
  using NetworkError::NetworkError;
};

// Any other refusal or inconsistency: busy, not connected, read-back mismatch (HTTP 409).
class Failure : public Error {
 public:
  using Error::Error;
};

// The message to show for any exception: an Error's whole message, else what().
std::string message_of(const std::exception& e);

// A NetworkError (or TimeoutError for EAGAIN/ETIMEDOUT) from an errno value, which it keeps.
[[noreturn]] void throw_os_error(int err);

// A NetworkError from an errno value, whatever the value: for calls whose EAGAIN means
// "no resources" rather than "no time".
NetworkError os_error(int err);

// The operating system's text for an errno value.
std::string os_message(int err);

}  // namespace lumivane
