#pragma once
// The presets and settings kept on disk for one user, shared by every process that uses the
// same folder. Each file holds its own revision; a change locks the folder, re-reads the
// file, refuses a stale revision, writes the whole file durably and releases the lock.
// Reading never changes the disk, except that a file unreadable at start is set aside.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ui/backend/preset.hpp"
#include "ui/backend/store_settings.hpp"
#include "ui/common/errors.hpp"

namespace lumivane {

inline constexpr const char* PRESETS_FILE = "presets.json";
inline constexpr const char* SETTINGS_FILE = "settings.json";
// Kept by the LAN listener in the same folder; named here so that every start clears its
// temporary files, with or without the listener.
inline constexpr const char* PAIRED_DEVICES_FILE = "paired-devices.json";

// A change asked against a revision that is no longer the file's.
class StaleRevision : public Failure {
 public:
  explicit StaleRevision(const std::string& what);  // "presets" or "settings"
};

struct StoredPresets {
  std::int64_t revision = 0;
  std::vector<Preset> presets;
  std::string notice;  // what happened to an unreadable file; empty when nothing did
};

struct StoredSettings {
  std::int64_t revision = 0;
  StoreSettings settings;
  std::string notice;
};

// LUMIVANE_DATA_DIR; else $XDG_DATA_HOME/lumivane or ~/.local/share/lumivane on Linux and
// ~/Library/Application Support/Lumivane on macOS. Empty when no home is known.
std::filesystem::path default_store_folder();

class PresetStore {
 public:
  using PresetEdit = std::function<std::vector<Preset>(std::vector<Preset>)>;

  // Reads both files; one that cannot be read or parsed is set aside and noted. Never throws.
  explicit PresetStore(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }

  // The files as they are now; the last list read when a file cannot be read any more.
  // UnfitStoreFile while the file is not a regular file of at most 4 MiB.
  StoredPresets presets();
  StoredSettings settings();

  // Applies `edit` to the list of revision `revision`. Throws StaleRevision when the file
  // has moved on, whatever `edit` throws, UnfitStoreFile, or NetworkError when the folder
  // cannot be written; nothing changes then, on disk or here.
  StoredPresets change_presets(std::int64_t revision, const PresetEdit& edit);
  StoredSettings change_settings(std::int64_t revision, StoreSettings settings);

 private:
  void reload_presets(bool at_start);
  void reload_settings(bool at_start);

  std::filesystem::path folder_;
  std::mutex mutex_;
  StoredPresets presets_;
  StoredSettings settings_;
  // What happened at start, told until the next change succeeds.
  std::string presets_start_notice_;
  std::string settings_start_notice_;
};

}  // namespace lumivane
