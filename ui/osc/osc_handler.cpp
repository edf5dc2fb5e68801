/*
 * Turns OSC messages into answers, leases and queued requests, and turns the service's results
 * back into OSC sends. receive answers at once or puts a request into waiting_; take_next hands
 * out the first in order_, and the caller must end each submission with confirmed, refused or
 * put_back, which clear its value from in_flight_. state_changed and meters spread news to the
 * lease holders. Sends are returned for the caller to carry out, and time and service state come
 * in as arguments. No method here takes a lock, so calls must not overlap.
 */
#include "ui/osc/osc_handler.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <string_view>

#include "ui/backend/phantom_consent.hpp"
#include "ui/common/ipv4_address.hpp"

namespace lumivane {
namespace {

constexpr std::string_view PREFIX = "/lumivane";
constexpr const char* ERROR_ADDRESS = "/lumivane/error";
constexpr const char* CONNECTED_ADDRESS = "/lumivane/connected";
constexpr const char* METERS_ADDRESS = "/lumivane/meters";
constexpr const char* RECALL_ADDRESS = "/lumivane/preset/recall";

constexpr int MAX_GAIN = 66;
// 66 is 22 whole steps, so rounding a gain within the range to the nearest step cannot leave the
// range.
constexpr int GAIN_STEP = 3;
constexpr int MAX_LEVEL = 255;

// What an address asks for. group, field and channel mean something only for control and step; the
// other kinds leave them at their defaults. A link has channel 0.
struct Target {
  enum class Kind { control, step, recall, arm, subscribe, meters_subscribe, connected } kind;
  ControlGroup group = ControlGroup::input;
  Control field = Control::gain;
  int channel = 0;
};

// The place of one control; channel counts from 1, and 0 marks a link, which belongs to the pair.
struct ControlSpot {
  ControlGroup group;
  Control field;
  int channel;
};

// The sixteen controls in the order a full report sends them.
constexpr std::array<ControlSpot, 16> ALL_CONTROLS = {{
    {ControlGroup::input, Control::gain, 1},     {ControlGroup::input, Control::phantom, 1},
    {ControlGroup::input, Control::hpf, 1},      {ControlGroup::input, Control::pad, 1},
    {ControlGroup::input, Control::mode, 1},     {ControlGroup::input, Control::gain, 2},
    {ControlGroup::input, Control::phantom, 2},  {ControlGroup::input, Control::hpf, 2},
    {ControlGroup::input, Control::pad, 2},      {ControlGroup::input, Control::mode, 2},
    {ControlGroup::output, Control::level, 1},   {ControlGroup::output, Control::mute, 1},
    {ControlGroup::output, Control::level, 2},   {ControlGroup::output, Control::mute, 2},
    {ControlGroup::input, Control::link, 0},     {ControlGroup::output, Control::link, 0},
}};

// Compares the fixed addresses first, then rebuilds each channel control's address with
// osc_address_of and compares it whole, so what is accepted and what is sent cannot drift apart.
// Only gain and level also answer to their address plus "/step".
std::optional<Target> target_of(std::string_view address) {
  using Kind = Target::Kind;
  if (!address.starts_with(PREFIX)) return std::nullopt;
  const std::string_view rest = address.substr(PREFIX.size());
  if (rest == "/preset/recall") return Target{Kind::recall};
  if (rest == "/arm/phantom") return Target{Kind::arm};
  if (rest == "/subscribe") return Target{Kind::subscribe};
  if (rest == "/meters/subscribe") return Target{Kind::meters_subscribe};
  if (rest == "/connected") return Target{Kind::connected};
  if (rest == "/link/inputs") return Target{Kind::control, ControlGroup::input, Control::link, 0};
  if (rest == "/link/outputs") return Target{Kind::control, ControlGroup::output, Control::link, 0};
  for (const ControlSpot& spot : ALL_CONTROLS) {
    // Links were already matched by their fixed addresses above.
    if (spot.channel == 0) continue;
    const std::string own = osc_address_of(spot.group, spot.field, spot.channel);
    if (address == own) return Target{Kind::control, spot.group, spot.field, spot.channel};
    if ((spot.field == Control::gain || spot.field == Control::level) && address == own + "/step") {
      return Target{Kind::step, spot.group, spot.field, spot.channel};
    }
  }
  return std::nullopt;
}

// The confirmed value in the units a Change carries: gain dB, raw level, 0/1, the mode.
int value_in(const DeviceSnapshot& snapshot, ControlGroup group, Control field, int channel) {
  // Links go first: their channel is 0, and channel - 1 below would index before the array.
  if (field == Control::link) return group == ControlGroup::input ? snapshot.input_link : snapshot.output_link;
  if (group == ControlGroup::input) {
    const InputRecord& in = snapshot.inputs[channel - 1];
    switch (field) {
      case Control::gain: return in.gain;
      case Control::phantom: return in.phantom;
      case Control::hpf: return in.hpf;
      case Control::pad: return in.pad;
      default: return in.mode;
    }
  }
  const OutputRecord& out = snapshot.outputs[channel - 1];
  return field == Control::level ? out.level : out.mute;
}

// Half a dB per raw unit, with the top at zero: 255 gives 0, 254 gives -0.5 and 0 gives -127.5.
double level_db(int raw) { return (raw - MAX_LEVEL) / 2.0; }

// A confirmed value as it is sent: gain int dB, level float dB, mode "mic"/"line", else 0/1.
OscArgument sent_value(Control field, int value) {
  switch (field) {
    case Control::level: return level_db(value);
    case Control::mode: return std::string(value == 1 ? "line" : "mic");
    default: return std::int64_t{value};
  }
}

// NaN and infinities count as no number. A NaN would slip through range tests such as `< 0 || >
// MAX_GAIN`, since both comparisons are false, and then reach lround.
std::optional<double> number(const OscArgument& argument) {
  if (const auto* i = std::get_if<std::int64_t>(&argument)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&argument)) {
    if (std::isfinite(*d)) return *d;
  }
  return std::nullopt;
}

// Any nonzero number is on, 0.5 included. A string is neither on nor off, not even "1".
std::optional<bool> on_off(const OscArgument& argument) {
  if (const auto* b = std::get_if<bool>(&argument)) return *b;
  if (auto n = number(argument)) return *n != 0;
  return std::nullopt;
}

// The lambda takes unsigned char because std::tolower is undefined for negative char values.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Refusals that read like the service's own.
constexpr const char* GAIN_RANGE = "Gain must be 0–66 dB in 3 dB steps.";
constexpr const char* LEVEL_RANGE = "Output level must be -127.5 to 0 dB.";
constexpr const char* MODE_RANGE = "Mode must be mic or line (0 or 1).";
constexpr const char* NEEDS_ARM =
    "48V is switched on only within 10 s of /lumivane/arm/phantom 1 from the same address.";
constexpr const char* NO_VALUES = "No confirmed values yet. Connect to a device first.";
constexpr const char* TOO_MANY_LEASES = "Too many subscriptions are open. Let one lapse and try again.";
constexpr const char* TOO_MANY_OWN_LEASES =
    "This address holds 4 subscriptions already. Let one lapse or end one and try again.";
constexpr const char* SUBSCRIBE_TYPE = "A subscription takes up to two numbers: seconds, then a reply port of 1–65535.";

// The refusal of an argument of the wrong type or count for `target`.
const char* type_refusal(const Target& target) {
  using Kind = Target::Kind;
  switch (target.kind) {
    case Kind::recall: return "A recall takes the preset's name as one string.";
    case Kind::arm: return "The arm takes 1, or 0 to disarm.";
    case Kind::subscribe:
    case Kind::meters_subscribe: return SUBSCRIBE_TYPE;
    case Kind::connected: return "The connection state is asked with no value.";
    case Kind::step:
      return target.field == Control::gain ? "A gain step must be one number of 3 dB steps."
                                           : "A level step must be one number in dB.";
    // Leaves for the second switch, where the wording depends on the field.
    case Kind::control: break;
  }
  switch (target.field) {
    case Control::gain: return "Gain must be one number in dB.";
    case Control::level: return "Output level must be one number in dB.";
    case Control::mode: return MODE_RANGE;
    default: return "On/off must be one value: 0 or 1, or true or false.";
  }
}

bool is_error(const OscSend& send) { return send.message.address == ERROR_ADDRESS; }

// The text must stay the last argument, since receive_datagram appends to it when a bundle has
// several refusals.
OscSend error_to(const OscEndpoint& to, const std::string& address, const std::string& message) {
  return {to, {ERROR_ADDRESS, {address, message}}};
}

// The confirmed value of one control to `to`, if there is one to send.
std::optional<OscSend> truth_to(const OscEndpoint& to, const ServiceState& state, ControlGroup group, Control field,
                                int channel) {
  if (!state.snapshot) return std::nullopt;
  return OscSend{to,
                 {osc_address_of(group, field, channel),
                  {sent_value(field, value_in(*state.snapshot, group, field, channel))}}};
}

// Why a value is refused, or the value in a Change's units.
using Reading = std::variant<int, std::string, OscDrop>;

// A wrong type comes back as an OscDrop, a value out of range as the text of the refusal, anything
// else as the value to set. receive counts only the first of these as a drop.
Reading absolute_value(Control field, const OscArgument& argument) {
  switch (field) {
    case Control::gain: {
      auto db = number(argument);
      if (!db) return OscDrop::wrong_type;
      if (*db < 0 || *db > MAX_GAIN) return std::string(GAIN_RANGE);
      // The range is tested before rounding to the nearest step: 31 dB is 10.33 steps and becomes
      // 30, 32 dB is 10.67 steps and becomes 33.
      return static_cast<int>(std::lround(*db / GAIN_STEP)) * GAIN_STEP;
    }
    case Control::level: {
      auto db = number(argument);
      if (!db) return OscDrop::wrong_type;
      if (*db < level_db(0) || *db > 0) return std::string(LEVEL_RANGE);
      // -10.3 dB gives 255 - 20.6 = 234.4 and so raw 234, which is sent back as -10.5 dB.
      return std::clamp(static_cast<int>(std::lround(MAX_LEVEL + 2 * *db)), 0, MAX_LEVEL);
    }
    case Control::mode: {
      if (const auto* text = std::get_if<std::string>(&argument)) {
        const std::string name = lower(*text);
        if (name == "mic") return 0;
        if (name == "line") return 1;
        return std::string(MODE_RANGE);
      }
      auto n = number(argument);
      if (!n) return OscDrop::wrong_type;
      // Compared exactly, so 0.5 is refused, not cut to 0 by the cast.
      if (*n != 0 && *n != 1) return std::string(MODE_RANGE);
      return static_cast<int>(*n);
    }
    default: {
      auto on = on_off(argument);
      if (!on) return OscDrop::wrong_type;
      return *on ? 1 : 0;
    }
  }
}

// `base` moved by the step in `argument`, stopping at the ends of the range.
Reading stepped_value(Control field, int base, const OscArgument& argument) {
  auto step = number(argument);
  if (!step) return OscDrop::wrong_type;
  // Far beyond any range; keeps the arithmetic finite.
  const double bounded = std::clamp(*step, -1000.0, 1000.0);
  if (field == Control::gain) {
    // The argument counts whole steps: 30 dB moved by 2 gives 36, and 63 moved by 5 gives 78, held
    // at 66. A step of 0.4 rounds to no move.
    return std::clamp(base + static_cast<int>(std::lround(bounded)) * GAIN_STEP, 0, MAX_GAIN);
  }
  // The argument is in dB, two raw units each: raw 200 moved by -1.5 gives 197, while -0.2 gives
  // 199.6 and rounds back to 200.
  return std::clamp(static_cast<int>(std::lround(base + 2 * bounded)), 0, MAX_LEVEL);
}

// Numbers out of range are clamped, not refused. A negative one becomes 0, which ends the lease in
// subscribe; fractions are cut, so 0.9 ends it too.
std::optional<int> lease_seconds(const OscArgument& argument) {
  auto n = number(argument);
  if (!n) return std::nullopt;
  return static_cast<int>(std::clamp(*n, 0.0, static_cast<double>(OscHandler::MAX_LEASE.count())));
}

}  // namespace

std::string arm_needed_text(const std::vector<int>& inputs) {
  return "48V would go on for " + inputs_text(inputs) + ": send /lumivane/arm/phantom 1 first.";
}

std::string OscEndpoint::address_text() const { return Ipv4Address(address).text(); }

// For controls these strings are also the keys of waiting_ and in_flight_, and target_of matches
// against them, so a change here alters what is accepted as well as what is sent.
std::string osc_address_of(ControlGroup group, Control field, int channel) {
  if (field == Control::link) return group == ControlGroup::input ? "/lumivane/link/inputs" : "/lumivane/link/outputs";
  return std::string(PREFIX) + "/" + std::string(name_of(group)) + "/" + std::to_string(channel) + "/" +
         std::string(name_of(field));
}

OscHandler::OscHandler(Time now) : limits_(now) {}

bool OscHandler::admit(std::uint32_t sender, Time now) {
  if (limits_.admit(sender, now)) return true;
  count(OscDrop::flood);
  return false;
}

// Handles the messages in order and merges their answers: equal ones go out once, and at most one
// error goes out per datagram. Each message acts on the state its predecessors left, so an arm
// early in a bundle serves a 48V message later in it.
std::vector<OscSend> OscHandler::receive_datagram(const std::vector<OscMessage>& messages,
                                                  const OscEndpoint& sender, Time now, const ServiceState& state) {
  std::vector<OscSend> out;
  std::size_t refusals = 0;
  std::size_t first_error = 0;
  for (const OscMessage& message : messages) {
    for (OscSend& answer : receive(message, sender, now, state)) {
      if (is_error(answer)) {
        if (refusals++ == 0) {
          // An index, not a pointer, because later push_backs may move the elements.
          first_error = out.size();
          out.push_back(std::move(answer));
        }
      } else if (std::find(out.begin(), out.end(), answer) == out.end()) {
        out.push_back(std::move(answer));
      }
    }
  }
  if (refusals > 1) {
    // With three refusals the first one's text gains " (and 2 more in this bundle)".
    auto& text = std::get<std::string>(out[first_error].message.arguments.back());
    text += " (and " + std::to_string(refusals - 1) + " more in this bundle)";
  }
  return out;
}

// Each item is judged on its own, so part of a batch may go out while the rest is dropped and
// counted. Meter frames are held to a rate of their own.
std::vector<OscSend> OscHandler::within_send_limit(std::vector<OscSend> items, Time now) {
  std::erase_if(items, [&](const OscSend& item) {
    const bool meter_frame = item.message.address == METERS_ADDRESS;
    if (limits_.may_send(item.to.address, now,
                         meter_frame ? OscRateLimits::METER_SENDS_PER_SECOND : OscRateLimits::SENDS_PER_SECOND)) {
      return false;
    }
    count(OscDrop::send_limit);
    return true;
  });
  return items;
}

// Answers at once, or queues the request and returns nothing. A `break` out of the switch means
// the arguments do not fit the address and leads to the shared count and refusal at the bottom.
std::vector<OscSend> OscHandler::receive(const OscMessage& message, const OscEndpoint& sender, Time now,
                                         const ServiceState& state) {
  using Kind = Target::Kind;
  const auto target = target_of(message.address);
  if (!target) {
    count(OscDrop::unknown_address);
    return {};
  }
  const auto& args = message.arguments;
  switch (target->kind) {
    case Kind::subscribe:
    case Kind::meters_subscribe:
      return subscribe(message, sender, now, state, target->kind == Kind::meters_subscribe);
    case Kind::connected:
      if (!args.empty()) break;
      return {{sender, {CONNECTED_ADDRESS, {std::int64_t{state.connected}}}}};
    case Kind::arm: {
      if (args.size() != 1 || !on_off(args[0])) break;
      if (*on_off(args[0])) {
        // Held by IP address without the port, so the message that uses the arm may come from
        // another port. Arming again restarts the window.
        armed_[sender.address] = now + ARM_WINDOW;
      } else {
        armed_.erase(sender.address);
      }
      return {};
    }
    // The arm is spent here even if the preset turns out not to need it; without a live one the
    // recall still waits, marked as not agreed. All recalls share one key, so a newer one replaces
    // a waiting one, whoever sent it.
    case Kind::recall: {
      const auto* name = args.size() == 1 ? std::get_if<std::string>(&args[0]) : nullptr;
      if (!name) break;
      // Whether the preset switches 48V on is known only against the values when it runs.
      return wait(RECALL_ADDRESS, {sender, *name, take_arm(sender, now)});
    }
    case Kind::control:
    case Kind::step: {
      const Target::Kind kind = target->kind;
      const ControlGroup group = target->group;
      const Control field = target->field;
      const int channel = target->channel;
      // A control address without a value is a question, answered with the confirmed value even if
      // another is waiting.
      if (args.empty() && kind == Kind::control) {
        if (auto truth = truth_to(sender, state, group, field, channel)) return {*truth};
        return {error_to(sender, message.address, NO_VALUES)};
      }
      // The control's address without "/step", so steps and absolute values share one place in the
      // queue and one in-flight entry.
      const std::string address = osc_address_of(group, field, channel);
      // The confirmed value goes along with the error, so a client that already shows its new
      // value can return to the real one.
      auto refuse = [&](const std::string& why) {
        std::vector<OscSend> out{error_to(sender, address, why)};
        if (auto truth = truth_to(sender, state, group, field, channel)) out.push_back(*truth);
        return out;
      };
      if (args.size() != 1) {
        count(OscDrop::wrong_type);
        return refuse(type_refusal(*target));
      }
      Reading reading;
      if (kind == Kind::control) {
        reading = absolute_value(field, args[0]);
      } else {
        // Steps add up: the newest waiting value is the base, else the one the service is
        // setting, else the confirmed one.
        std::optional<int> base;
        // With 30 dB confirmed, two quick steps of 1 wait as 33 and then 36. std::get<Change>
        // holds because recalls wait only under RECALL_ADDRESS.
        if (auto it = waiting_.find(address); it != waiting_.end()) base = std::get<Change>(it->second.what).value;
        if (auto it = in_flight_.find(address); !base && it != in_flight_.end()) base = it->second;
        if (!base && state.snapshot) base = value_in(*state.snapshot, group, field, channel);
        if (!base) return {error_to(sender, address, NO_VALUES)};
        reading = stepped_value(field, *base, args[0]);
      }
      if (const auto* drop = std::get_if<OscDrop>(&reading)) {
        count(*drop);
        return refuse(type_refusal(*target));
      }
      if (const auto* why = std::get_if<std::string>(&reading)) return refuse(*why);
      const int value = std::get<int>(reading);
      bool agreed = false;
      // The arm is taken only once the value has been read, so a malformed argument does not spend
      // it. Switching off needs none; switching on needs one even where the snapshot already shows
      // 48V on.
      if (field == Control::phantom && value == 1) {
        if (!take_arm(sender, now)) return refuse(NEEDS_ARM);
        agreed = true;
      }
      // Without a snapshot the effect on 48V cannot be worked out yet; the link then waits as not
      // agreed, and take_next tests it against the snapshot it is given.
      if (field == Control::link && group == ControlGroup::input && value == 1 && state.snapshot) {
        // The link copies input 1 over input 2, 48V included.
        const std::vector<int> inputs = phantom_switched_on_by_link(*state.snapshot);
        if (!inputs.empty()) {
          if (!take_arm(sender, now)) return refuse(arm_needed_text(inputs));
          agreed = true;
        }
      }
      return wait(address, {sender, Change{group, field, channel, value}, agreed});
    }
  }
  count(OscDrop::wrong_type);
  return {error_to(sender, message.address, type_refusal(*target))};
}

// Opens, renews or ends a lease. `seconds` doubles as the validity flag: any bad argument empties
// it, and the single refusal below covers them all before anything is changed.
std::vector<OscSend> OscHandler::subscribe(const OscMessage& message, const OscEndpoint& sender, Time now,
                                           const ServiceState& state, bool meters) {
  const auto& args = message.arguments;
  std::optional<int> seconds = static_cast<int>(DEFAULT_LEASE.count());
  OscEndpoint to = sender;
  if (args.size() > 2) seconds.reset();
  if (seconds && !args.empty()) seconds = lease_seconds(args[0]);
  if (seconds && args.size() == 2) {
    auto port = number(args[1]);
    // Tested on the double, because casting one that does not fit a uint16_t is undefined. A
    // fraction is cut, and the lease then belongs to the sender's IP address at that port.
    if (!port || *port < 1 || *port > 65535) {
      seconds.reset();
    } else {
      to.port = static_cast<std::uint16_t>(*port);
    }
  }
  if (!seconds) {
    count(OscDrop::wrong_type);
    return {error_to(sender, message.address, SUBSCRIBE_TYPE)};
  }
  // A cap, not a refusal; an asked 0 stays 0 and still ends the lease.
  if (meters) seconds = std::min(*seconds, static_cast<int>(MAX_METER_LEASE.count()));
  // Lapsed leases go first, or they would count against the limits below.
  prune(now);
  auto& leases = meters ? meter_leases_ : state_leases_;
  if (*seconds == 0) {
    leases.erase(to);
    return {};
  }
  // Renewals pass both limits, so a full table does not shut out those already in it.
  const bool fresh = !leases.contains(to);
  if (fresh && leases.size() >= MAX_LEASES) return {error_to(sender, message.address, TOO_MANY_LEASES)};
  // leases_of adds up both tables, while MAX_LEASES is held against each table by itself.
  if (fresh && leases_of(to.address) >= MAX_LEASES_PER_SENDER) {
    return {error_to(sender, message.address, TOO_MANY_OWN_LEASES)};
  }
  leases[to] = now + std::chrono::seconds(*seconds);
  // Renewals are silent, and a meter subscriber gets its first message with the next meter frame.
  if (!fresh || meters) return {};
  // A new subscriber starts from the whole truth.
  std::vector<OscSend> out{{to, {CONNECTED_ADDRESS, {std::int64_t{state.connected}}}}};
  for (const ControlSpot& spot : ALL_CONTROLS) {
    if (auto truth = truth_to(to, state, spot.group, spot.field, spot.channel)) out.push_back(*truth);
  }
  return out;
}

// A newer request replaces the waiting one, sender and agreement included, but keeps its place in
// order_, so a fast fader takes one slot and is not pushed back. order_ and waiting_ must hold the
// same addresses, each once; change them together.
std::vector<OscSend> OscHandler::wait(const std::string& address, Waiting waiting) {
  if (!waiting_.contains(address)) order_.push_back(address);
  waiting_.insert_or_assign(address, std::move(waiting));
  return {};
}

// Finds and spends the arm in one step: a late one is removed as well but gives false. The last
// moment of the window still counts.
bool OscHandler::take_arm(const OscEndpoint& sender, Time now) {
  auto arm = armed_.find(sender.address);
  if (arm == armed_.end()) return false;
  const bool live = now <= arm->second;
  armed_.erase(arm);
  return live;
}

// Hands out one submission at most. A link refused here adds its answers and the loop goes on to
// the next address, so `answers` may be filled with or without a submission.
OscHandler::Next OscHandler::take_next(const ServiceState& state) {
  Next next;
  while (!order_.empty() && !next.submission) {
    // A copy, since erasing the front destroys the string it came from.
    const std::string address = order_.front();
    order_.erase(order_.begin());
    // Relies on each address in order_ having an entry in waiting_; an empty node has no mapped().
    // `waiting` refers into the node, which therefore has to outlive its use.
    auto node = waiting_.extract(address);
    Waiting& waiting = node.mapped();
    OscSubmission submission{waiting.sender, address, std::move(waiting.what), std::nullopt, waiting.phantom_agreed};
    if (const auto* change = std::get_if<Change>(&submission.what)) {
      // 48V may have gone on for input 1 while the link waited.
      if (change->field == Control::link && change->group == ControlGroup::input && change->value == 1 &&
          !submission.phantom_agreed && state.snapshot) {
        const std::vector<int> inputs = phantom_switched_on_by_link(*state.snapshot);
        if (!inputs.empty()) {
          next.answers.push_back(error_to(submission.sender, address, arm_needed_text(inputs)));
          if (auto truth = truth_to(submission.sender, state, change->group, change->field, change->channel)) {
            next.answers.push_back(*truth);
          }
          continue;
        }
      }
      // The base for steps that arrive while the service works. Recalls set none, having no single
      // value to step from.
      in_flight_[address] = change->value;
      // Lets confirmed tell whether the value really moved. It is taken now and not on arrival,
      // because submissions handed out in between may have changed it.
      if (state.snapshot) submission.before = value_in(*state.snapshot, change->group, change->field, change->channel);
    }
    next.submission = std::move(submission);
  }
  return next;
}

// Returns a submission to the front of the queue, keeping its agreement to 48V. If a newer request
// for the same address has come meanwhile, that one stands and this one is let go.
void OscHandler::put_back(OscSubmission submission) {
  in_flight_.erase(submission.address);
  if (waiting_.contains(submission.address)) return;
  order_.insert(order_.begin(), submission.address);
  waiting_.emplace(submission.address,
                   Waiting{submission.sender, std::move(submission.what), submission.phantom_agreed});
}

std::vector<OscSend> OscHandler::confirmed(const OscSubmission& done, const ServiceState& after,
                                           const std::optional<OscRecallCounts>& counts) {
  in_flight_.erase(done.address);
  const auto* change = std::get_if<Change>(&done.what);
  if (!change) {
    // A recall is answered with its name, followed by the applied and held counts when there are
    // any.
    OscMessage answer{RECALL_ADDRESS, {std::get<std::string>(done.what)}};
    if (counts) answer.arguments.insert(answer.arguments.end(), {counts->applied, counts->held});
    return {{done.sender, std::move(answer)}};
  }
  auto truth = truth_to(done.sender, after, change->group, change->field, change->channel);
  if (!truth) return {};
  // A subscriber hears of a change with every other subscriber; only an unchanged value
  // would leave it unanswered.
  const bool subscribed = state_leases_.contains(done.sender);
  // Setting a gain of 30 to 30 gives state_changed nothing to tell, so the sender is answered
  // here. An unknown `before` counts as unchanged and is answered as well.
  const bool changed = after.snapshot && done.before &&
                       value_in(*after.snapshot, change->group, change->field, change->channel) != *done.before;
  if (subscribed && changed) return {};
  return {*truth};
}

std::vector<OscSend> OscHandler::refused(const OscSubmission& done, const std::string& message,
                                         const ServiceState& after, const std::optional<OscRecallCounts>& counts) {
  in_flight_.erase(done.address);
  std::vector<OscSend> out{error_to(done.sender, done.address, message)};
  // Here the counts may follow the text, as this error does not pass through the merging in
  // receive_datagram.
  if (counts) out[0].message.arguments.insert(out[0].message.arguments.end(), {counts->applied, counts->held});
  if (const auto* change = std::get_if<Change>(&done.what)) {
    if (auto truth = truth_to(done.sender, after, change->group, change->field, change->channel)) {
      out.push_back(*truth);
    }
  }
  return out;
}

// Compares two states and sends each difference to every state subscriber. With no `before`, or
// one without a snapshot, all sixteen values count as new; with no snapshot in `after`, only the
// connection state can be news.
std::vector<OscSend> OscHandler::state_changed(const ServiceState* before, const ServiceState& after, Time now) {
  prune(now);
  std::vector<OscSend> news;
  if (!before || before->connected != after.connected) {
    // The destination stays empty here and is filled in for each lease below.
    news.push_back({{}, {CONNECTED_ADDRESS, {std::int64_t{after.connected}}}});
  }
  if (after.snapshot) {
    for (const ControlSpot& spot : ALL_CONTROLS) {
      const int value = value_in(*after.snapshot, spot.group, spot.field, spot.channel);
      if (before && before->snapshot &&
          value_in(*before->snapshot, spot.group, spot.field, spot.channel) == value) {
        continue;
      }
      news.push_back({{}, {osc_address_of(spot.group, spot.field, spot.channel), {sent_value(spot.field, value)}}});
    }
  }
  std::vector<OscSend> out;
  // Three changes and two subscribers make six sends, grouped by subscriber.
  out.reserve(news.size() * state_leases_.size());
  for (const auto& [to, until] : state_leases_) {
    for (const OscSend& item : news) out.push_back({to, item.message});
  }
  return out;
}

std::vector<OscSend> OscHandler::meters(const std::vector<double>& levels, const std::vector<double>& peaks,
                                        Time now) {
  prune(now);
  // Leaves before last_meters_ is touched, so an unusable frame or one without listeners does not
  // use up the interval.
  if (meter_leases_.empty() || levels.size() != 4) return {};
  // Frames that come too soon are skipped, not kept for later; one interval serves all
  // subscribers.
  if (last_meters_ && now - *last_meters_ < METER_INTERVAL) return {};
  last_meters_ = now;
  OscMessage message{METERS_ADDRESS, {}};
  for (double level : levels) message.arguments.emplace_back(level);
  // A missing peak is replaced by its level, so the message always has four levels followed by
  // four peaks.
  for (std::size_t i = 0; i < 4; ++i) message.arguments.emplace_back(i < peaks.size() ? peaks[i] : levels[i]);
  std::vector<OscSend> out;
  for (const auto& [to, until] : meter_leases_) out.push_back({to, message});
  return out;
}

// Prunes first, so a lapsed lease does not count as open.
bool OscHandler::has_leases(Time now) {
  prune(now);
  return !state_leases_.empty() || !meter_leases_.empty();
}

// A lease is over at its end time, hence `<=`, while an arm still holds at its own, hence `<`,
// which matches take_arm.
void OscHandler::prune(Time now) {
  std::erase_if(state_leases_, [now](const auto& lease) { return lease.second <= now; });
  std::erase_if(meter_leases_, [now](const auto& lease) { return lease.second <= now; });
  std::erase_if(armed_, [now](const auto& arm) { return arm.second < now; });
}

// Counts by IP address across all ports and both tables, so asking for other reply ports gives a
// sender no extra room.
std::size_t OscHandler::leases_of(std::uint32_t address) const {
  const auto mine = [address](const auto& lease) { return lease.first.address == address; };
  return static_cast<std::size_t>(std::count_if(state_leases_.begin(), state_leases_.end(), mine) +
                                  std::count_if(meter_leases_.begin(), meter_leases_.end(), mine));
}

void OscHandler::count(OscDrop reason) { ++dropped_[reason]; }

// Gives nothing, and leaves the counts to grow, while there are none or the interval since the
// last report is still running. The first report need not wait. Making one clears the counts, so
// the next starts from zero.
std::optional<std::string> OscHandler::drop_report(Time now) {
  if (dropped_.empty()) return std::nullopt;
  if (last_report_ && now - *last_report_ < DROP_REPORT_INTERVAL) return std::nullopt;
  last_report_ = now;
  static constexpr std::pair<OscDrop, const char*> NAMES[] = {
      {OscDrop::malformed, "malformed"},
      {OscDrop::unknown_address, "unknown address"},
      {OscDrop::wrong_type, "wrong type"},
      {OscDrop::flood, "over the rate limit"},
      {OscDrop::outside_allow_list, "from outside the allow list"},
      {OscDrop::send_limit, "replies over a destination's 50 a second"},
  };
  std::uint64_t total = 0;
  std::string parts;
  // The order of NAMES sets the order of the text: three floods and one wrong type read "OSC:
  // dropped 4 messages (1 wrong type, 3 over the rate limit)."
  for (const auto& [reason, name] : NAMES) {
    auto it = dropped_.find(reason);
    if (it == dropped_.end()) continue;
    total += it->second;
    parts += (parts.empty() ? "" : ", ") + std::to_string(it->second) + " " + name;
  }
  dropped_.clear();
  return "OSC: dropped " + std::to_string(total) + " message" + (total == 1 ? "" : "s") + " (" + parts + ").";
}

}  // namespace lumivane
