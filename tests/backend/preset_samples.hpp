#pragma once
// Presets for the store's tests, and the list a writer holds after each revision, so a
// reader can tell exactly which list a file holds.

#include <cstdint>
#include <string>
#include <vector>

#include "ui/backend/preset.hpp"

namespace lumivane::testing {

inline Preset sample_preset(const std::string& name, int seed = 0) {
  Preset p;
  p.name = name;
  p.saved_at = "2026-01-31T18:30:00Z";
  p.device = seed % 2 ? std::optional<std::string>("169.254.10.20") : std::nullopt;
  p.values.inputs = {InputRecord{1, (seed % 23) * 3, seed % 3 == 0, false, true, 0}, InputRecord{2, 12, false, true, false, 1}};
  p.values.outputs = {OutputRecord{1, seed % 256, false}, OutputRecord{2, 200, true}};
  return p;
}

// What a writer stores at `revision`: a list whose length and names change every time.
inline std::vector<Preset> list_at(std::int64_t revision) {
  std::vector<Preset> list;
  for (int i = 0; i < static_cast<int>(revision % 40) + 1; ++i) {
    list.push_back(sample_preset("Rev " + std::to_string(revision) + " no " + std::to_string(i), static_cast<int>(revision) + i));
  }
  return list;
}

}  // namespace lumivane::testing
