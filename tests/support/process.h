// SPDX-License-Identifier: MIT
// Runs another program from a test: to its end with given standard input and extra environment,
// capturing what it writes; or on a pseudo-terminal, as a person at a terminal would.
#pragma once

#include <sys/types.h>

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

// A program started as run_process() starts it and left running, for a test that acts on it
// before it ends (a signal, a FIFO it waits on). Killed and reaped if still running when the
// object goes, so a failed assertion leaves nothing behind.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const std::string& input = "",
                 const std::vector<std::string>& env = {}, const std::string& cwd = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the end and returns how it ended and what it wrote.
  ProcessResult wait();

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool ended_ = false;
  ProcessResult result_;
};

// A program (argv[0] a path or a name looked up in PATH) with standard input, output and error on
// a pseudo-terminal of its own, in folder `cwd` (this process's when empty), typed at as a person
// would. Killed and reaped if still running when the object goes.
class Terminal {
 public:
  explicit Terminal(const std::vector<std::string>& argv, const std::string& cwd = "");
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Waits until the output after the last text found shows `text`; false after `seconds`.
  bool expect(const std::string& text, int seconds = 20);
  // Types `text`; throws std::runtime_error when the terminal does not take all of it.
  void type(const std::string& text);
  // Reads to the end of the output (at most 20 s) and returns the exit status, 128 + the signal
  // when it was killed, or -1 when it has not ended.
  int finish();
  // All the terminal showed so far (echo included, "\n" shown as "\r\n").
  const std::string& output() const { return out_; }
  pid_t pid() const { return pid_; }
  // After finish(): how it ended, with output() in `out`.
  ProcessResult result() const { return result_; }

 private:
  bool read_some(int ms);  // false at the end of the output

  pid_t pid_ = -1;
  int master_ = -1;
  bool ended_ = false;
  std::string out_;
  std::size_t mark_ = 0;
  ProcessResult result_;
};

// Runs argv[0] on a terminal (as Terminal), types `input`, and returns how it ended and all the
// terminal showed, in `out`. Killed after 20 s.
ProcessResult run_on_terminal(const std::vector<std::string>& argv, const std::string& input = "");

}  // namespace audiocmd::test
