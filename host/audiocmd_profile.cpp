// SPDX-License-Identifier: MIT
#include "host/audiocmd_profile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "host/file_summary.h"
#include "host/progress.h"
#include "host/rescue.h"

namespace cmdhost {

namespace {

struct KnownCommand {
  Role role;
  const char* name;
  const char* types;
  std::vector<std::string> parameters;
};

const KnownCommand kKnown[] = {
    {Role::kRecordInit, "RECORDINIT", "LDL", {"channels", "samplesPerSec", "bitsPerSample"}},
    {Role::kStartRecord, "STARTRECORD", "0", {}},
    {Role::kStopAndSave, "STOPANDSAVE", "S", {"path"}},
    {Role::kWavToMp3, "WAVTOMP3", "SS", {"source", "destination"}},
};

const KnownCommand* known(std::string_view name, std::string_view types) {
  for (const KnownCommand& k : kKnown) {
    if (same_name(name, k.name) && types == k.types) return &k;
  }
  return nullptr;
}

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
  return k != nullptr ? k->parameters : std::vector<std::string>{};
}

TakeKeeper::TakeKeeper(const LoadedModule& module, const std::vector<CommandEntry>& entries,
                       const Console& console)
    : module_(module), entries_(entries), console_(console) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (role_of(entries_[i]) == Role::kStopAndSave) save_command_ = i;
  }
}

std::optional<std::string> TakeKeeper::source_of(const Step& step) const {
  if (role_of(entries_[step.command]) != Role::kWavToMp3) return std::nullopt;
  return step.args[0].string;
}

void TakeKeeper::before(const Step& step) {
  before_save_.reset();
  if (role_of(entries_[step.command]) == Role::kStopAndSave) before_save_ = stat_of(step.args[0].string);
}

FailureContext TakeKeeper::after(const Step& step, int code) {
  FailureContext context;
  switch (role_of(entries_[step.command])) {
    case Role::kRecordInit:
      // A new recording replaces the old one. A format refused before the device was touched leaves
      // the old one as it was; any other failure may have kept it too, or closed it: then the
      // rescue's STOPANDSAVE finds no recording (EBADF) and says nothing.
      if (code == 0 || (code == EINVAL && possible_recording_format(step.args[0].int32, step.args[1].uint32,
                                                                    step.args[2].int32))) {
        unsaved_ = false;
        failed_destination_.clear();
      }
      break;
    case Role::kStartRecord:
      if (code == 0) unsaved_ = true;
      break;
    case Role::kStopAndSave: {
      const std::string& path = step.args[0].string;
      context.saved_anyway = code == EIO && new_wav_at(path, before_save_);
      context.last_save = last_save_;
      if (code == 0 || context.saved_anyway) {
        unsaved_ = false;
        failed_destination_.clear();
        last_save_ = step.where;
        if (console_.summaries) {
          const std::string summary = wav_summary(path);
          console_.out << "saved " << quoted(path) << (summary.empty() ? "" : ": " + summary) << '\n';
        }
      } else if (code != EBADF) {
        failed_destination_ = path;
      }
      break;
    }
    case Role::kWavToMp3:
      if (code == 0 && console_.summaries) {
        std::string from;
        if (const std::optional<WavInfo> info = read_wav_info(step.args[0].string))
          from = ", from " + describe_wav(*info);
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

std::string TakeKeeper::rescue(const std::string& why) {
  if (!unsaved_ || !save_command_) return "";
  std::vector<std::string> folders;
  if (!failed_destination_.empty()) folders.push_back(folder_of(failed_destination_));
  folders.emplace_back(".");
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') folders.emplace_back(home);
  const char* tmp = std::getenv("TMPDIR");
  folders.emplace_back(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");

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
    if (code == 0 || (code == EIO && new_wav_at(file, before))) return SaveOutcome::kSaved;
    if (code == EBADF) {  // the module holds no recording after all: nothing to save
      nothing = true;
      return SaveOutcome::kNothing;
    }
    return SaveOutcome::kNotHere;
  });
  if (!path.empty()) {
    unsaved_ = false;
    std::error_code ec;
    const std::filesystem::path shown = std::filesystem::absolute(path, ec);
    console_.err << "cmdhost: " << why << " with a recording not saved; it is saved in "
                 << quoted(ec ? path : shown.string()) << " (" << wav_summary(path) << ")\n";
    return path;
  }
  if (nothing) {
    unsaved_ = false;
    return "";
  }
  console_.err << "cmdhost: " << why << " with a recording not saved, and it could not be saved anywhere\n";
  return "";
}

}  // namespace cmdhost
