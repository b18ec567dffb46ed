// SPDX-License-Identifier: MIT
// libFuzzer target for the WAV reader and its decoders (PCM, float, A-law, mu-law, IMA and MS
// ADPCM; RIFF, RIFX and RF64; more than two channels mixed to stereo): parses the input as a WAV file and
// reads all its samples, once from a seekable stream in whole passes and once from a stream that cannot seek
// (as a pipe) in calls of another size, and checks that both give the same result and that every result is
// within the reader's promises.
#include <stdio.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "converter/wav_reader.h"

namespace {

using audiocmd::Error;
using audiocmd::converter::Encoding;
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
Error read_all(WavReader& reader, std::size_t step, Outcome& out) {
  // Room for one value past the frames asked for, which must stay untouched.
  constexpr Sample kGuard = Sample(77);
  Sample pcm[kMaxFrames * 2 + 1];
  const std::size_t channels = static_cast<std::size_t>(reader.format().channels);
  for (;;) {
    std::size_t frames = 0;
    pcm[step * channels] = kGuard;
    if (Error e = reader.read(pcm, step, frames)) return e;
    check(frames <= step);
    check(pcm[step * channels] == kGuard);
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

Outcome run(FILE* file, std::size_t step) {
  Outcome out;
  WavReader reader;
  Error e = reader.open(file);
  if (!e) {
    const auto& f = reader.format();
    check(f.channels == 1 || f.channels == 2);
    check(f.rate > 0 && f.block_align > 0);
    const bool adpcm = f.encoding == Encoding::ima_adpcm || f.encoding == Encoding::ms_adpcm;
    check(adpcm == (f.block_frames > 0));
    check(f.file_channels >= f.channels && (f.file_channels > 2) == (f.file_channels != f.channels));
    check(f.type == SampleType::int16 || f.encoding == Encoding::pcm || f.encoding == Encoding::ieee_float ||
          (f.file_channels > 2 && f.type == SampleType::float32));
    switch (f.type) {
      case SampleType::int16:
        e = read_all<std::int16_t>(reader, step, out);
        break;
      case SampleType::int32:
        e = read_all<std::int32_t>(reader, step, out);
        break;
      case SampleType::float32:
        e = read_all<float>(reader, step, out);
        break;
      case SampleType::float64:
        e = read_all<double>(reader, step, out);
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

Outcome run_over(const std::uint8_t* data, std::size_t size, bool seekable, std::size_t step) {
  Memory m{data, size, 0, seekable};
  FILE* file = fopencookie(&m, "rb", cookie_io_functions_t{memory_read, nullptr, memory_seek, nullptr});
  check(file != nullptr);
  const Outcome out = run(file, step);
  std::fclose(file);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The second reader's call size comes from the input's last byte: 1 to 256 frames, so ADPCM
  // frames are also handed out mid-group and mid-block.
  const std::size_t step = size > 0 ? 1 + data[size - 1] : 1;
  const Outcome a = run_over(data, size, true, kMaxFrames);
  const Outcome b = run_over(data, size, false, step);
  // A malformed ADPCM block fails the read call that meets it, so what came before it in that call
  // depends on the call size: after a failure only the error must agree.
  check(a.code == b.code);
  if (a.code == 0) check(a.frames == b.frames && a.checksum == b.checksum);
  return 0;
}
