/*
 * Checks which snapshot changed_snapshot returns for a starting snapshot and one Change, and when
 * it throws InvalidInput instead. Each case edits the demo snapshot into its start and applies the
 * change. For an accepted change, the result must equal that same start with the expected edits on
 * top. Whole snapshots are compared as JSON text, so a member altered by mistake fails a case just
 * as a missing change does.
 */
#include "ui/backend/demo_changes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

using Edits = std::function<void(DeviceSnapshot&)>;

// The demo snapshot (inputs unlinked in Mic mode, outputs linked) with `edits` applied.
DeviceSnapshot edited(DeviceSnapshot snapshot, const Edits& edits) {
  // A case written with {} holds an empty std::function, and calling one throws
  // std::bad_function_call. The test makes it mean no edits. The snapshot is a by-value copy, so
  // the caller's start stays intact for the later comparison.
  if (edits) edits(snapshot);
  return snapshot;
}

// The page's text of a snapshot, so that a mismatch shows which member differs.
std::string text_of(const DeviceSnapshot& snapshot) { return dump_json(Json(snapshot)); }

// On/off controls carry 0 or 1 in value. Link changes concern the pair, so the cases give them
// channel 0.
Change change(ControlGroup group, Control field, int channel, int value) { return {group, field, channel, value}; }

constexpr auto IN = ControlGroup::input;
constexpr auto OUT = ControlGroup::output;

TEST(ChangedSnapshot, FollowsTheDevicesRules) {
  struct Case {
    const char* name;
    Edits start;  // edits of the demo snapshot
    Change input;
    Edits want;  // edits of the start; everything else stays
  };
  const Case cases[] = {
      {"an unlinked input changes alone", {}, change(IN, Control::gain, 2, 30),
       [](DeviceSnapshot& s) { s.inputs[1].gain = 30; }},
      {"linked outputs move together", {}, change(OUT, Control::level, 2, 200),
       [](DeviceSnapshot& s) { s.outputs[0].level = s.outputs[1].level = 200; }},
      {"linked inputs move together", [](DeviceSnapshot& s) { s.input_link = true; },
       change(IN, Control::phantom, 1, 0),
       [](DeviceSnapshot& s) { s.inputs[0].phantom = s.inputs[1].phantom = false; }},
      {"unlinked outputs change alone", [](DeviceSnapshot& s) { s.output_link = false; },
       change(OUT, Control::mute, 1, 1), [](DeviceSnapshot& s) { s.outputs[0].mute = true; }},
      {"input link on makes input 2 a copy of input 1", {}, change(IN, Control::link, 0, 1),
       [](DeviceSnapshot& s) {
         s.input_link = true;
         // The settings are input 1's demo values written out, but channel stays 2: linking copies
         // settings, not the channel's identity.
         s.inputs[1] = {.channel = 2, .gain = 24, .phantom = true, .hpf = true, .pad = false, .mode = 0};
       }},
      {"output link on makes output 2 a copy of output 1",
       [](DeviceSnapshot& s) {
         s.output_link = false;
         // Output 2 is first set apart from output 1 so that the copy shows: level 10 must become
         // 252 and mute must go from on to off.
         s.outputs[1].level = 10;
         s.outputs[1].mute = true;
       },
       change(OUT, Control::link, 0, 1),
       [](DeviceSnapshot& s) {
         s.output_link = true;
         s.outputs[1].level = 252;
         s.outputs[1].mute = false;
       }},
      {"a link switched off changes nothing else", {}, change(OUT, Control::link, 0, 0),
       [](DeviceSnapshot& s) { s.output_link = false; }},
      {"PAD in Line mode", [](DeviceSnapshot& s) { s.inputs[0].mode = 1; }, change(IN, Control::pad, 1, 1),
       [](DeviceSnapshot& s) { s.inputs[0].pad = true; }},
      {"PAD ignores an unlinked partner in Mic mode", [](DeviceSnapshot& s) { s.inputs[1].mode = 1; },
       change(IN, Control::pad, 2, 1), [](DeviceSnapshot& s) { s.inputs[1].pad = true; }},
      {"PAD on linked inputs both in Line mode",
       [](DeviceSnapshot& s) {
         s.input_link = true;
         // Both inputs need mode 1 (Line), because a linked PAD change touches both and one left
         // in Mic mode would refuse it.
         s.inputs[0].mode = s.inputs[1].mode = 1;
       },
       change(IN, Control::pad, 1, 1), [](DeviceSnapshot& s) { s.inputs[0].pad = s.inputs[1].pad = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DeviceSnapshot start = edited(demo_snapshot(), c.start);
    EXPECT_EQ(text_of(changed_snapshot(start, c.input)), text_of(edited(start, c.want)));
  }
}

TEST(ChangedSnapshot, RefusesPadWhileAnInputItChangesIsInMicMode) {
  struct Case {
    const char* why;
    Edits start;
    Change input;
  };
  const Case cases[] = {
      {"the addressed input is in Mic mode", {}, change(IN, Control::pad, 1, 1)},
      {"switching PAD off is refused alike", [](DeviceSnapshot& s) { s.inputs[0].pad = true; },
       change(IN, Control::pad, 1, 0)},
      {"the linked partner of channel 1 is in Mic mode",
       [](DeviceSnapshot& s) {
         s.input_link = true;
         // The addressed input is in Line mode here, so only its partner, still in Mic mode, can
         // cause the refusal.
         s.inputs[0].mode = 1;
       },
       change(IN, Control::pad, 1, 1)},
      {"the linked partner of channel 2 is in Mic mode",
       [](DeviceSnapshot& s) {
         s.input_link = true;
         s.inputs[1].mode = 1;
       },
       change(IN, Control::pad, 2, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      changed_snapshot(edited(demo_snapshot(), c.start), c.input);
      // Reached only if nothing was thrown. It records the failure without leaving the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const InvalidInput& e) {
      EXPECT_STREQ(e.what(), "PAD is available only in Line mode.");
    }
  }
}

}  // namespace
}  // namespace lumivane
