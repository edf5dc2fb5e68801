/*
 * Keeps the preset list and the settings in two JSON files and holds a copy of each in memory.
 * Reads reload the file before they answer, so a change by another process shows at the next call,
 * while a failed read leaves the last good copy in place with a notice. A change takes the mutex,
 * then the folder lock, compares revisions, writes the file, and only then takes the new value
 * into the copy it returns. The helpers at the top turn text into values and back, and parse
 * failures into the words a notice or a refusal carries.
 */
#include "ui/backend/preset_store.hpp"

#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "ui/common/durable_file.hpp"
#include "ui/common/errors.hpp"

#include <pwd.h>

namespace lumivane {
namespace {

// A missing revision meets the same refusal as a negative or fractional one, because null fails
// the integer test.
std::int64_t file_revision(const Json& doc) {
  const Json& revision = member_or_null(doc, "revision");
  if (!revision.is_number_integer() || revision.get<std::int64_t>() < 0) {
    throw InvalidInput("its revision is not a whole number");
  }
  return revision.get<std::int64_t>();
}

std::pair<std::int64_t, std::vector<Preset>> parse_presets_file(const std::string& text) {
  const Json doc = parse_json_text(text);
  std::vector<Preset> presets = presets_from_document(doc, true, "revision", NameSource::stored);
  return {file_revision(doc), std::move(presets)};
}

std::string presets_file_text(std::int64_t revision, const std::vector<Preset>& presets) {
  Json doc = Json::object();
  doc["format"] = PRESET_FORMAT;
  doc["version"] = PRESET_VERSION;
  doc["revision"] = revision;
  doc["presets"] = to_json(presets);
  return doc.dump(2) + "\n";
}

std::pair<std::int64_t, StoreSettings> parse_settings_file(const std::string& text) {
  const Json doc = parse_json_text(text);
  // Exactly two members are accepted: "settings" is checked here, and file_revision refuses the
  // file unless the other one is "revision".
  if (!doc.is_object() || doc.size() != 2 || !doc.contains("settings")) {
    throw InvalidInput("it is not a Lumivane settings file");
  }
  return {file_revision(doc), settings_from_json(doc["settings"], NameSource::stored)};
}

std::string settings_file_text(std::int64_t revision, const StoreSettings& settings) {
  Json doc = Json::object();
  doc["revision"] = revision;
  doc["settings"] = to_json(settings);
  return doc.dump(2) + "\n";
}

// An empty HOME counts as unset and the account's own entry is tried next. An empty answer tells
// default_store_folder that no home is known.
std::string home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// A file that a change must rest on but cannot read: a refusal, never a bad request.
template <typename Parse>
auto parse_for_change(const std::filesystem::path& file, const std::string& text, Parse parse) {
  // Turning the parse error into a Failure ends the change here, so a damaged file is not taken
  // for an empty one and overwritten.
  try {
    return parse(text);
  } catch (const InvalidInput& e) {
    throw Failure("The file " + file.string() + " cannot be read (" + message_of(e) + "); nothing was changed.");
  }
}

std::string unsaved(const std::filesystem::path& folder, const std::exception& e) {
  return "The change could not be stored in " + folder.string() + " (" + message_of(e) +
         "). Nothing was changed.";
}

// How a store file's failure to read is told, by what the file holds.
struct FileWords {
  const char* holds;          // "presets", "settings"
  const char* last_read;      // what is shown instead once the store has started
  const char* starts_empty;   // what the store starts with at start
};
constexpr FileWords PRESETS_WORDS{"presets", "the list shown is the last one read", "the list starts empty"};
constexpr FileWords SETTINGS_WORDS{"settings", "the settings shown are the last ones read", "the settings start empty"};

// The notice for `file` that could not be read; at start the file is set aside first.
std::string unreadable_notice(const std::filesystem::path& file, const FileWords& words, const std::exception& e,
                              bool at_start) {
  const std::string holds = words.holds;
  if (!at_start) {
    return "The " + holds + " file " + file.string() + " cannot be read (" + message_of(e) + "); " +
           words.last_read + ".";
  }
  // Setting aside can fail too, in a read-only folder for instance; the notice then tells both
  // failures and the start goes on either way.
  try {
    const auto aside = set_aside(file, "unreadable");
    return "The " + holds + " file could not be read (" + message_of(e) + "); it was kept as " + aside.string() +
           " and " + words.starts_empty + ".";
  } catch (const std::exception& moved) {
    return "The " + holds + " file " + file.string() + " could not be read (" + message_of(e) + ") nor set aside (" +
           message_of(moved) + "); " + words.starts_empty + ".";
  }
}

}  // namespace

StaleRevision::StaleRevision(const std::string& what)
    : Failure("The " + what + " were changed elsewhere in the meantime; nothing was changed here. These are the current " + what + ".") {}

std::filesystem::path default_store_folder() {
  if (const char* dir = std::getenv("LUMIVANE_DATA_DIR"); dir && *dir) return dir;
#ifdef __APPLE__
  const std::string home = home_folder();
  if (home.empty()) return {};
  return std::filesystem::path(home) / "Library" / "Application Support" / "Lumivane";
#else
  // The XDG rules ask for an absolute path, so a relative value is passed over and the home folder
  // decides.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg) / "lumivane";
  const std::string home = home_folder();
  if (home.empty()) return {};
  return std::filesystem::path(home) / ".local" / "share" / "lumivane";
#endif
}

PresetStore::PresetStore(std::filesystem::path folder) : folder_(std::move(folder)) {
  // Without a folder the object still answers: reads return this notice with nothing stored, and
  // changes throw it as a Failure.
  if (folder_.empty()) {
    presets_.notice = "No folder is known to keep the presets in (HOME is not set); changes cannot be kept.";
    settings_.notice = presets_.notice;
    return;
  }
  remove_stale_temporaries(folder_, {PRESETS_FILE, SETTINGS_FILE, PAIRED_DEVICES_FILE});
  // A file that is no file to read is left as it is; the routes that need it say so.
  try {
    // Each file has a handler of its own, so an unfit presets file does not keep the settings from
    // loading.
    reload_presets(true);
  } catch (const UnfitStoreFile& e) {
    presets_.notice = message_of(e);
  }
  try {
    reload_settings(true);
  } catch (const UnfitStoreFile& e) {
    settings_.notice = message_of(e);
  }
}

// Parses the whole file before it assigns anything, so a failure leaves the revision and the list
// as they were. A missing file counts as revision 0 with an empty list. The caller holds the
// mutex, except in the constructor, where no other thread can have the object yet.
void PresetStore::reload_presets(bool at_start) {
  try {
    auto text = read_store_file(folder_, PRESETS_FILE);
    auto [revision, list] = text ? parse_presets_file(*text) : std::pair<std::int64_t, std::vector<Preset>>{0, {}};
    presets_.revision = revision;
    presets_.presets = std::move(list);
    // A good read brings back the notice from start, or clears it when there was none, so news of
    // a file set aside outlasts later reads.
    if (!at_start) presets_.notice = presets_start_notice_;
  } catch (const UnfitStoreFile&) {
    // Caught ahead of the general handler, which at start would set the file aside.
    throw;
  } catch (const std::exception& e) {
    presets_.notice = unreadable_notice(folder_ / PRESETS_FILE, PRESETS_WORDS, e, at_start);
    if (at_start) presets_start_notice_ = presets_.notice;
  }
}

// Works as reload_presets does, with a start notice of its own; a missing file gives default
// settings at revision 0.
void PresetStore::reload_settings(bool at_start) {
  try {
    auto text = read_store_file(folder_, SETTINGS_FILE);
    auto [revision, settings] = text ? parse_settings_file(*text) : std::pair<std::int64_t, StoreSettings>{0, {}};
    settings_.revision = revision;
    settings_.settings = std::move(settings);
    if (!at_start) settings_.notice = settings_start_notice_;
  } catch (const UnfitStoreFile&) {
    throw;
  } catch (const std::exception& e) {
    settings_.notice = unreadable_notice(folder_ / SETTINGS_FILE, SETTINGS_WORDS, e, at_start);
    if (at_start) settings_start_notice_ = settings_.notice;
  }
}

StoredPresets PresetStore::presets() {
  std::lock_guard lock(mutex_);
  if (!folder_.empty()) reload_presets(false);
  return presets_;
}

StoredSettings PresetStore::settings() {
  std::lock_guard lock(mutex_);
  if (!folder_.empty()) reload_settings(false);
  return settings_;
}

// The caller's revision has to be the one on disk: with 7 in the file, a change asked against 7
// writes 8, and a second one still asking against 7 gets StaleRevision. With no file yet, 0 is
// expected. `edit` runs under both locks, so it must not call back into this store, whose mutex is
// not recursive.
StoredPresets PresetStore::change_presets(std::int64_t revision, const PresetEdit& edit) {
  std::lock_guard lock(mutex_);
  if (folder_.empty()) throw Failure(presets_.notice);
  std::vector<Preset> changed;
  std::int64_t next = 0;
  try {
    make_private_folder(folder_);
    FolderLock folder_lock(folder_);
    auto text = read_store_file(folder_, PRESETS_FILE);
    auto [current, list] = text ? parse_for_change(folder_ / PRESETS_FILE, *text, parse_presets_file)
                                : std::pair<std::int64_t, std::vector<Preset>>{0, {}};
    // The copy takes what was just read before the revisions are compared, so after a
    // StaleRevision or a throwing `edit` it matches the file. The list is copied because `edit`
    // consumes the other one.
    presets_.revision = current;
    presets_.presets = list;
    if (revision != current) throw StaleRevision("presets");
    changed = edit(std::move(list));
    next = current + 1;
    replace_file_durably(folder_, PRESETS_FILE, presets_file_text(next, changed));
  } catch (const NetworkError& e) {
    throw NetworkError(unsaved(folder_, e), e.code());
  }
  presets_.revision = next;
  presets_.presets = std::move(changed);
  presets_.notice.clear();
  presets_start_notice_.clear();
  return presets_;
}

// Replaces the settings as a whole. The stored ones are parsed all the same, since their revision
// decides and a damaged file must be refused, not overwritten.
StoredSettings PresetStore::change_settings(std::int64_t revision, StoreSettings settings) {
  std::lock_guard lock(mutex_);
  if (folder_.empty()) throw Failure(settings_.notice);
  std::int64_t next = 0;
  try {
    make_private_folder(folder_);
    FolderLock folder_lock(folder_);
    auto text = read_store_file(folder_, SETTINGS_FILE);
    auto [current, stored] = text ? parse_for_change(folder_ / SETTINGS_FILE, *text, parse_settings_file)
                                  : std::pair<std::int64_t, StoreSettings>{0, {}};
    settings_.revision = current;
    settings_.settings = std::move(stored);
    if (revision != current) throw StaleRevision("settings");
    next = current + 1;
    replace_file_durably(folder_, SETTINGS_FILE, settings_file_text(next, settings));
  } catch (const NetworkError& e) {
    throw NetworkError(unsaved(folder_, e), e.code());
  }
  settings_.revision = next;
  settings_.settings = std::move(settings);
  settings_.notice.clear();
  settings_start_notice_.clear();
  return settings_;
}

}  // namespace lumivane
