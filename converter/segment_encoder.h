// SPDX-License-Identifier: MIT
// WAVTOMP3 on several CPUs: a long input is cut on the MPEG frame grid into consecutive segments,
// each encoded by an encoder of its own as a task of the process's encoder threads
// (converter/encoder_threads.h), and the segments' frames are joined into one stream
// (converter/mp3_seams.h) that is written out in order as the segments finish.
//
// The segments follow from the input alone (its length and rates), never from the CPUs, so the
// same input gives the same bytes on any machine. Each segment's encoder starts `lead_in_frames`
// frames before its segment, so that its psychoacoustic state has settled by the cut, and, but for
// the last, reads a few frames past its end, whose frames it completes without encoding more.
// Every frame keeps the main data its segment's encoder wrote; the stream is not the serial
// encoder's bytes but a valid gapless stream of the same length and quality, with the LAME tag
// frame rebuilt for it. A seam that no cut can make (the frames on both sides full at the top bit
// rate) is made by encoding again, on the calling thread: its two segments as one, or the later
// one with an empty reservoir at the seam; the choice, too, follows from the input alone. Inputs that are
// short, compressed or cannot be read ahead are left to the serial path (lame's own bytes).
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/error.h"
#include "converter/wav_reader.h"
#include "platform/output_file.h"

namespace audiocmd::converter {

struct SegmentLimits {
  // Inputs shorter than this are encoded serially: below about a minute the lead-ins would cost
  // more than the CPUs save.
  std::uint32_t min_seconds = 60;
  // A segment holds at least this many MPEG frames (26.7 s at 44.1 kHz), and fewer than twice as
  // many; every input long enough has two segments at least.
  std::uint64_t segment_frames = 1024;
  // An input of fewer MPEG frames than this (3.6 min at 44.1 kHz) has fewer, longer segments, of
  // at least segment_frames * short_frames / its frames each (two for 2 minutes, not four): a
  // seam costs 26 frames of encoding more, and the seconds a short input's encode takes gain
  // little from more CPUs.
  std::uint64_t short_frames = 8192;
  std::uint64_t lead_in_frames = 16;
  // For tests: seam i (between segments i - 1 and i, from 1) is tried at no cut where bit i - 1 is
  // set, so that it takes the way round a seam that cannot be cut.
  std::uint64_t uncut_seams = 0;
};

// What encode_in_segments() did: `segments` is 0 when it left the input to the serial path, and
// `reason` then says why; `cuts` holds the frame of the stream each seam was cut at (a frame holds
// `frame_samples` samples at the MP3's rate), `grown` counts the frames given a higher bit rate at
// the seams. Of the seams no cut could make, `merged` counts those left out by encoding their two
// segments again as one, `drained` those whose later segment was encoded again with its reservoir
// emptied at the seam.
struct SegmentOutcome {
  unsigned segments = 0;
  const char* reason = "";
  std::vector<std::uint64_t> cuts;
  std::uint32_t frame_samples = 0;
  unsigned grown = 0;
  unsigned merged = 0;
  unsigned drained = 0;
};

// Encodes the WAV file `path`, open as `source` and read by `reader` up to its first sample, into
// `out` (a new file, rewindable) in segments when it is long enough; otherwise writes nothing and
// leaves `outcome.segments` at 0 and `source` where it was (also when the memory to start runs
// out). Once it has begun it fails only on an error of its own (I/O, memory), never to leave the
// input to the serial path. While the segments are written out, `source` is moved to the end of
// the input they hold, so that its position shows how far the conversion has come.
Error encode_in_segments(const char* path, std::FILE* source, const WavReader& reader,
                         platform::OutputFile& out, const SegmentLimits& limits, SegmentOutcome& outcome);

}  // namespace audiocmd::converter
