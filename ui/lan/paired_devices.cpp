/*
 * Keeps the list of paired devices in memory and in one JSON file that another process may also
 * change. Lookups call refresh(), which loads the file again when its stamp differs from the known
 * one. Each change takes the folder lock, refreshes, edits devices_ and saves, in that order, and
 * undoes the edit if saving throws. seen_written_ runs parallel to devices_ and holds the
 * last_seen values that are in the file.
 */
#include "ui/lan/paired_devices.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>

#include <fmt/format.h>

#include "ui/common/durable_file.hpp"
#include "ui/common/json.hpp"
#include "ui/common/name_rule.hpp"
#include "ui/common/text.hpp"
#include "ui/common/token.hpp"
#include "ui/common/utf8.hpp"
#include "ui/lan/secret_hash.hpp"

namespace lumivane {
namespace {

constexpr int FILE_VERSION = 1;
constexpr std::size_t BROWSER_LIMIT = 80;

std::optional<std::int64_t> stamp_seconds(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw InvalidInput("a time is not text");
  const std::string text = value.get<std::string>();
  std::tm parts{};
  // strptime returns where it stopped, so text left over after the "Z" is refused too.
  const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  if (!end || *end != '\0') throw InvalidInput("a time is not written as expected");
  // timegm takes the parts as UTC, which makes this the reverse of utc_stamp(); mktime would apply
  // the local time zone.
  return static_cast<std::int64_t>(::timegm(&parts));
}

std::string text_member(const Json& object, const char* name) {
  const Json& value = member_or_null(object, name);
  if (!value.is_string()) throw InvalidInput(fmt::format("a device has no {}", name));
  return value.get<std::string>();
}

// Any defect throws, and load() then gives up the whole list rather than one device.
PairedDevice device_from_json(const Json& item) {
  if (!item.is_object()) throw InvalidInput("a device is not an object");
  PairedDevice device;
  device.id = text_member(item, "id");
  device.name = shown_name(text_member(item, "name"));
  device.browser = text_member(item, "browser");
  const auto role = role_from_text(text_member(item, "role"));
  if (!role) throw InvalidInput("a device has an unknown role");
  device.role = *role;
  device.credential_hash = text_member(item, "credential_hash");
  if (device.credential_hash.size() != 64) throw InvalidInput("a device's credential hash is not 64 hex digits");
  const auto paired = stamp_seconds(member_or_null(item, "paired_at"));
  if (!paired) throw InvalidInput("a device has no pairing time");
  device.paired_at = *paired;
  device.last_seen = stamp_seconds(member_or_null(item, "last_seen"));
  return device;
}

Json device_to_json(const PairedDevice& device) {
  Json item = Json::object();
  item["id"] = device.id;
  item["name"] = device.name;
  item["browser"] = device.browser;
  item["role"] = role_text(device.role);
  item["credential_hash"] = device.credential_hash;
  item["paired_at"] = utc_stamp(device.paired_at);
  item["last_seen"] = device.last_seen ? Json(utc_stamp(*device.last_seen)) : Json(nullptr);
  return item;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// Writes the form that stamp_seconds() reads; 0 gives "1970-01-01T00:00:00Z".
std::string utc_stamp(std::int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                     parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::string checked_device_name(std::string_view name) {
  if (!is_valid_utf8(name)) throw InvalidInput("The name must be text.");
  std::string trimmed = trim_name(name);
  std::size_t count = 0;
  // Counts code points after trimming, not bytes: "é" is one character though it takes two bytes.
  // The text is known to be valid here, so no replacement is counted.
  decode_utf8(trimmed, Utf8Replacement::each_byte, [&](char32_t) { ++count; });
  if (count == 0 || count > PairedDevices::MAX_NAME) throw InvalidInput("The name must have 1 to 40 characters.");
  check_name_characters(trimmed);
  return trimmed;
}

std::string device_kind(std::string_view ua) {
  if (contains(ua, "iPad")) return "iPad";
  if (contains(ua, "iPhone")) return "iPhone";
  // Android browsers on tablets usually leave "Mobile" out of the user agent.
  if (contains(ua, "Android")) return contains(ua, "Mobile") ? "Android phone" : "Android tablet";
  return "Phone or tablet";
}

std::string browser_text(std::string_view ua) {
  std::string browser;
  // The order matters: Edge and Samsung Internet also name "Chrome/", and Chrome also names
  // "Safari/", so the more specific names are tested first.
  if (contains(ua, "Firefox/") || contains(ua, "FxiOS/")) {
    browser = "Firefox";
  } else if (contains(ua, "Edg/") || contains(ua, "EdgA/") || contains(ua, "EdgiOS/")) {
    browser = "Edge";
  } else if (contains(ua, "SamsungBrowser/")) {
    browser = "Samsung Internet";
  } else if (contains(ua, "Chrome/") || contains(ua, "CriOS/")) {
    browser = "Chrome";
  } else if (contains(ua, "Safari/")) {
    browser = "Safari";
  }
  std::string system;
  // iPhone and iPad come before "Mac OS X", and Android before "Linux", because their user agents
  // contain those words as well.
  if (contains(ua, "iPhone") || contains(ua, "iPad")) {
    system = "iOS";
  } else if (contains(ua, "Android")) {
    system = "Android";
  } else if (contains(ua, "Mac OS X")) {
    system = "macOS";
  } else if (contains(ua, "Windows")) {
    system = "Windows";
  } else if (contains(ua, "Linux")) {
    system = "Linux";
  }
  if (!browser.empty() && !system.empty()) return browser + " on " + system;
  // At most one of the two is set here, so joining them gives just that one.
  if (!browser.empty() || !system.empty()) return browser + system;
  // Something unknown: its own words, printable ASCII only and cut short.
  std::string own;
  for (char c : trim(ua)) {
    // Counts kept characters only. They are all ASCII, so the cut cannot split a character.
    if (own.size() == BROWSER_LIMIT) break;
    if (c >= 0x20 && c < 0x7f) own += c;
  }
  return own.empty() ? "Unknown browser" : own;
}

PairedDevices::PairedDevices(std::filesystem::path folder) : folder_(std::move(folder)) { load(); }

// Identifies the file's present state by device, inode, size and modification time in nanoseconds.
// No value means that stat failed, as it does when there is no file.
std::optional<PairedDevices::Stamp> PairedDevices::stamp() const {
  struct stat st {};
  if (::stat((folder_ / FILE_NAME).c_str(), &st) != 0) return std::nullopt;
#ifdef __APPLE__
  const std::int64_t modified = static_cast<std::int64_t>(st.st_mtimespec.tv_sec) * 1'000'000'000 + st.st_mtimespec.tv_nsec;
#else
  const std::int64_t modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
#endif
  return Stamp{static_cast<std::uintmax_t>(st.st_dev), static_cast<std::uintmax_t>(st.st_ino),
               static_cast<std::uintmax_t>(st.st_size), modified};
}

FolderLock PairedDevices::lock_folder() {
  make_private_folder(folder_);
  return FolderLock(folder_);
}

// Both lists are emptied first because load() returns early without a file and only appends to
// seen_written_. A reload invalidates references into devices_, so call this before require().
void PairedDevices::refresh() {
  if (stamp() == known_) return;
  devices_.clear();
  seen_written_.clear();
  load();
}

void PairedDevices::load() {
  const auto file = folder_ / FILE_NAME;
  // Taken before reading: if the file changes meanwhile, the older stamp makes the next refresh()
  // read it again.
  known_ = stamp();
  unfit_ = false;
  // No file is the normal state before the first pairing, so it leaves no notice.
  if (!known_) return;
  try {
    const auto bytes = read_store_file(folder_, FILE_NAME);
    if (!bytes) throw InvalidInput("it cannot be opened");
    const Json document = parse_json_text(*bytes);
    if (!document.is_object() || member_or_null(document, "version") != FILE_VERSION) {
      throw InvalidInput("it is not a version 1 list of paired devices");
    }
    const Json& list = member_or_null(document, "devices");
    if (!list.is_array()) throw InvalidInput("it has no list of devices");
    // Filled apart from devices_, so that a bad entry halfway leaves no partial list.
    std::vector<PairedDevice> read;
    for (const Json& item : list) read.push_back(device_from_json(item));
    devices_ = std::move(read);
    for (const auto& device : devices_) seen_written_.push_back(device.last_seen);
  } catch (const UnfitStoreFile& e) {
    // Left as it is: no pairing is kept until the user moves it aside.
    unfit_ = true;
    notice_ = message_of(e);
  } catch (const std::exception& e) {
    devices_.clear();
    seen_written_.clear();
    std::string where;
    try {
      where = " It was kept as " + set_aside(file, "unreadable").filename().string() + ".";
    } catch (const std::exception& kept) {
      where = " It could not be set aside either: " + message_of(kept) + ".";
    }
    // Setting the file aside may have moved it. If it is still there, its stamp keeps refresh()
    // from reading the same bad file on every call.
    known_ = stamp();
    notice_ = "The list of paired phones and tablets could not be read (" + message_of(e) +
              "), so none is paired now; pair them again." + where;
  }
}

// The caller holds the folder lock and has refreshed; otherwise this could overwrite pairings that
// another process has just saved.
void PairedDevices::save() {
  // A file that load() left in place must not be overwritten.
  if (unfit_) throw UnfitStoreFile(folder_, FILE_NAME);
  Json list = Json::array();
  for (const auto& device : devices_) list.push_back(device_to_json(device));
  Json document = Json::object();
  document["version"] = FILE_VERSION;
  document["devices"] = std::move(list);
  make_private_folder(folder_);
  replace_file_durably(folder_, FILE_NAME, dump_json(document) + "\n");
  // Makes the file just written the known one, so the next refresh() does not take it for someone
  // else's change.
  known_ = stamp();
  seen_written_.clear();
  for (const auto& device : devices_) seen_written_.push_back(device.last_seen);
}

// Numbers start at 2: with "Phone" and "Phone 2" in the list, a new "Phone" becomes "Phone 3".
std::string PairedDevices::unique_name(std::string_view base) const {
  auto taken = [this](const std::string& name) {
    return std::any_of(devices_.begin(), devices_.end(), [&](const PairedDevice& d) { return d.name == name; });
  };
  std::string name(base);
  for (int n = 2; taken(name); ++n) name = fmt::format("{} {}", base, n);
  return name;
}

PairedDevices::Paired PairedDevices::add(std::string_view name, std::string browser, DeviceRole role, std::int64_t now) {
  // The lock comes before refresh(), so that no other holder of it can change the file between
  // reading and saving.
  const FolderLock folder_lock = lock_folder();
  refresh();
  Paired paired;
  paired.credential = random_token(CREDENTIAL_BYTES);
  paired.device.id = "d-" + random_token(6);
  paired.device.name = unique_name(name);
  paired.device.browser = std::move(browser);
  paired.device.role = role;
  // Only the hash enters the list and the file. The credential itself goes back to the caller here
  // and cannot be read out again.
  paired.device.credential_hash = secret_hash(paired.credential);
  paired.device.paired_at = now;
  devices_.push_back(paired.device);
  try {
    save();
  } catch (...) {
    // save() does not alter devices_, so the last entry is still the new one.
    devices_.pop_back();
    throw;
  }
  return paired;
}

// Returns a copy, which a later reload cannot invalidate. The refresh makes a pairing revoked by
// another process fail at the next lookup.
std::optional<PairedDevice> PairedDevices::find(std::string_view credential) {
  if (credential.empty()) return std::nullopt;
  refresh();
  const std::string hash = secret_hash(credential);
  for (const auto& device : devices_) {
    if (token_matches(hash, device.credential_hash)) return device;
  }
  return std::nullopt;
}

std::optional<PairedDevice> PairedDevices::by_id(std::string_view id) {
  refresh();
  for (const auto& device : devices_) {
    if (device.id == id) return device;
  }
  return std::nullopt;
}

// The reference holds only until devices_ changes or is reloaded. Throws NoSuchDevice when the id
// is gone, perhaps since the caller last listed it.
PairedDevice& PairedDevices::require(std::string_view id) {
  for (auto& device : devices_) {
    if (device.id == id) return device;
  }
  throw NoSuchDevice();
}

void PairedDevices::rename(std::string_view id, std::string_view name) {
  // Checked before locking, so a bad name touches neither the lock nor the file.
  const std::string checked = checked_device_name(name);
  const FolderLock folder_lock = lock_folder();
  refresh();
  PairedDevice& device = require(id);
  const std::string before = device.name;
  device.name = checked;
  try {
    save();
  } catch (...) {
    device.name = before;
    throw;
  }
}

// The role belongs to the device, not to its credential, so the next find() returns the new one
// without pairing again.
void PairedDevices::set_role(std::string_view id, DeviceRole role) {
  const FolderLock folder_lock = lock_folder();
  refresh();
  PairedDevice& device = require(id);
  const DeviceRole before = device.role;
  device.role = role;
  try {
    save();
  } catch (...) {
    device.role = before;
    throw;
  }
}

void PairedDevices::revoke(std::string_view id) {
  const FolderLock folder_lock = lock_folder();
  refresh();
  // Called only for its exception: an unknown id must not pass for a successful removal.
  require(id);
  // The whole list is copied, because putting back a removed entry would also need its old place.
  const auto before = devices_;
  std::erase_if(devices_, [id](const PairedDevice& d) { return d.id == id; });
  try {
    save();
  } catch (...) {
    devices_ = before;
    throw;
  }
}

// Updates the time in memory on each call but writes the file only when the saved time is missing
// or at least SEEN_WRITE_SECONDS old, so ordinary requests cause no write.
void PairedDevices::seen(std::string_view id, std::int64_t now) {
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (devices_[i].id != id) continue;
    devices_[i].last_seen = now;
    const auto written = i < seen_written_.size() ? seen_written_[i] : std::nullopt;
    if (!written || now - *written >= SEEN_WRITE_SECONDS) {
      try {
        const FolderLock folder_lock = lock_folder();
        refresh();
        // refresh() may have replaced the list, losing the time set above and making the index
        // stale, so the device is looked up by id again.
        for (auto& device : devices_) {
          if (device.id == id) device.last_seen = now;
        }
        save();
      } catch (const std::exception&) {
        // Only a time of day is lost; the next request tries again.
      }
    }
    // The loop must not go on, since the list it was walking may have been reloaded.
    return;
  }
}

}  // namespace lumivane
