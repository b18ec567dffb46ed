// SPDX-License-Identifier: MIT
// One MP3 stream made of the frames that several encoders wrote for consecutive stretches of one
// input, each encoder started a few frames before its stretch on the same frame grid. At a seam
// the stream so far gives way to the next encoder's frames at a cut; every frame keeps its main
// data exactly as its encoder wrote it, and the bit reservoir is carried across: the main data the
// next encoder's first kept frame has in its reservoir (bytes of its discarded lead-in frames) is
// moved into the free end of the payloads kept, and where that space is short the frame before the
// cut is given a higher bit rate (and, where that is not enough, the first frame after it, whose
// main data then starts later in the reservoir). No main_data_begin exceeds what its frame may
// hold (mp3::max_main_begin).
//
// The frames before a cut are handed to a sink in order as each seam is made; only the latest
// stream's frames are held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "converter/mp3_frames.h"

namespace audiocmd::converter::mp3 {

// Where the joined audio frames go, one at a time and in order.
class FrameSink {
 public:
  virtual Error write(std::span<const std::uint8_t> frame, int kbps) = 0;

 protected:
  ~FrameSink() = default;
};

class Splicer {
 public:
  // Starts with the audio frames of `first` (the head, if any, is the caller's), which stand for
  // frames `first_frame`, `first_frame` + 1, ... of the joined stream. Throws std::bad_alloc.
  void start(const Stream& first, std::uint64_t first_frame);

  // The first frame of the joined stream that the stream so far has no frame for.
  std::uint64_t end_frame() const { return first_ + frames_.size(); }

  // Cuts at the first of frames `cut`, `cut` + 1, ... `cut` + `tries` - 1 (frames of the joined
  // stream) where the seam can be made: the frames held before it go to `sink`, the frames of
  // `next` (whose frame 0 stands for `next_first`) from it on are held instead. False, with nothing
  // written or changed, when none can be; an error from `sink` passes on. Throws std::bad_alloc.
  struct Cut {
    std::uint64_t frame = 0;  // where the cut was made
    bool done = false;
    int grown_before = 0;  // bit rate the frame before the cut was given, 0: its own
    int grown_after = 0;   // bit rate the first frame after it was given, 0: its own
  };
  Error join(const Stream& next, std::uint64_t next_first, std::uint64_t cut, unsigned tries, FrameSink& sink,
             Cut& made);

  // Hands every frame held to `sink`.
  Error finish(FrameSink& sink);

 private:
  std::vector<std::uint8_t> bytes_;  // the frames held, from the first
  std::vector<Frame> frames_;        // payload positions counted from the first frame's payload
  std::uint64_t first_ = 0;
};

}  // namespace audiocmd::converter::mp3
