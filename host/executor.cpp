// SPDX-License-Identifier: MIT
#include "host/executor.h"

#include <sys/stat.h>

#include "host/builtins.h"
#include "host/file_summary.h"
#include "host/hints.h"
#include "host/interrupt.h"
#include "host/progress.h"

namespace cmdhost {

namespace {

bool has_types(const CommandEntry& e, std::string_view name, std::string_view types) {
  return same_name(e.name, name) && e.types == types;
}

std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}

}  // namespace

Executor::Executor(const LoadedModule& module, const std::vector<CommandEntry>& entries, Console console)
    : module_(module), entries_(entries), console_(console) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (has_types(entries_[i], "STOPANDSAVE", "S")) save_command_ = i;
  }
}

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
  const std::optional<struct stat> before = save ? stat_of(step.args[0].string) : std::nullopt;

  // Ctrl-C during a call cannot stop the module; with no take at stake it may end the process,
  // otherwise it is counted and stops the script once the call returns.
  if (!take_unsaved_) interrupt::set_mode(interrupt::Mode::kDefault);
  int code = 0;
  {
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
    context.saved_anyway = code == EIO && new_wav_at(path, before);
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

}  // namespace cmdhost
