// SPDX-License-Identifier: MIT
// The rescue of a take no STOPANDSAVE saved: a new file, taken with O_EXCL before the module's save
// writes it, in the first folder of a list where one can be made.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "common/text.h"
#include "host/executor.h"
#include "host/file_summary.h"
#include "host/progress.h"

namespace cmdhost {

namespace {

std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}

}  // namespace

std::string Executor::rescue(const std::string& why) {
  if (!take_unsaved_ || !save_command_) return "";
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);

  std::vector<std::string> folders;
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
      break;
    }
  }
  console_.err << "cmdhost: " << why << " with a recording not saved, and it could not be saved anywhere\n";
  return "";
}

}  // namespace cmdhost
