// SPDX-License-Identifier: MIT
#include "tests/support/wav_fixture.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

#include "platform/linux/wav_header.h"

namespace audiocmd::test {
namespace {

// Builds WAV files in memory as byte vectors, and sine samples to fill them. make_wav takes the
// data bytes from the layout or from encode_samples, then goes one of two ways: a canonical layout
// gets its header from platform::wav_header, any other is assembled here chunk by chunk, with the
// outer header last because its size needs the finished body. The put_ helpers only append, so the
// order of calls is the order of bytes in the file.
void put_u16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Low half first, which makes the value little-endian: 0x12345678 becomes 78 56 34 12.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put_u16(out, v & 0xFFFF);
  put_u16(out, v >> 16);
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  put_u32(out, static_cast<std::uint32_t>(v));
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
}
void put_id(std::vector<std::uint8_t>& out, const std::string& id) {
  if (id.size() != 4) throw std::invalid_argument("chunk id must have four characters");
  out.insert(out.end(), id.begin(), id.end());
}
// The size field counts the payload without its pad byte: 5 bytes are declared as 5 but take 8 + 5
// + 1 = 14 in the file.
void put_chunk(std::vector<std::uint8_t>& out, const WavChunk& c) {
  put_id(out, c.id);
  put_u32(out, static_cast<std::uint32_t>(c.payload.size()));
  out.insert(out.end(), c.payload.begin(), c.payload.end());
  if (c.payload.size() % 2 != 0) out.push_back(0);
}

// A file with nothing but a 16-byte fmt chunk and the data chunk, sizes true: what the module writes.
bool canonical(const WavLayout& l) {
  // Overrides of the tag, block alignment and data are not tested, since make_wav applies them
  // before it branches on this result.
  return !l.extensible && !l.rf64 && l.fmt_size == 16 && !l.fmt_extension && l.before_data.empty() &&
         l.after_data.empty() && !l.data_size_field && !l.riff_size_field;
}

// Scales by 2^(bits-1) and clamps, as the positive end has one step fewer: at 16 bits, 0.5 gives
// 16384, -1.0 gives -32768 and 1.0 gives 32767.
std::int64_t quantise(double x, int bits) {
  const double full = std::ldexp(1.0, bits - 1);
  double v = std::round(x * full);
  // At 64 bits full is 2^63, which int64_t cannot hold, so the limit is given directly instead of
  // cast from the double.
  if (v >= full) return bits == 64 ? INT64_MAX : static_cast<std::int64_t>(full) - 1;
  if (v < -full) v = -full;
  return static_cast<std::int64_t>(v);
}

}  // namespace

WavChunk info_list(const std::vector<std::pair<std::string, std::string>>& values) {
  WavChunk list{"LIST", {'I', 'N', 'F', 'O'}};
  for (const auto& [id, value] : values) {
    std::vector<std::uint8_t> text(value.begin(), value.end());
    // The NUL counts towards the sub-chunk's size, the pad does not: "ab" is declared as 3 bytes
    // and then padded to 4.
    text.push_back(0);
    put_chunk(list.payload, {id, text});
  }
  return list;
}

std::vector<std::uint8_t> encode_samples(const WavLayout& layout, const std::vector<double>& samples) {
  std::vector<std::uint8_t> out;
  out.reserve(samples.size() * static_cast<std::size_t>(layout.bits / 8));
  for (double x : samples) {
    // Floats are stored by bit pattern without clamping, so values beyond [-1, 1] survive. Any
    // width other than 32 is written as a 64-bit double.
    if (layout.encoding == SampleEncoding::ieee_float) {
      if (layout.bits == 32) {
        const float f = static_cast<float>(x);
        std::uint32_t u;
        std::memcpy(&u, &f, 4);
        put_u32(out, u);
      } else {
        std::uint64_t u;
        std::memcpy(&u, &x, 8);
        put_u64(out, u);
      }
      continue;
    }
    const std::int64_t v = quantise(x, layout.bits);
    if (layout.bits == 8) {
      // 8-bit samples are unsigned with silence at 128: -128 becomes 0 and 127 becomes 255.
      out.push_back(static_cast<std::uint8_t>(v + 128));
    } else {
      for (int b = 0; b < layout.bits; b += 8) out.push_back(static_cast<std::uint8_t>(v >> b));
    }
  }
  return out;
}

std::vector<std::uint8_t> make_wav(const WavLayout& layout, const std::vector<double>& samples) {
  const std::vector<std::uint8_t> data = layout.data.value_or(encode_samples(layout, samples));
  const std::uint16_t tag = layout.format_tag.value_or(
      layout.extensible ? 0xFFFE : (layout.encoding == SampleEncoding::ieee_float ? 3 : 1));
  // The byte rate is computed from this value on both paths, so overriding it changes that field
  // too. Stereo at 16 bits gives 4, hence 176400 bytes per second at 44100 Hz.
  const std::uint16_t block_align =
      layout.block_align.value_or(static_cast<std::uint16_t>(layout.channels * layout.bits / 8));

  if (canonical(layout)) {
    // The 44-byte header the module's STOPANDSAVE writes, from the module's own writer.
    const platform::PcmFormat format{tag,         static_cast<std::uint16_t>(layout.channels),
                                     layout.rate, layout.rate * block_align,
                                     block_align, static_cast<std::uint16_t>(layout.bits)};
    const platform::WavHeader header = platform::wav_header(format, data.size());
    std::vector<std::uint8_t> out(header.bytes.begin(), header.bytes.begin() + header.size);
    out.insert(out.end(), data.begin(), data.end());
    if (data.size() % 2 != 0) out.push_back(0);
    return out;
  }

  std::vector<std::uint8_t> fmt;
  put_u16(fmt, tag);
  put_u16(fmt, static_cast<std::uint32_t>(layout.channels));
  put_u32(fmt, layout.rate);
  put_u32(fmt, layout.rate * block_align);
  put_u16(fmt, block_align);
  put_u16(fmt, static_cast<std::uint32_t>(layout.bits));
  if (layout.extensible) {
    // Counts the bytes that follow: 2 for valid bits, 4 for the mask, 16 for the GUID. With the 18
    // before them, fmt is 40 bytes.
    put_u16(fmt, 22);                                       // cbSize
    put_u16(fmt, static_cast<std::uint32_t>(layout.bits));  // valid bits per sample
    // Speaker mask: as given, else centre, or front left + right.
    put_u32(fmt, layout.channel_mask.value_or(layout.channels == 1 ? 0x4 : 0x3));
    // Sub-format GUID: {0000000X-0000-0010-8000-00AA00389B71}, X = 1 (PCM) or 3 (float).
    put_u32(fmt, layout.encoding == SampleEncoding::ieee_float ? 3 : 1);
    put_u16(fmt, 0x0000);
    put_u16(fmt, 0x0010);
    const std::uint8_t tail[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    fmt.insert(fmt.end(), std::begin(tail), std::end(tail));
  } else if (layout.fmt_extension) {
    put_u16(fmt, static_cast<std::uint32_t>(layout.fmt_extension->size()));
    fmt.insert(fmt.end(), layout.fmt_extension->begin(), layout.fmt_extension->end());
  } else if (layout.fmt_size >= 18) {
    // The 16 common bytes and cbSize itself make 18; the resize fills the rest with zeros, so a
    // fmt_size of 20 gives cbSize 2 and two zero bytes.
    put_u16(fmt, static_cast<std::uint32_t>(layout.fmt_size - 18));
    fmt.resize(layout.fmt_size, 0);
  }

  std::vector<std::uint8_t> body;  // everything after "RIFF"/"RF64" size "WAVE"
  if (layout.rf64) {
    // ds64: RIFF size, data size, sample count, table length 0.
    std::vector<std::uint8_t> ds64;
    // ds64 comes first in the body, so the sizes of the chunks behind it are added up in advance,
    // each with its 8-byte header and pad.
    std::size_t after = 0;
    for (const auto& c : layout.after_data) after += 8 + c.payload.size() + c.payload.size() % 2;
    std::size_t before = 0;
    for (const auto& c : layout.before_data) before += 8 + c.payload.size() + c.payload.size() % 2;
    // 4 is "WAVE" and 28 the ds64 payload, three 64-bit fields and one 32-bit. With a 16-byte fmt,
    // 100 data bytes and no extra chunks: 4 + 36 + 24 + 108 = 172.
    const std::uint64_t riff_size =
        4 + (8 + 28) + (8 + fmt.size()) + before + (8 + data.size() + data.size() % 2) + after;
    put_u64(ds64, riff_size);
    put_u64(ds64, data.size());
    put_u64(ds64, samples.size() / static_cast<std::size_t>(layout.channels));
    put_u32(ds64, 0);
    put_chunk(body, {"ds64", ds64});
  }
  put_chunk(body, {"fmt ", fmt});
  for (const auto& c : layout.before_data) put_chunk(body, c);
  // Written out rather than through put_chunk so that the declared size can differ from the bytes
  // that follow; the pad still goes by the real size.
  put_id(body, "data");
  put_u32(body, layout.data_size_field.value_or(layout.rf64 ? 0xFFFFFFFF
                                                            : static_cast<std::uint32_t>(data.size())));
  body.insert(body.end(), data.begin(), data.end());
  if (data.size() % 2 != 0) body.push_back(0);
  for (const auto& c : layout.after_data) put_chunk(body, c);

  std::vector<std::uint8_t> out;
  put_id(out, layout.rf64 ? "RF64" : "RIFF");
  // The RIFF size covers "WAVE" and the body, but not the 8 bytes of the id and this field.
  put_u32(out, layout.riff_size_field.value_or(layout.rf64 ? 0xFFFFFFFF
                                                           : static_cast<std::uint32_t>(body.size() + 4)));
  put_id(out, "WAVE");
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<double> make_tone(std::size_t frames, std::uint32_t rate, const std::vector<double>& freqs,
                              double amplitude) {
  std::vector<double> out;
  out.reserve(frames * freqs.size());
  for (std::size_t i = 0; i < frames; ++i) {
    for (double f : freqs) {
      // Every channel starts at phase zero. At 48000 Hz, a 1000 Hz tone reaches its peak, the
      // amplitude itself, at frame 12, a quarter of its 48-frame period.
      out.push_back(amplitude * std::sin(2.0 * std::numbers::pi * f * static_cast<double>(i) / rate));
    }
  }
  return out;
}

}  // namespace audiocmd::test
