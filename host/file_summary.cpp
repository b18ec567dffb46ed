// SPDX-License-Identifier: MIT
#include "host/file_summary.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>

namespace cmdhost {

namespace {

std::uint32_t le32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24;
}
std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

}  // namespace

std::optional<WavInfo> read_wav_info(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char riff[12];
  if (!in.read(reinterpret_cast<char*>(riff), sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0)
    return std::nullopt;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  WavInfo info;
  bool have_format = false;
  for (unsigned char head[8]; in.read(reinterpret_cast<char*>(head), sizeof head);) {
    const std::uint32_t size = le32(head + 4);
    if (std::memcmp(head, "data", 4) == 0) {
      if (!have_format) return std::nullopt;
      const auto at = static_cast<std::uint64_t>(in.tellg());
      const std::uint64_t left = static_cast<std::uint64_t>(st.st_size) > at ? st.st_size - at : 0;
      info.data_bytes = std::min<std::uint64_t>(size, left);
      return info;
    }
    if (std::memcmp(head, "fmt ", 4) == 0 && size >= 16) {
      unsigned char fmt[40] = {};
      if (!in.read(reinterpret_cast<char*>(fmt), std::min<std::uint32_t>(size, sizeof fmt)))
        return std::nullopt;
      info.format = le16(fmt);
      info.channels = le16(fmt + 2);
      info.rate = le32(fmt + 4);
      info.block_align = le16(fmt + 12);
      info.bits = le16(fmt + 14);
      if (info.format == 0xFFFE && size >= 26) info.format = le16(fmt + 24);  // the sub-format's tag
      have_format = true;
      in.seekg(size - std::min<std::uint32_t>(size, sizeof fmt) + (size & 1), std::ios::cur);
    } else {
      in.seekg(std::streamoff{size} + (size & 1), std::ios::cur);
    }
  }
  return std::nullopt;
}

std::string describe_duration(double seconds) {
  char text[48];
  const auto whole = static_cast<long long>(seconds);
  const double frac = seconds - static_cast<double>(whole / 60 * 60);
  if (seconds >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%04.1f", whole / 3600, whole / 60 % 60, frac);
  else if (seconds >= 60)
    std::snprintf(text, sizeof text, "%lld:%04.1f", whole / 60, frac);
  else
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

std::string describe_wav(const WavInfo& info) {
  std::string out;
  if (info.block_align != 0 && info.rate != 0)
    out = describe_duration(static_cast<double>(info.data_bytes / info.block_align) / info.rate) + ", ";
  out += std::to_string(info.channels) + (info.channels == 1 ? " channel, " : " channels, ") +
         std::to_string(info.rate) + " Hz, " + std::to_string(info.bits) + "-bit ";
  out += info.format == 1 ? "PCM" : info.format == 3 ? "float" : "format " + std::to_string(info.format);
  return out;
}

std::string describe_size(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "";
  const double bytes = static_cast<double>(st.st_size);
  char text[32];
  if (bytes < 1024)
    std::snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(st.st_size));
  else if (bytes < 1024.0 * 1024)
    std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024);
  else if (bytes < 1024.0 * 1024 * 1024)
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024));
  else
    std::snprintf(text, sizeof text, "%.2f GiB", bytes / (1024.0 * 1024 * 1024));
  return text;
}

std::string wav_summary(const std::string& path) {
  std::string out;
  if (const std::optional<WavInfo> info = read_wav_info(path)) out = describe_wav(*info);
  const std::string size = describe_size(path);
  return out.empty() ? size : size.empty() ? out : out + ", " + size;
}

std::optional<struct stat> stat_of(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool new_wav_at(const std::string& path, const std::optional<struct stat>& before) {
  const std::optional<struct stat> after = stat_of(path);
  if (!after || !S_ISREG(after->st_mode)) return false;
  const bool changed = !before || before->st_ino != after->st_ino ||
                       before->st_mtim.tv_sec != after->st_mtim.tv_sec ||
                       before->st_mtim.tv_nsec != after->st_mtim.tv_nsec || before->st_size != after->st_size;
  return changed && read_wav_info(path).has_value();
}

}  // namespace cmdhost
