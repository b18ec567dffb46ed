// SPDX-License-Identifier: MIT
#include "host/rescue.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace cmdhost {

namespace {

// Numbered names tried in a folder, then names with a random suffix.
constexpr int kNumbered = 100;
constexpr int kRandom = 100;

// Eight letters and digits from the kernel's random source.
std::string random_suffix() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[8] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::memcpy(bytes, &now, sizeof bytes);  // not secret: it need only be a name no one planted
  }
  std::string out;
  for (unsigned char b : bytes) out += kAlphabet[b % (sizeof kAlphabet - 1)];
  return out;
}

}  // namespace

std::string save_to_new_file(const std::vector<std::string>& folders,
                             const std::function<SaveOutcome(const std::string& path)>& save) {
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);

  for (const std::string& folder : folders) {
    for (int n = 1; n <= kNumbered + kRandom; ++n) {
      const std::string name = std::string("cmdhost-rescue-") + stamp +
                               (n > kNumbered ? "-" + random_suffix()
                                : n > 1       ? "-" + std::to_string(n)
                                              : "") +
                               ".wav";
      const std::string path = folder == "." ? name : folder + (folder.ends_with('/') ? "" : "/") + name;
      // The name is taken first, so that the save (which replaces what is there) overwrites nothing;
      // O_EXCL refuses a name that is a link, dangling or not, as it refuses any other.
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        break;  // not this folder
      }
      close(fd);
      const SaveOutcome outcome = save(path);
      if (outcome == SaveOutcome::kSaved) return path;
      struct stat left {};
      if (lstat(path.c_str(), &left) == 0 && S_ISREG(left.st_mode) && left.st_size == 0) unlink(path.c_str());
      if (outcome == SaveOutcome::kNothing) return "";
      break;
    }
  }
  return "";
}

}  // namespace cmdhost
