// SPDX-License-Identifier: MIT
#include "converter/segment_encoder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <vector>

#include "converter/mp3_encoder.h"
#include "converter/mp3_frames.h"
#include "converter/reservoir_model.h"
#include "platform/parallel.h"

namespace audiocmd::converter {
namespace {

constexpr unsigned kMaxSegments = 8;

struct Job {
  std::uint64_t first_frame = 0;  // the MPEG frame of the serial stream its first frame stands for
  std::uint64_t input_begin = 0;  // input frames
  std::uint64_t input_frames = 0;
  bool first = false;
  bool last = false;
  std::vector<unsigned char> mp3;
  std::vector<unsigned char> tag_frame;  // last segment: the tag frame its encoder made
  Error error;
  // Frames looked at so far: where the next one starts, how many there were, the encoder's
  // reservoir after them, whether it has overflowed yet, and how many frames after the pre-roll
  // were at the highest bit rate before it did.
  std::size_t scan = SIZE_MAX;
  std::uint64_t seen = 0;
  int reservoir = 0;
  bool filled = false;
  std::uint64_t dense = 0;
};

// A later segment's reservoir and the serial encoder's come together where both overflow (in quiet
// stretches); until then they stay apart, and frames at the highest bit rate are those whose
// quantisation the difference can decide. A segment with this many of them before its reservoir
// first overflows will hardly join (dense music): the encode stops early and goes serial instead
// of spending the CPU time of a whole segmented encode first.
constexpr std::uint64_t kDenseFrames = 4;

struct Context {
  std::atomic<bool> abandon{false};
  std::uint64_t preroll_frames = 0;
  std::uint32_t out_rate = 0;
  const char* path = nullptr;
  WavFormat format;
  std::uint64_t data_start = 0;
  Job* jobs = nullptr;
};

// Looks at the frames a later segment's encoder has written since the last call.
void watch(Context& c, Job& job) {
  if (job.scan == SIZE_MAX) {
    if (job.mp3.empty()) return;
    job.scan = mp3::head_size(job.mp3);
  }
  mp3::Frame f;
  while (!job.filled && mp3::read_frame(job.mp3, job.scan, f)) {
    job.scan += f.size;
    const ReservoirModel model(f.mpeg1, f.channels, c.out_rate);
    const int used = static_cast<int>(f.main_bits);
    const ReservoirModel::Step loud = model.step(job.reservoir, used, false);
    const ReservoirModel::Step step = loud.kbps == f.kbps ? loud : model.step(job.reservoir, used, true);
    job.reservoir = step.next;
    job.filled = step.full;
    const int top = f.mpeg1 ? 320 : c.out_rate < 16000 ? 64 : 160;
    if (job.seen++ >= c.preroll_frames && f.kbps == top && ++job.dense > kDenseFrames) c.abandon = true;
  }
}

template <typename Sample>
Error encode_job(Context& c, WavReader& reader, Mp3Encoder& encoder, Job& job) {
  Sample pcm[kMaxFrames * 2];
  unsigned char mp3[kMp3BufferSize];
  job.mp3.reserve(static_cast<std::size_t>(job.input_frames / 2 + kMp3BufferSize));  // beyond 320 kbit/s
  auto append = [&](int bytes) -> Error {
    if (bytes < 0) return fail(EIO, "the MP3 encoder failed");
    job.mp3.insert(job.mp3.end(), mp3, mp3 + bytes);
    return success();
  };
  for (std::uint64_t left = job.input_frames; left > 0;) {
    if (c.abandon) return success();
    if (!job.first) watch(c, job);
    std::size_t frames = 0;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(encoder.frames_per_call(), left));
    if (Error e = reader.read(pcm, want, frames)) return e;
    if (frames == 0) return fail(EIO, "the WAV file ended before its declared length");
    if (Error e = append(encoder.encode(pcm, frames, mp3))) return e;
    left -= frames;
  }
  if (job.last) {
    if (Error e = append(encoder.flush(mp3))) return e;
    job.tag_frame = encoder.tag_frame();
  }
  return success();
}

class File {
 public:
  ~File() {
    if (file != nullptr) std::fclose(file);
  }
  std::FILE* file = nullptr;
  char buffer[1 << 16];
};

Error run_job(Context& c, Job& job) {
  auto in = std::make_unique<File>();
  errno = 0;
  in->file = std::fopen(c.path, "rb");
  if (in->file == nullptr) return fail(errno != 0 ? errno : EIO, "cannot open the WAV file again");
  std::setvbuf(in->file, in->buffer, _IOFBF, sizeof in->buffer);
  auto reader = std::make_unique<WavReader>();
  if (Error e = reader->open(in->file)) return e;
  const WavFormat& f = reader->format();
  if (f.type != c.format.type || f.channels != c.format.channels || f.rate != c.format.rate ||
      f.block_align != c.format.block_align || ::ftello(in->file) != static_cast<off_t>(c.data_start)) {
    return fail(EIO, "the WAV file changed while it was read");
  }
  const std::uint64_t at = c.data_start + job.input_begin * f.block_align;
  if (::fseeko(in->file, static_cast<off_t>(at), SEEK_SET) != 0) return fail(errno != 0 ? errno : EIO);
  // The first segment's encoder leaves the first frame blank for the tag frame, as the serial one
  // does; the last one's makes the tag frame.
  Mp3Encoder encoder;
  if (Error e = encoder.open(f.rate, f.channels, job.first || job.last, WavInfo{})) return e;
  switch (f.type) {
    case SampleType::int16:
      return encode_job<std::int16_t>(c, *reader, encoder, job);
    case SampleType::int32:
      return encode_job<std::int32_t>(c, *reader, encoder, job);
    case SampleType::float32:
      return encode_job<float>(c, *reader, encoder, job);
    case SampleType::float64:
      return encode_job<double>(c, *reader, encoder, job);
  }
  return fail(EINVAL, "unknown sample type");
}

void job_main(void* context, unsigned index) noexcept {
  auto& c = *static_cast<Context*>(context);
  Job& job = c.jobs[index];
  try {
    job.error = run_job(c, job);
  } catch (const std::bad_alloc&) {
    job.error = fail(ENOMEM, "no memory for a segment's MP3 frames");
  } catch (...) {
    job.error = fail(EIO, "a segment's encode failed");
  }
}

struct Seam {
  std::size_t frame = SIZE_MAX;  // SIZE_MAX: none
  bool same_reservoir = false;
};

// The frame of the serial stream at which the stream joined so far gives way to `next`: the latest
// one where `next`'s frames have decoded alike to `prev`'s for at least `match` frames up to the
// end of what both hold, and its reservoir fits. A frame where both encoders' reservoirs hold the
// same is taken before any other: from there on the two encoders are in the same state.
Seam choose_seam(const mp3::Stream& prev, std::uint64_t prev_first, const mp3::Stream& next,
                 std::uint64_t next_first, const mp3::Joiner& joined, std::uint64_t match) {
  const std::uint64_t end = std::min(prev_first + prev.frames.size(), next_first + next.frames.size());
  std::uint64_t run_start = end;
  while (run_start > next_first && run_start > prev_first &&
         mp3::same_audio(prev, run_start - 1 - prev_first, next, run_start - 1 - next_first)) {
    --run_start;
  }
  Seam fitting;
  if (end < run_start + match) return fitting;
  for (std::uint64_t s = end; s >= run_start + match && s > next_first; --s) {
    if (s - next_first >= next.frames.size() || s > joined.frame_count()) continue;
    if (!joined.fits(s, next, s - next_first)) continue;
    if (s - prev_first < prev.frames.size() &&
        prev.frames[s - prev_first].main_begin == next.frames[s - next_first].main_begin) {
      return Seam{static_cast<std::size_t>(s), true};
    }
    if (fitting.frame == SIZE_MAX) fitting.frame = static_cast<std::size_t>(s);
  }
  return fitting;
}

// A segment's encoder's reservoir before each of its frames, as the model follows it from empty,
// and whether each frame was silent to the psychoacoustic model (2: either way alike). False when
// the model does not give the bit rate and main_data_begin the encoder wrote.
struct Track {
  std::vector<int> reservoir;
  std::vector<std::uint8_t> silent;
};

bool follow(const mp3::Stream& s, const ReservoirModel& model, Track& track) {
  track.reservoir.resize(s.frames.size());
  track.silent.resize(s.frames.size());
  int reservoir = 0;
  for (std::size_t i = 0; i < s.frames.size(); ++i) {
    const mp3::Frame& f = s.frames[i];
    const int used = static_cast<int>(f.main_bits);
    const ReservoirModel::Step loud = model.step(reservoir, used, false);
    const ReservoirModel::Step silent = model.step(reservoir, used, true);
    const bool loud_fits = loud.kbps == f.kbps && loud.main_begin == f.main_begin;
    const bool silent_fits = silent.kbps == f.kbps && silent.main_begin == f.main_begin;
    if (!loud_fits && !silent_fits) return false;
    track.reservoir[i] = reservoir;
    track.silent[i] = loud_fits && silent_fits ? 2 : silent_fits;
    reservoir = (silent_fits ? silent : loud).next;
  }
  return true;
}

bool is_id3v1(std::span<const std::uint8_t> tail) {
  return tail.empty() || (tail.size() == 128 && std::memcmp(tail.data(), "TAG", 3) == 0);
}

Error serial(SegmentOutcome& outcome, const char* reason) {
  outcome.segments = 0;
  outcome.reason = reason;
  return success();
}

}  // namespace

namespace {

Error segmented(const char* path, std::FILE* source, const WavReader& reader, platform::OutputFile& out,
                const SegmentLimits& limits, SegmentOutcome& outcome) {
  const WavFormat& format = reader.format();
  if (format.encoding != Encoding::pcm && format.encoding != Encoding::ieee_float) {
    return serial(outcome, "compressed samples cannot be read from the middle");
  }
  if (!platform::is_regular_file(source)) return serial(outcome, "the source cannot be read ahead");
  const std::uint64_t frames = reader.declared_frames();
  if (frames == 0) return serial(outcome, "the length is not known");

  // The file must hold every sample it declares: the serial reader stops where the file does.
  const off_t data_start = ::ftello(source);
  if (data_start < 0 || ::fseeko(source, 0, SEEK_END) != 0) return serial(outcome, "the source cannot seek");
  const off_t file_end = ::ftello(source);
  if (::fseeko(source, data_start, SEEK_SET) != 0)
    return fail(errno != 0 ? errno : EIO, "cannot seek back in the WAV file");
  if (file_end < 0 || static_cast<std::uint64_t>(file_end - data_start) / format.block_align < frames) {
    return serial(outcome, "the file is shorter than its header says");
  }

  // The frame grid. An MPEG frame holds `frame_samples` samples at the output rate; a segment must
  // start at an input frame that falls exactly on a frame boundary of the output, so with
  // resampling only every `grid`-th boundary serves.
  // An encoder set up as the serial one gives the output rate and the ID3 tags.
  Mp3Encoder tags;
  if (Error e = tags.open(format.rate, format.channels, true, reader.info()))
    return serial(outcome, "the encoder refused the format");
  const std::uint64_t in_rate = format.rate, out_rate = tags.out_rate();
  const std::uint64_t frame_samples = out_rate >= 32000 ? 1152 : 576;
  const std::uint64_t g = std::gcd(in_rate, out_rate);
  const std::uint64_t p = in_rate / g, q = out_rate / g;
  const std::uint64_t grid = q / std::gcd(q, frame_samples);  // MPEG frames per grid step
  const std::uint64_t step = grid * frame_samples / q * p;    // input frames per grid step
  const std::uint64_t steps = frames / step;
  const std::uint64_t mpeg_frames = steps * grid;
  if (mpeg_frames < limits.min_frames) return serial(outcome, "the input is too short to gain");

  const unsigned cpus = limits.cpus != 0 ? limits.cpus : platform::usable_cpus();
  std::uint64_t n =
      std::min<std::uint64_t>({cpus, limits.max_threads, kMaxSegments,
                               mpeg_frames / std::max<std::uint64_t>(limits.min_segment_frames, 1)});
  if (n < 2) return serial(outcome, "one CPU, or too short for two segments");

  const std::uint64_t preroll = (limits.preroll_frames + grid - 1) / grid;  // grid steps
  const std::uint64_t lookahead = (limits.lookahead_frames + grid - 1) / grid;
  Job jobs[kMaxSegments];
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t start = steps * i / n;  // grid steps
    const std::uint64_t begin = i == 0 ? 0 : (start > preroll ? start - preroll : 0);
    const std::uint64_t end = i + 1 == n ? 0 : steps * (i + 1) / n + lookahead;
    Job& job = jobs[i];
    job.first = i == 0;
    job.last = i + 1 == n;
    job.first_frame = begin * grid;
    job.input_begin = begin * step;
    if (!job.last && end * step >= frames) return serial(outcome, "the last segment is too short");
    job.input_frames = (job.last ? frames : end * step) - job.input_begin;
  }

  Context context;
  context.path = path;
  context.format = format;
  context.data_start = static_cast<std::uint64_t>(data_start);
  context.jobs = jobs;
  context.preroll_frames = preroll * grid;
  context.out_rate = static_cast<std::uint32_t>(out_rate);
  platform::run_parallel(static_cast<unsigned>(n), job_main, &context);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (jobs[i].error.code == ENOMEM) return serial(outcome, jobs[i].error.why());
    if (jobs[i].error) return jobs[i].error;
  }
  if (context.abandon) return serial(outcome, "many frames after a seam may depend on the bit reservoir");

  mp3::Stream streams[kMaxSegments];
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!mp3::parse(jobs[i].mp3, streams[i]) || streams[i].frames.empty()) {
      return serial(outcome, "a segment's MP3 frames do not parse");
    }
  }
  const mp3::Stream& last = streams[n - 1];
  if (!is_id3v1(last.bytes.subspan(last.tail_begin)))
    return serial(outcome, "the last segment ends in no tag");

  mp3::Joiner joined;
  joined.start(streams[0], streams[0].frames.size());
  std::size_t seams[kMaxSegments + 1] = {0};
  for (std::uint64_t i = 1; i < n; ++i) {
    const Seam seam = choose_seam(streams[i - 1], jobs[i - 1].first_frame, streams[i], jobs[i].first_frame,
                                  joined, limits.match_frames);
    if (seam.frame == SIZE_MAX)
      return serial(outcome, "a seam's frames do not decode alike, or its reservoir does not fit");
    if (!joined.join(seam.frame, streams[i], seam.frame - jobs[i].first_frame))
      return serial(outcome, "a seam failed to join");
    seams[i] = seam.frame;
  }
  seams[n] = joined.frame_count();

  // A later segment's encoder is in the serial encoder's state but for the bit reservoir, which
  // decides the granules' bit budgets, and so how a frame is quantised when it needs more bits
  // than its budget. The serial encoder's reservoir is followed through the joined frames; where it
  // differs from the segment encoder's, the frame must be within what both would give it alike,
  // less a margin for frames that encoder squeezed to just under its own budget.
  const mp3::Frame& shape = streams[0].frames.front();
  const ReservoirModel model(shape.mpeg1, shape.channels, static_cast<std::uint32_t>(out_rate));
  Track tracks[kMaxSegments];
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!follow(streams[i], model, tracks[i]))
      return serial(outcome, "the reservoir model does not follow the encoder");
  }
  int reservoir = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::size_t f = seams[i]; f < seams[i + 1]; ++f) {
      const mp3::Frame& frame = joined.frames()[f];
      const std::size_t local = f - jobs[i].first_frame;
      const int own = tracks[i].reservoir[local];
      const int used = static_cast<int>(frame.main_bits);
      if (own != reservoir && used > model.common_budget(own, reservoir, frame) / 100 * 97) {
        return serial(outcome, "a frame after a seam may depend on the bit reservoir");
      }
      const std::uint8_t silent = tracks[i].silent[local];
      const ReservoirModel::Step next = model.step(reservoir, used, silent == 1);
      if (silent == 2 && model.step(reservoir, used, true).next != next.next) {
        return serial(outcome, "a frame's reservoir after a seam is not known");
      }
      reservoir = next.next;
    }
  }
  joined.append_tail(last.bytes.subspan(last.tail_begin));
  if (streams[0].tag_frame_offset != SIZE_MAX &&
      !joined.put_tag_frame(streams[0].tag_frame_offset, std::move(jobs[n - 1].tag_frame))) {
    return serial(outcome, "the tag frame cannot be rebuilt");
  }

  // Every frame the header declares was read (each segment reads exactly its share), so the
  // ID3v2 tag's length is the declared one, as the serial path's tag ends up.
  const std::vector<unsigned char> id3v2 = tags.id3v2_tag(frames), id3v1 = tags.id3v1_tag();
  for (const auto* part : {&id3v2, &joined.bytes(), &id3v1}) {
    if (!part->empty())
      if (Error e = out.write(part->data(), part->size())) return e;
  }
  outcome.segments = static_cast<unsigned>(n);
  outcome.reason = "";
  return success();
}

}  // namespace

// The segments' frames and the joined stream are held in memory (about twice the MP3's size);
// without it the serial path, which needs little, encodes the input. Nothing has been written then.
Error encode_in_segments(const char* path, std::FILE* source, const WavReader& reader,
                         platform::OutputFile& out, const SegmentLimits& limits, SegmentOutcome& outcome) {
  try {
    return segmented(path, source, reader, out, limits, outcome);
  } catch (const std::bad_alloc&) {
    return serial(outcome, "no memory to join the segments' MP3 frames");
  }
}

}  // namespace audiocmd::converter
