// SPDX-License-Identifier: MIT
#include "converter/mp3_encoder.h"

#include <lame/lame.h>

#include <cerrno>
#include <climits>
#include <cstdio>

namespace audiocmd::converter {
namespace {

// INFO text is UTF-8 where it is valid UTF-8 (what current tools write), else Windows-1252, the
// code page of the Windows tools that write other text (Latin-1 but for 0x80-0x9F, which holds
// typographic quotes, dashes, the euro sign, ...). Each value becomes UTF-16 for ID3v2 (a byte order
// mark first, as LAME wants it) and Latin-1 for ID3v1, where the characters Windows-1252 adds become
// their Latin-1 forms and the other characters beyond Latin-1 '?'.
struct TagText {
  static constexpr std::size_t kLongestForm = 4;  // "(TM)"
  unsigned short utf16[WavInfo::kFieldMax + 2];   // BOM, at most one unit per byte, NUL
  char latin1[kLongestForm * WavInfo::kFieldMax + 1];
};

// Decodes the code point at `s` and advances past it; `s` must point at a valid sequence.
std::uint32_t next_utf8(const unsigned char*& s) {
  const unsigned char c = *s++;
  if (c < 0x80) return c;
  const int extra = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : 3;
  std::uint32_t cp = c & (0x3F >> extra);
  for (int i = 0; i < extra; ++i) cp = cp << 6 | (*s++ & 0x3F);
  return cp;
}

// Strict: no overlong forms, surrogates or code points beyond Unicode.
bool is_utf8(const char* text) {
  for (const auto* s = reinterpret_cast<const unsigned char*>(text); *s != 0;) {
    const unsigned char c = *s;
    int extra = 0;
    std::uint32_t least = 0;
    if (c < 0x80) {
      ++s;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, least = 0x10000;
    } else {
      return false;
    }
    std::uint32_t cp = c & (0x3F >> extra);
    for (int i = 1; i <= extra; ++i) {
      if ((s[i] & 0xC0) != 0x80) return false;  // also at the terminating NUL
      cp = cp << 6 | (s[i] & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
    s += extra + 1;
  }
  return true;
}

// Windows-1252's 0x80-0x9F. The five bytes it leaves undefined keep their code points, as Windows
// itself converts them.
constexpr std::uint16_t kWindows1252[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                            0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                            0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                            0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::uint32_t next_windows1252(const unsigned char*& s) {
  const unsigned char c = *s++;
  return c >= 0x80 && c < 0xA0 ? kWindows1252[c - 0x80] : c;
}

// ID3v1's Latin-1 for a code point beyond it: for the characters Windows-1252 adds, what the lame
// frontend writes for them (glibc's transliteration: "EUR", "'", "...", "OE"); '?' for the rest.
const char* latin1_form(std::uint32_t cp) {
  static constexpr struct {
    std::uint16_t cp;
    const char* latin1;
  } kForms[] = {
      {0x0152, "OE"},  {0x0153, "oe"}, {0x0160, "S"},  {0x0161, "s"},   {0x0178, "Y"},
      {0x017D, "Z"},   {0x017E, "z"},  {0x0192, "f"},  {0x02C6, "^"},   {0x02DC, "~"},
      {0x2013, "-"},   {0x2014, "--"}, {0x2018, "'"},  {0x2019, "'"},   {0x201A, ","},
      {0x201C, "\""},  {0x201D, "\""}, {0x201E, ",,"}, {0x2020, "+"},   {0x2022, "o"},
      {0x2026, "..."}, {0x2039, "<"},  {0x203A, ">"},  {0x20AC, "EUR"}, {0x2122, "(TM)"},
  };
  for (const auto& f : kForms) {
    if (f.cp == cp) return f.latin1;
  }
  return "?";
}

void convert(const char* text, TagText& out) {
  const bool utf8 = is_utf8(text);
  std::size_t u = 0, l = 0;
  out.utf16[u++] = 0xFEFF;
  for (const auto* s = reinterpret_cast<const unsigned char*>(text); *s != 0;) {
    const std::uint32_t cp = utf8 ? next_utf8(s) : next_windows1252(s);
    if (cp >= 0x10000) {
      out.utf16[u++] = static_cast<unsigned short>(0xD800 + ((cp - 0x10000) >> 10));
      out.utf16[u++] = static_cast<unsigned short>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out.utf16[u++] = static_cast<unsigned short>(cp);
    }
    if (cp < 0x100) {
      out.latin1[l++] = static_cast<char>(cp);
    } else {
      for (const char* f = latin1_form(cp); *f != '\0'; ++f) out.latin1[l++] = *f;
    }
  }
  out.utf16[u] = 0;
  out.latin1[l] = '\0';
}

// ICRD holds a date ("2024-05-01"); ID3v2.3's TYER and ID3v1 take its year. Anything else is
// passed as written.
void year_of(const char* date, char (&year)[WavInfo::kFieldMax + 1]) {
  std::size_t digits = 0;
  while (digits < 4 && date[digits] >= '0' && date[digits] <= '9') ++digits;
  const bool leading_year = digits == 4 && !(date[4] >= '0' && date[4] <= '9');
  std::snprintf(year, sizeof year, "%.*s", leading_year ? 4 : static_cast<int>(WavInfo::kFieldMax), date);
}

// Each value as the LAME frontend sets it: the Latin-1 call first (ID3v1, and an ID3v2 frame),
// then the UTF-16 one, which replaces that frame. In the frontend's order of --tt, --ta, --tl,
// --ty, --tc, --tn, --tg.
void set_tags(lame_global_flags* lame, const WavInfo& info) {
  TagText t;
  id3tag_init(lame);
  if (info.title[0]) {
    convert(info.title, t);
    id3tag_set_title(lame, t.latin1);
    id3tag_set_textinfo_utf16(lame, "TIT2", t.utf16);
  }
  if (info.artist[0]) {
    convert(info.artist, t);
    id3tag_set_artist(lame, t.latin1);
    id3tag_set_textinfo_utf16(lame, "TPE1", t.utf16);
  }
  if (info.album[0]) {
    convert(info.album, t);
    id3tag_set_album(lame, t.latin1);
    id3tag_set_textinfo_utf16(lame, "TALB", t.utf16);
  }
  if (info.date[0]) {
    char year[WavInfo::kFieldMax + 1];
    year_of(info.date, year);
    convert(year, t);
    id3tag_set_year(lame, t.latin1);
    id3tag_set_textinfo_utf16(lame, "TYER", t.utf16);
  }
  if (info.comment[0]) {
    convert(info.comment, t);
    id3tag_set_comment(lame, t.latin1);
    // An empty description of its own byte order mark: without it (the frontend's way) readers
    // such as ffmpeg take the frame for malformed and drop the comment.
    static const unsigned short kEmptyDescription[] = {0xFEFF, 0};
    id3tag_set_comment_utf16(lame, nullptr, kEmptyDescription, t.utf16);
  }
  if (info.track[0]) {
    convert(info.track, t);
    id3tag_set_track(lame, t.latin1);  // a number beyond ID3v1's 1..255 stays in ID3v2 only
    id3tag_set_textinfo_utf16(lame, "TRCK", t.utf16);
  }
  if (info.genre[0]) {
    convert(info.genre, t);
    id3tag_set_genre(lame, t.latin1);  // a name not in ID3v1's list stays in ID3v2 only
    id3tag_set_textinfo_utf16(lame, "TCON", t.utf16);
  }
}

// LAME fills a process-wide table of logarithms in the first lame_init() and guards it with a plain
// flag, so a second thread starting an encoder meanwhile could read it half-filled. The first
// encoder of the process builds it here, once, before any other can run.
void prepare_lame_tables() {
  static const bool prepared = [] {
    if (lame_global_flags* first = lame_init()) lame_close(first);
    return true;
  }();
  static_cast<void>(prepared);
}

}  // namespace

Error Mp3Encoder::open(std::uint32_t rate, int channels, bool tag_frame, const WavInfo& info) {
  close();
  if (rate > INT_MAX) return fail(ENOTSUP, "sample rate out of the encoder's range");
  prepare_lame_tables();
  lame_ = lame_init();
  if (lame_ == nullptr) return fail(ENOMEM, "cannot create the MP3 encoder");
  channels_ = channels;
  // Only the input's shape is set; quality, bitrates and output rate stay the library's defaults.
  int rc = lame_set_VBR(lame_, vbr_mtrh);
  if (rc < 0) return fail(EINVAL, "the MP3 encoder refused its VBR mode");
  rc = lame_set_in_samplerate(lame_, static_cast<int>(rate));
  if (rc < 0) return fail(ENOTSUP, "the MP3 encoder refused the sample rate");
  rc = lame_set_num_channels(lame_, channels);
  if (rc < 0) return fail(ENOTSUP, "the MP3 encoder refused the channel count");
  // A reserved tag frame left blank would decode as a frame of silence and lose gapless playback.
  if (!tag_frame) lame_set_bWriteVbrTag(lame_, 0);
  // The ID3 tags are written by the caller, once the length they give is known.
  lame_set_write_id3tag_automatic(lame_, 0);
  if (!info.empty()) set_tags(lame_, info);
  rc = lame_init_params(lame_);
  if (rc < 0) return fail(ENOTSUP, "the MP3 encoder refused the input format");

  // Upsampled input makes more output per input frame: shrink the passes so each one still yields
  // about one MPEG frame. Below a few Hz not even one input frame per call would fit.
  const auto out_rate = static_cast<std::uint64_t>(lame_get_out_samplerate(lame_));
  out_rate_ = static_cast<std::uint32_t>(out_rate);
  frames_per_call_ = rate >= out_rate ? kMaxFrames : static_cast<std::size_t>(kMaxFrames * rate / out_rate);
  if (frames_per_call_ == 0) return fail(ENOTSUP, "sample rate too low for the MP3 encoder");
  return success();
}

// Mono input goes through the two-buffer calls with the same buffer for both channels; LAME reads
// only the left one when it was told of one channel.
int Mp3Encoder::encode(const std::int16_t* pcm, std::size_t frames, unsigned char* mp3) {
  const int n = static_cast<int>(frames);
  if (channels_ == 1) return lame_encode_buffer(lame_, pcm, pcm, n, mp3, kMp3BufferSize);
  return lame_encode_buffer_interleaved(lame_, const_cast<short*>(pcm), n, mp3, kMp3BufferSize);
}

int Mp3Encoder::encode(const std::int32_t* pcm, std::size_t frames, unsigned char* mp3) {
  const int n = static_cast<int>(frames);
  if (channels_ == 1) return lame_encode_buffer_int(lame_, pcm, pcm, n, mp3, kMp3BufferSize);
  return lame_encode_buffer_interleaved_int(lame_, pcm, n, mp3, kMp3BufferSize);
}

int Mp3Encoder::encode(const float* pcm, std::size_t frames, unsigned char* mp3) {
  const int n = static_cast<int>(frames);
  if (channels_ == 1) return lame_encode_buffer_ieee_float(lame_, pcm, pcm, n, mp3, kMp3BufferSize);
  return lame_encode_buffer_interleaved_ieee_float(lame_, pcm, n, mp3, kMp3BufferSize);
}

int Mp3Encoder::encode(const double* pcm, std::size_t frames, unsigned char* mp3) {
  const int n = static_cast<int>(frames);
  if (channels_ == 1) return lame_encode_buffer_ieee_double(lame_, pcm, pcm, n, mp3, kMp3BufferSize);
  return lame_encode_buffer_interleaved_ieee_double(lame_, pcm, n, mp3, kMp3BufferSize);
}

std::vector<unsigned char> Mp3Encoder::id3v2_tag(std::uint64_t frames) {
  // LAME counts up to 2^32 - 2 frames; its "unknown" is 2^32 - 1, and then it writes no TLEN.
  constexpr std::uint64_t kUnknown = 0xFFFFFFFFu;
  lame_set_num_samples(lame_,
                       static_cast<unsigned long>(frames == 0 || frames > kUnknown ? kUnknown : frames));
  std::vector<unsigned char> tag(lame_get_id3v2_tag(lame_, nullptr, 0));
  tag.resize(lame_get_id3v2_tag(lame_, tag.data(), tag.size()));
  return tag;
}

std::vector<unsigned char> Mp3Encoder::id3v1_tag() {
  std::vector<unsigned char> tag(128);
  tag.resize(lame_get_id3v1_tag(lame_, tag.data(), tag.size()));
  return tag;
}

int Mp3Encoder::flush(unsigned char* mp3) {
  return lame_encode_flush(lame_, mp3, kMp3BufferSize);
}

int Mp3Encoder::finish_frames(unsigned char* mp3) {
  return lame_encode_flush_nogap(lame_, mp3, kMp3BufferSize);
}

std::vector<unsigned char> Mp3Encoder::tag_frame() const {
  std::vector<unsigned char> frame(lame_get_lametag_frame(lame_, nullptr, 0));
  if (!frame.empty() && lame_get_lametag_frame(lame_, frame.data(), frame.size()) != frame.size())
    frame.clear();
  return frame;
}

void Mp3Encoder::close() noexcept {
  if (lame_ != nullptr) lame_close(lame_);
  lame_ = nullptr;
  channels_ = 0;
  frames_per_call_ = 0;
  out_rate_ = 0;
}

}  // namespace audiocmd::converter
