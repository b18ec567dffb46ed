// SPDX-License-Identifier: MIT
#include "host/audiocmd_profile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/commands.h"
#include "common/saved_take.h"
#include "host/file_summary.h"
#include "host/progress.h"
#include "host/rescue.h"

namespace cmdhost {

namespace {

using audiocmd::commands::Command;

// Whether a STOPANDSAVE that gave `code` left the take saved at `path`, which was `before` before
// it: whole (0), or with everything kept though not whole (the module's rule, and a new WAV file
// there). The one rule of the take's tracking and of its rescue.
bool take_saved(int code, const std::string& path, const std::optional<struct stat>& before) {
  return code == 0 || (audiocmd::saved_though_not_whole(code) && new_wav_at(path, before));
}

struct KnownCommand {
  Role role;
  const Command& command;
};

const KnownCommand kKnown[] = {
    {Role::kRecordInit, audiocmd::commands::RecordInit},
    {Role::kStartRecord, audiocmd::commands::StartRecord},
    {Role::kStopAndSave, audiocmd::commands::StopAndSave},
    {Role::kWavToMp3, audiocmd::commands::WavToMp3},
};

const KnownCommand* known(std::string_view name, std::string_view types) {
  for (const KnownCommand& k : kKnown) {
    if (same_name(name, k.command.name) && types == k.command.types) return &k;
  }
  return nullptr;
}

// The profile's watch on a session: the take, and the words for a failure.
class TakeWatch : public SessionWatch {
 public:
  TakeWatch(const LoadedModule& module, const std::vector<CommandEntry>& entries, const Console& console)
      : take_(module, entries, console) {}
  bool before(const Step& step) override { return take_.before(step); }
  Explanation after(const Step& step, int code) override {
    const FailureContext context = take_.after(step, code);
    return code == 0 ? Explanation{} : explain_failure(step.name, step.args, code, context);
  }
  std::optional<std::string> source_of(const Step& step) const override { return take_.source_of(step); }
  bool at_stake() const override { return take_.unsaved(); }
  bool rescued() const override { return take_.rescued(); }
  std::string rescue(const std::string& lead) override { return take_.rescue(lead); }

 private:
  TakeKeeper take_;
};

}  // namespace

Role role_of(std::string_view name, std::string_view types) {
  const KnownCommand* k = known(name, types);
  return k != nullptr ? k->role : Role::kOther;
}

Role role_of(const CommandEntry& entry) {
  return role_of(entry.name, entry.types);
}

std::vector<std::string> parameter_names(const CommandEntry& entry) {
  const KnownCommand* k = known(entry.name, entry.types);
  if (k == nullptr) return {};
  return {k->command.parameters().begin(), k->command.parameters().end()};
}

std::vector<std::string> AudiocmdProfile::parameter_names(const CommandEntry& entry) const {
  return cmdhost::parameter_names(entry);
}

std::unique_ptr<SessionWatch> AudiocmdProfile::watch(const LoadedModule& module,
                                                     const std::vector<CommandEntry>& entries,
                                                     const Console& console) const {
  return std::make_unique<TakeWatch>(module, entries, console);
}

TakeKeeper::TakeKeeper(const LoadedModule& module, const std::vector<CommandEntry>& entries,
                       const Console& console)
    : module_(module), entries_(entries), console_(console) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (role_of(entries_[i]) == Role::kStopAndSave) save_command_ = i;
    if (role_of(entries_[i]) == Role::kRecordInit) record_init_ = i;
  }
}

std::optional<std::string> TakeKeeper::source_of(const Step& step) const {
  if (role_of(entries_[step.command]) != Role::kWavToMp3) return std::nullopt;
  return step.args[0].string;
}

bool TakeKeeper::before(const Step& step) {
  before_save_.reset();
  const Role role = role_of(entries_[step.command]);
  if (role == Role::kStopAndSave) before_save_ = stat_of(step.args[0].string);
  if (!unsaved_) return true;
  // A RECORDINIT that succeeds closes the take (its capture is discarded); one refused before it
  // touches the device cannot; STARTRECORD starts capture again from the beginning. Either would lose the
  // take: it is saved first, and for STARTRECORD the recording opened again in its format.
  std::string lead;
  if (role == Role::kRecordInit &&
      possible_recording_format(step.args[0].int32, step.args[1].uint32, step.args[2].int32))
    lead = step.where + ": RECORDINIT would discard the take not saved";
  else if (role == Role::kStartRecord)
    lead = step.where + ": STARTRECORD would start the take not saved again from the beginning";
  if (lead.empty()) return true;
  rescue(lead);
  if (unsaved_) {
    console_.err << "cmdhost: " << step.where << ": " << step.name << " is not run, so the take stays open\n";
    return false;
  }
  if (role != Role::kStartRecord || !record_init_ || !open_format_) return true;
  std::vector<Argument> args(3);
  args[0].type = args[2].type = TypeCode::kInt32;
  args[1].type = TypeCode::kUInt32;
  args[0].int32 = open_format_->channels;
  args[1].uint32 = open_format_->rate;
  args[2].int32 = open_format_->bits;
  if (const int code = module_.command(*record_init_).call(args); code != 0) {
    console_.err << "cmdhost: " << step.where << ": STARTRECORD is not run: RECORDINIT "
                 << open_format_->channels << ", " << open_format_->rate << ", " << open_format_->bits
                 << " again after the rescue failed (" << errno_name(code) << ")\n";
    open_format_.reset();
    return false;
  }
  return true;
}

FailureContext TakeKeeper::after(const Step& step, int code) {
  FailureContext context;
  context.source_tree = console_.source_tree;
  switch (role_of(entries_[step.command])) {
    case Role::kRecordInit:
      // A new recording replaces the old one. A failed RECORDINIT, whatever its errno, leaves the
      // old one as it was where the input takes a second stream; where it does not, the old one
      // may be closed: then the rescue's STOPANDSAVE finds no recording (EBADF) and says nothing.
      if (code == 0) {
        unsaved_ = false;
        failed_destination_.clear();
        open_format_ = RecordingFormat{step.args[0].int32, step.args[1].uint32, step.args[2].int32};
      }
      break;
    case Role::kStartRecord:
      if (code == 0) unsaved_ = true;
      break;
    case Role::kStopAndSave: {
      const std::string& path = step.args[0].string;
      // The take was cut short, and what was captured is saved.
      context.saved_anyway = code != 0 && take_saved(code, path, before_save_);
      context.last_save = last_save_;
      if (code == 0 || context.saved_anyway) {
        unsaved_ = false;
        failed_destination_.clear();
        if (code == 0) open_format_.reset();
        last_save_ = step.where;
        if (console_.interactive) {
          const std::string summary = wav_summary(path);
          console_.out << "saved " << quoted(path) << (summary.empty() ? "" : ": " + summary) << '\n';
        }
      } else if (code != EBADF) {
        failed_destination_ = path;
      }
      break;
    }
    case Role::kWavToMp3:
      if (code == 0 && console_.interactive) {
        std::string from;
        if (const std::optional<WavFacts> facts = inspect_wav(step.args[0].string); facts && facts->open.ok())
          from = ", from " + describe_wav(*facts);
        const std::string size = describe_size(step.args[1].string);
        console_.out << "wrote " << quoted(step.args[1].string) << ": MP3"
                     << (size.empty() ? "" : ", " + size) << from << '\n';
      }
      break;
    case Role::kOther:
      break;
  }
  console_.out << std::flush;
  return context;
}

namespace {

// Whether a rescue may be made in `folder`: never in the folder of device nodes (/dev) or in any
// other folder on its file system.
bool rescue_may_go_in(const std::string& folder) {
  const std::optional<struct stat> st = stat_of(folder), dev = stat_of("/dev");
  return st && S_ISDIR(st->st_mode) && !(dev && dev->st_dev == st->st_dev);
}

}  // namespace

std::string TakeKeeper::rescue(const std::string& lead) {
  if (!unsaved_ || !save_command_) return "";
  std::vector<std::string> candidates;
  // Beside the failed destination, unless it named something other than a file or a folder (a
  // device such as /dev/full, a FIFO): its folder is no place for a recording.
  if (!failed_destination_.empty()) {
    const std::optional<struct stat> st = stat_of(failed_destination_);
    if (!st || S_ISREG(st->st_mode) || S_ISDIR(st->st_mode))
      candidates.push_back(folder_of(failed_destination_));
  }
  candidates.emplace_back(".");
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') candidates.emplace_back(home);
  const char* tmp = std::getenv("TMPDIR");
  candidates.emplace_back(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  std::vector<std::string> folders;
  for (const std::string& folder : candidates) {
    if (rescue_may_go_in(folder)) folders.push_back(folder);
  }

  bool nothing = false;
  const std::string path = save_to_new_file(folders, [&](const std::string& file) {
    const std::optional<struct stat> before = stat_of(file);
    std::vector<Argument> args(1);
    args[0].type = TypeCode::kString;
    args[0].string = file;
    int code = 0;
    {
      const CallProgress progress(console_.progress(), "saving", std::nullopt);
      code = module_.command(*save_command_).call(args);
    }
    if (take_saved(code, file, before)) return SaveOutcome::kSaved;
    if (code == EBADF) {  // the module holds no recording after all: nothing to save
      nothing = true;
      return SaveOutcome::kNothing;
    }
    return SaveOutcome::kNotHere;
  });
  if (!path.empty()) {
    unsaved_ = false;
    rescued_ = true;
    std::error_code ec;
    const std::filesystem::path shown = std::filesystem::absolute(path, ec);
    console_.err << "cmdhost: " << lead << "; it is saved in " << quoted(ec ? path : shown.string()) << " ("
                 << wav_summary(path) << ")\n";
    return path;
  }
  if (nothing) {
    unsaved_ = false;
    return "";
  }
  console_.err << "cmdhost: " << lead << ", and it could not be saved anywhere\n";
  return "";
}

}  // namespace cmdhost
