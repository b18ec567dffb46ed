// SPDX-License-Identifier: MIT
#include "host/rescue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace cmdhost {

// Walks the folders, reserves a name by creating an empty file, and lets the callback write to
// that path. The outcome decides the rest: kSaved returns the path, kNothing ends the search, and
// kNotHere moves on to the next folder. A name already taken only advances the number, up to 100
// in a folder.
std::string save_to_new_file(const std::vector<std::string>& folders,
                             const std::function<SaveOutcome(const std::string& path)>& save) {
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);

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
      const SaveOutcome outcome = save(path);
      if (outcome == SaveOutcome::kSaved) return path;
      struct stat left {};
      // A file that already holds some bytes is kept, even though the save did not succeed.
      if (stat(path.c_str(), &left) == 0 && left.st_size == 0) unlink(path.c_str());
      if (outcome == SaveOutcome::kNothing) return "";
      break;
    }
  }
  return "";
}

}  // namespace cmdhost
