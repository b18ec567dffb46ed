// Test helpers: run a program to its end with given standard input and extra environment, capturing
// its output; and a private temporary directory per test.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace cmdtest {

struct ProcessResult {
  int exit_code = -1;  // -1 when it did not exit normally (killed by a signal)
  int signal = 0;
  std::string out, err;
};

// Runs argv[0] (a path) in a new session without a controlling terminal, stdin fed from `input`.
// `env` entries "NAME=value" are added to the environment.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = "",
                          const std::vector<std::string>& env = {});

// Runs argv[0] with standard input, output and error on a new pseudo-terminal, types `input` into
// it, and returns all the terminal showed in `out` (echo included, "\n" shown as "\r\n").
// Killed after 20 s.
ProcessResult run_on_terminal(const std::vector<std::string>& argv, const std::string& input = "");

// A fresh directory under $TMPDIR (or /tmp), removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Whole file as a string ("" when it does not exist); writes a file.
std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

}  // namespace cmdtest
