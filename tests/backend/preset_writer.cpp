// A second process writing to a preset folder: `preset_writer FOLDER COUNT` makes COUNT
// changes, each replacing the list with list_at(revision), and prints "saved N" after each.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/backend/preset_samples.hpp"
#include "ui/backend/preset_store.hpp"
#include "ui/common/errors.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  try {
    lumivane::PresetStore store(argv[1]);
    const int count = std::atoi(argv[2]);
    for (int i = 0; i < count; ++i) {
      const auto now = store.presets();
      const auto next = now.revision + 1;
      store.change_presets(now.revision, [next](std::vector<lumivane::Preset>) { return lumivane::testing::list_at(next); });
      std::printf("saved %lld\n", static_cast<long long>(next));
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", lumivane::message_of(e).c_str());
    return 1;
  }
  return 0;
}
