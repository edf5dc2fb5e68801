#pragma once
// The phones and tablets paired with this computer, kept in `paired-devices.json` in the
// store's folder (0600, replaced durably on every change). Only a hash of each credential is
// kept. A file that cannot be read is set aside and reported, never silently dropped.
// Another launcher may share the folder: each change is made under the folder's lock on the
// file as it stands, and a file changed elsewhere is read again before it is relied on.
// Not thread-safe; the caller locks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/backend/preset_store.hpp"
#include "ui/common/durable_file.hpp"
#include "ui/common/errors.hpp"
#include "ui/lan/device_role.hpp"

namespace lumivane {

struct PairedDevice {
  std::string id;  // short public id, "d-" and random text; never the credential
  std::string name;
  std::string browser;
  DeviceRole role = DeviceRole::view_only;
  std::string credential_hash;
  std::int64_t paired_at = 0;  // seconds since the epoch
  std::optional<std::int64_t> last_seen;
};

// A panel action named a device that is not paired.
class NoSuchDevice : public Failure {
 public:
  NoSuchDevice() : Failure("No such paired device.") {}
};

class PairedDevices {
 public:
  static constexpr const char* FILE_NAME = PAIRED_DEVICES_FILE;
  static constexpr std::size_t CREDENTIAL_BYTES = 32;
  // last_seen reaches the file at most this often per device.
  static constexpr std::int64_t SEEN_WRITE_SECONDS = 60;
  static constexpr std::size_t MAX_NAME = 40;

  // Reads the folder's file when there is one.
  explicit PairedDevices(std::filesystem::path folder);

  // What went wrong with the file at load ("" when nothing did).
  const std::string& notice() const { return notice_; }

  const std::vector<PairedDevice>& devices() {
    refresh();
    return devices_;
  }

  struct Paired {
    PairedDevice device;
    std::string credential;  // handed to the device once, kept nowhere
  };
  // Pairs a new device; `name` is made unique among the names in use. Written before it returns.
  Paired add(std::string_view name, std::string browser, DeviceRole role, std::int64_t now);

  // The device that holds `credential`.
  std::optional<PairedDevice> find(std::string_view credential);
  std::optional<PairedDevice> by_id(std::string_view id);

  // NoSuchDevice for an unknown id; InvalidInput for a bad name.
  void rename(std::string_view id, std::string_view name);
  void set_role(std::string_view id, DeviceRole role);
  void revoke(std::string_view id);

  // Notes a request from the device; the file learns it lazily.
  void seen(std::string_view id, std::int64_t now);

  // `base`, or `base` followed by " 2", " 3"... so that no paired device has it yet.
  std::string unique_name(std::string_view base) const;

 private:
  // What tells one version of the file from another: it is replaced, never written in place.
  struct Stamp {
    std::uintmax_t device = 0, inode = 0, size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::optional<Stamp> stamp() const;
  // The folder made when missing, then its lock taken.
  FolderLock lock_folder();
  // Reads the file again when it is not the one last read or written.
  void refresh();
  PairedDevice& require(std::string_view id);
  void load();
  void save();
  std::optional<Stamp> known_;

  std::filesystem::path folder_;
  std::vector<PairedDevice> devices_;
  std::vector<std::optional<std::int64_t>> seen_written_;  // last_seen as in the file, per device
  std::string notice_;
  // The file is there but no regular file of at most 4 MiB: never replaced.
  bool unfit_ = false;
};

// A device name as typed: trimmed, 1 to 40 characters, under the name rule; InvalidInput
// (RefusedNameCharacter) otherwise.
std::string checked_device_name(std::string_view name);

// The default name for a device from its User-Agent: "iPhone", "iPad", "Android phone",
// "Android tablet" or "Phone or tablet".
std::string device_kind(std::string_view user_agent);

// A short description of the browser from its User-Agent, at most 80 characters.
std::string browser_text(std::string_view user_agent);

// Seconds since the epoch as "2026-12-17T15:04:05Z".
std::string utc_stamp(std::int64_t seconds);

}  // namespace lumivane
