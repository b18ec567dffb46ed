// SPDX-License-Identifier: MIT
// MPEG audio Layer III streams as the encoder writes them, frame by frame: the parts a decoder's
// output depends on (header mode, side information, the main data bits), where each frame's main
// data sits in the bit reservoir, and the LAME tag frame that describes the whole stream. Used to
// join streams that separate encoders wrote for consecutive stretches of one input.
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

  // Byte `pos` of the stream of all payloads.
  std::uint8_t payload_byte(std::size_t pos) const;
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

// Whether frames `fa` of `a` and `fb` of `b` decode alike: the same mode, side information (but for
// main_data_begin and the private bits) and main data bits. Bit rate, padding and reservoir
// position may differ.
bool same_audio(const Stream& a, std::size_t fa, const Stream& b, std::size_t fb);

// The frames of several streams joined into one. Each join keeps the frames of the stream so far
// before a chosen frame and the next stream's frames from the matching one on, and moves the main
// data that the next stream's first kept frame has in its reservoir (bytes its discarded frames
// carried) into the free end of the payloads kept so far, so that its main_data_begin still holds.
class Joiner {
 public:
  // Starts with the frames [0, end) of `first`, and `first`'s head.
  void start(const Stream& first, std::size_t end);

  // Keeps the frames before number `keep` (counted from the start) and appends the frames of `next`
  // from its frame `from` on. False, with nothing changed, when the reservoir bytes of `next`'s frame
  // `from` do not fit into the space left free at the end of the frames kept.
  bool join(std::size_t keep, const Stream& next, std::size_t from);

  // Whether join(keep, next, from) would succeed.
  bool fits(std::size_t keep, const Stream& next, std::size_t from) const;

  std::size_t frame_count() const { return frames_.size(); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  const std::vector<Frame>& frames() const { return frames_; }

  // Appends raw bytes (an ID3v1 tag) after the last frame.
  void append_tail(std::span<const std::uint8_t> tail);

  // Writes `tag_frame`, a LAME tag frame for the same encoder settings, rebuilt to describe the
  // joined frames, over the head's tag frame (at `offset`, of the same size). False when the sizes
  // differ or `tag_frame` is no tag frame.
  bool put_tag_frame(std::size_t offset, std::vector<std::uint8_t> tag_frame);

 private:
  std::size_t free_tail(std::size_t keep) const;
  void truncate(std::size_t keep);

  std::vector<std::uint8_t> bytes_;
  std::vector<Frame> frames_;
  std::vector<std::size_t> used_end_;  // highest main_end() of frames [0, i]
  std::size_t head_end_ = 0;
};

// The frame count, stream size, seek table and CRCs of the LAME tag frame `tag` rewritten for the
// audio frames `frames` of `bytes` (the tag frame itself excluded), as the encoder computes them.
// False when `tag` holds no tag.
bool rebuild_tag(std::vector<std::uint8_t>& tag, std::span<const std::uint8_t> bytes,
                 const std::vector<Frame>& frames);

// The CRC-16 (polynomial 0x8005, reflected, initial value 0) the LAME tag uses.
std::uint16_t crc16(std::span<const std::uint8_t> bytes, std::uint16_t crc = 0);

}  // namespace audiocmd::converter::mp3
