// SPDX-License-Identifier: MIT
#include "converter/mp3_frames.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace audiocmd::converter::mp3 {
namespace {

// Indexed by the header's 4-bit bit rate field. The zeros at both ends (free format and the
// reserved value) make read_header() refuse the frame.
constexpr int kKbpsMpeg1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
constexpr int kKbpsMpeg2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
// Rows follow the header's two version bits: MPEG-2.5, reserved, MPEG-2, MPEG-1. read_header()
// refuses the reserved row before it divides by a rate.
constexpr int kRates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};

// The `n` (<= 32) bits at bit `pos` of `p`, most significant first.
std::uint32_t bits_at(const std::uint8_t* p, std::size_t pos, int n) {
  std::uint32_t v = 0;
  // `pos` counts bits from the first byte's top bit. The 9 bits at 0 of the bytes 0x12 0x80 are
  // 000100101, or 37. The caller makes sure the bytes up to bit pos + n can be read.
  for (int i = 0; i < n; ++i, ++pos) v = v << 1 | ((p[pos / 8] >> (7 - pos % 8)) & 1u);
  return v;
}

// What the four header bytes alone determine. It is complete only when read_header() returns true;
// a refusal may leave some fields already set.
struct Header {
  std::size_t size = 0;
  std::size_t side_end = 0;
  int kbps = 0;
  bool mpeg1 = true;
  int channels = 2;
};

// A Layer III header at `p` (4 bytes readable); free-format and reserved values are refused.
bool read_header(const std::uint8_t* p, Header& h) {
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
  const int version = (p[1] >> 3) & 3;  // 0: MPEG-2.5, 2: MPEG-2, 3: MPEG-1
  const int layer = (p[1] >> 1) & 3;
  const int bitrate_index = p[2] >> 4;
  const int rate_index = (p[2] >> 2) & 3;
  if (version == 1 || layer != 1 || rate_index == 3) return false;
  h.mpeg1 = version == 3;
  h.kbps = (h.mpeg1 ? kKbpsMpeg1 : kKbpsMpeg2)[bitrate_index];
  if (h.kbps == 0) return false;
  const int rate = kRates[version][rate_index];
  h.channels = (p[3] >> 6) == 3 ? 1 : 2;
  // The division truncates and the padding bit adds one byte. MPEG-1 at 128 kbps and 44100 Hz
  // gives 144000 * 128 / 44100 = 417, or 418 with padding.
  h.size = static_cast<std::size_t>((h.mpeg1 ? 144000 : 72000) * h.kbps / rate + ((p[2] >> 1) & 1));
  const std::size_t side = h.mpeg1 ? (h.channels == 1 ? 17 : 32) : (h.channels == 1 ? 9 : 17);
  // A protection bit of 0 means that a 2-byte CRC sits between header and side information. MPEG-1
  // stereo without it ends at 4 + 32 = 36.
  h.side_end = 4 + ((p[1] & 1) == 0 ? 2 : 0) + side;
  // At least one payload byte must remain, so Frame::payload_size() cannot wrap below zero.
  return h.size > h.side_end;
}

// Bits of side information before the granules: main_data_begin, private bits, scfsi.
int main_begin_bits(bool mpeg1) {
  return mpeg1 ? 9 : 8;
}
int private_bits(bool mpeg1, int channels) {
  return mpeg1 ? (channels == 1 ? 5 : 3) : (channels == 1 ? 1 : 2);
}
// Where the first granule's fields start, in bits. For MPEG-1 stereo it is 9 + 3 + 8 = 20, and
// four granule entries of 59 bits then fill the 256 bits of side information exactly.
int granule_start(bool mpeg1, int channels) {
  return main_begin_bits(mpeg1) + private_bits(mpeg1, channels) + (mpeg1 ? 4 * channels : 0);
}

// The tag's identifier stands where a normal frame's payload would begin. The caller must have
// checked that all h.size bytes are readable.
bool is_tag_frame(const std::uint8_t* p, const Header& h) {
  if (h.size < h.side_end + 4) return false;
  const std::uint8_t* id = p + h.side_end;
  return std::memcmp(id, "Info", 4) == 0 || std::memcmp(id, "Xing", 4) == 0;
}

// The encoder's blank tag frame, before the tag is written into it: a header and zeros.
bool is_blank_tag_frame(const std::uint8_t* p, const Header& h) {
  return std::all_of(p + 4, p + h.size, [](std::uint8_t b) { return b == 0; });
}

std::size_t id3v2_size(std::span<const std::uint8_t> b) {
  if (b.size() < 10 || std::memcmp(b.data(), "ID3", 3) != 0) return 0;
  // The size is stored as four groups of 7 bits and leaves out the 10-byte header and the optional
  // 10-byte footer. Size bytes 0, 0, 2, 1 mean 257, so the tag takes 267 bytes without a footer.
  const std::size_t n = (static_cast<std::size_t>(b[6] & 0x7F) << 21) |
                        (static_cast<std::size_t>(b[7] & 0x7F) << 14) |
                        (static_cast<std::size_t>(b[8] & 0x7F) << 7) | (b[9] & 0x7F);
  // Clamped so that a cut-off tag still gives an offset inside the buffer.
  return std::min(b.size(), n + 10 + ((b[5] & 0x10) != 0 ? 10 : 0));
}

// Copies payload positions [begin, end) of the frames in `frames`/`bytes` to `out`.
void copy_payload(std::span<const std::uint8_t> bytes, const std::vector<Frame>& frames, std::size_t begin,
                  std::size_t end, std::uint8_t* out) {
  // Finds the first frame whose payload starts after `begin`; the frame before it is the one that
  // holds `begin`. The loop then goes from payload to payload, skipping the headers and side
  // information between them. Positions past the last payload leave `out` unwritten.
  auto it = std::upper_bound(frames.begin(), frames.end(), begin,
                             [](std::size_t pos, const Frame& f) { return pos < f.payload_pos; });
  for (auto f = it == frames.begin() ? it : it - 1; begin < end && f != frames.end(); ++f) {
    const std::size_t from = std::max(begin, f->payload_pos);
    const std::size_t to = std::min(end, f->payload_pos + f->payload_size());
    if (from >= to) continue;
    std::memcpy(out, bytes.data() + f->offset + f->side_end + (from - f->payload_pos), to - from);
    out += to - from;
    begin = to;
  }
}

// One entry per byte value, computed at compile time. 0xA001 is 0x8005 with its bits reversed, as
// the reflected, low-bit-first form needs.
constexpr std::array<std::uint16_t, 256> kCrcTable = [] {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001u : c >> 1;
    t[i] = static_cast<std::uint16_t>(c);
  }
  return t;
}();

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The seek table the encoder writes: it sums the frames' bit rates, samples the running sum into a
// bag of 400 that halves whenever it fills, and reads the table off the bag. In the encoder's own
// arithmetic (float positions), so that the bytes agree.
void seek_table(const std::vector<Frame>& frames, std::uint8_t* toc) {
  constexpr int kBag = 400;
  int bag[kBag] = {};
  int sum = 0, seen = 0, want = 1, pos = 0;
  for (const Frame& f : frames) {
    sum += f.kbps;
    // Only every `want`-th frame is sampled, but `sum` takes in each one, so a sample is the total
    // up to and including its frame.
    if (++seen < want) continue;
    if (pos < kBag) {
      bag[pos++] = sum;
      seen = 0;
    }
    if (pos == kBag) {
      // Keeps the odd entries, each the total at the end of a pair. With 400 frames of 128 kbps,
      // bag[0] turns from 128 into 256, and from then on a sample is taken every second frame.
      for (int i = 1; i < kBag; i += 2) bag[i / 2] = bag[i];
      want *= 2;
      pos /= 2;
    }
  }
  // Entry 0 stays 0. Without frames the whole table does, and the division by `sum` is not
  // reached.
  std::memset(toc, 0, 100);
  if (pos <= 0) return;
  for (int i = 1; i < 100; ++i) {
    const float j = static_cast<float>(i) / 100.0f;
    int index = static_cast<int>(std::floor(j * static_cast<float>(pos)));
    if (index > pos - 1) index = pos - 1;
    const float act = static_cast<float>(bag[index]);
    const float total = static_cast<float>(sum);
    // With 100 frames of 128 kbps, entry 50 reads bag[50] = 6528 of 12800, which gives 130. A
    // single frame gives 256, which the next line cuts to 255 to fit the byte.
    const int point = static_cast<int>(256. * act / total);
    toc[i] = static_cast<std::uint8_t>(std::min(point, 255));
  }
}

}  // namespace

// Passing an earlier result as `crc` continues the checksum over a further piece of the same data.
std::uint16_t crc16(std::span<const std::uint8_t> bytes, std::uint16_t crc) {
  for (std::uint8_t b : bytes) crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF]);
  return crc;
}

// A position past the last payload reads as 0, because copy_payload() then copies nothing.
std::uint8_t Stream::payload_byte(std::size_t pos) const {
  std::uint8_t b = 0;
  copy_payload(bytes, frames, pos, pos + 1, &b);
  return b;
}

// `f` is replaced as a whole on success and left untouched on failure. parse() fills in the
// payload position afterwards.
bool read_frame(std::span<const std::uint8_t> bytes, std::size_t at, Frame& f) {
  Header h;
  if (at + 4 > bytes.size() || !read_header(bytes.data() + at, h) || at + h.size > bytes.size()) return false;
  f = Frame{};
  f.offset = at;
  f.size = h.size;
  f.side_end = h.side_end;
  f.kbps = h.kbps;
  f.mpeg1 = h.mpeg1;
  f.channels = h.channels;
  // Counted back from the end of the side information, so that a CRC after the header is skipped.
  const std::uint8_t* side =
      bytes.data() + at + h.side_end - (h.mpeg1 ? (h.channels == 1 ? 17 : 32) : (h.channels == 1 ? 9 : 17));
  f.main_begin = bits_at(side, 0, main_begin_bits(h.mpeg1));
  const int granules = h.mpeg1 ? 2 : 1;
  const std::size_t granule_info_bits = h.mpeg1 ? 59 : 63;
  std::size_t pos = static_cast<std::size_t>(granule_start(h.mpeg1, h.channels));
  for (int g = 0; g < granules * h.channels; ++g, pos += granule_info_bits) {
    // part2_3_length is the first 12-bit field of each entry. Entries run through the channels of
    // one granule before the next granule.
    const auto bits = static_cast<std::uint16_t>(bits_at(side, pos, 12));
    f.granule_bits[g / h.channels][g % h.channels] = bits;
    f.main_bits += bits;
  }
  return true;
}

// `tag_frame_size` may be null. A blank frame counts as a tag frame too, so a stream whose tag is
// not yet written has the same head as the finished one.
std::size_t head_size(std::span<const std::uint8_t> bytes, std::size_t* tag_frame_size) {
  const std::size_t at = id3v2_size(bytes);
  Header h;
  if (at + 4 <= bytes.size() && read_header(bytes.data() + at, h) && at + h.size <= bytes.size() &&
      (is_tag_frame(bytes.data() + at, h) || is_blank_tag_frame(bytes.data() + at, h))) {
    if (tag_frame_size != nullptr) *tag_frame_size = h.size;
    return at + h.size;
  }
  if (tag_frame_size != nullptr) *tag_frame_size = 0;
  return at;
}

bool parse(std::span<const std::uint8_t> bytes, Stream& out) {
  out = Stream{};
  out.bytes = bytes;
  std::size_t at = head_size(bytes, &out.tag_frame_size);
  if (out.tag_frame_size != 0) out.tag_frame_offset = at - out.tag_frame_size;
  out.head_end = at;
  std::size_t payload = 0;
  Frame f;
  while (read_frame(bytes, at, f)) {
    f.payload_pos = payload;
    // The first test must come first: main_end() subtracts main_begin from the payload position
    // and would wrap if it were larger. With 1000 payload bytes before it, a main_begin of 100 and
    // a payload of 381, a frame's main data starts at 900 and may reach 1381.
    if (f.main_begin > payload || f.main_end() > payload + f.payload_size()) return false;
    payload += f.payload_size();
    out.frames.push_back(f);
    at += f.size;
  }
  out.tail_begin = at;
  out.payload_end = payload;
  return true;
}

// Cheap header and length checks come first, and the main data is gathered from the reservoir only
// when they agree. Both indexes must be valid.
bool same_audio(const Stream& a, std::size_t fa, const Stream& b, std::size_t fb) {
  const Frame& x = a.frames[fa];
  const Frame& y = b.frames[fb];
  if (x.mpeg1 != y.mpeg1 || x.channels != y.channels || x.side_end != y.side_end ||
      x.main_bits != y.main_bits) {
    return false;
  }
  const std::uint8_t* hx = a.bytes.data() + x.offset;
  const std::uint8_t* hy = b.bytes.data() + y.offset;
  // Version, layer, protection; sample rate; mode, mode extension, emphasis and the rest of byte 3.
  if (hx[1] != hy[1] || (hx[2] & 0x0C) != (hy[2] & 0x0C) || hx[3] != hy[3]) return false;
  const std::size_t side_len = x.mpeg1 ? (x.channels == 1 ? 17 : 32) : (x.channels == 1 ? 9 : 17);
  const std::uint8_t* sx = hx + x.side_end - side_len;
  const std::uint8_t* sy = hy + y.side_end - side_len;
  // Comparison starts after the fields that may differ. For MPEG-1 stereo that skips 12 of 256
  // bits, leaving 30 steps of 8 bits and a last one of 4.
  const std::size_t skip =
      static_cast<std::size_t>(main_begin_bits(x.mpeg1) + private_bits(x.mpeg1, x.channels));
  for (std::size_t pos = skip; pos < side_len * 8; pos += 8) {
    const int n = static_cast<int>(std::min<std::size_t>(8, side_len * 8 - pos));
    if (bits_at(sx, pos, n) != bits_at(sy, pos, n)) return false;
  }
  const std::size_t n = (x.main_bits + 7) / 8;
  if (n == 0) return true;
  std::vector<std::uint8_t> mx(n), my(n);
  copy_payload(a.bytes, a.frames, x.main_start(), x.main_end(), mx.data());
  copy_payload(b.bytes, b.frames, y.main_start(), y.main_end(), my.data());
  const int rest = static_cast<int>(x.main_bits % 8);
  // Only the used high bits of the last byte count. With 3 bits left over the mask is 0xE0, and
  // what follows them is ignored.
  const std::uint8_t last_mask = rest == 0 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - rest));
  return std::memcmp(mx.data(), my.data(), n - 1) == 0 && ((mx[n - 1] ^ my[n - 1]) & last_mask) == 0;
}

void Joiner::start(const Stream& first, std::size_t end) {
  bytes_.assign(first.bytes.begin(), first.bytes.begin() + static_cast<std::ptrdiff_t>(first.head_end));
  head_end_ = first.head_end;
  frames_.clear();
  used_end_.clear();
  // Every frame of `first` from 0: its reservoir starts empty, so nothing moves.
  if (!first.frames.empty()) join(0, first, 0);
  // Cutting after the join keeps the used ends of the remaining frames right, since each is a
  // running maximum over the frames up to it.
  truncate(std::min(end, frames_.size()));
}

// Bytes after the highest main data end among the kept frames. The gap may reach back over several
// payloads, not just the last one.
std::size_t Joiner::free_tail(std::size_t keep) const {
  if (keep == 0) return 0;
  const Frame& last = frames_[keep - 1];
  return last.payload_pos + last.payload_size() - used_end_[keep - 1];
}

bool Joiner::fits(std::size_t keep, const Stream& next, std::size_t from) const {
  if (keep > frames_.size() || from >= next.frames.size()) return false;
  return next.frames[from].main_begin <= free_tail(keep);
}

void Joiner::truncate(std::size_t keep) {
  if (keep >= frames_.size()) return;
  bytes_.resize(frames_[keep].offset);
  frames_.resize(keep);
  used_end_.resize(keep);
}

bool Joiner::join(std::size_t keep, const Stream& next, std::size_t from) {
  if (from >= next.frames.size()) return false;
  // Checked before truncate(), so a refused join changes nothing. The first condition admits
  // start(), which has no frames yet.
  if (!(keep == 0 && frames_.empty() && from == 0) && !fits(keep, next, from)) return false;
  truncate(keep);
  const std::size_t payload_end =
      keep == 0 ? 0 : frames_[keep - 1].payload_pos + frames_[keep - 1].payload_size();
  if (keep > 0) {
    // The reservoir bytes of `next`'s frame `from` end the kept payloads; the free bytes before them
    // (main data of the frames that were cut off) are cleared.
    const std::size_t need = next.frames[from].main_begin;
    // Covers the whole free gap, with the reservoir bytes right-aligned. With 300 bytes free and
    // 120 needed, 180 zeros come before the moved bytes, so main_data_begin still counts back to
    // the right byte.
    std::vector<std::uint8_t> moved(payload_end - used_end_[keep - 1], 0);
    const std::size_t src = next.frames[from].payload_pos;
    copy_payload(next.bytes, next.frames, src - need, src, moved.data() + moved.size() - need);
    std::size_t pos = payload_end;
    // Walks back from the last kept frame, because the gap may be split over several payloads with
    // headers between them.
    for (std::size_t f = keep; f-- > 0 && pos > used_end_[keep - 1];) {
      Frame& fr = frames_[f];
      const std::size_t lo = std::max(fr.payload_pos, used_end_[keep - 1]);
      if (lo >= pos) continue;
      std::memcpy(bytes_.data() + fr.offset + fr.side_end + (lo - fr.payload_pos),
                  moved.data() + (lo - used_end_[keep - 1]), pos - lo);
      pos = lo;
    }
  }
  const Frame& first = next.frames[from];
  const std::size_t shift_bytes = bytes_.size();
  const std::size_t src_begin = first.offset;
  const std::size_t src_end = next.tail_begin;
  // Stops at `next`'s tail, so its ID3v1 tag or unfinished frame is not copied. `next.bytes` must
  // not view `bytes_`, which this insert changes.
  bytes_.insert(bytes_.end(), next.bytes.begin() + static_cast<std::ptrdiff_t>(src_begin),
                next.bytes.begin() + static_cast<std::ptrdiff_t>(src_end));
  frames_.reserve(frames_.size() + next.frames.size() - from);
  std::size_t payload = payload_end;
  for (std::size_t i = from; i < next.frames.size(); ++i) {
    Frame f = next.frames[i];
    // Offsets and payload positions are rebased to the joined stream. main_begin stays as it is,
    // since the bytes it points back to were moved along.
    f.offset = f.offset - src_begin + shift_bytes;
    f.payload_pos = payload;
    payload += f.payload_size();
    used_end_.push_back(std::max(used_end_.empty() ? 0 : used_end_.back(), f.main_end()));
    frames_.push_back(f);
  }
  return true;
}

// Belongs after the last join(): a later one would either cut these bytes off or put frames behind
// them.
void Joiner::append_tail(std::span<const std::uint8_t> tail) {
  bytes_.insert(bytes_.end(), tail.begin(), tail.end());
}

// Call it once all joins are done, as the tag describes the frames held at that moment. An offset
// of SIZE_MAX is how Stream marks a head without a tag frame.
bool Joiner::put_tag_frame(std::size_t offset, std::vector<std::uint8_t> tag_frame) {
  if (offset == SIZE_MAX || offset + tag_frame.size() > head_end_) return false;
  const std::size_t audio_begin = frames_.empty() ? head_end_ : frames_.front().offset;
  const std::size_t audio_end = frames_.empty() ? head_end_ : frames_.back().offset + frames_.back().size;
  if (!rebuild_tag(tag_frame, std::span(bytes_).subspan(audio_begin, audio_end - audio_begin), frames_))
    return false;
  Header old_header;
  // Equal sizes let the tag be overwritten in place, without shifting the frame offsets.
  if (!read_header(bytes_.data() + offset, old_header) || old_header.size != tag_frame.size()) return false;
  std::memcpy(bytes_.data() + offset, tag_frame.data(), tag_frame.size());
  return true;
}

bool rebuild_tag(std::vector<std::uint8_t>& tag, std::span<const std::uint8_t> audio,
                 const std::vector<Frame>& frames) {
  Header h;
  if (tag.size() < 4 || !read_header(tag.data(), h) || h.size != tag.size() || !is_tag_frame(tag.data(), h)) {
    return false;
  }
  const std::size_t x = h.side_end;     // "Info" or "Xing"
  constexpr std::size_t kTagEnd = 156;  // the Xing fields (120 bytes) and the LAME extension (36)
  if (x + kTagEnd > tag.size()) return false;
  std::uint8_t* t = tag.data() + x;
  // Counts the tag frame and the audio frames, but no ID3 tag.
  const auto stream_size = static_cast<std::uint32_t>(audio.size() + tag.size());
  put_be32(t + 8, static_cast<std::uint32_t>(frames.size()));
  put_be32(t + 12, stream_size);
  seek_table(frames, t + 16);
  put_be32(t + 148, stream_size);  // music length
  const std::uint16_t music_crc = crc16(audio);
  t[152] = static_cast<std::uint8_t>(music_crc >> 8);
  t[153] = static_cast<std::uint8_t>(music_crc);
  // Has to come last, as it covers everything from the frame header through the music CRC just
  // stored. With the identifier at 36 that is the first 190 bytes.
  const std::uint16_t tag_crc = crc16(std::span<const std::uint8_t>(tag.data(), x + 154));
  t[154] = static_cast<std::uint8_t>(tag_crc >> 8);
  t[155] = static_cast<std::uint8_t>(tag_crc);
  return true;
}

}  // namespace audiocmd::converter::mp3
