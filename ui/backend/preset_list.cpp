/*
 * Edits preset lists in memory, with the name as the key. Each operation works on its own copy and
 * returns the new list or throws, so the caller's list is unchanged until the result is assigned.
 * Storing the result is left to the caller.
 */
#include "ui/backend/preset_list.hpp"

#include <algorithm>
#include <set>

#include "ui/common/errors.hpp"

namespace lumivane {
namespace {

auto find_named(std::vector<Preset>& list, const std::string& name) {
  return std::find_if(list.begin(), list.end(), [&](const Preset& p) { return p.name == name; });
}

// `count` is the size the list would have after the addition: 200 passes, 201 throws.
void check_room(std::size_t count, const char* what) {
  if (count > MAX_PRESETS) throw Failure(std::string(what) + ": the store keeps at most 200 presets.");
}

}  // namespace

std::string free_name(const std::string& base, const std::vector<Preset>& list) {
  auto taken = [&](const std::string& name) {
    return std::any_of(list.begin(), list.end(), [&](const Preset& p) { return p.name == name; });
  };
  if (!taken(base)) return base;
  // With "A" and "A (2)" taken, "A" becomes "A (3)". The search ends because the list is finite.
  for (int n = 2;; ++n) {
    std::string name = base + " (" + std::to_string(n) + ")";
    if (!taken(name)) return name;
  }
}

std::vector<Preset> save_preset(std::vector<Preset> list, Preset preset, bool replace) {
  auto same = find_named(list, preset.name);
  // A replacement keeps the old position and needs no room check, since the list does not grow.
  if (same != list.end()) {
    if (!replace) throw Failure("A preset named “" + preset.name + "” exists already.");
    *same = std::move(preset);
    return list;
  }
  check_room(list.size() + 1, "Not saved");
  list.push_back(std::move(preset));
  return list;
}

std::vector<Preset> rename_preset(std::vector<Preset> list, const std::string& name, const std::string& new_name) {
  auto it = find_named(list, name);
  if (it == list.end()) throw Failure("No preset is named “" + name + "”.");
  // Renaming a preset to its present name is allowed; without the first test it would collide with
  // itself.
  if (new_name != name && find_named(list, new_name) != list.end()) {
    throw Failure("A preset named “" + new_name + "” exists already.");
  }
  it->name = new_name;
  return list;
}

std::vector<Preset> delete_preset(std::vector<Preset> list, const std::string& name) {
  auto it = find_named(list, name);
  if (it == list.end()) throw Failure("No preset is named “" + name + "”.");
  list.erase(it);
  return list;
}

std::vector<Preset> reorder_presets(std::vector<Preset> list, const std::vector<std::string>& names) {
  const std::set<std::string> wanted(names.begin(), names.end());
  // A repeated name makes the set smaller than the list of names. With distinct names, equal
  // counts and every lookup succeeding, the new order holds each preset once.
  if (wanted.size() != names.size() || names.size() != list.size()) {
    throw InvalidInput("The new order must name every preset once.");
  }
  std::vector<Preset> out;
  out.reserve(list.size());
  for (const std::string& name : names) {
    auto it = find_named(list, name);
    if (it == list.end()) throw InvalidInput("The new order must name every preset once.");
    // Moving out is possible because no name is looked up twice.
    out.push_back(std::move(*it));
  }
  return out;
}

std::vector<Preset> import_presets(std::vector<Preset> list, const std::vector<Preset>& found) {
  // Checked for the whole batch before anything is added, so an import is all or nothing.
  check_room(list.size() + found.size(), "Nothing was imported");
  for (const Preset& p : found) {
    Preset added = p;
    // The growing list is searched, so two imported presets named "A" become "A" and "A (2)" when
    // neither name was taken.
    added.name = free_name(p.name, list);
    list.push_back(std::move(added));
  }
  return list;
}

}  // namespace lumivane
