#include "host/builtins.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace cmdhost {

namespace {

std::string seconds(std::chrono::steady_clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(d).count());
  return text;
}

}  // namespace

bool is_builtin_name(std::string_view name) {
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upper == "WAIT" || upper == "PAUSE" || upper == "PRINT" || upper == "REM";
}

void wait_ms(std::uint32_t ms, std::ostream* progress) {
  using clock = std::chrono::steady_clock;
  const auto total = std::chrono::milliseconds(ms);
  const auto start = clock::now();
  const auto end = start + total;
  if (progress == nullptr) {
    std::this_thread::sleep_until(end);
    return;
  }
  const std::string of = " s of " + seconds(total) + " s";
  std::size_t width = 0;
  for (auto now = clock::now(); now < end; now = clock::now()) {
    const std::string line = "WAIT " + seconds(now - start) + of;
    width = std::max(width, line.size());
    *progress << '\r' << line << std::flush;
    std::this_thread::sleep_until(std::min(end, now + std::chrono::milliseconds(100)));
  }
  *progress << '\r' << std::string(width, ' ') << '\r' << std::flush;
}

void pause(std::istream& in, std::ostream* prompt) {
  if (prompt != nullptr) *prompt << "Press Enter to continue..." << std::flush;
  std::string discarded;
  std::getline(in, discarded);
}

}  // namespace cmdhost
