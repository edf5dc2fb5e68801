// The OSC side's decisions, with no socket: addresses, types, ranges, steps, the 48V arm,
// the newest value waiting and the leases, on a clock the tests move by hand.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "ui/backend/controller_service.hpp"
#include "tests/osc/osc_print.hpp"
#include "ui/osc/osc_handler.hpp"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using Time = OscHandler::Time;

const OscEndpoint SENDER{0x7f000001, 50000};
const OscEndpoint OTHER{0x7f000002, 50000};

// Connected, with the demo's values, which the tests lean on: input 1 at 24 dB with 48V on, input
// 2 at 18 dB in mic mode with 48V off, both outputs at raw 252 (-1.5 dB), the inputs unlinked and
// the outputs linked. A change to the demo snapshot shifts expectations throughout.
ServiceState demo_state() {
  ServiceState state;
  state.connected = true;
  state.demo = true;
  state.snapshot = ControllerService::demo_snapshot();
  return state;
}

// GoogleTest builds a new fixture for each test, so the queue, leases, arms and rate counts start
// empty. No real clock is passed in: time moves only when a test changes `now` or hands over a
// later moment.
class OscHandlerTest : public ::testing::Test {
 protected:
  Time now = Time{} + 1000s;
  // Built from `now`, which has to stay declared above it, as members are initialised in the order
  // of declaration.
  OscHandler handler{now};
  ServiceState state = demo_state();

  // Returns only the replies that are due at once. An accepted change gives none: it waits inside
  // the handler until take_next() hands it out, and its sender is answered through confirmed() or
  // refused().
  std::vector<OscSend> send(const std::string& address, std::vector<OscArgument> args = {},
                            const OscEndpoint& from = SENDER) {
    return handler.receive({address, std::move(args)}, from, now, state);
  }
  // The change that would go to the service next, if any.
  std::optional<Change> next_change() {
    // A change taken here counts as being with the service until the handler is told its outcome,
    // so later steps build on it. A waiting recall would make std::get throw, so use this only
    // where a Change is expected.
    auto next = handler.take_next(state);
    if (!next.submission) return std::nullopt;
    return std::get<Change>(next.submission->what);
  }
};

OscMessage error_message(const std::string& address, const std::string& text) {
  return {"/lumivane/error", {address, text}};
}

// Gain goes to the nearest multiple of 3 dB: 31.4 is 10.47 steps and becomes 30, while 31.6 is
// 10.53 steps and becomes 33. Level becomes 255 + 2 x dB, rounded: -6.5 gives 242, -6.3 gives
// 242.4 and so 242 too, and -127.5 gives 0. A link belongs to no single channel and carries
// channel 0.
TEST_F(OscHandlerTest, AbsoluteValuesBecomeTheServicesUnits) {
  struct Case {
    const char* name;
    std::string address;
    OscArgument argument;
    ControlGroup group;
    Control field;
    int channel;
    int want;
  };
  const Case cases[] = {
      {"gain int", "/lumivane/input/1/gain", std::int64_t{30}, ControlGroup::input, Control::gain, 1, 30},
      {"gain float to nearest step", "/lumivane/input/2/gain", 31.4, ControlGroup::input, Control::gain, 2, 30},
      {"gain float rounds up", "/lumivane/input/2/gain", 31.6, ControlGroup::input, Control::gain, 2, 33},
      {"gain top", "/lumivane/input/1/gain", 66.0, ControlGroup::input, Control::gain, 1, 66},
      {"gain bottom", "/lumivane/input/1/gain", std::int64_t{0}, ControlGroup::input, Control::gain, 1, 0},
      {"level float", "/lumivane/output/1/level", -6.0, ControlGroup::output, Control::level, 1, 243},
      {"level half step", "/lumivane/output/2/level", -6.5, ControlGroup::output, Control::level, 2, 242},
      {"level nearest", "/lumivane/output/2/level", -6.3, ControlGroup::output, Control::level, 2, 242},
      {"level int", "/lumivane/output/2/level", std::int64_t{-127}, ControlGroup::output, Control::level, 2, 1},
      {"level floor", "/lumivane/output/2/level", -127.5, ControlGroup::output, Control::level, 2, 0},
      {"level top", "/lumivane/output/1/level", 0.0, ControlGroup::output, Control::level, 1, 255},
      {"hpf int", "/lumivane/input/1/hpf", std::int64_t{0}, ControlGroup::input, Control::hpf, 1, 0},
      {"hpf float non-zero", "/lumivane/input/1/hpf", 0.7, ControlGroup::input, Control::hpf, 1, 1},
      {"pad true", "/lumivane/input/2/pad", true, ControlGroup::input, Control::pad, 2, 1},
      {"mute false", "/lumivane/output/2/mute", false, ControlGroup::output, Control::mute, 2, 0},
      {"phantom off needs no arm", "/lumivane/input/1/phantom", std::int64_t{0}, ControlGroup::input,
       Control::phantom, 1, 0},
      {"mode string", "/lumivane/input/1/mode", std::string("line"), ControlGroup::input, Control::mode, 1, 1},
      {"mode string any case", "/lumivane/input/1/mode", std::string("Mic"), ControlGroup::input, Control::mode, 1,
       0},
      {"mode int", "/lumivane/input/2/mode", std::int64_t{1}, ControlGroup::input, Control::mode, 2, 1},
      {"input link", "/lumivane/link/inputs", std::int64_t{1}, ControlGroup::input, Control::link, 0, 1},
      {"output link", "/lumivane/link/outputs", false, ControlGroup::output, Control::link, 0, 0},
  };
  // The input link would copy the demo's 48V of input 1 over input 2: that needs an arm (below).
  state.snapshot->inputs[0].phantom = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(send(c.address, {c.argument}).empty());
    auto change = next_change();
    ASSERT_TRUE(change);
    EXPECT_EQ(change->group, c.group);
    EXPECT_EQ(change->field, c.field);
    EXPECT_EQ(change->channel, c.channel);
    EXPECT_EQ(change->value, c.want);
    EXPECT_FALSE(handler.has_waiting());
  }
}

// The range is checked on the value as sent, before any rounding: a level of 0.1 dB would round to
// raw 255 and a gain of -0.5 dB to 0, yet both are refused.
TEST_F(OscHandlerTest, OutOfRangeIsRefusedWithTheTruthNeverClamped) {
  struct Case {
    const char* name;
    std::string address;
    OscArgument argument;
    std::string message;
    OscArgument truth;
  };
  const std::string gain = "Gain must be 0–66 dB in 3 dB steps.";
  const std::string level = "Output level must be -127.5 to 0 dB.";
  const std::string mode = "Mode must be mic or line (0 or 1).";
  const Case cases[] = {
      {"gain above", "/lumivane/input/1/gain", std::int64_t{67}, gain, std::int64_t{24}},
      {"gain below", "/lumivane/input/1/gain", -0.5, gain, std::int64_t{24}},
      {"level above", "/lumivane/output/1/level", 0.1, level, -1.5},
      {"level below", "/lumivane/output/2/level", -128.0, level, -1.5},
      {"mode 2", "/lumivane/input/2/mode", std::int64_t{2}, mode, std::string("mic")},
      {"mode word", "/lumivane/input/2/mode", std::string("instrument"), mode, std::string("mic")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answers = send(c.address, {c.argument});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].to, SENDER);
    EXPECT_EQ(answers[0].message, error_message(c.address, c.message));
    // The second reply carries the value still in force, so a control on the sender's side can go
    // back to it.
    EXPECT_EQ(answers[1].message, (OscMessage{c.address, {c.truth}}));
    EXPECT_FALSE(handler.has_waiting());
  }
}

// An address the handler does not know meets silence, while a known one with unusable arguments
// gets an error sent back. Both raise the drop count and neither leaves anything waiting.
TEST_F(OscHandlerTest, WhatNoAddressTakesIsDroppedAndCounted) {
  struct Case {
    const char* why;
    std::string address;
    std::vector<OscArgument> args;
    std::string answer;  // the /lumivane/error's words; none for an address that is not ours
  };
  const std::string gain = "Gain must be one number in dB.";
  const std::string level = "Output level must be one number in dB.";
  const std::string on_off = "On/off must be one value: 0 or 1, or true or false.";
  const std::string recall = "A recall takes the preset's name as one string.";
  const Case cases[] = {
      {"no such control", "/lumivane/input/1/volume", {std::int64_t{1}}, ""},
      {"no channel 3", "/lumivane/input/3/gain", {std::int64_t{1}}, ""},
      {"outside our prefix", "/mixer/fader/1", {0.5}, ""},
      {"patterns are not matched", "/lumivane/input/*/gain", {std::int64_t{3}}, ""},
      {"string for a gain", "/lumivane/input/1/gain", {std::string("24")}, gain},
      {"not a number", "/lumivane/output/1/level", {std::numeric_limits<double>::quiet_NaN()}, level},
      {"infinity", "/lumivane/output/1/level", {-std::numeric_limits<double>::infinity()}, level},
      {"blob for a switch", "/lumivane/output/1/mute", {OscOtherType{'b'}}, on_off},
      {"string for a switch", "/lumivane/input/1/hpf", {std::string("on")}, on_off},
      {"two values", "/lumivane/input/1/gain", {std::int64_t{3}, std::int64_t{6}}, gain},
      {"a step needs a size", "/lumivane/input/1/gain/step", {}, "A gain step must be one number of 3 dB steps."},
      {"recall needs a name", "/lumivane/preset/recall", {}, recall},
      {"recall name is a string", "/lumivane/preset/recall", {std::int64_t{1}}, recall},
      {"connected takes no value", "/lumivane/connected", {std::int64_t{1}},
       "The connection state is asked with no value."},
      {"lease port out of range", "/lumivane/subscribe", {std::int64_t{10}, std::int64_t{70000}},
       "A subscription takes up to two numbers: seconds, then a reply port of 1–65535."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto answers = send(c.address, c.args);
    if (c.answer.empty()) {
      EXPECT_TRUE(answers.empty());
    } else {
      // A wrong type is answered, so a tool's author sees why nothing happened.
      ASSERT_FALSE(answers.empty());
      EXPECT_EQ(answers[0].to, SENDER);
      EXPECT_EQ(answers[0].message.address, "/lumivane/error");
      ASSERT_EQ(answers[0].message.arguments.size(), 2u);
      EXPECT_EQ(answers[0].message.arguments[1], OscArgument(c.answer));
    }
    EXPECT_FALSE(handler.has_waiting());
  }
  const auto line = handler.drop_report(now);
  ASSERT_TRUE(line);
  // The numbers follow the table: 4 cases with an empty answer and 11 with an error text. A case
  // added or removed there has to be matched here.
  EXPECT_EQ(*line, "OSC: dropped 15 messages (4 unknown address, 11 wrong type).");
  EXPECT_FALSE(handler.drop_report(now));
}

// The first drop is reported at once; after that the counts gather until ten seconds have passed
// since the last line. Asking too early, at 9 s, loses nothing. The last line says 2 and not 3,
// because a report takes the drops it names out of the count.
TEST_F(OscHandlerTest, TheDropLineComesAtMostEveryTenSeconds) {
  handler.count(OscDrop::malformed);
  EXPECT_EQ(handler.drop_report(now), "OSC: dropped 1 message (1 malformed).");
  handler.count(OscDrop::malformed);
  handler.count(OscDrop::outside_allow_list);
  EXPECT_FALSE(handler.drop_report(now + 9s));
  EXPECT_EQ(handler.drop_report(now + 10s), "OSC: dropped 2 messages (1 malformed, 1 from outside the allow list).");
}

// A message without arguments is a question. The control decides the type of the answer: gains and
// switches come back as integers, levels as floats in dB and modes as words, although a set may
// arrive in other types.
TEST_F(OscHandlerTest, AQueryAnswersTheConfirmedValueInItsType) {
  struct Case {
    std::string address;
    OscArgument want;
  };
  const Case cases[] = {
      {"/lumivane/input/1/gain", std::int64_t{24}},  {"/lumivane/input/2/gain", std::int64_t{18}},
      {"/lumivane/input/1/phantom", std::int64_t{1}}, {"/lumivane/input/1/pad", std::int64_t{0}},
      {"/lumivane/input/1/hpf", std::int64_t{1}},     {"/lumivane/input/2/mode", std::string("mic")},
      {"/lumivane/output/1/level", -1.5},             {"/lumivane/output/2/mute", std::int64_t{0}},
      {"/lumivane/link/inputs", std::int64_t{0}},     {"/lumivane/link/outputs", std::int64_t{1}},
      {"/lumivane/connected", std::int64_t{1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto answers = send(c.address);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].to, SENDER);
    EXPECT_EQ(answers[0].message, (OscMessage{c.address, {c.want}}));
  }
  state.snapshot.reset();
  // Without a snapshot there is no confirmed value to give, so the query gets an error instead of
  // a number.
  EXPECT_EQ(send("/lumivane/input/1/gain")[0].message.address, "/lumivane/error");
}

// A gain step is 3 dB, so 2, -1 and 3 from 24 dB give 24 + 4 x 3 = 36. A level step is in dB and
// moves the raw value by two per dB: -3 takes 252 to 246. The limit applies after every step, not
// to the sum: 30 up stops at 66 and 1 down then gives 63, where the plain sum would still lie
// above the top.
TEST_F(OscHandlerTest, StepsAddUpAndStopAtTheEndsOfTheRange) {
  struct Case {
    const char* name;
    std::string address;
    std::vector<OscArgument> steps;
    int want;
  };
  // From the demo: input 1 gain 24 dB, output 1 raw level 252 (-1.5 dB).
  const Case cases[] = {
      {"one up", "/lumivane/input/1/gain/step", {std::int64_t{1}}, 27},
      {"steps add up", "/lumivane/input/1/gain/step", {std::int64_t{2}, std::int64_t{-1}, std::int64_t{3}}, 36},
      {"stops at the top", "/lumivane/input/1/gain/step", {std::int64_t{10}, std::int64_t{10}}, 66},
      {"back from the top", "/lumivane/input/1/gain/step", {std::int64_t{30}, std::int64_t{-1}}, 63},
      {"stops at the bottom", "/lumivane/input/1/gain/step", {std::int64_t{-100}}, 0},
      {"float step rounds", "/lumivane/input/1/gain/step", {1.4}, 27},
      {"level down", "/lumivane/output/1/level/step", {-3.0}, 246},
      {"level stops at 0 dB", "/lumivane/output/1/level/step", {6.0}, 255},
      {"level half steps add", "/lumivane/output/1/level/step", {-0.5, -0.5, -0.5}, 249},
      {"level to the floor", "/lumivane/output/1/level/step", {-1000.0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& step : c.steps) EXPECT_TRUE(send(c.address, {step}).empty());
    auto next = handler.take_next(state);
    ASSERT_TRUE(next.submission);
    EXPECT_EQ(std::get<Change>(next.submission->what).value, c.want);
    // Until it is answered, the taken value would go on serving as the base for the next case's
    // steps.
    handler.refused(*next.submission, "Not applied, so the next case starts from the demo's values.", state);
  }
}

// The base is the waiting 60, not the confirmed 18, so one step up gives 63 and not 21.
TEST_F(OscHandlerTest, AStepAfterAnAbsoluteValueStartsFromIt) {
  send("/lumivane/input/2/gain", {std::int64_t{60}});
  send("/lumivane/input/2/gain/step", {std::int64_t{1}});
  EXPECT_EQ(next_change()->value, 63);
}

// While 27 is with the service, one more step gives 30, not the 27 that counting from the
// confirmed 24 would give. Once both submissions are answered and the snapshot says 30, a step
// down gives 27.
TEST_F(OscHandlerTest, AStepWhileTheServiceSetsTheLastOneBuildsOnIt) {
  send("/lumivane/input/1/gain/step", {std::int64_t{1}});
  const auto first = *handler.take_next(state).submission;  // 27 goes to the service
  send("/lumivane/input/1/gain/step", {std::int64_t{1}});
  const auto second = *handler.take_next(state).submission;
  EXPECT_EQ(std::get<Change>(second.what).value, 30);

  // Once answered, the confirmed value is the base again.
  handler.refused(first, "The device did not confirm.", state);
  state.snapshot->inputs[0].gain = 30;
  handler.confirmed(second, state);
  send("/lumivane/input/1/gain/step", {std::int64_t{-1}});
  EXPECT_EQ(next_change()->value, 27);
}

// A newer value replaces the waiting one without losing its place: gain still leaves before mute,
// although its last value came after it. So 3, 6 and 9 reach the service as a single 9.
TEST_F(OscHandlerTest, TheNewestValueWaitsPerControlInTheOrderControlsFirstWaited) {
  send("/lumivane/input/1/gain", {std::int64_t{3}});
  send("/lumivane/output/1/mute", {std::int64_t{1}});
  send("/lumivane/input/1/gain", {std::int64_t{6}});
  send("/lumivane/input/1/gain", {std::int64_t{9}}, OTHER);
  auto first = handler.take_next(state);
  ASSERT_TRUE(first.submission);
  EXPECT_EQ(std::get<Change>(first.submission->what).value, 9);
  EXPECT_EQ(first.submission->sender, OTHER);  // the newest value's sender hears the answer
  EXPECT_EQ(first.submission->before, 24);
  EXPECT_EQ(next_change()->field, Control::mute);
  EXPECT_FALSE(handler.has_waiting());
}

// A returned change is queued again only if nothing newer waits for the same control. In the
// second half 9 is already waiting, so the returned 6 is thrown away; queuing it would put an
// older wish in place of a newer one.
TEST_F(OscHandlerTest, AChangeTurnedAwayAsBusyWaitsAgainUnlessANewerCame) {
  send("/lumivane/input/1/gain", {std::int64_t{3}});
  auto taken = handler.take_next(state).submission;
  handler.put_back(*taken);
  EXPECT_EQ(next_change()->value, 3);

  // The comma sends first and then takes what that queued, so `taken` holds the 6.
  taken = (send("/lumivane/input/1/gain", {std::int64_t{6}}), handler.take_next(state).submission);
  send("/lumivane/input/1/gain", {std::int64_t{9}});
  handler.put_back(*taken);
  EXPECT_EQ(next_change()->value, 9);
  EXPECT_FALSE(handler.has_waiting());
}

// An arm belongs to an address, whatever the port, covers one switch-on and lapses after ten
// seconds. The steps build on one another: the attempt from OTHER is refused while SENDER is
// armed, and moving `now` by 10 s and 1 ms then takes that same arm past its end.
TEST_F(OscHandlerTest, FortyEightVoltsOnNeedsAnArmFromTheSameAddressWithinTenSeconds) {
  const std::string address = "/lumivane/input/2/phantom";
  auto refused = [&](const std::vector<OscSend>& answers) {
    return answers.size() == 2 && answers[0].message.address == "/lumivane/error" &&
           answers[1].message == OscMessage{address, {std::int64_t{0}}};
  };
  EXPECT_TRUE(refused(send(address, {std::int64_t{1}})));

  send("/lumivane/arm/phantom", {std::int64_t{1}}, OscEndpoint{SENDER.address, 7000});
  EXPECT_TRUE(send(address, {true}).empty());  // any port of the armed address
  EXPECT_EQ(next_change()->value, 1);
  EXPECT_TRUE(refused(send(address, {std::int64_t{1}})));  // one change per arm

  send("/lumivane/arm/phantom", {std::int64_t{1}});
  EXPECT_TRUE(refused(send(address, {std::int64_t{1}}, OTHER)));  // another address is not armed
  now += 10s + 1ms;
  EXPECT_TRUE(refused(send(address, {std::int64_t{1}})));  // the arm lapsed

  send("/lumivane/arm/phantom", {std::int64_t{1}});
  send("/lumivane/arm/phantom", {std::int64_t{0}});  // disarmed again
  EXPECT_TRUE(refused(send(address, {std::int64_t{1}})));
  EXPECT_FALSE(handler.has_waiting());
}

// The input link copies input 1 over input 2, so the handler can judge it from the snapshot: it
// needs the arm when 48V is on for input 1 and off for input 2. A recall is judged later by the
// service, so it is queued either way, and phantom_agreed tells whether an arm covered it.
TEST_F(OscHandlerTest, ALinkOrARecallThatMaySwitch48VOnNeedsTheArmToo) {
  // The demo has 48V on for input 1 and off for input 2, the inputs unlinked.
  const std::string link = "/lumivane/link/inputs";
  const std::string recall = "/lumivane/preset/recall";
  const std::string refusal = "48V would go on for input 2: send /lumivane/arm/phantom 1 first.";
  struct Case {
    const char* name;
    bool phantom_1;  // input 1's 48V before
    bool armed;
    std::string address;
    OscArgument argument;
    bool refused;
    bool agreed;  // what the submission carries to the service
  };
  const Case cases[] = {
      {"the link copies 48V over input 2 unarmed", true, false, link, std::int64_t{1}, true, false},
      {"armed, the link goes", true, true, link, std::int64_t{1}, false, true},
      {"nothing to copy: no arm needed", false, false, link, std::int64_t{1}, false, false},
      {"unlinking needs none", true, false, link, std::int64_t{0}, false, false},
      {"the outputs' link needs none", true, false, "/lumivane/link/outputs", std::int64_t{1}, false, false},
      {"an unarmed recall goes, unagreed: the service decides against its values", true, false, recall,
       std::string("Hot mics"), false, false},
      {"an armed recall carries the agreement", true, true, recall, std::string("Hot mics"), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The state outlives a case, so input 1 is set anew every time. An arm needs no clearing,
    // because the message it lets through uses it up.
    state.snapshot->inputs[0].phantom = c.phantom_1;
    if (c.armed) send("/lumivane/arm/phantom", {std::int64_t{1}});
    const auto answers = send(c.address, {c.argument});
    if (c.refused) {
      ASSERT_EQ(answers.size(), 2u);
      EXPECT_EQ(answers[0].message, error_message(c.address, refusal));
      EXPECT_EQ(answers[1].message, (OscMessage{c.address, {std::int64_t{0}}}));
      EXPECT_FALSE(handler.has_waiting());
      continue;
    }
    EXPECT_TRUE(answers.empty());
    auto next = handler.take_next(state);
    ASSERT_TRUE(next.submission);
    // An accepted change may still carry false: unlinking, for one, passes without any agreement.
    EXPECT_EQ(next.submission->phantom_agreed, c.agreed);
    EXPECT_TRUE(next.answers.empty());
  }
  // An arm serves one message: the next link is refused again.
  state.snapshot->inputs[0].phantom = true;
  send("/lumivane/arm/phantom", {std::int64_t{1}});
  send(link, {std::int64_t{1}});
  EXPECT_TRUE(handler.take_next(state).submission);
  EXPECT_EQ(send(link, {std::int64_t{1}}).size(), 2u);
}

// The 48V check is made on arrival and again when the change is taken. It passes the first time
// because 48V is off for input 1; by take_next() the state has moved on, so the change leaves the
// queue unsent and its refusal comes back in `answers`.
TEST_F(OscHandlerTest, ALinkThatWaitedIsRefusedIf48VWentOnMeanwhile) {
  state.snapshot->inputs[0].phantom = false;
  EXPECT_TRUE(send("/lumivane/link/inputs", {std::int64_t{1}}).empty());
  state.snapshot->inputs[0].phantom = true;
  const auto next = handler.take_next(state);
  EXPECT_FALSE(next.submission);
  ASSERT_EQ(next.answers.size(), 2u);
  EXPECT_EQ(next.answers[0].message,
            error_message("/lumivane/link/inputs", "48V would go on for input 2: send /lumivane/arm/phantom 1 first."));
  EXPECT_FALSE(handler.has_waiting());
}

TEST(OscArmText, NamesEveryInput) {
  EXPECT_EQ(arm_needed_text({1, 2}), "48V would go on for inputs 1 and 2: send /lumivane/arm/phantom 1 first.");
}

// Follows one lease of 5 s from start to lapse. The first reply is a full dump; after that
// state_changed() compares two states and sends only what differs, so the same state twice sends
// nothing. Replies go to port 9123 named in the request, not to the port it came from.
TEST_F(OscHandlerTest, ASubscriberGetsTheWholeTruthThenEveryChangeUntilTheLeaseLapses) {
  const auto dump = send("/lumivane/subscribe", {std::int64_t{5}, std::int64_t{9123}});
  // The 17 add up as the connection, five controls for each of two inputs, two for each of two
  // outputs, and two links: 1 + 10 + 4 + 2.
  ASSERT_EQ(dump.size(), 17u);
  for (const auto& item : dump) EXPECT_EQ(item.to, (OscEndpoint{SENDER.address, 9123}));
  EXPECT_EQ(dump[0].message, (OscMessage{"/lumivane/connected", {std::int64_t{1}}}));
  EXPECT_EQ(dump[1].message, (OscMessage{"/lumivane/input/1/gain", {std::int64_t{24}}}));
  EXPECT_TRUE(handler.has_leases(now));

  ServiceState after = state;
  after.snapshot->inputs[0].gain = 30;
  after.snapshot->outputs[1].mute = true;
  auto news = handler.state_changed(&state, after, now + 1s);
  ASSERT_EQ(news.size(), 2u);
  EXPECT_EQ(news[0].message, (OscMessage{"/lumivane/input/1/gain", {std::int64_t{30}}}));
  EXPECT_EQ(news[1].message, (OscMessage{"/lumivane/output/2/mute", {std::int64_t{1}}}));
  EXPECT_TRUE(handler.state_changed(&after, after, now + 2s).empty());

  ServiceState lost = after;
  lost.connected = false;
  news = handler.state_changed(&after, lost, now + 3s);
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0].message, (OscMessage{"/lumivane/connected", {std::int64_t{0}}}));

  // A renewal sends no second dump and moves the end.
  EXPECT_TRUE(handler.receive({"/lumivane/subscribe", {std::int64_t{5}, std::int64_t{9123}}}, SENDER, now + 4s, state)
                  .empty());
  // The renewal at 4 s for another 5 s moves the end from 5 s to 9 s: at 8 s the lease still
  // holds, and at exactly 9 s it is over.
  EXPECT_EQ(handler.state_changed(&lost, after, now + 8s).size(), 1u);  // connected again
  EXPECT_TRUE(handler.state_changed(&after, lost, now + 9s).empty());
  EXPECT_FALSE(handler.has_leases(now + 9s));
}

// Without arguments a lease lasts ten seconds, the end itself excluded, and replies go where the
// message came from. Asking for 0 seconds ends a lease instead of renewing it.
TEST_F(OscHandlerTest, LeaseDefaultsAndCancelling) {
  EXPECT_EQ(send("/lumivane/subscribe")[0].to, SENDER);  // the sending port, 10 s
  EXPECT_TRUE(handler.has_leases(now + 9s));
  EXPECT_FALSE(handler.has_leases(now + 10s));

  send("/lumivane/subscribe", {std::int64_t{60}});
  send("/lumivane/subscribe", {std::int64_t{0}});
  EXPECT_FALSE(handler.has_leases(now));
}

// Every request comes from a different address, so the limit reached is the one for all leases
// together and not the four per address. The last request comes from an address that holds none
// and is still refused.
TEST_F(OscHandlerTest, LeasesAreBounded) {
  for (std::uint32_t i = 1; i <= OscHandler::MAX_LEASES; ++i) {
    EXPECT_TRUE(send("/lumivane/meters/subscribe", {std::int64_t{10}}, OscEndpoint{0x0a000000 + i, 9000}).empty());
  }
  const auto answers = send("/lumivane/meters/subscribe", {std::int64_t{10}, std::int64_t{40000}});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].message.address, "/lumivane/error");
}

// 25 a second means 40 ms between frames: a call at 39 ms sends nothing and one at 40 ms sends
// again. A frame that comes too early is dropped, not kept for later. The message holds the four
// levels first and the four peaks after them.
TEST_F(OscHandlerTest, MetersGoToMeterLeasesAtTwentyFiveHertzAtMost) {
  const std::vector<double> levels{-20, -21, -22, -23};
  const std::vector<double> peaks{-10, -11, -12, -13};
  EXPECT_TRUE(handler.meters(levels, peaks, now).empty());  // nobody asked
  send("/lumivane/subscribe");  // a state lease hears no meters
  EXPECT_TRUE(send("/lumivane/meters/subscribe", {std::int64_t{2}}, OTHER).empty());
  const auto sent = handler.meters(levels, peaks, now);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, OTHER);
  EXPECT_EQ(sent[0].message, (OscMessage{"/lumivane/meters", {-20.0, -21.0, -22.0, -23.0, -10.0, -11.0, -12.0, -13.0}}));
  EXPECT_TRUE(handler.meters(levels, peaks, now + 39ms).empty());
  EXPECT_EQ(handler.meters(levels, peaks, now + 40ms).size(), 1u);
  EXPECT_TRUE(handler.meters(levels, peaks, now + 2s).empty());  // lapsed
}

// confirmed() answers the sender only if it would not hear otherwise. A subscriber at the same
// address and port learns of the change through state_changed(), so a direct answer would be a
// second copy. When the value did not change there is nothing to announce to subscribers, and the
// direct answer is sent after all.
TEST_F(OscHandlerTest, TheSenderHearsItsConfirmedValueOnce) {
  send("/lumivane/input/1/gain", {std::int64_t{30}});
  const auto done = *handler.take_next(state).submission;
  ServiceState after = state;
  after.snapshot->inputs[0].gain = 30;
  const auto answers = handler.confirmed(done, after);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].message, (OscMessage{"/lumivane/input/1/gain", {std::int64_t{30}}}));

  // A subscriber at the sending port hears the change with the other subscribers instead.
  send("/lumivane/subscribe");
  EXPECT_TRUE(handler.confirmed(done, after).empty());
  EXPECT_EQ(handler.confirmed(done, state).size(), 1u);  // nothing changed: answered all the same
}

// The service's text is passed on unchanged, followed by the value still in force, read from the
// state given to refused().
TEST_F(OscHandlerTest, AFailedChangeAnswersTheServicesWordsAndTheTruth) {
  send("/lumivane/input/1/pad", {std::int64_t{1}});
  const auto done = *handler.take_next(state).submission;
  const auto answers = handler.refused(done, "PAD is available only in Line mode.", state);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].message, error_message("/lumivane/input/1/pad", "PAD is available only in Line mode."));
  EXPECT_EQ(answers[1].message, (OscMessage{"/lumivane/input/1/pad", {std::int64_t{0}}}));
}

// A newer name replaces the waiting one, so "Soundcheck A" does not go out. A failed recall gets
// the error alone: unlike a control, it has no current value to send back.
TEST_F(OscHandlerTest, ARecallWaitsByNameAndIsAnsweredWithIt) {
  send("/lumivane/preset/recall", {std::string("Soundcheck A")});
  send("/lumivane/preset/recall", {std::string("Show")});
  const auto done = *handler.take_next(state).submission;
  EXPECT_EQ(std::get<std::string>(done.what), "Show");
  EXPECT_FALSE(handler.has_waiting());
  EXPECT_EQ(handler.confirmed(done, state)[0].message, (OscMessage{"/lumivane/preset/recall", {std::string("Show")}}));
  const auto refused = handler.refused(done, "No preset is named “Show”.", state);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].message, error_message("/lumivane/preset/recall", "No preset is named “Show”."));
}

// The counts follow the usual answer as two integers, applied before held: name, 5, 3 on success,
// and address, text, 2, 1 on failure. The test above shows that they are left out when none are
// given.
TEST_F(OscHandlerTest, ARecallIsAnsweredWithWhatItAppliedAndWhatWasHeld) {
  send("/lumivane/preset/recall", {std::string("Show")});
  const auto done = *handler.take_next(state).submission;
  EXPECT_EQ(handler.confirmed(done, state, OscRecallCounts{5, 3})[0].message,
            (OscMessage{"/lumivane/preset/recall", {std::string("Show"), std::int64_t{5}, std::int64_t{3}}}));
  const auto refused = handler.refused(done, "No echo.", state, OscRecallCounts{2, 1});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].message, (OscMessage{"/lumivane/error", {std::string("/lumivane/preset/recall"),
                                                                std::string("No echo."), std::int64_t{2},
                                                                std::int64_t{1}}}));
}

// The clock stands still, so nothing is refilled and exactly BURST of the 10,000 get through. An
// address not seen before is then refused as well, which shows that the shared bucket is the empty
// one and not a sender's own.
TEST_F(OscHandlerTest, AFloodIsCutToTheRate) {
  // From many addresses, so that only the bucket of all senders together runs dry.
  int admitted = 0;
  for (std::uint32_t i = 0; i < 10000; ++i) admitted += handler.admit(0x0a000000 + i % 100, now);
  EXPECT_EQ(admitted, static_cast<int>(OscRateLimits::BURST));
  EXPECT_FALSE(handler.admit(0x0a0000ff, now));
  EXPECT_TRUE(handler.admit(0x0a0000ff, now + 1ms));  // two per millisecond come back
  const auto line = handler.drop_report(now);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("over the rate limit"), std::string::npos);
}

// A finite step of any size moves the value to the end of the range, while infinity and
// not-a-number are refused with an error. The int64 limits are there because scaling them by the
// step size would overflow even 64 bits. -1 can mark a refusal since no accepted value lies below
// 0.
TEST_F(OscHandlerTest, HugeStepsStopAtTheEndsOfTheRange) {
  struct Case {
    const char* name;
    std::string address;
    OscArgument step;
    int want;  // the value that waits; -1 when the step is refused
  };
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr auto max64 = std::numeric_limits<std::int64_t>::max();
  constexpr auto min64 = std::numeric_limits<std::int64_t>::min();
  // From the demo: input 1 gain 24 dB, output 1 raw level 252. An unbounded step wraps the
  // integer: 1e10 would switch the output to its lowest level.
  const Case cases[] = {
      {"gain up 1e10", "/lumivane/input/1/gain/step", 1e10, 66},
      {"gain down 1e10", "/lumivane/input/1/gain/step", -1e10, 0},
      {"gain up by the largest int64", "/lumivane/input/1/gain/step", max64, 66},
      {"gain down by the smallest int64", "/lumivane/input/1/gain/step", min64, 0},
      {"level up 1e10", "/lumivane/output/1/level/step", 1e10, 255},
      {"level down 1e10", "/lumivane/output/1/level/step", -1e10, 0},
      {"level up by the largest int64", "/lumivane/output/1/level/step", max64, 255},
      {"level down by the smallest int64", "/lumivane/output/1/level/step", min64, 0},
      {"gain up infinity", "/lumivane/input/1/gain/step", inf, -1},
      {"level down infinity", "/lumivane/output/1/level/step", -inf, -1},
      {"level by not a number", "/lumivane/output/1/level/step", std::numeric_limits<double>::quiet_NaN(), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answers = send(c.address, {c.step});
    if (c.want < 0) {
      ASSERT_FALSE(answers.empty());
      EXPECT_EQ(answers[0].message.address, "/lumivane/error");
      EXPECT_FALSE(handler.has_waiting());
      continue;
    }
    EXPECT_TRUE(answers.empty());
    auto next = handler.take_next(state);
    ASSERT_TRUE(next.submission);
    EXPECT_EQ(std::get<Change>(next.submission->what).value, c.want);
    handler.refused(*next.submission, "Not applied, so the next case starts from the demo's values.", state);
  }
}

// Too long a wish is shortened, not refused: 7200 s gives 3600 s for state and 61 s gives 60 s for
// meters. The last two checks pin the end to the millisecond: alive 1 ms before it, gone at the
// moment itself.
TEST_F(OscHandlerTest, LeasesEndWithinTheirCaps) {
  struct Case {
    const char* name;
    std::string address;
    OscArgument seconds;
    std::chrono::seconds lasts;
  };
  // A state lease may stay up to an hour; a meter stream is renewed every minute.
  const Case cases[] = {
      {"state, two hours asked", "/lumivane/subscribe", std::int64_t{7200}, 3600s},
      {"state, 1e10 s asked", "/lumivane/subscribe", 1e10, 3600s},
      {"state, the largest int64 asked", "/lumivane/subscribe", std::numeric_limits<std::int64_t>::max(), 3600s},
      {"state, within the cap", "/lumivane/subscribe", std::int64_t{1800}, 1800s},
      {"meters, a minute and a second asked", "/lumivane/meters/subscribe", std::int64_t{61}, 60s},
      {"meters, an hour asked", "/lumivane/meters/subscribe", std::int64_t{3600}, 60s},
      {"meters, 1e10 s asked", "/lumivane/meters/subscribe", 1e10, 60s},
      {"meters, within the cap", "/lumivane/meters/subscribe", 30.0, 30s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With one handler for all cases, the second state lease would be a renewal and bring no dump.
    OscHandler fresh(now);
    EXPECT_EQ(fresh.receive({c.address, {c.seconds}}, SENDER, now, state).size(),
              c.address == "/lumivane/subscribe" ? 17u : 0u);
    EXPECT_TRUE(fresh.has_leases(now + c.lasts - 1ms));
    EXPECT_FALSE(fresh.has_leases(now + c.lasts));
  }
}

// Covers the bucket kept for each address beside the shared one. Messages refused for their own
// sender must not be charged to the shared bucket, or the 10,000 calls would have emptied it and
// OTHER would be turned away.
TEST_F(OscHandlerTest, OneSenderFloodingLeavesTheOthersTheirShare) {
  int flood = 0;
  for (int i = 0; i < 10000; ++i) flood += handler.admit(SENDER.address, now);
  EXPECT_EQ(flood, static_cast<int>(OscRateLimits::SENDER_BURST));
  // Another tool's queries all get through while the flood goes on.
  int others = 0;
  for (int i = 0; i < 24; ++i) {
    handler.admit(SENDER.address, now + std::chrono::milliseconds(i));
    others += handler.admit(OTHER.address, now + std::chrono::milliseconds(i));
  }
  EXPECT_EQ(others, 24);
  // The flooding address gets its own rate back, and no more: one per 2 ms.
  EXPECT_TRUE(handler.admit(SENDER.address, now + 24ms));
  // One millisecond brings back only half a message's worth, which is not enough. The refused call
  // takes nothing away, so at 26 ms there is a whole one again.
  EXPECT_FALSE(handler.admit(SENDER.address, now + 25ms));
  EXPECT_TRUE(handler.admit(SENDER.address, now + 26ms));
}

// Three times MAX_TRACKED addresses pass, one per millisecond, through both tables: the senders
// heard from and the destinations sent to. At the end an address new to both must still find a
// place.
TEST_F(OscHandlerTest, ForgedSourcesCannotGrowTheRateTables) {
  // Each address once: their buckets refill and are forgotten, so a real tool still gets in.
  for (std::uint32_t i = 0; i < 3 * OscRateLimits::MAX_TRACKED; ++i) {
    const auto at = now + std::chrono::milliseconds(i);
    handler.admit(0x0a000000 + i, at);
    handler.within_send_limit({{{0x0a000000 + i, 9000}, {"/x", {}}}}, at);
  }
  const auto later = now + std::chrono::milliseconds(3 * OscRateLimits::MAX_TRACKED);
  EXPECT_TRUE(handler.admit(SENDER.address, later));
  EXPECT_EQ(handler.within_send_limit({{SENDER, {"/x", {}}}}, later).size(), 1u);
}

// State and meter leases count together and across ports, so two of each fill the four, and one
// port may hold both kinds, as 9001 does. Renewing 9002 passes because it takes no new place, and
// ending the meter lease on 9003 makes room for 9005.
TEST_F(OscHandlerTest, AnAddressHoldsAtMostFourLeases) {
  const auto subscribe = [&](const char* address, std::int64_t port, const OscEndpoint& from = SENDER) {
    return send(address, {std::int64_t{600}, port}, from);
  };
  EXPECT_EQ(subscribe("/lumivane/subscribe", 9001).size(), 17u);
  EXPECT_EQ(subscribe("/lumivane/subscribe", 9002).size(), 17u);
  EXPECT_TRUE(subscribe("/lumivane/meters/subscribe", 9001).empty());
  EXPECT_TRUE(subscribe("/lumivane/meters/subscribe", 9003).empty());
  const auto refused = subscribe("/lumivane/meters/subscribe", 9004);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].message,
            error_message("/lumivane/meters/subscribe",
                          "This address holds 4 subscriptions already. Let one lapse or end one and try again."));
  EXPECT_EQ(subscribe("/lumivane/subscribe", 9005)[0].message.address, "/lumivane/error");
  EXPECT_TRUE(subscribe("/lumivane/subscribe", 9002).empty());  // a renewal is no new lease
  EXPECT_EQ(subscribe("/lumivane/subscribe", 9001, OTHER).size(), 17u);  // another address has its own four
  send("/lumivane/meters/subscribe", {std::int64_t{0}, std::int64_t{9003}});  // ended: room for one more
  EXPECT_EQ(subscribe("/lumivane/subscribe", 9005).size(), 17u);
}

// The first refusal supplies the error's address and words, and later ones only raise the number
// in brackets, so 3,000 refusals read as one and 2,999 more. Current values are sent once per
// control and equal queries share an answer, so replies grow with the controls named and not with
// the messages.
TEST_F(OscHandlerTest, ADatagramGetsOneErrorHowEverManyOfItsMessagesAreRefused) {
  struct Case {
    const char* name;
    std::vector<OscMessage> messages;
    std::vector<OscMessage> want;
  };
  const std::string needs_arm = "48V is switched on only within 10 s of /lumivane/arm/phantom 1 from the same address.";
  const OscMessage phantom_on{"/lumivane/input/2/phantom", {std::int64_t{1}}};
  const OscMessage phantom_truth{"/lumivane/input/2/phantom", {std::int64_t{0}}};
  const OscMessage gain_query{"/lumivane/input/1/gain", {}};
  const OscMessage gain_truth{"/lumivane/input/1/gain", {std::int64_t{24}}};
  const Case cases[] = {
      {"one refusal alone", {phantom_on}, {error_message(phantom_on.address, needs_arm), phantom_truth}},
      {"3,000 refusals: one error, one truth",
       std::vector<OscMessage>(3000, phantom_on),
       {error_message(phantom_on.address, needs_arm + " (and 2999 more in this bundle)"), phantom_truth}},
      {"the first refusal's words, whatever follows",
       {OscMessage{"/lumivane/input/1/gain", {std::int64_t{99}}}, phantom_on, OscMessage{"/lumivane/connected", {1.0}}},
       {error_message("/lumivane/input/1/gain", "Gain must be 0–66 dB in 3 dB steps. (and 2 more in this bundle)"),
        gain_truth, phantom_truth}},
      {"the same query 1,000 times is answered once", std::vector<OscMessage>(1000, gain_query), {gain_truth}},
      {"answers and a refusal in the order they came",
       {gain_query, phantom_on, OscMessage{"/lumivane/connected", {}}},
       {gain_truth, error_message(phantom_on.address, needs_arm), phantom_truth,
        OscMessage{"/lumivane/connected", {std::int64_t{1}}}}},
      {"nothing to say", {OscMessage{"/lumivane/output/1/mute", {true}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OscHandler fresh(now);
    const auto answers = fresh.receive_datagram(c.messages, SENDER, now, state);
    std::vector<OscMessage> got;
    for (const OscSend& answer : answers) {
      EXPECT_EQ(answer.to, SENDER);
      got.push_back(answer.message);
    }
    // The whole list is compared, so order counts: the error comes first for a refusal, then the
    // current value. In the third case the refused /lumivane/connected adds to the number but
    // brings no value of its own.
    EXPECT_EQ(got, c.want);
  }
}

// The limit goes by destination address and ignores ports: 80 datagrams to 80 ports of one address
// come out as 50, and the one for OTHER makes 51. A place opens again one full second after it was
// used, so 999 ms is too early.
TEST_F(OscHandlerTest, AtMostFiftyDatagramsASecondGoToOneAddress) {
  const auto to = [](std::uint32_t address, std::uint16_t port) { return OscSend{{address, port}, {"/x", {}}}; };
  // Whatever the ports: the address is what a forged source points at.
  std::vector<OscSend> burst;
  for (std::uint16_t port = 1; port <= 80; ++port) burst.push_back(to(SENDER.address, port));
  burst.push_back(to(OTHER.address, 9000));
  const auto sent = handler.within_send_limit(burst, now);
  ASSERT_EQ(sent.size(), 51u);
  EXPECT_EQ(sent.back().to.address, OTHER.address);  // another address has its own fifty
  EXPECT_TRUE(handler.within_send_limit({to(SENDER.address, 1)}, now + 999ms).empty());
  EXPECT_EQ(handler.within_send_limit({to(SENDER.address, 1)}, now + 1s).size(), 1u);

  // A steady stream at 100 a second comes out at 50 in every second.
  std::size_t total = 0;
  // Offers 1,000 datagrams over ten seconds to an address not used before; 50 in each second makes
  // the 500 expected below.
  for (int ms = 0; ms < 10000; ms += 10) {
    total += handler.within_send_limit({to(0x0a000001, 9000)}, now + 10s + std::chrono::milliseconds(ms)).size();
  }
  EXPECT_EQ(total, 500u);
  const auto line = handler.drop_report(now + 20s);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("replies over a destination's 50 a second"), std::string::npos);
}

// The second holds 25 rounds of two meter frames, which alone would make 50, and the last five
// rounds add 4 feedback messages each, 20 in all. Meters stop at their own lower limit, so
// feedback finds room although it comes last.
TEST_F(OscHandlerTest, MetersGiveWayToAnswersAtABusyAddress) {
  // Two tools on one machine, each with meters at 25 Hz, fill an address's fifty on their own:
  // the feedback of a fader ride must still get through, so meters stop short of the limit.
  const OscEndpoint qlab{SENDER.address, 53000};
  const OscEndpoint companion{SENDER.address, 12321};
  const OscSend meter_frame{qlab, {"/lumivane/meters", {0.5}}};
  const OscSend other_meter_frame{companion, {"/lumivane/meters", {0.5}}};
  const OscSend feedback{qlab, {"/lumivane/output/1/level", {-10.0F}}};
  std::size_t meters_sent = 0;
  std::size_t feedback_sent = 0;
  for (int ms = 0; ms < 1000; ms += 40) {
    const auto at = now + std::chrono::milliseconds(ms);
    std::vector<OscSend> out{meter_frame, other_meter_frame};
    if (ms >= 800) out.insert(out.end(), 4, feedback);  // the ride comes late in the second
    for (const OscSend& sent : handler.within_send_limit(out, at)) {
      (sent.message.address == "/lumivane/meters" ? meters_sent : feedback_sent) += 1;
    }
  }
  // Together the two expectations make up the address's 50. With 20 feedback messages offered,
  // this can hold only while the part kept back from meters is no larger than 20.
  EXPECT_EQ(feedback_sent, 50u - OscRateLimits::METER_SENDS_PER_SECOND);
  EXPECT_EQ(meters_sent, OscRateLimits::METER_SENDS_PER_SECOND);
}

}  // namespace
}  // namespace lumivane
