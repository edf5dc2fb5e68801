/*
 * Checks the exact one-line text that change_event builds from a change and the demo flag, using a
 * table of inputs and wanted strings.
 */
#include "ui/backend/event_texts.hpp"

#include <gtest/gtest.h>

namespace lumivane {
namespace {

TEST(ChangeEvent, NamesTheControlAndShowsItsValue) {
  struct Case {
    const char* name;
    Change input;
    bool demo;
    const char* want;
  };
  // Levels are raw half-decibel steps with 255 at 0 dB: 254 gives (254 - 255) / 2 = -0.5 dB, and 1
  // gives -254 / 2 = -127 dB, shown without a decimal.
  const Case cases[] = {
      {"mode 0 is Mic", {ControlGroup::input, Control::mode, 2, 0}, false, "Input 2 \u00b7 mode \u2192 Mic \u00b7 confirmed"},
      {"a switch off", {ControlGroup::input, Control::hpf, 1, 0}, true, "Input 1 \u00b7 hpf \u2192 Off \u00b7 demo"},
      {"input link", {ControlGroup::input, Control::link, 0, 0}, false, "Input link \u2192 Off \u00b7 confirmed"},
      {"half a decibel below zero keeps its sign", {ControlGroup::output, Control::level, 1, 254}, true,
       "Output 1 \u00b7 level \u2192 -0.5 dB \u00b7 demo"},
      {"level 1 is a whole number of decibels", {ControlGroup::output, Control::level, 2, 1}, true, "Output 2 \u00b7 level \u2192 -127 dB \u00b7 demo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(change_event(c.input, c.demo), c.want);
  }
}

}  // namespace
}  // namespace lumivane
