/*
 * Words the error for a failed device connection, adding the advice only when the platform, the
 * errno and the elapsed time together point to a refusal by the host.
 */
#include "ui/controller/local_network_advice.hpp"

#include <cerrno>
#include <system_error>

namespace lumivane {

namespace {

// The errors with which the host itself refuses a program the local network.
bool host_refusal(int err) {
  return err == EHOSTUNREACH || err == EPERM;
}

}  // namespace

std::string device_network_message(HostPlatform platform, int err,
                                   std::chrono::steady_clock::duration elapsed) {
  std::string message = os_message(err);
  // The window is exclusive: EHOSTUNREACH after 49 ms gets the advice, after 50 ms only the
  // system's words.
  if (platform == HostPlatform::macos && host_refusal(err) && elapsed < LOCAL_REFUSAL_WINDOW) {
    message += ". ";
    message += LOCAL_NETWORK_ADVICE;
  }
  return message;
}

void throw_device_network_error(int err, std::chrono::steady_clock::duration elapsed) {
  if (!host_refusal(err)) throw_os_error(err);
  throw NetworkError(device_network_message(THIS_HOST, err, elapsed),
                     std::error_code(err, std::system_category()));
}

}  // namespace lumivane
