// Any datagram: the decoder either refuses it as invalid input or gives messages that the
// handler takes without fault, and every answer the handler gives packs into a datagram
// that decodes back to one message at the answer's address.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ui/backend/demo_changes.hpp"
#include "ui/common/errors.hpp"
#include "ui/osc/osc_codec.hpp"
#include "ui/osc/osc_handler.hpp"

namespace lumivane {
namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "mismatch: %s\n", what);
    std::abort();
  }
}

void check_answers(const std::vector<OscSend>& answers) {
  for (const OscSend& answer : answers) {
    std::string bytes;
    try {
      bytes = encode_message(answer.message);
    } catch (const InvalidInput&) {
      continue;  // too large for a datagram: the server drops it
    }
    const auto back = decode_packet(bytes);
    check(back.size() == 1 && back[0].address == answer.message.address, "an answer that does not read back");
  }
}

}  // namespace
}  // namespace lumivane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumivane;
  using namespace std::chrono_literals;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<OscMessage> messages;
  try {
    messages = decode_packet(bytes);
  } catch (const InvalidInput& e) {
    check(*e.what() != '\0', "a refusal without a message");
    return 0;
  }
  ServiceState state;
  state.connected = true;
  state.demo = true;
  state.snapshot = demo_snapshot();
  const OscHandler::Time now = OscHandler::Time{} + 1000s;
  OscHandler handler(now);
  const OscEndpoint sender{0x7f000001, 50000};
  check(handler.admit(sender.address, now), "a first datagram refused");
  auto answers = handler.receive_datagram(messages, sender, now, state);
  check_answers(handler.within_send_limit(answers, now));
  std::size_t errors = 0;
  for (const OscSend& answer : answers) errors += answer.message.address == "/lumivane/error";
  check(errors <= 1, "more than one error for one datagram");
  // Everything that waits goes through, half confirmed and half refused.
  for (bool confirm = true; handler.has_waiting(); confirm = !confirm) {
    auto next = handler.take_next(state);
    check_answers(next.answers);
    if (!next.submission) continue;
    check_answers(confirm ? handler.confirmed(*next.submission, state)
                          : handler.refused(*next.submission, "Refused.", state));
  }
  check_answers(handler.state_changed(nullptr, state, now + 1s));
  check_answers(handler.meters({-20, -21, -22, -23}, {-10, -11, -12, -13}, now + 1s));
  return 0;
}
