// SPDX-License-Identifier: MIT
// A fresh private folder under $TMPDIR (or /tmp), or under another folder, for one test, removed
// with everything in it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace audiocmd::test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "audiocmd-test", const char* parent = nullptr);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Names of the entries in the folder, sorted.
  std::vector<std::string> entries() const;

 private:
  std::filesystem::path path_;
};

}  // namespace audiocmd::test
