#pragma once
// What the OSC side makes of each message, with no socket in sight: the address table, the
// types taken and sent, range refusals and relative steps, the newest value waiting per
// control, the 48V arm, the subscription leases, the rate limits and the count of what was
// dropped. The
// server feeds it messages, service states and meter frames and sends what it returns.
// Not thread-safe: its owner serialises the calls.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ui/backend/change.hpp"
#include "ui/backend/service_state.hpp"
#include "ui/osc/osc_message.hpp"
#include "ui/osc/osc_rate_limits.hpp"

namespace lumivane {

// An IPv4 address and UDP port, both in host order.
struct OscEndpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;

  std::string address_text() const;
  friend auto operator<=>(const OscEndpoint&, const OscEndpoint&) = default;
};

struct OscSend {
  OscEndpoint to;
  OscMessage message;

  bool operator==(const OscSend&) const = default;
};

// A change or a recall taken from the waiting values, for the service to run.
struct OscSubmission {
  OscEndpoint sender;
  std::string address;                  // the control's (or the recall's) address, for the answers
  std::variant<Change, std::string> what;  // a set, or the name of a preset to recall
  std::optional<int> before;            // the confirmed value when it was taken
  bool phantom_agreed = false;          // sent within an arm, so it may switch 48V on
};

// What a recall's report counts: the sets applied, and the values a safe or a leave-out held.
struct OscRecallCounts {
  std::int64_t applied = 0;
  std::int64_t held = 0;
};

// Why a datagram, message or reply was dropped or refused, for the log line.
enum class OscDrop { malformed, unknown_address, wrong_type, flood, outside_allow_list, send_limit };

class OscHandler {
 public:
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;

  static constexpr std::chrono::seconds ARM_WINDOW{10};
  static constexpr std::chrono::seconds DEFAULT_LEASE{10};
  static constexpr std::chrono::seconds MAX_LEASE{3600};
  // Meters are a steady stream: a tool that still wants them renews every minute.
  static constexpr std::chrono::seconds MAX_METER_LEASE{60};
  static constexpr std::size_t MAX_LEASES = 32;  // of each kind
  static constexpr std::size_t MAX_LEASES_PER_SENDER = 4;  // both kinds together, per sender address
  static constexpr std::chrono::milliseconds METER_INTERVAL{40};  // 25 Hz
  static constexpr std::chrono::seconds DROP_REPORT_INTERVAL{10};

  explicit OscHandler(Time now = Clock::now());

  // The flood guard: whether one more datagram from `sender` may be handled now, within its
  // own rate and the rate of all senders; counts a refusal.
  bool admit(std::uint32_t sender, Time now);

  // The messages of one datagram, in order: their answers, each alike answer once and at
  // most one /lumivane/error, the first refusal's, saying how many more there were.
  std::vector<OscSend> receive_datagram(const std::vector<OscMessage>& messages, const OscEndpoint& sender,
                                        Time now, const ServiceState& state);

  // One message from `sender`, given the service's state now: the answers to send at once.
  // A change or recall waits in the handler until take_next gives it out.
  std::vector<OscSend> receive(const OscMessage& message, const OscEndpoint& sender, Time now,
                               const ServiceState& state);

  // What of `items` may go now within each destination address's send limit; counts the rest.
  std::vector<OscSend> within_send_limit(std::vector<OscSend> items, Time now);

  bool has_waiting() const { return !order_.empty(); }

  // The oldest waiting change (holding the newest value sent for its control), resolved
  // against `state`, plus answers for a wait that came to nothing.
  struct Next {
    std::optional<OscSubmission> submission;
    std::vector<OscSend> answers;
  };
  Next take_next(const ServiceState& state);

  // Puts a submission the service turned away as busy back, unless a newer value waits.
  void put_back(OscSubmission submission);

  // The service confirmed `done`; `after` is its state now. A recall's answer carries its
  // counts after the name.
  std::vector<OscSend> confirmed(const OscSubmission& done, const ServiceState& after,
                                 const std::optional<OscRecallCounts>& counts = std::nullopt);
  // The service (or the recall's lookup) refused or failed `done` with `message`; a recall
  // that had begun has its counts after the message.
  std::vector<OscSend> refused(const OscSubmission& done, const std::string& message, const ServiceState& after,
                               const std::optional<OscRecallCounts>& counts = std::nullopt);

  // A new service state: every control whose confirmed value changed, and the connection
  // when it changed, to each state lease. `before` is absent on the first.
  std::vector<OscSend> state_changed(const ServiceState* before, const ServiceState& after, Time now);

  // A meter frame: four levels and four peaks to each meter lease, at 25 Hz at most.
  std::vector<OscSend> meters(const std::vector<double>& levels, const std::vector<double>& peaks, Time now);

  // Whether any lease of either kind is live; lapsed ones are forgotten.
  bool has_leases(Time now);

  void count(OscDrop reason);
  // One line for the log about what was dropped since the last, at most every 10 s.
  std::optional<std::string> drop_report(Time now);

 private:
  struct Waiting {
    OscEndpoint sender;
    std::variant<Change, std::string> what;
    bool phantom_agreed = false;
  };

  // Whether `sender`'s address is armed now; an arm serves one message.
  bool take_arm(const OscEndpoint& sender, Time now);

  std::vector<OscSend> subscribe(const OscMessage& message, const OscEndpoint& sender, Time now,
                                 const ServiceState& state, bool meters);
  std::vector<OscSend> wait(const std::string& address, Waiting waiting);
  void prune(Time now);
  std::size_t leases_of(std::uint32_t address) const;

  std::map<std::string, Waiting> waiting_;  // by the control's address
  std::vector<std::string> order_;          // addresses in the order they first waited
  std::map<std::string, int> in_flight_;    // values given to the service, not yet answered
  std::map<std::uint32_t, Time> armed_;     // sender address -> end of its 48V arm
  std::map<OscEndpoint, Time> state_leases_;
  std::map<OscEndpoint, Time> meter_leases_;
  std::optional<Time> last_meters_;

  OscRateLimits limits_;
  std::map<OscDrop, std::uint64_t> dropped_;
  std::optional<Time> last_report_;
};

// "48V would go on for input 2: send /lumivane/arm/phantom 1 first."
std::string arm_needed_text(const std::vector<int>& inputs);

// The address of a control as the OSC side names it ("/lumivane/input/1/gain").
std::string osc_address_of(ControlGroup group, Control field, int channel);

}  // namespace lumivane
