// SPDX-License-Identifier: MIT
// WAVTOMP3 on several CPUs: a long input is cut on the MPEG frame grid into consecutive segments,
// each encoded by its own encoder on its own thread, and the encoders' frames are joined into one
// stream whose decoded audio is the serial encoder's, sample for sample.
//
// Each segment's encoder starts `preroll_frames` frames before the segment and reads on a few
// frames past it. Its psychoacoustic state becomes the serial encoder's within a few frames; the
// slowest part, the ATH adjustment that follows the loudness, settles within about 60 frames, so
// the pre-roll is twice that. A seam is made only at a frame where the later encoder's frames have
// decoded alike to the earlier one's for at least `match_frames` frames to the end of what both
// encoded, and the later encoder's bit reservoir bytes there fit into the free end of the earlier
// one's frames, where they are moved (mp3::Joiner). The bit reservoir itself never settles (the
// encoder keeps it just under full without overflowing), so the serial encoder's reservoir is
// followed through the joined frames with a model of it (ReservoirModel), and a frame is kept
// only where the two reservoirs give it the same bit budget or it fits the smaller one. Anything
// else, and any input that is short, compressed or cannot be read ahead, is encoded serially.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/error.h"
#include "converter/wav_reader.h"
#include "platform/output_file.h"

namespace audiocmd::converter {

struct SegmentLimits {
  // Inputs shorter than this many MPEG frames (at 44.1 kHz: 26.1 ms each) are encoded serially.
  std::uint64_t min_frames = 2400;  // about 63 s at 44.1 kHz
  // No segment is shorter than this, so that the pre-roll costs little next to it.
  std::uint64_t min_segment_frames = 1200;
  std::uint64_t preroll_frames = 128;
  std::uint64_t lookahead_frames = 16;  // read past the segment's end
  std::uint64_t match_frames = 96;
  unsigned max_threads = 8;
  unsigned cpus = 0;  // 0: the CPUs the process may use
};

// What encode_in_segments() did: `segments` is 0 when it left the input to the serial path, and
// `reason` then says why.
struct SegmentOutcome {
  unsigned segments = 0;
  const char* reason = "";
};

// Encodes the WAV file `path`, open as `source` and read by `reader` up to its first sample, into
// `out` (a new file, rewindable) when it is long enough and every seam can be made; otherwise writes
// nothing and leaves `outcome.segments` at 0 and `source` where it was (also when the memory for
// the segments' frames runs out). Fails only on an I/O error once it has begun.
Error encode_in_segments(const char* path, std::FILE* source, const WavReader& reader,
                         platform::OutputFile& out, const SegmentLimits& limits, SegmentOutcome& outcome);

}  // namespace audiocmd::converter
