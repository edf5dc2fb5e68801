/*
 * Keeps the last connection in the preset store's settings. recall reads them once, while remember
 * runs a loop of read, edit and write tied to the revision it read, so a save made in between
 * leads to a fresh read instead of being overwritten. No settings are cached between calls.
 */
#include "ui/backend/connection_memory.hpp"

#include <utility>

#include "ui/backend/preset_store.hpp"
#include "ui/common/durable_file.hpp"

namespace lumivane {
namespace {

// A page saving its settings at the same moment moves the revision on; a few fresh reads
// settle it.
constexpr int WRITE_TRIES = 4;

class SettingsMemory final : public ConnectionMemory {
 public:
  SettingsMemory(std::shared_ptr<PresetStore> store, std::function<void(const std::string&)> log)
      : store_(std::move(store)), log_(std::move(log)) {}

  RememberedConnection recall() override {
    StoreSettings s;
    try {
      s = store_->settings().settings;
    } catch (const UnfitStoreFile& e) {
      // The start goes on as with no settings; the file stays for the user to move.
      if (log_) log_(message_of(e));
    }
    RememberedConnection out;
    out.auto_reconnect = s.auto_reconnect;
    // A connected flag without both addresses yields no target.
    if (s.connected && s.interface && s.device) out.connected = ReconnectTarget{*s.interface, *s.device};
    return out;
  }

  std::optional<std::int64_t> remember(const std::optional<ReconnectTarget>& up) noexcept override {
    try {
      for (int attempt = 1;; ++attempt) {
        const StoredSettings stored = store_->settings();
        StoreSettings next = stored.settings;
        // With no target just this flag is cleared; interface and device keep their last values.
        next.connected = up.has_value();
        if (up) {
          // The interface setting holds the host's local address, not the interface's name.
          next.interface = up->local_ip;
          next.device = up->device_ip;
        }
        // Also ends a retry whose fresh read already holds the wanted values.
        if (next == stored.settings) return std::nullopt;
        try {
          return store_->change_settings(stored.revision, std::move(next)).revision;
        } catch (const StaleRevision&) {
          // The fourth stale write goes to the outer handlers, since this noexcept method must not
          // let it escape.
          if (attempt == WRITE_TRIES) throw;
        }
      }
    } catch (const std::exception& e) {
      if (log_) log_(std::string("The connection could not be noted in the settings: ") + e.what());
    } catch (...) {
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<PresetStore> store_;
  std::function<void(const std::string&)> log_;
};

}  // namespace

std::shared_ptr<ConnectionMemory> settings_connection_memory(std::shared_ptr<PresetStore> store,
                                                             std::function<void(const std::string&)> log) {
  return std::make_shared<SettingsMemory>(std::move(store), std::move(log));
}

}  // namespace lumivane
