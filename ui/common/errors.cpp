/*
 * Turns errno values into this program's exceptions, keeping the value as a system_category code
 * beside the system's text. throw_os_error chooses the type by value, while os_error gives a plain
 * NetworkError.
 */
#include "ui/common/errors.hpp"

#include <cerrno>
#include <cstring>

namespace lumivane {

std::string os_message(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  return strerror_r(err, buf, sizeof buf);
#else
  strerror_r(err, buf, sizeof buf);
  return buf;
#endif
}

std::string message_of(const std::exception& e) {
  if (const auto* error = dynamic_cast<const Error*>(&e)) return error->message();
  return e.what();
}

void throw_os_error(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT || err == EINPROGRESS) {
    // An operation still in progress is reported as timed out, in both text and code.
    const int shown = err == EINPROGRESS ? ETIMEDOUT : err;
    throw TimeoutError(os_message(shown), std::error_code(shown, std::system_category()));
  }
  throw os_error(err);
}

NetworkError os_error(int err) { return NetworkError(os_message(err), std::error_code(err, std::system_category())); }

}  // namespace lumivane
