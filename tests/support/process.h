// Runs another program from a test: to its end with given standard input and extra environment,
// capturing what it writes; or on a pseudo-terminal, as a person at a terminal would.
#pragma once

#include <string>
#include <vector>

namespace audiocmd::test {

struct ProcessResult {
  int exit_code = -1;  // -1 when it did not exit normally (killed by a signal)
  int signal = 0;
  std::string out, err;
};

// Runs argv[0] (a path, or a name looked up in PATH) in a new session without a controlling
// terminal, stdin fed from `input`. `env` entries "NAME=value" replace or add to the environment.
// It runs in the folder `cwd`, or in this process's when that is empty.
// Output goes to unnamed in-memory files, so a daemon the program leaves running cannot hold the
// call up and nothing is written to $TMPDIR.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = "",
                          const std::vector<std::string>& env = {}, const std::string& cwd = "");

// Runs argv[0] with standard input, output and error on a new pseudo-terminal, types `input` into
// it, and returns all the terminal showed in `out` (echo included, "\n" shown as "\r\n").
// Killed after 20 s.
ProcessResult run_on_terminal(const std::vector<std::string>& argv, const std::string& input = "");

}  // namespace audiocmd::test
