// SPDX-License-Identifier: MIT
#include "converter/mp3_frames.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace audiocmd::converter::mp3 {
namespace {

// Indexed by the header's 4-bit bitrate field. Indexes 1 to 14 rise steadily, which higher_rates()
// relies on; the 0 at both ends makes read_header() refuse free-format and reserved values.
constexpr int kKbpsMpeg1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
constexpr int kKbpsMpeg2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
// Rows follow the header's two version bits. Row 1 is the reserved version, refused before the
// table is read.
constexpr int kRates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};

// The `n` (<= 32) bits at bit `pos` of `p`, most significant first.
std::uint32_t bits_at(const std::uint8_t* p, std::size_t pos, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i, ++pos) v = v << 1 | ((p[pos / 8] >> (7 - pos % 8)) & 1u);
  return v;
}

struct Header {
  // Whole frame in bytes, header included; `side_end` is the offset in it where the side
  // information stops and the payload starts.
  std::size_t size = 0;
  std::size_t side_end = 0;
  int kbps = 0;
  int rate = 0;
  bool padding = false;
  bool mpeg1 = true;
  int channels = 2;
};

// 144000 is 1152 samples / 8 bits * 1000; the lower-rate versions carry 576 samples a frame. The
// division must truncate: MPEG-1 at 128 kbps and 44100 Hz gives 417 bytes, 418 with padding.
std::size_t frame_size(bool mpeg1, int kbps, int rate, bool padding) {
  return static_cast<std::size_t>((mpeg1 ? 144000 : 72000) * kbps / rate + (padding ? 1 : 0));
}

std::size_t side_length(bool mpeg1, int channels) {
  return mpeg1 ? (channels == 1 ? 17 : 32) : (channels == 1 ? 9 : 17);
}

// A Layer III header at `p` (4 bytes readable); free-format and reserved values are refused.
bool read_header(const std::uint8_t* p, Header& h) {
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
  const int version = (p[1] >> 3) & 3;  // 0: MPEG-2.5, 2: MPEG-2, 3: MPEG-1
  const int layer = (p[1] >> 1) & 3;
  const int bitrate_index = p[2] >> 4;
  const int rate_index = (p[2] >> 2) & 3;
  // Layer bits of 1 mean Layer III. Rate index 3 has to be refused before the lookup below, as a
  // kRates row has only three columns.
  if (version == 1 || layer != 1 || rate_index == 3) return false;
  h.mpeg1 = version == 3;
  h.kbps = (h.mpeg1 ? kKbpsMpeg1 : kKbpsMpeg2)[bitrate_index];
  if (h.kbps == 0) return false;
  h.rate = kRates[version][rate_index];
  h.padding = ((p[2] >> 1) & 1) != 0;
  h.channels = (p[3] >> 6) == 3 ? 1 : 2;
  h.size = frame_size(h.mpeg1, h.kbps, h.rate, h.padding);
  // A clear protection bit means a 2-byte CRC follows the header, so MPEG-1 stereo ends its side
  // information at 36 without one and at 38 with one.
  h.side_end = 4 + ((p[1] & 1) == 0 ? 2 : 0) + side_length(h.mpeg1, h.channels);
  return h.size > h.side_end;
}

// Bits of side information before the granules: main_data_begin, private bits, scfsi.
int main_begin_bits(bool mpeg1) {
  return mpeg1 ? 9 : 8;
}
int private_bits(bool mpeg1, int channels) {
  return mpeg1 ? (channels == 1 ? 5 : 3) : (channels == 1 ? 1 : 2);
}
// Only MPEG-1 has scfsi, 4 bits per channel: 9 + 3 + 8 = 20 bits for MPEG-1 stereo, 8 + 2 = 10 for
// MPEG-2 stereo.
int granule_start(bool mpeg1, int channels) {
  return main_begin_bits(mpeg1) + private_bits(mpeg1, channels) + (mpeg1 ? 4 * channels : 0);
}

bool is_tag_frame(const std::uint8_t* p, const Header& h) {
  // The identifier sits where the payload would start; this keeps the comparison inside the frame.
  if (h.size < h.side_end + 4) return false;
  const std::uint8_t* id = p + h.side_end;
  return std::memcmp(id, "Info", 4) == 0 || std::memcmp(id, "Xing", 4) == 0;
}

// The encoder's blank tag frame, before the tag is written into it: a header and zeros.
bool is_blank_tag_frame(const std::uint8_t* p, const Header& h) {
  // Reads the whole frame, so the caller must first have checked that all `h.size` bytes are
  // there.
  return std::all_of(p + 4, p + h.size, [](std::uint8_t b) { return b == 0; });
}

std::size_t id3v2_size(std::span<const std::uint8_t> b) {
  if (b.size() < 10 || std::memcmp(b.data(), "ID3", 3) != 0) return 0;
  // Seven bits per byte: 0, 0, 2, 1 reads as 2 * 128 + 1 = 257. The 10-byte header, and a 10-byte
  // footer if flagged, come on top; the cap keeps a truncated tag's end within the buffer.
  const std::size_t n = (static_cast<std::size_t>(b[6] & 0x7F) << 21) |
                        (static_cast<std::size_t>(b[7] & 0x7F) << 14) |
                        (static_cast<std::size_t>(b[8] & 0x7F) << 7) | (b[9] & 0x7F);
  return std::min(b.size(), n + 10 + ((b[5] & 0x10) != 0 ? 10 : 0));
}

constexpr std::array<std::uint16_t, 256> kCrcTable = [] {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001u : c >> 1;
    t[i] = static_cast<std::uint16_t>(c);
  }
  return t;
}();

}  // namespace

// Passing an earlier result as `crc` continues it, so data fed in pieces gives the same value as
// in one go. TagTotals::add() depends on that.
std::uint16_t crc16(std::span<const std::uint8_t> bytes, std::uint16_t crc) {
  for (std::uint8_t b : bytes) crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF]);
  return crc;
}

bool read_frame(std::span<const std::uint8_t> bytes, std::size_t at, Frame& f) {
  Header h;
  // The order matters: four bytes must exist before the header is read, and the whole frame before
  // its side information is. On failure `f` is left as it was.
  if (at + 4 > bytes.size() || !read_header(bytes.data() + at, h) || at + h.size > bytes.size()) return false;
  f = Frame{};
  f.offset = at;
  f.size = h.size;
  f.side_end = h.side_end;
  f.kbps = h.kbps;
  f.rate = h.rate;
  f.padding = h.padding;
  f.mpeg1 = h.mpeg1;
  f.channels = h.channels;
  // Counted back from the end of the side information, which skips the CRC where there is one.
  const std::uint8_t* side = bytes.data() + at + h.side_end - side_length(h.mpeg1, h.channels);
  f.main_begin = bits_at(side, 0, main_begin_bits(h.mpeg1));
  const int granules = h.mpeg1 ? 2 : 1;
  const std::size_t granule_info_bits = h.mpeg1 ? 59 : 63;
  std::size_t pos = static_cast<std::size_t>(granule_start(h.mpeg1, h.channels));
  // Granule by granule, channel within granule. Each entry opens with its 12-bit main data length;
  // for MPEG-1 stereo these lie at bits 20, 79, 138 and 197.
  for (int g = 0; g < granules * h.channels; ++g, pos += granule_info_bits) {
    const auto bits = static_cast<std::uint16_t>(bits_at(side, pos, 12));
    f.granule_bits[g / h.channels][g % h.channels] = bits;
    f.main_bits += bits;
  }
  return true;
}

std::size_t head_size(std::span<const std::uint8_t> bytes, std::size_t* tag_frame_size) {
  const std::size_t at = id3v2_size(bytes);
  Header h;
  // A truncated or ordinary first frame is not part of the head: the result is then just the end
  // of the ID3v2 tag, with a tag frame size of 0.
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
  // Stops at the first bytes that are not a complete frame, such as an ID3v1 tag; that is no
  // error, and `tail_begin` marks the place.
  while (read_frame(bytes, at, f)) {
    f.payload_pos = payload;
    // Payload positions count the payloads as if joined end to end, without headers and side
    // information. `main_begin` reaches back in that sequence, so it cannot exceed what came
    // before (the first frame's must be 0), nor may main data run past the frame's own payload.
    if (f.main_begin > payload || f.main_end() > payload + f.payload_size()) return false;
    payload += f.payload_size();
    out.frames.push_back(f);
    at += f.size;
  }
  out.tail_begin = at;
  out.payload_end = payload;
  return true;
}

namespace {

// The frames holding payload positions [begin, end), each with the part of the range it holds.
template <typename Visit>
void each_payload_part(const std::vector<Frame>& frames, std::size_t begin, std::size_t end, Visit visit) {
  // Finds the first frame starting after `begin` and steps back one, so `frames` must be in
  // payload order. With payloads of 381 bytes, the range 300 to 500 becomes 81 bytes of the first
  // frame and 119 of the second.
  auto it = std::upper_bound(frames.begin(), frames.end(), begin,
                             [](std::size_t pos, const Frame& f) { return pos < f.payload_pos; });
  for (auto f = it == frames.begin() ? it : it - 1; begin < end && f != frames.end(); ++f) {
    const std::size_t from = std::max(begin, f->payload_pos);
    const std::size_t to = std::min(end, f->payload_pos + f->payload_size());
    if (from >= to) continue;
    visit(f->offset + f->side_end + (from - f->payload_pos), to - from);
    begin = to;
  }
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

// `out` needs room for `end - begin` bytes. Positions beyond the last frame are left out without
// notice.
void copy_payload(std::span<const std::uint8_t> bytes, const std::vector<Frame>& frames, std::size_t begin,
                  std::size_t end, std::uint8_t* out) {
  each_payload_part(frames, begin, end, [&](std::size_t at, std::size_t n) {
    std::memcpy(out, bytes.data() + at, n);
    out += n;
  });
}

void put_payload(std::span<std::uint8_t> bytes, const std::vector<Frame>& frames, std::size_t begin,
                 std::size_t end, const std::uint8_t* in) {
  each_payload_part(frames, begin, end, [&](std::size_t at, std::size_t n) {
    std::memcpy(bytes.data() + at, in, n);
    in += n;
  });
}

std::size_t size_at(const Frame& f, int kbps) {
  // The 0 that ends a higher_rates() list thus yields size 0.
  return kbps <= 0 ? 0 : frame_size(f.mpeg1, kbps, f.rate, f.padding);
}

// Points into the table at the first rate above the frame's, for the caller to walk until 0: from
// 128 in MPEG-1 it starts at 160, and from 320 the list is empty.
const int* higher_rates(const Frame& f) {
  const int* table = f.mpeg1 ? kKbpsMpeg1 : kKbpsMpeg2;
  int i = 1;
  while (i < 15 && table[i] <= f.kbps) ++i;
  return table + i;  // both tables end in 0 at index 15
}

// The reach back is bounded by the width of the header field and by what the frame itself leaves
// of the buffer: an MPEG-1 frame of 1440 bytes allows 480, one of 417 the full 511.
std::size_t max_main_begin(bool mpeg1, std::size_t size) {
  const std::size_t field = mpeg1 ? 511 : 255, buffer = mpeg1 ? 1920 : 960;
  return size >= buffer ? 0 : std::min(field, buffer - size);
}

// Changes only the upper four bits, keeping sample rate and padding. `kbps` must be in the
// version's table, else index 15 is written, which read_header() refuses.
void set_kbps(std::uint8_t* header, const Frame& f, int kbps) {
  const int* table = f.mpeg1 ? kKbpsMpeg1 : kKbpsMpeg2;
  int index = 1;
  while (index < 15 && table[index] != kbps) ++index;
  header[2] = static_cast<std::uint8_t>((header[2] & 0x0F) | index << 4);
}

void set_main_begin(std::uint8_t* header, const Frame& f, std::size_t begin) {
  std::uint8_t* side = header + f.side_end - side_length(f.mpeg1, f.channels);
  if (f.mpeg1) {  // 9 bits
    side[0] = static_cast<std::uint8_t>(begin >> 1);
    // The lowest bit goes to the top of the second byte, whose other seven bits belong to later
    // fields: 301 is stored as 150 and 0x80.
    side[1] = static_cast<std::uint8_t>((side[1] & 0x7F) | (begin & 1) << 7);
  } else {  // 8 bits
    side[0] = static_cast<std::uint8_t>(begin);
  }
}

// Frames must be added in stream order, as both the CRC and the running bitrate sums depend on it.
void TagTotals::add(std::span<const std::uint8_t> frame, int kbps) {
  ++frames_;
  bytes_ += frame.size();
  crc_ = crc16(frame, crc_);
  sum_ += kbps;
  if (++seen_ < want_) return;
  if (pos_ < kBag) {
    bag_[pos_++] = sum_;
    seen_ = 0;
  }
  if (pos_ == kBag) {
    // A full bag keeps every second sum (10, 20, 30, 40 becomes 20, 40) and samples half as often
    // from then on, so entries stay evenly spaced however long the stream gets.
    for (int i = 1; i < kBag; i += 2) bag_[i / 2] = bag_[i];
    want_ *= 2;
    pos_ /= 2;
  }
}

// `tag` must be exactly one tag frame; when refused, it is unchanged.
bool TagTotals::apply(std::vector<std::uint8_t>& tag) const {
  Header h;
  if (tag.size() < 4 || !read_header(tag.data(), h) || h.size != tag.size() || !is_tag_frame(tag.data(), h)) {
    return false;
  }
  const std::size_t x = h.side_end;     // "Info" or "Xing"
  constexpr std::size_t kTagEnd = 156;  // the Xing fields (120 bytes) and the LAME extension (36)
  if (x + kTagEnd > tag.size()) return false;
  std::uint8_t* t = tag.data() + x;
  // The stream size counts the tag frame too, which add() is not given.
  const auto stream_size = static_cast<std::uint32_t>(bytes_ + tag.size());
  put_be32(t + 8, static_cast<std::uint32_t>(frames_));
  put_be32(t + 12, stream_size);
  // The seek table read off the bag, in the encoder's own arithmetic (float positions), so that
  // the bytes agree.
  std::uint8_t* toc = t + 16;
  std::memset(toc, 0, 100);
  if (pos_ > 0) {
    for (int i = 1; i < 100; ++i) {
      const float j = static_cast<float>(i) / 100.0f;
      int index = static_cast<int>(std::floor(j * static_cast<float>(pos_)));
      if (index > pos_ - 1) index = pos_ - 1;
      const float act = static_cast<float>(bag_[index]);
      const float total = static_cast<float>(sum_);
      // The share of the total bitrate sum reached at i percent of the frames, in 256ths. With 200
      // equal entries, i = 50 reads entry 100: 256 * 101 / 200 gives 129.
      const int point = static_cast<int>(256. * act / total);
      toc[i] = static_cast<std::uint8_t>(std::min(point, 255));
    }
  }
  put_be32(t + 148, stream_size);  // music length
  t[152] = static_cast<std::uint8_t>(crc_ >> 8);
  t[153] = static_cast<std::uint8_t>(crc_);
  // Must come last: it covers everything in the frame before its own two bytes, including the
  // fields just written.
  const std::uint16_t tag_crc = crc16(std::span<const std::uint8_t>(tag.data(), x + 154));
  t[154] = static_cast<std::uint8_t>(tag_crc >> 8);
  t[155] = static_cast<std::uint8_t>(tag_crc);
  return true;
}

}  // namespace audiocmd::converter::mp3
