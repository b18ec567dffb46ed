// libFuzzer target for the WAV reader: parses the input as a WAV file and reads all its samples,
// once from a seekable stream and once from a stream that cannot seek (as a pipe), and checks that
// both give the same result and that every result is within the reader's promises.
#include <stdio.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "converter/wav_reader.h"

namespace {

using audiocmd::Error;
using audiocmd::converter::kMaxFrames;
using audiocmd::converter::SampleType;
using audiocmd::converter::WavReader;

struct Outcome {
  int code = 0;
  std::uint64_t frames = 0;
  std::uint64_t checksum = 0;
};

void check(bool ok) {
  if (!ok) std::abort();
}

template <typename Sample>
Error read_all(WavReader& reader, Outcome& out) {
  Sample pcm[kMaxFrames * 2];
  for (;;) {
    std::size_t frames = 0;
    if (Error e = reader.read(pcm, kMaxFrames, frames)) return e;
    check(frames <= kMaxFrames);
    if (frames == 0) return audiocmd::success();
    out.frames += frames;
    const std::size_t values = frames * static_cast<std::size_t>(reader.format().channels);
    for (std::size_t i = 0; i < values; ++i) {
      const double v = static_cast<double>(pcm[i]);
      if constexpr (std::is_floating_point_v<Sample>) check(v >= -1.0 && v <= 1.0);  // clipped, never NaN
      std::uint64_t bits = 0;
      std::memcpy(&bits, &v, sizeof v);
      out.checksum = out.checksum * 1099511628211u + bits;
    }
  }
}

Outcome run(FILE* file) {
  Outcome out;
  WavReader reader;
  Error e = reader.open(file);
  if (!e) {
    const auto& f = reader.format();
    check(f.channels == 1 || f.channels == 2);
    check(f.rate > 0 && f.block_align > 0);
    switch (f.type) {
      case SampleType::int16:
        e = read_all<std::int16_t>(reader, out);
        break;
      case SampleType::int32:
        e = read_all<std::int32_t>(reader, out);
        break;
      case SampleType::float32:
        e = read_all<float>(reader, out);
        break;
      case SampleType::float64:
        e = read_all<double>(reader, out);
        break;
    }
  }
  out.code = e.code;
  return out;
}

// A read-only stream over memory; with `seekable` false it refuses to seek, like a pipe.
struct Memory {
  const std::uint8_t* data;
  std::size_t size, at;
  bool seekable;
};

ssize_t memory_read(void* cookie, char* buf, size_t n) {
  auto* m = static_cast<Memory*>(cookie);
  const std::size_t left = m->at < m->size ? m->size - m->at : 0;
  const std::size_t k = n < left ? n : left;
  if (k > 0) std::memcpy(buf, m->data + m->at, k);
  m->at += k;
  return static_cast<ssize_t>(k);
}

int memory_seek(void* cookie, off64_t* offset, int whence) {
  auto* m = static_cast<Memory*>(cookie);
  if (!m->seekable) return -1;
  const off64_t base = whence == SEEK_SET   ? 0
                       : whence == SEEK_CUR ? static_cast<off64_t>(m->at)
                                            : static_cast<off64_t>(m->size);
  const off64_t to = base + *offset;
  if (to < 0) return -1;
  m->at = static_cast<std::size_t>(to);  // past the end is allowed, as on a file; reads there get nothing
  *offset = to;
  return 0;
}

Outcome run_over(const std::uint8_t* data, std::size_t size, bool seekable) {
  Memory m{data, size, 0, seekable};
  FILE* file = fopencookie(&m, "rb", cookie_io_functions_t{memory_read, nullptr, memory_seek, nullptr});
  check(file != nullptr);
  const Outcome out = run(file);
  std::fclose(file);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Outcome a = run_over(data, size, true);
  const Outcome b = run_over(data, size, false);
  check(a.code == b.code && a.frames == b.frames && a.checksum == b.checksum);
  return 0;
}
