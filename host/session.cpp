// SPDX-License-Identifier: MIT
#include "host/session.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "host/builtins.h"
#include "host/checker.h"
#include "host/command_list.h"
#include "host/core_data.h"
#include "host/executor.h"
#include "host/failure_words.h"
#include "host/host_error.h"
#include "host/interrupt.h"
#include "host/line_editor.h"
#include "host/loaded_module.h"

namespace cmdhost {

namespace {

// Words only the prompt knows.
constexpr const char* kPromptWords[] = {"help", "exit", "quit"};

// Bad lines in a row after which the input is taken for something other than a script (a binary
// file) and refused in one line, rather than with an error for each of its lines.
constexpr unsigned kBadLinesInARow = 10;

std::string too_long_line() {
  return "the line is longer than " + std::to_string(kMaxLineBytes) + " bytes: not a script line";
}

// Counts bad lines in a row (blank and comment lines neither count nor break a run), and keeps
// the first of the run.
class BadRun {
 public:
  // Notes a line's outcome; true when the run has reached kBadLinesInARow.
  bool bad(unsigned number, const std::string& message) {
    if (length_++ == 0) {
      first_line_ = number;
      first_message_ = message;
    }
    return length_ >= kBadLinesInARow;
  }
  void good() { length_ = 0; }
  // "not a script (lines 3 to 12 are all errors; the first: job.bas:3: ...)"
  std::string refusal(unsigned last) const {
    return "not a script (lines " + std::to_string(first_line_) + " to " + std::to_string(last) +
           " are all errors; the first: " + first_message_ + ")";
  }

 private:
  unsigned length_ = 0;
  unsigned first_line_ = 0;
  std::string first_message_;
};

[[noreturn]] void not_text(const std::string& path, unsigned line) {
  throw HostError(Failure::kUsage, "cmdhost: " + path + ": not a script: line " + std::to_string(line) +
                                       " holds a NUL byte (a binary file?)");
}

[[noreturn]] void script_error(const std::string& path, const std::string& what) {
  throw HostError(Failure::kUsage, "cmdhost: " + path + ": " + what);
}

// A descriptor closed at the end of its scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Where the script's lines come from and how it goes on after a failure.
class Driver {
 public:
  Driver(Executor& executor, bool keep_going) : executor_(executor), keep_going_(keep_going) {}

  // Runs one step; false when the script must stop. Failures set the status.
  bool step(Step& step) {
    if (stop_requested()) return false;
    if (!executor_.run(step)) {
      status_ = std::max(status_, 1);
      if (!keep_going_) return false;
    }
    if (executor_.wait_interrupted() && handled_ == 0 && interrupt::count() == 1 &&
        interrupt::ending_signal() == 0) {
      // The first Ctrl-C ends the wait; the script goes on, so that its own STOPANDSAVE runs.
      handled_ = 1;
      std::cerr << "cmdhost: " << step.where << ": " << step.name
                << " ended by Ctrl-C; the script goes on (Ctrl-C again stops it)\n";
    }
    return !stop_requested();
  }

  // A bad line from standard input: reported, and the script stops unless it keeps going.
  bool bad_line(const HostError& e) {
    std::cerr << printable(e.what(), true) << '\n';
    status_ = 2;
    return keep_going_;
  }

  // Standard input that is no script: said in one line, and the script stops.
  bool refuse(const std::string& why) {
    std::cerr << printable(why) << '\n';
    status_ = 2;
    return false;
  }

  // A Ctrl-C that no wait took, a SIGTERM or a SIGHUP: the script stops.
  bool stop_requested() {
    if (interrupt::count() <= handled_) return false;
    if (!interrupted_)
      std::cerr << "cmdhost: stopped by " << stop_cause()
                << (interrupt::ending_signal() == SIGPIPE ? " (the reader of its output is gone)" : "")
                << '\n';
    interrupted_ = true;
    return true;
  }

  static std::string stop_cause() {
    const int number = interrupt::ending_signal();
    return number == 0 ? "Ctrl-C" : std::string("SIG") + sigabbrev_np(number);
  }

  // Saves an unsaved take, saying how the script ended (`end`: "the script", "the input"). A script
  // that ends with its take unsaved did not finish its work: status 1 at least.
  void finish(const std::string& end) {
    if (!executor_.at_stake()) return;
    const bool stopped = status_ != 0 && !keep_going_;
    executor_.rescue((interrupted_ ? "the script was stopped by " + stop_cause()
                      : stopped    ? std::string("the script stopped at an error")
                                   : end + " ended") +
                     " with a recording not saved");
    status_ = std::max(status_, 1);
  }

  // 128 + the signal that stopped the script (130 for Ctrl-C), else the worst status met.
  int status() const {
    if (!interrupted_) return std::max(status_, executor_.rescued() ? 1 : 0);
    return 128 + (interrupt::ending_signal() != 0 ? interrupt::ending_signal() : SIGINT);
  }

 private:
  Executor& executor_;
  bool keep_going_;
  int status_ = 0;
  unsigned handled_ = 0;  // Ctrl-Cs that ended a wait
  bool interrupted_ = false;
};

// The prompt on the terminal of standard input; its echo and prompt go to standard output when
// that is the terminal, else to standard error (cmdhost | tee log), so that what commands print
// is all that reaches a pipe. Returns the exit status: 1 when a take was left to rescue, 128 + the
// signal that ended the session, else 0.
int run_interactive(Executor& executor, const ScriptChecker& checker,
                    const std::vector<CommandEntry>& entries, const Profile& profile) {
  std::FILE* shown = isatty(STDOUT_FILENO) ? stdout : stderr;
  // The prompt's own words, where the module has no command of the name.
  auto module_has = [&](std::string_view name) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const CommandEntry& e) { return same_name(e.name, name); });
  };
  std::vector<std::string> names;
  for (const CommandEntry& e : entries) names.push_back(e.name);
  for (const char* name : kBuiltinNames) names.emplace_back(name);
  for (const char* name : kPromptWords) {
    if (!module_has(name)) names.emplace_back(name);
  }
  LineEditor editor("cmdhost", shown, names, LineEditor::default_history_file());
  std::cerr << "cmdhost: type commands (help lists them); Ctrl-D or exit ends the session\n";
  unsigned number = 0;
  for (std::string text;;) {
    const LineEditor::Status got = editor.read("cmdhost> ", text);
    if (interrupt::ending_signal() != 0) break;
    if (got == LineEditor::Status::kInterrupted) continue;  // the line is abandoned
    if (got == LineEditor::Status::kEnd) {
      std::fputs("\n", shown);
      std::fflush(shown);
      break;
    }
    ++number;
    editor.remember(text);
    const std::size_t first = text.find_first_not_of(" \t");
    const std::size_t last = text.find_last_not_of(" \t\r");
    const std::string word = first == std::string::npos ? "" : text.substr(first, last - first + 1);
    if ((same_name(word, "exit") || same_name(word, "quit")) && !module_has(word)) break;
    if (same_name(word, "help") && !module_has(word)) {
      std::cout << "Commands of the module:\n";
      print_commands(std::cout, entries, profile);
      std::cout << "Built-ins: " CMDHOST_BUILTINS
                   "\nAt the prompt: help, exit or quit (or Ctrl-D); Tab "
                   "completes a command name, or a path inside quotes\n"
                << std::flush;
      continue;
    }
    const unsigned signals = interrupt::count();
    try {
      if (std::optional<Step> step = checker.check("<stdin>", number, text)) {
        executor.run(*step);
        if (executor.wait_interrupted() && interrupt::ending_signal() == 0)
          std::cerr << "cmdhost: " << step->name << " ended by Ctrl-C\n";
      }
    } catch (const HostError& e) {
      std::cerr << printable(e.what(), true) << '\n';
    }
    if (interrupt::ending_signal() != 0) break;
    if (interrupt::count() != signals) interrupt::drain();
  }
  const int ending = interrupt::ending_signal();
  const bool unsaved = executor.at_stake();
  executor.rescue(std::string(ending != 0 ? "the session was ended by SIG" + std::string(sigabbrev_np(ending))
                                          : "the input ended") +
                  " with a recording not saved");
  if (ending != 0) return 128 + ending;
  return unsaved || executor.rescued() ? 1 : 0;
}

}  // namespace

void strip_byte_order_mark(std::string& text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
}

std::vector<SourceLine> read_script(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) script_error(path, "is a directory, not a script");
  Fd file;
  file.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0)
    script_error(path, std::string("cannot open the script: ") + std::strerror(errno) +
                           " (cmdhost --help shows the usage)");
  LineReader in(file.fd);
  std::vector<SourceLine> lines;
  unsigned number = 0;
  for (std::string text;;) {
    const LineReader::Status got = in.read_line(text);
    if (got == LineReader::Status::kEnd) break;
    if (got == LineReader::Status::kInterrupted) continue;
    ++number;
    if (got == LineReader::Status::kTooLong) {
      lines.push_back({number, "", true});
      continue;
    }
    if (text.find('\0') != std::string::npos) not_text(path, number);
    lines.push_back({number, text});
  }
  if (in.error() != 0) script_error(path, std::string("read error: ") + std::strerror(in.error()));
  if (!lines.empty()) strip_byte_order_mark(lines[0].text);
  return lines;
}

int run_session(const SessionOptions& o, const std::vector<CommandEntry>& entries, const Profile& profile) {
  std::vector<std::vector<std::string>> parameter_names;
  for (const CommandEntry& e : entries) parameter_names.push_back(profile.parameter_names(e));
  const ScriptChecker checker(entries, std::move(parameter_names));

  // A script given in full is checked in full before anything runs; standard input runs line by line.
  const bool from_stdin = o.lines.empty() && (!o.script || *o.script == "-");
  std::string source;
  std::vector<Step> steps;
  std::string errors;
  BadRun run;
  auto check = [&](unsigned number, const std::string& text, bool too_long = false) {
    try {
      if (too_long)
        throw HostError(Failure::kUsage, source + ":" + std::to_string(number) + ": " + too_long_line());
      if (auto step = checker.check(source, number, text)) steps.push_back(std::move(*step));
      if (text.find_first_not_of(" \t\r") != std::string::npos) run.good();
    } catch (const HostError& e) {
      errors += std::string(e.what()) + "\n";
      if (o.lines.empty() && run.bad(number, e.what())) script_error(source, run.refusal(number));
    }
  };
  if (!o.lines.empty()) {
    source = "-c";
    for (unsigned i = 0; i < o.lines.size(); ++i) check(i + 1, o.lines[i]);
  } else if (!from_stdin) {
    source = printable(*o.script);  // as every message names it: file:line
    for (const SourceLine& l : read_script(*o.script)) check(l.number, l.text, l.too_long);
  } else {
    source = "<stdin>";
  }
  if (!errors.empty()) {
    errors.pop_back();
    throw HostError(Failure::kUsage, errors);
  }

  const bool interactive = from_stdin && isatty(STDIN_FILENO);
  Fd tty;
  std::unique_ptr<LineReader> pause_input;
  bool prompt = isatty(STDIN_FILENO) != 0;
  if (from_stdin && !interactive) {
    tty.fd = open("/dev/tty", O_RDONLY | O_CLOEXEC);
    if (tty.fd >= 0) pause_input = std::make_unique<LineReader>(tty.fd);
    prompt = true;
  } else {
    pause_input = std::make_unique<LineReader>(STDIN_FILENO);
  }
  Console console{std::cout, std::cerr, pause_input.get(), prompt, isatty(STDERR_FILENO) != 0, interactive};
  console.source_tree = o.source_tree;

  CoreData core_data;
  const LoadedModule module(o.module, entries);
  const std::unique_ptr<SessionWatch> watch = profile.watch(module, entries, console);
  Executor executor(module, console, *watch);
  interrupt::install();
  module.construct();
  module.receive_core_data(&core_data);

  Driver driver(executor, o.keep_going);
  int status = 0;
  try {
    if (interactive) {
      status = run_interactive(executor, checker, entries, profile);
    } else if (from_stdin) {
      LineReader in(STDIN_FILENO);
      unsigned number = 0;
      bool going = true;
      BadRun bad_run;
      for (std::string text; going;) {
        const LineReader::Status got = in.read_line(text);
        if (got == LineReader::Status::kEnd) break;
        if (got == LineReader::Status::kInterrupted) {
          going = !driver.stop_requested();
          continue;
        }
        ++number;
        try {
          if (got == LineReader::Status::kTooLong)
            throw HostError(Failure::kUsage, source + ":" + std::to_string(number) + ": " + too_long_line());
          if (text.find('\0') != std::string::npos) not_text(source, number);
          if (number == 1) strip_byte_order_mark(text);
          std::optional<Step> step = checker.check(source, number, text);
          if (text.find_first_not_of(" \t\r") != std::string::npos) bad_run.good();
          if (step) going = driver.step(*step);
        } catch (const HostError& e) {
          if (std::string_view(e.what()).starts_with("cmdhost: ")) {
            going = driver.refuse(e.what());
          } else if (bad_run.bad(number, e.what())) {
            driver.bad_line(e);
            going = driver.refuse("cmdhost: " + source + ": " + bad_run.refusal(number));
          } else {
            going = driver.bad_line(e);
          }
        }
      }
      driver.finish("the input");
    } else {
      for (Step& step : steps) {
        if (!driver.step(step)) break;
      }
      driver.finish("the script");
    }
  } catch (...) {
    executor.rescue("the script stopped with a recording not saved");
    module.destruct();
    throw;
  }
  module.destruct();
  return interactive ? status : driver.status();
}

}  // namespace cmdhost
