// The OSC side's decisions, with no socket: addresses, types, ranges, steps, the 48V arm,
// the newest value waiting and the leases, on a clock the tests move by hand.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "ui/backend/controller_service.hpp"
#include "ui/osc/osc_handler.hpp"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using Time = OscHandler::Time;

const OscEndpoint SENDER{0x7f000001, 50000};
const OscEndpoint OTHER{0x7f000002, 50000};

ServiceState demo_state() {
  ServiceState state;
  state.connected = true;
  state.demo = true;
  state.snapshot = ControllerService::demo_snapshot();
  return state;
}

class OscHandlerTest : public ::testing::Test {
 protected:
  Time now = Time{} + 1000s;
  OscHandler handler{now};
  ServiceState state = demo_state();

  std::vector<OscSend> send(const std::string& address, std::vector<OscArgument> args = {},
                            const OscEndpoint& from = SENDER) {
    return handler.receive({address, std::move(args)}, from, now, state);
  }
  // The change that would go to the service next, if any.
  std::optional<Change> next_change() {
    auto next = handler.take_next(state);
    if (!next.submission) return std::nullopt;
    return std::get<Change>(next.submission->what);
  }
};

OscMessage error_message(const std::string& address, const std::string& text) {
  return {"/lumivane/error", {address, text}};
}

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
    EXPECT_EQ(answers[1].message, (OscMessage{c.address, {c.truth}}));
    EXPECT_FALSE(handler.has_waiting());
  }
}

TEST_F(OscHandlerTest, WhatNoAddressTakesIsDroppedAndCounted) {
  struct Case {
    const char* why;
    std::string address;
    std::vector<OscArgument> args;
  };
  const Case cases[] = {
      {"no such control", "/lumivane/input/1/volume", {std::int64_t{1}}},
      {"no channel 3", "/lumivane/input/3/gain", {std::int64_t{1}}},
      {"outside our prefix", "/mixer/fader/1", {0.5}},
      {"patterns are not matched", "/lumivane/input/*/gain", {std::int64_t{3}}},
      {"string for a gain", "/lumivane/input/1/gain", {std::string("24")}},
      {"not a number", "/lumivane/output/1/level", {std::numeric_limits<double>::quiet_NaN()}},
      {"infinity", "/lumivane/output/1/level", {-std::numeric_limits<double>::infinity()}},
      {"blob for a switch", "/lumivane/output/1/mute", {OscOtherType{'b'}}},
      {"string for a switch", "/lumivane/input/1/hpf", {std::string("on")}},
      {"two values", "/lumivane/input/1/gain", {std::int64_t{3}, std::int64_t{6}}},
      {"a step needs a size", "/lumivane/input/1/gain/step", {}},
      {"recall needs a name", "/lumivane/preset/recall", {}},
      {"recall name is a string", "/lumivane/preset/recall", {std::int64_t{1}}},
      {"connected takes no value", "/lumivane/connected", {std::int64_t{1}}},
      {"lease port out of range", "/lumivane/subscribe", {std::int64_t{10}, std::int64_t{70000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_TRUE(send(c.address, c.args).empty());
    EXPECT_FALSE(handler.has_waiting());
  }
  const auto line = handler.drop_report(now);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "OSC: dropped 15 messages (4 unknown address, 11 wrong type).");
  EXPECT_FALSE(handler.drop_report(now));
}

TEST_F(OscHandlerTest, TheDropLineComesAtMostEveryTenSeconds) {
  handler.count(OscDrop::malformed);
  EXPECT_EQ(handler.drop_report(now), "OSC: dropped 1 message (1 malformed).");
  handler.count(OscDrop::malformed);
  handler.count(OscDrop::outside_allow_list);
  EXPECT_FALSE(handler.drop_report(now + 9s));
  EXPECT_EQ(handler.drop_report(now + 10s), "OSC: dropped 2 messages (1 malformed, 1 from outside the allow list).");
}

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
  EXPECT_EQ(send("/lumivane/input/1/gain")[0].message.address, "/lumivane/error");
}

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
    handler.refused(*next.submission, "Not applied, so the next case starts from the demo's values.", state);
  }
}

TEST_F(OscHandlerTest, AStepAfterAnAbsoluteValueStartsFromIt) {
  send("/lumivane/input/2/gain", {std::int64_t{60}});
  send("/lumivane/input/2/gain/step", {std::int64_t{1}});
  EXPECT_EQ(next_change()->value, 63);
}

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

TEST_F(OscHandlerTest, AChangeTurnedAwayAsBusyWaitsAgainUnlessANewerCame) {
  send("/lumivane/input/1/gain", {std::int64_t{3}});
  auto taken = handler.take_next(state).submission;
  handler.put_back(*taken);
  EXPECT_EQ(next_change()->value, 3);

  taken = (send("/lumivane/input/1/gain", {std::int64_t{6}}), handler.take_next(state).submission);
  send("/lumivane/input/1/gain", {std::int64_t{9}});
  handler.put_back(*taken);
  EXPECT_EQ(next_change()->value, 9);
  EXPECT_FALSE(handler.has_waiting());
}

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

TEST_F(OscHandlerTest, ASubscriberGetsTheWholeTruthThenEveryChangeUntilTheLeaseLapses) {
  const auto dump = send("/lumivane/subscribe", {std::int64_t{5}, std::int64_t{9123}});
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
  EXPECT_EQ(handler.state_changed(&lost, after, now + 8s).size(), 1u);  // connected again
  EXPECT_TRUE(handler.state_changed(&after, lost, now + 9s).empty());
  EXPECT_FALSE(handler.has_leases(now + 9s));
}

TEST_F(OscHandlerTest, LeaseDefaultsAndCancelling) {
  EXPECT_EQ(send("/lumivane/subscribe")[0].to, SENDER);  // the sending port, 10 s
  EXPECT_TRUE(handler.has_leases(now + 9s));
  EXPECT_FALSE(handler.has_leases(now + 10s));

  send("/lumivane/subscribe", {std::int64_t{60}});
  send("/lumivane/subscribe", {std::int64_t{0}});
  EXPECT_FALSE(handler.has_leases(now));
}

TEST_F(OscHandlerTest, LeasesAreBounded) {
  for (std::uint16_t port = 1; port <= OscHandler::MAX_LEASES; ++port) {
    send("/lumivane/meters/subscribe", {std::int64_t{10}, std::int64_t{port}});
  }
  const auto answers = send("/lumivane/meters/subscribe", {std::int64_t{10}, std::int64_t{40000}});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].message.address, "/lumivane/error");
}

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

TEST_F(OscHandlerTest, AFailedChangeAnswersTheServicesWordsAndTheTruth) {
  send("/lumivane/input/1/pad", {std::int64_t{1}});
  const auto done = *handler.take_next(state).submission;
  const auto answers = handler.refused(done, "PAD is available only in Line mode.", state);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].message, error_message("/lumivane/input/1/pad", "PAD is available only in Line mode."));
  EXPECT_EQ(answers[1].message, (OscMessage{"/lumivane/input/1/pad", {std::int64_t{0}}}));
}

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

TEST_F(OscHandlerTest, AFloodIsCutToTheRate) {
  int admitted = 0;
  for (int i = 0; i < 10000; ++i) admitted += handler.admit(now);
  EXPECT_EQ(admitted, static_cast<int>(OscHandler::BURST));
  EXPECT_FALSE(handler.admit(now));
  EXPECT_TRUE(handler.admit(now + 1ms));  // two per millisecond come back
  const auto line = handler.drop_report(now);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("over the rate limit"), std::string::npos);
}

}  // namespace
}  // namespace lumivane
