#pragma once
// A private folder under /tmp for one test, removed with everything in it at the end.

#include <filesystem>
#include <string>

namespace lumivane::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);

}  // namespace lumivane::testing
