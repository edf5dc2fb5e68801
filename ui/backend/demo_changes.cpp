#include "ui/backend/demo_changes.hpp"

#include <string>

#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

Json input_record(int channel, int gain, bool pad, bool phantom, bool hpf, int mode) {
  Json r = Json::object();
  r["channel"] = channel;
  r["gain"] = gain;
  r["pad"] = pad;
  r["phantom"] = phantom;
  r["hpf"] = hpf;
  r["mode"] = mode;
  return r;
}

Json output_record(int channel, int level, bool mute) {
  Json r = Json::object();
  r["channel"] = channel;
  r["level"] = level;
  r["mute"] = mute;
  return r;
}

}  // namespace

Json demo_snapshot() {
  Json snap = Json::object();
  snap["inputs"] = Json::array({input_record(1, 24, false, true, true, 0), input_record(2, 18, false, false, true, 0)});
  snap["outputs"] = Json::array({output_record(1, 252, false), output_record(2, 252, false)});
  snap["input_link"] = false;
  snap["output_link"] = true;
  return snap;
}

Json changed_snapshot(Json snapshot, const Change& change) {
  const bool input = change.group == ControlGroup::input;
  const char* records = input ? "inputs" : "outputs";
  const char* link = input ? "input_link" : "output_link";
  const bool linked = snapshot[link].get<bool>();

  if (change.field == Control::pad) {
    for (int ch = 1; ch <= 2; ++ch) {
      if ((linked || ch == change.channel) && snapshot["inputs"][ch - 1]["mode"] != 1) {
        throw InvalidInput("PAD is available only in Line mode.");
      }
    }
  }
  if (change.field == Control::link) {
    snapshot[link] = change.value != 0;
    if (change.value != 0) {
      Json copy = snapshot[records][0];
      copy["channel"] = 2;
      snapshot[records][1] = std::move(copy);
    }
    return snapshot;
  }
  const std::string member(name_of(change.field));
  snapshot[records][change.channel - 1][member] = value_json(change);
  if (linked) snapshot[records][2 - change.channel][member] = value_json(change);
  return snapshot;
}

}  // namespace lumivane
