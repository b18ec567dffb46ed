// SPDX-License-Identifier: MIT
#include "host/runner.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "common/text.h"
#include "host/builtins.h"
#include "host/file_summary.h"
#include "host/hints.h"
#include "host/host_error.h"
#include "host/interrupt.h"
#include "host/progress.h"

namespace cmdhost {

namespace {

// Turns script lines into checked steps and runs them against the module, while tracking whether a
// recording is still unsaved. ScriptChecker::check parses a line and binds its arguments into a
// Step, whose command index Executor::run_command uses for both the entry table and the module, so
// the two must be in the same order. Executor state carries over between steps: a successful
// STARTRECORD sets take_unsaved_, a save clears it, and failed_destination_ remembers where a save
// failed. rescue() reads both to decide whether and where to write the recording.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

constexpr TypeCode kWaitParameters[] = {TypeCode::kUInt32};

// The name is compared without case but the type string exactly. A command with a known name and
// other parameters gets no special treatment, so the code that indexes its arguments by position
// can rely on their number and types.
bool has_types(const CommandEntry& e, std::string_view name, std::string_view types) {
  return same_name(e.name, name) && e.types == types;
}

std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}

// Any failure of stat, not only a missing file, gives std::nullopt.
std::optional<struct stat> stat_of(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Whether the call that ran since `before` was taken left a new WAV file at `path`.
bool new_wav_at(const std::string& path, const std::optional<struct stat>& before) {
  const std::optional<struct stat> after = stat_of(path);
  if (!after || !S_ISREG(after->st_mode)) return false;
  // A file that was absent before counts as changed. Otherwise one difference is enough: a
  // replaced file has another inode, and one rewritten in place another time or size.
  const bool changed = !before || before->st_ino != after->st_ino ||
                       before->st_mtim.tv_sec != after->st_mtim.tv_sec ||
                       before->st_mtim.tv_nsec != after->st_mtim.tv_nsec || before->st_size != after->st_size;
  return changed && read_wav_info(path).has_value();
}

// Either part may be missing: the result is the format and the size joined by a comma, just one of
// them, or an empty string.
std::string wav_summary(const std::string& path) {
  std::string out;
  if (const std::optional<WavInfo> info = read_wav_info(path)) out = describe_wav(*info);
  const std::string size = describe_size(path);
  return out.empty() ? size : size.empty() ? out : out + ", " + size;
}

}  // namespace

// Writes the arguments back in script syntax for messages. Integers keep the spelling they were
// typed with, such as +5, and a quote inside a string is doubled again, so a"b comes out as
// "a""b".
std::string written_arguments(const std::vector<Literal>& literals) {
  std::string out;
  for (const Literal& lit : literals) {
    if (!out.empty()) out += ", ";
    if (lit.kind == Literal::Kind::kInteger) {
      out += lit.text;
      continue;
    }
    out += '"';
    for (char c : lit.text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    out += '"';
  }
  return out;
}

// Keeps a reference to the entries, which must outlive the checker. names_ gathers commands and
// built-ins together, so that a mistyped name can be matched against both.
ScriptChecker::ScriptChecker(const std::vector<CommandEntry>& entries) : entries_(entries) {
  for (const CommandEntry& e : entries_) {
    // check() looks for the built-ins before the entries, so a command with such a name could not
    // be reached from a script.
    if (is_builtin_name(e.name))
      throw HostError(Failure::kModule, "command " + e.name + " (string " + std::to_string(e.id) +
                                            ") takes the name of a cmdhost built-in");
    names_.push_back(e.name);
  }
  for (const char* name : kBuiltinNames) names_.emplace_back(name);
}

std::optional<Step> ScriptChecker::check(const std::string& source, unsigned line,
                                         std::string_view text) const {
  const std::string where = source + ":" + std::to_string(line);
  try {
    std::optional<Statement> st = parse_line(text);
    if (!st) return std::nullopt;
    Step step;
    step.where = where;
    step.written = written_arguments(st->arguments);
    if (same_name(st->name, "WAIT")) {
      step.kind = Step::Kind::kWait;
      step.name = "WAIT";
      step.args = bind_arguments(step.name, kWaitParameters, st->arguments);
      return step;
    }
    if (same_name(st->name, "PAUSE")) {
      step.kind = Step::Kind::kPause;
      step.name = "PAUSE";
      step.args = bind_arguments(step.name, {}, st->arguments);
      return step;
    }
    if (same_name(st->name, "PRINT")) {
      step.kind = Step::Kind::kPrint;
      step.name = "PRINT";
      if (st->arguments.size() > 1)
        throw HostError(Failure::kUsage,
                        "PRINT: takes at most 1 argument, got " + std::to_string(st->arguments.size()));
      // An integer prints as it was typed, and PRINT without an argument leaves the text empty,
      // which prints a blank line.
      if (!st->arguments.empty()) step.text = st->arguments[0].text;
      return step;
    }
    // The first entry with the name wins. Its index is stored rather than a pointer, since the
    // module's call is looked up by the same number.
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (!same_name(st->name, entries_[i].name)) continue;
      step.kind = Step::Kind::kCommand;
      step.name = entries_[i].name;
      step.command = i;
      step.args = bind_arguments(step.name, entries_[i].parameters, st->arguments);
      return step;
    }
    const std::string nearest = nearest_name(st->name, names_);
    throw HostError(Failure::kUsage, st->name + ": unknown command" +
                                         (nearest.empty() ? "" : "; did you mean " + nearest + "?"));
  } catch (const HostError& e) {
    // Errors from parsing, binding and the lookup above all pass through here, so each gets its
    // location once, as in "a.txt:3: FOO: unknown command", and keeps its kind.
    throw HostError(e.kind(), where + ": " + e.what());
  }
}

// Finds the command that rescue() will need. If several entries match, the last is used; if none
// does, rescue() returns without trying.
Executor::Executor(const LoadedModule& module, const std::vector<CommandEntry>& entries, Console console)
    : module_(module), entries_(entries), console_(console) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (has_types(entries_[i], "STOPANDSAVE", "S")) save_command_ = i;
  }
}

// A wait or pause that was cut short still returns true; the interruption is reported only through
// wait_interrupted_, which is reset at the start of each step.
bool Executor::run(Step& step) {
  wait_interrupted_ = false;
  switch (step.kind) {
    case Step::Kind::kCommand:
      return run_command(step);
    case Step::Kind::kWait:
      wait_interrupted_ = wait_ms(step.args[0].uint32, console_.show_progress ? &console_.err : nullptr);
      return true;
    case Step::Kind::kPause:
      if (console_.pause_input == nullptr) {
        console_.err << step.where
                     << ": PAUSE: no terminal to wait on (the script comes from standard input)\n";
        return false;
      }
      wait_interrupted_ = pause(*console_.pause_input, console_.prompt_for_pause ? &console_.err : nullptr);
      return true;
    case Step::Kind::kPrint:
      console_.out << step.text << '\n' << std::flush;
      return true;
  }
  return true;
}

bool Executor::run_command(Step& step) {
  const CommandEntry& entry = entries_[step.command];
  const bool record_init = has_types(entry, "RECORDINIT", "LDL");
  const bool start_record = has_types(entry, "STARTRECORD", "0");
  const bool save = has_types(entry, "STOPANDSAVE", "S");
  const bool convert = has_types(entry, "WAVTOMP3", "SS");
  // The state of the destination has to be taken before the call, because new_wav_at compares
  // against it afterwards.
  const std::optional<struct stat> before = save ? stat_of(step.args[0].string) : std::nullopt;

  // Ctrl-C during a call cannot stop the module; with no take at stake it may end the process,
  // otherwise it is counted and stops the script once the call returns.
  if (!take_unsaved_) interrupt::set_mode(interrupt::Mode::kDefault);
  int code = 0;
  {
    // The inner scope ends the progress display before anything is printed below, so the result
    // does not land on the progress line. Only a conversion passes a source, its first argument.
    const CallProgress progress(console_.show_progress ? &console_.err : nullptr, step.name,
                                convert ? std::optional<std::string>(step.args[0].string) : std::nullopt);
    code = module_.command(step.command).call(step.args);
  }
  interrupt::set_mode(interrupt::Mode::kCount);

  FailureContext context;
  if (record_init) {
    // A new recording replaces the old one. A format refused before the device was touched leaves
    // the old one as it was; any other failure may have kept it too, or closed it: then the rescue's
    // STOPANDSAVE finds no recording (EBADF) and says nothing.
    if (code == 0 || (code == EINVAL && possible_recording_format(step.args[0].int32, step.args[1].uint32,
                                                                  step.args[2].int32))) {
      take_unsaved_ = false;
      failed_destination_.clear();
    }
  } else if (start_record && code == 0) {
    take_unsaved_ = true;
  } else if (save) {
    const std::string& path = step.args[0].string;
    // EIO with a new readable WAV file at the path counts as saved: the recording is no longer at
    // stake, although the step still returns false and prints its explanation.
    context.saved_anyway = code == EIO && new_wav_at(path, before);
    // Copied before last_save_ is overwritten below, so that an explanation refers to the earlier
    // save and not to this one.
    context.last_save = last_save_;
    if (code == 0 || context.saved_anyway) {
      take_unsaved_ = false;
      failed_destination_.clear();
      last_save_ = step.where;
      if (console_.summaries) {
        const std::string summary = wav_summary(path);
        console_.out << "saved " << quoted(path) << (summary.empty() ? "" : ": " + summary) << '\n';
      }
    } else if (code != EBADF) {
      // The folder of this path becomes the first one rescue() tries. EBADF is left out because it
      // means there was no recording to save.
      failed_destination_ = path;
    }
  } else if (convert && code == 0 && console_.summaries) {
    std::string from;
    if (const std::optional<WavInfo> info = read_wav_info(step.args[0].string))
      from = ", from " + describe_wav(*info);
    const std::string size = describe_size(step.args[1].string);
    console_.out << "wrote " << quoted(step.args[1].string) << ": MP3" << (size.empty() ? "" : ", " + size)
                 << from << '\n';
  }
  console_.out << std::flush;
  if (code == 0) return true;

  const Explanation e = explain_failure(step.name, step.args, code, context);
  console_.err << step.where << ": " << step.name << (step.written.empty() ? "" : " " + step.written) << ": "
               << e.cause << '\n';
  if (!e.hint.empty()) console_.err << "  hint: " << e.hint << '\n';
  return false;
}

// Returns the path of the saved file, or an empty string. When every folder fails, take_unsaved_
// stays set, so a later call would try again.
std::string Executor::rescue(const std::string& why) {
  if (!take_unsaved_ || !save_command_) return "";
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);

  std::vector<std::string> folders;
  // The order goes from the place the script asked for to the most general one: the failed
  // destination's folder, the current folder, HOME if set and not empty, then TMPDIR or /tmp.
  if (!failed_destination_.empty()) folders.push_back(audiocmd::folder_of(failed_destination_));
  folders.emplace_back(".");
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') folders.emplace_back(home);
  const char* tmp = std::getenv("TMPDIR");
  folders.emplace_back(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");

  for (const std::string& folder : folders) {
    for (int n = 1; n <= 100; ++n) {
      const std::string name =
          std::string("cmdhost-rescue-") + stamp + (n > 1 ? "-" + std::to_string(n) : "") + ".wav";
      const std::string path = folder == "." ? name : folder + (folder.ends_with('/') ? "" : "/") + name;
      // The name is taken first, so that the save (which replaces what is there) overwrites nothing.
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        break;  // not this folder
      }
      close(fd);
      // Taken after the empty file is created, so that new_wav_at sees a change only if the save
      // itself wrote something.
      const std::optional<struct stat> before = stat_of(path);
      std::vector<Argument> args(1);
      args[0].type = TypeCode::kString;
      args[0].string = path;
      int code = 0;
      {
        const CallProgress progress(console_.show_progress ? &console_.err : nullptr, "saving", std::nullopt);
        code = module_.command(*save_command_).call(args);
      }
      if (code == 0 || (code == EIO && new_wav_at(path, before))) {
        take_unsaved_ = false;
        // The error code overload does not throw for a failed lookup; the path is then shown as it
        // is.
        std::error_code ec;
        const std::filesystem::path shown = std::filesystem::absolute(path, ec);
        console_.err << "cmdhost: " << why << " with a recording not saved; it is saved in "
                     << quoted(ec ? path : shown.string()) << " (" << wav_summary(path) << ")\n";
        return path;
      }
      if (const std::optional<struct stat> left = stat_of(path); left && left->st_size == 0)
        unlink(path.c_str());
      if (code == EBADF) {  // the module holds no recording after all: nothing to save
        take_unsaved_ = false;
        return "";
      }
      // The name could be created but the save failed, so the next folder is tried rather than
      // another number here.
      break;
    }
  }
  console_.err << "cmdhost: " << why << " with a recording not saved, and it could not be saved anywhere\n";
  return "";
}

}  // namespace cmdhost
