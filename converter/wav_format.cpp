// SPDX-License-Identifier: MIT
#include "converter/wav_format.h"

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "converter/adpcm_ima.h"

namespace audiocmd::converter {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatMsAdpcm = 2;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatALaw = 6;
constexpr std::uint16_t kFormatMuLaw = 7;
constexpr std::uint16_t kFormatImaAdpcm = 0x11;
constexpr std::size_t kExtensibleSize = 40;  // WAVEFORMATEXTENSIBLE
constexpr std::size_t kPlainCodecFields = 18;
// The speaker bits WAVE_FORMAT_EXTENSIBLE defines; past 8, a plain header's channels take them in
// order.
constexpr int kSpeakerPositions = 18;

// Where a codec's own fields start: after cbSize in a plain chunk, after the sub-format GUID in an
// extensible one (as ffmpeg writes its ADPCM above 48 kHz, where the field after cbSize holds the
// valid bits per sample).
std::size_t codec_fields(const riff::FormatChunk& fmt) {
  return fmt.extensible() ? kExtensibleSize : kPlainCodecFields;
}
std::size_t codec_field_bytes(const riff::FormatChunk& fmt) {
  const std::size_t declared = 18 + std::size_t{fmt.extension_size};
  const std::size_t there = std::min(declared, fmt.size);
  return there > codec_fields(fmt) ? there - codec_fields(fmt) : 0;
}

// Predictors for MS ADPCM: the format chunk's own table, or the standard seven where it has none.
Error read_predictors(const riff::FormatChunk& fmt, riff::ByteOrder order, ms::Coefficients* out,
                      std::size_t& count) {
  const std::size_t n = codec_field_bytes(fmt);
  const std::uint8_t* p = fmt.bytes + codec_fields(fmt);
  if (n < 4) {
    std::copy(std::begin(ms::kStandardPredictors), std::end(ms::kStandardPredictors), out);
    count = std::size(ms::kStandardPredictors);
    return success();
  }
  const std::size_t declared = order.u16(p + 2);
  count = std::min(declared, ms::kMaxPredictors);  // blocks cannot name the ones past 255
  if (count == 0 || n < 4 + 4 * count) return fail(EINVAL, "MS ADPCM predictor table missing or cut short");
  for (std::size_t i = 0; i < count; ++i) {
    out[i].newest = static_cast<std::int16_t>(order.u16(p + 4 + 4 * i));
    out[i].older = static_cast<std::int16_t>(order.u16(p + 6 + 4 * i));
  }
  return success();
}

// The frames per block of an ADPCM format. A block's size fixes what it holds (`capacity`); the
// format chunk's samples-per-block field is taken where it fits that size (it may leave out a few
// frames of the last group), as sox takes it, and ignored where it is missing, 0, or names a
// block of another size, as ffmpeg ignores it (ffmpeg itself writes the bit depth there above
// 48 kHz). `bytes_for(n)` is the block size n frames need.
// An extensible chunk may hold the field in either place: after its GUID, or in the union with the
// valid bits; the first that fits is taken.
template <typename BytesFor>
Error block_frames(std::uint32_t capacity, const std::uint16_t (&declared)[2], std::uint16_t block_align,
                   BytesFor bytes_for, WavFormat& out) {
  if (capacity == 0) return fail(EINVAL, "ADPCM block too small for its headers");
  out.block_frames = capacity;
  for (const std::uint16_t n : declared) {
    if (n != 0 && n <= capacity && bytes_for(n) == block_align) {
      out.block_frames = n;
      break;
    }
  }
  out.container_bytes = 0;
  return success();
}

// The layout ffmpeg guesses for a header that names no speakers, so that a mix to stereo agrees
// with ffmpeg's: mono, stereo, 2.1, 4.0, 5.0, 5.1, 6.1, 7.1. It has none past 8 channels; they take
// WAVE_FORMAT_EXTENSIBLE's order.
std::uint32_t default_mask(int channels) {
  static constexpr std::uint32_t kGuessed[] = {0, 0x4, 0x3, 0xB, 0x107, 0x37, 0x3F, 0x70F, 0x63F};
  if (channels < static_cast<int>(std::size(kGuessed))) return kGuessed[channels];
  return channels >= kSpeakerPositions ? (1u << kSpeakerPositions) - 1 : (1u << channels) - 1;
}

}  // namespace

const EncodingEntry* find_encoding(std::uint16_t tag) {
  for (const EncodingEntry& e : kEncodings) {
    if (e.tag == tag) return &e;
  }
  return nullptr;
}

const char* encoding_name(std::uint16_t tag) {
  const EncodingEntry* e = find_encoding(tag);
  return e != nullptr ? e->name : nullptr;
}

const char* encoding_name(Encoding encoding) {
  switch (encoding) {
    case Encoding::pcm:
      return encoding_name(kFormatPcm);
    case Encoding::ieee_float:
      return encoding_name(kFormatFloat);
    case Encoding::a_law:
      return encoding_name(kFormatALaw);
    case Encoding::mu_law:
      return encoding_name(kFormatMuLaw);
    case Encoding::ima_adpcm:
      return encoding_name(kFormatImaAdpcm);
    case Encoding::ms_adpcm:
      return encoding_name(kFormatMsAdpcm);
  }
  return nullptr;
}

// PCM and G.711 frames are channels x sample size; a block alignment that disagrees is ignored,
// as other readers do. ADPCM frames come in blocks of the block alignment.
Error parse_format(const riff::FormatChunk& fmt, bool big_endian, WavFormat& out,
                   ms::Coefficients* predictors, std::size_t& predictor_count) {
  const riff::ByteOrder order{big_endian};
  const std::uint16_t channels = fmt.channels;
  const std::uint16_t block_align = fmt.block_align;
  const std::uint16_t bits = fmt.bits;
  std::uint16_t valid_bits = bits;
  if (fmt.extensible()) {
    if (fmt.size < kExtensibleSize || fmt.extension_size < 22)
      return fail(EINVAL, "extensible format chunk too short");
    if (fmt.subformat == 0) return fail(ENOTSUP, "WAV sub-format is not a standard format tag");
    if (fmt.samples_field != 0) valid_bits = fmt.samples_field;
  }
  if (channels == 0) return fail(EINVAL, "WAV header declares no channels");
  if (block_align == 0) return fail(EINVAL, "WAV header declares a block alignment of 0");
  if (fmt.rate == 0) return fail(EINVAL, "WAV header declares a sample rate of 0");

  out.file_channels = channels;
  out.channels = std::min<int>(channels, 2);
  out.mask_named = fmt.extensible() && fmt.channel_mask != 0;
  out.channel_mask = out.mask_named ? fmt.channel_mask : default_mask(channels);
  out.big_endian = big_endian;
  out.rate = fmt.rate;
  out.type = SampleType::int16;
  out.block_frames = 0;

  // The ADPCM field: after cbSize, or after the GUID of an extensible chunk (or in its union).
  const std::uint16_t samples_per_block[2] = {
      codec_field_bytes(fmt) >= 2 ? order.u16(fmt.bytes + codec_fields(fmt)) : std::uint16_t{0},
      fmt.extensible() ? fmt.samples_field : std::uint16_t{0}};
  switch (fmt.encoding_tag()) {
    case kFormatPcm:
    case kFormatFloat: {
      if (bits == 0 || valid_bits > bits) return fail(EINVAL, "valid bits exceed the sample size");
      // Samples narrower than their container are left-justified, so the container's width is read.
      const std::uint16_t container = static_cast<std::uint16_t>((bits + 7) / 8);
      if (fmt.encoding_tag() == kFormatPcm) {
        out.encoding = Encoding::pcm;
        if (container > 4 && container != 8)
          return fail(ENOTSUP, "PCM sample size over 32 bits other than 64");
        out.type = container == 2 ? SampleType::int16 : SampleType::int32;
      } else {
        out.encoding = Encoding::ieee_float;
        if (bits == 32) {
          out.type = SampleType::float32;
        } else if (bits == 64) {
          out.type = SampleType::float64;
        } else {
          return fail(ENOTSUP, "float samples of other than 32 or 64 bits");
        }
      }
      if (std::uint32_t{container} * channels > 0xFFFF) return fail(EINVAL, "WAV frame larger than 64 KiB");
      out.container_bytes = container;
      out.block_align = static_cast<std::uint16_t>(container * channels);
      break;
    }
    case kFormatALaw:
    case kFormatMuLaw:
      if (bits != 8) return fail(EINVAL, "G.711 samples of other than 8 bits");
      out.encoding = fmt.encoding_tag() == kFormatALaw ? Encoding::a_law : Encoding::mu_law;
      out.container_bytes = 1;
      out.block_align = channels;
      break;
    case kFormatImaAdpcm:
      if (bits != 4) return fail(ENOTSUP, "IMA ADPCM of other than 4 bits per sample");
      if (channels > 2) return fail(ENOTSUP, "ADPCM of more than 2 channels");
      out.encoding = Encoding::ima_adpcm;
      out.block_align = block_align;
      return block_frames(
          ima::block_capacity(block_align, channels), samples_per_block, block_align,
          [channels](std::uint32_t frames) { return ima::block_bytes(frames, channels); }, out);
    case kFormatMsAdpcm:
      if (bits != 4) return fail(ENOTSUP, "MS ADPCM of other than 4 bits per sample");
      if (channels > 2) return fail(ENOTSUP, "ADPCM of more than 2 channels");
      out.encoding = Encoding::ms_adpcm;
      out.block_align = block_align;
      if (Error e = read_predictors(fmt, order, predictors, predictor_count)) return e;
      return block_frames(
          ms::block_capacity(block_align, channels), samples_per_block, block_align,
          [channels](std::uint32_t frames) { return ms::block_bytes(frames, channels); }, out);
    default:
      // MP3, GSM and every other codec: compressed data we do not decode. Such formats usually
      // declare 0 bits per sample, which is not a malformed header for them.
      return fail(ENOTSUP, "WAV encoding not read");
  }
  // More than 2 channels are mixed to stereo in floats.
  if (channels > 2) out.type = SampleType::float32;
  return success();
}

}  // namespace audiocmd::converter
