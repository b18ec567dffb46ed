// SPDX-License-Identifier: MIT
// MPEG audio Layer III streams as the encoder writes them, frame by frame: each frame's header and
// side information, where its main data sits in the bit reservoir, the frame sizes its header can
// name, and the LAME tag frame that describes the whole stream. Used to join streams that separate
// encoders wrote for consecutive stretches of one input (converter/mp3_seams.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace audiocmd::converter::mp3 {

struct Frame {
  std::size_t offset = 0;       // of the header, in the stream's bytes
  std::size_t size = 0;         // header to the next header
  std::size_t side_end = 0;     // bytes from the header to the end of the side information
  std::size_t payload_pos = 0;  // where the frame's payload starts in the stream of all payloads
  std::size_t main_begin = 0;   // main_data_begin: bytes of the main data that lie before the payload
  std::size_t main_bits = 0;    // length of the frame's main data (part2_3_length of every granule)
  std::uint16_t granule_bits[2][2] = {};  // part2_3_length by granule and channel
  int kbps = 0;
  int rate = 0;  // samples per second
  bool padding = false;
  bool mpeg1 = true;
  int channels = 2;

  std::size_t payload_size() const { return size - side_end; }
  // First byte of the main data, and one past its last (partly) used byte, in payload positions.
  std::size_t main_start() const { return payload_pos - main_begin; }
  std::size_t main_end() const { return main_start() + (main_bits + 7) / 8; }
};

// A stream split into its audio frames. `head` is everything before the first audio frame (an ID3v2
// tag and the tag frame), `tail` everything after the last complete frame (an ID3v1 tag, or the
// start of a frame still being written).
struct Stream {
  std::span<const std::uint8_t> bytes;
  std::vector<Frame> frames;
  std::size_t tag_frame_offset = SIZE_MAX;  // of the LAME/Xing tag frame in `head`, if there is one
  std::size_t tag_frame_size = 0;
  std::size_t head_end = 0;    // offset of the first audio frame
  std::size_t tail_begin = 0;  // one past the last complete audio frame
  std::size_t payload_end = 0;
};

// Parses `bytes`: an ID3v2 tag, then frames, the first of which may be a tag frame (or the blank
// frame the encoder keeps for it). Stops at the
// first bytes that are no frame header, or at a frame that does not end within `bytes`. False when
// a frame's side information is inconsistent (main data before the stream's start, or more main
// data than the frame and the reservoir hold).
bool parse(std::span<const std::uint8_t> bytes, Stream& out);

// The frame whose header is at `at`, with its side information; false when there is none there,
// or it does not end within `bytes`. Its payload position is left 0.
bool read_frame(std::span<const std::uint8_t> bytes, std::size_t at, Frame& f);

// Where the first audio frame starts: after an ID3v2 tag and a tag frame (whose size goes to
// `tag_frame_size`, 0 without one).
std::size_t head_size(std::span<const std::uint8_t> bytes, std::size_t* tag_frame_size = nullptr);

// Payload positions [begin, end) of `frames` (of `bytes`) copied to `out`, or written from `in`.
void copy_payload(std::span<const std::uint8_t> bytes, const std::vector<Frame>& frames, std::size_t begin,
                  std::size_t end, std::uint8_t* out);
void put_payload(std::span<std::uint8_t> bytes, const std::vector<Frame>& frames, std::size_t begin,
                 std::size_t end, const std::uint8_t* in);

// The size of frame `f` were its header to give bit rate `kbps` (its padding kept); 0 where the
// format has no such rate.
std::size_t size_at(const Frame& f, int kbps);

// The bit rates above `f`'s that its header can name, lowest first, ending in 0.
const int* higher_rates(const Frame& f);

// The most main_data_begin may be in a frame of `size` bytes: what its field holds (511 bytes in
// MPEG-1, 255 in MPEG-2 and 2.5), and at most what keeps the frame and the reservoir within the
// decoder's buffer of 1920 bytes (MPEG-1) or 960 (MPEG-2 and 2.5), as the encoder keeps them.
std::size_t max_main_begin(bool mpeg1, std::size_t size);

// Writes bit rate `kbps` into the header at `header`, and main_data_begin `begin` into the side
// information of frame `f` (whose header is at `header`).
void set_kbps(std::uint8_t* header, const Frame& f, int kbps);
void set_main_begin(std::uint8_t* header, const Frame& f, std::size_t begin);

// What the LAME tag frame says of the audio frames after it, gathered frame by frame as they are
// written: their count and bytes, the seek table and the CRC-16 of their bytes.
class TagTotals {
 public:
  void add(std::span<const std::uint8_t> frame, int kbps);

  // The frame count, stream size, seek table, music length, music CRC and tag CRC of `tag`, a LAME
  // tag frame, rewritten for the frames added, as the encoder computes them. False when `tag`
  // holds no tag.
  bool apply(std::vector<std::uint8_t>& tag) const;

 private:
  static constexpr int kBag = 400;
  std::uint64_t frames_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint16_t crc_ = 0;
  // The seek table's state: the encoder sums the frames' bit rates and samples the running sum into
  // a bag of 400 that halves whenever it fills.
  int bag_[kBag] = {};
  int sum_ = 0, seen_ = 0, want_ = 1, pos_ = 0;
};

// The CRC-16 (polynomial 0x8005, reflected, initial value 0) the LAME tag uses.
std::uint16_t crc16(std::span<const std::uint8_t> bytes, std::uint16_t crc = 0);

}  // namespace audiocmd::converter::mp3
