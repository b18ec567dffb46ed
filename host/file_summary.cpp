// SPDX-License-Identifier: MIT
#include "host/file_summary.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "converter/riff.h"
#include "converter/wav_format.h"
#include "converter/wav_reader.h"

namespace cmdhost {

namespace {

using audiocmd::converter::Encoding;
using audiocmd::converter::WavReader;

// Closes the file on each way out of inspect_wav(), early returns included; a null pointer is left
// alone.
struct File {
  std::FILE* f = nullptr;
  ~File() {
    if (f != nullptr) std::fclose(f);
  }
};

}  // namespace

std::optional<WavFacts> inspect_wav(const std::string& path, bool read_all) {
  const std::optional<struct stat> st = stat_of(path);
  // Folders, pipes and devices are turned away before fopen(), which could block on a pipe.
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  File file{std::fopen(path.c_str(), "rb")};
  if (file.f == nullptr) return std::nullopt;
  WavReader reader;
  WavFacts facts;
  facts.open = reader.open(file.f);
  if (!facts.open.ok()) {
    // What the header says of the refused format, as far as the chunk walk gets.
    std::rewind(file.f);
    // Static, so the 64 KiB stay off the stack; the buffer is shared between calls, so two threads
    // must not inspect files at the same time.
    static std::uint8_t scratch[1 << 16];
    audiocmd::converter::riff::WaveHeader header;
    // When this walk fails too, the format fields keep their defaults and the caller has just the
    // reader's error.
    if (audiocmd::converter::riff::read_header(file.f, scratch, sizeof scratch, header).ok()) {
      facts.tag = header.format.encoding_tag();
      facts.channels = header.format.channels;
      facts.rate = header.format.rate;
      facts.bits = header.format.bits;
      const char* name = audiocmd::converter::encoding_name(facts.tag);
      char tag[32];
      std::snprintf(tag, sizeof tag, "format tag 0x%04X", facts.tag);
      facts.encoding = name != nullptr ? name : tag;
    }
    return facts;
  }
  const audiocmd::converter::WavFormat& format = reader.format();
  facts.encoding = audiocmd::converter::encoding_name(format.encoding);
  facts.tag = 0;
  facts.channels = format.file_channels;
  facts.rate = format.rate;
  // A 2-byte container gives 16 bits; a format without whole bytes a sample has 0 here and counts
  // as 4 bits.
  facts.bits = format.container_bytes != 0 ? format.container_bytes * 8 : 4;
  if (format.encoding == Encoding::a_law || format.encoding == Encoding::mu_law) facts.bits = 8;
  facts.frames = reader.declared_frames();
  // A declared count of 0 is taken as unknown, and describe_wav() then leaves the duration out.
  facts.frames_known = facts.frames != 0;
  if (!read_all) return facts;
  // Room for kMaxFrames frames of two samples in each type read() can deliver; the format's type
  // picks the one buffer that is used.
  std::int16_t i16[audiocmd::converter::kMaxFrames * 2];
  std::int32_t i32[audiocmd::converter::kMaxFrames * 2];
  float f32[audiocmd::converter::kMaxFrames * 2];
  double f64[audiocmd::converter::kMaxFrames * 2];
  // got starts at 1 just to enter the loop; a read that succeeds with 0 frames is the end of the
  // data.
  for (std::size_t got = 1; got != 0;) {
    switch (format.type) {
      case audiocmd::converter::SampleType::int16:
        facts.data = reader.read(i16, audiocmd::converter::kMaxFrames, got);
        break;
      case audiocmd::converter::SampleType::int32:
        facts.data = reader.read(i32, audiocmd::converter::kMaxFrames, got);
        break;
      case audiocmd::converter::SampleType::float32:
        facts.data = reader.read(f32, audiocmd::converter::kMaxFrames, got);
        break;
      case audiocmd::converter::SampleType::float64:
        facts.data = reader.read(f64, audiocmd::converter::kMaxFrames, got);
        break;
    }
    // Tested before adding, so the count holds the frames of the reads that succeeded.
    if (!facts.data.ok()) break;
    facts.frames_before_failure += got;
  }
  return facts;
}

std::string describe_wav(const WavFacts& f) {
  std::string out;
  // The rate is tested because it divides: 220500 frames at 44100 Hz give "5.0 s, ".
  if (f.frames_known && f.rate != 0) out = describe_duration(static_cast<double>(f.frames) / f.rate) + ", ";
  out += std::to_string(f.channels) + (f.channels == 1 ? " channel, " : " channels, ") +
         std::to_string(f.rate) + " Hz, " + std::to_string(f.bits) + "-bit " + f.encoding;
  return out;
}

std::string describe_duration(double seconds) {
  char text[48];
  const auto whole = static_cast<long long>(seconds);
  // Seconds past the last whole minute, with their fraction. For 3723.5, whole is 3723, 3723 / 60
  // * 60 is 3720 and frac is 3.5; hours are 1, minutes 62 % 60 = 2, and the text is "1:02:03.5".
  const double frac = seconds - static_cast<double>(whole / 60 * 60);
  if (seconds >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%04.1f", whole / 3600, whole / 60 % 60, frac);
  else if (seconds >= 60)
    std::snprintf(text, sizeof text, "%lld:%04.1f", whole / 60, frac);
  else
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

std::string describe_size(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "";
  const double bytes = static_cast<double>(st.st_size);
  char text[32];
  // Units step by 1024: 1023 stays "1023 bytes", 1024 becomes "1.0 KiB", and 882044 becomes "861.4
  // KiB".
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
  if (const std::optional<WavFacts> facts = inspect_wav(path); facts && facts->open.ok())
    out = describe_wav(*facts);
  const std::string size = describe_size(path);
  // Joins whichever parts are there: a file that is no WAV gives its size alone, and a path stat()
  // cannot read gives "".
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
  // Any one difference is enough. The inode shows a file replaced by another of the same size, and
  // the nanoseconds show a rewrite within the same second; without a `before`, whatever is there
  // now is new.
  const bool changed = !before || before->st_ino != after->st_ino ||
                       before->st_mtim.tv_sec != after->st_mtim.tv_sec ||
                       before->st_mtim.tv_nsec != after->st_mtim.tv_nsec || before->st_size != after->st_size;
  if (!changed) return false;
  // Opens the header without reading the data to its end, so a file with damaged data can still
  // count as a WAV file.
  const std::optional<WavFacts> facts = inspect_wav(path);
  return facts && facts->open.ok();
}

}  // namespace cmdhost
