// SPDX-License-Identifier: MIT
#include "converter/segment_encoder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <vector>

#include "converter/encoder_threads.h"
#include "converter/mp3_encoder.h"
#include "converter/mp3_frames.h"
#include "converter/mp3_seams.h"
#include "platform/parallel.h"

namespace audiocmd::converter {
namespace {

// Cuts a seam may be made at: the segment's first frame and the next ones. A later one serves
// where both frames next to a cut are full at the highest bit rate, in loud dense music: one seam
// in 112 of 50 minutes of it needed more than three tries. Where none serves, the seam is made by
// encoding again (encode_again()), which costs a segment's or two segments' CPU time.
constexpr unsigned kCutTries = 8;
// Frames of input an encoder reads past the last frame it must complete. LAME's last frames are
// complete, with all of their main data, one frame of input after them (finish_frames()).
constexpr std::uint64_t kReadAhead = 2;
// Segments encoded or waiting to be written, at most, whatever the CPUs: each holds its MP3 frames
// (up to 1.5 MB) until it is joined.
constexpr std::size_t kMaxWindow = 24;
// The largest MPEG audio frame: 320 kbit/s at 32 kHz, or 160 kbit/s at 8 kHz.
constexpr std::uint64_t kFrameBytesMax = 1441;

struct Job {
  std::uint64_t first_frame = 0;  // the frame of the whole stream its encoder's first frame stands for
  std::uint64_t input_begin = 0;  // input frames
  std::uint64_t input_frames = 0;
  bool first = false;
  bool last = false;
  bool merged = false;  // encoded again from the previous segment's start, as one with it
  // Input frames after which the encoder completes its frames and empties its reservoir, 0: none.
  // The frame after them starts a stream that needs no bytes of the frames before it.
  std::uint64_t drain_after = 0;
  std::size_t drain_offset = 0;  // where that frame starts in `mp3`
  std::vector<unsigned char> mp3;
  std::vector<unsigned char> tag_frame;  // last segment: the tag frame its encoder made
  Error error;
};

struct Context {
  const char* path = nullptr;
  WavFormat format;
  std::uint64_t data_start = 0;
  std::uint64_t input_per_frame = 0;  // input frames an MPEG frame holds, rounded up
  std::uint64_t lead_in_input = 0;    // input frames of a lead-in
  std::vector<Job> jobs;
};

// The buffers of one encode, on the heap: a task's thread has the system's default stack, but
// nothing in the call needs more of it than the encoder does.
template <typename Sample>
struct Buffers {
  Sample pcm[kMaxFrames * 2];
  unsigned char mp3[kMp3BufferSize];
};

template <typename Sample>
Error encode_job(const Context& c, WavReader& reader, Mp3Encoder& encoder, Job& job) {
  auto b = std::make_unique<Buffers<Sample>>();
  job.mp3.reserve(
      static_cast<std::size_t>((job.input_frames / c.input_per_frame + 2) * kFrameBytesMax + kMp3BufferSize));
  auto append = [&](int bytes) -> Error {
    if (bytes < 0) return fail(EIO, "the MP3 encoder failed");
    job.mp3.insert(job.mp3.end(), b->mp3, b->mp3 + bytes);
    return success();
  };
  auto feed = [&](std::uint64_t left) -> Error {
    while (left > 0) {
      std::size_t frames = 0;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(encoder.frames_per_call(), left));
      if (Error e = reader.read(b->pcm, want, frames)) return e;
      if (frames == 0) return fail(EIO, "the WAV file ended before its declared length");
      if (Error e = append(encoder.encode(b->pcm, frames, b->mp3))) return e;
      left -= frames;
    }
    return success();
  };
  if (job.drain_after != 0) {
    if (Error e = feed(job.drain_after)) return e;
    if (Error e = append(encoder.finish_frames(b->mp3))) return e;
    job.drain_offset = job.mp3.size();
  }
  if (Error e = feed(job.input_frames - job.drain_after)) return e;
  if (!job.last) return append(encoder.finish_frames(b->mp3));
  if (Error e = append(encoder.flush(b->mp3))) return e;
  job.tag_frame = encoder.tag_frame();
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

// A segment reads the file through a stream of its own, from its first frame to its last.
Error run_job(const Context& c, Job& job) {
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
  // does; the last one's makes the tag frame. The others make none, which spares them the tag's
  // CRC of their bytes and changes none of their audio frames (only the encoder's bookkeeping), so
  // an encode run again over two segments writes the frames of each whether it has one or not.
  auto encoder = std::make_unique<Mp3Encoder>();
  if (Error e = encoder->open(f.rate, f.channels, job.first || job.last, WavInfo{})) return e;
  switch (f.type) {
    case SampleType::int16:
      return encode_job<std::int16_t>(c, *reader, *encoder, job);
    case SampleType::int32:
      return encode_job<std::int32_t>(c, *reader, *encoder, job);
    case SampleType::float32:
      return encode_job<float>(c, *reader, *encoder, job);
    case SampleType::float64:
      return encode_job<double>(c, *reader, *encoder, job);
  }
  return fail(EINVAL, "unknown sample type");
}

void job_main(void* context, std::size_t index) noexcept {
  auto& c = *static_cast<Context*>(context);
  Job& job = c.jobs[index];
  try {
    job.error = run_job(c, job);
  } catch (const std::bad_alloc&) {
    job.error = fail(ENOMEM, "no memory for a segment's MP3 frames");
  } catch (...) {
    job.error = fail(EIO, "a segment's encode failed");
  }
  if (job.error) job.mp3 = {};
}

// Encodes segment `i` again, on this thread, for a seam that no cut joins. Where segment i - 1 was
// encoded on its own, the encode runs from that segment's start, as its own did, on to the end of
// segment i: LAME is deterministic, so its frames up to the seam are the ones held already, and
// past them it goes on as one encoder, with no seam to make. Where segment i - 1 was such an encode
// itself, running it again would grow without bound over a run of such seams; segment i is encoded
// instead with the encoder completing its frames and emptying its reservoir at the end of the
// lead-in: the frame after that holds all of its main data itself and follows any frame. Where the
// frames there are full at the top bit rate, it and the few after it have less reservoir to draw on
// than one encoder's would: 0.06 dB less SNR over 200 ms in dense music, hence the first way first.
Error encode_again(Context& c, std::size_t i) {
  Job& job = c.jobs[i];
  const Job& before = c.jobs[i - 1];
  std::vector<unsigned char>().swap(job.mp3);
  if (!before.merged) {
    const std::uint64_t end = job.input_begin + job.input_frames;
    job.first_frame = before.first_frame;
    job.input_begin = before.input_begin;
    job.input_frames = end - before.input_begin;
    job.drain_after = before.drain_after;
    job.first = before.first;
    job.merged = true;
  } else {
    job.drain_after = c.lead_in_input;
  }
  job_main(&c, i);
  return job.error;
}

// The joined frames go to the MP3 file, and into the tag frame's totals.
class FileSink final : public mp3::FrameSink {
 public:
  explicit FileSink(platform::OutputFile& out) : out_(out) {}
  Error write(std::span<const std::uint8_t> frame, int kbps) override {
    totals.add(frame, kbps);
    return out_.write(frame.data(), frame.size());
  }
  mp3::TagTotals totals;

 private:
  platform::OutputFile& out_;
};

Error serial(SegmentOutcome& outcome, const char* reason) {
  outcome.segments = 0;
  outcome.reason = reason;
  return success();
}

Error stream_error(const char* reason) {
  return fail(errno != 0 ? errno : EIO, reason);
}

Error segmented(const char* path, std::FILE* source, const WavReader& reader, platform::OutputFile& out,
                const SegmentLimits& limits, SegmentOutcome& outcome, bool& begun) {
  const WavFormat& format = reader.format();
  if (format.encoding != Encoding::pcm && format.encoding != Encoding::ieee_float) {
    return serial(outcome, "compressed samples cannot be read from the middle");
  }
  if (!platform::is_regular_file(source)) return serial(outcome, "the source cannot be read ahead");
  const std::uint64_t frames = reader.declared_frames();
  if (frames == 0) return serial(outcome, "the length is not known");
  if (frames < std::uint64_t{limits.min_seconds} * format.rate)
    return serial(outcome, "the input is too short to gain");

  // The file must hold every sample it declares: the serial reader stops where the file does.
  const off_t data_start = ::ftello(source);
  if (data_start < 0 || ::fseeko(source, 0, SEEK_END) != 0) return serial(outcome, "the source cannot seek");
  const off_t file_end = ::ftello(source);
  if (::fseeko(source, data_start, SEEK_SET) != 0) return stream_error("cannot seek back in the WAV file");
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
  const std::uint64_t lead_in = (limits.lead_in_frames + grid - 1) / grid;  // grid steps
  const std::uint64_t ahead = (kCutTries + kReadAhead + grid - 1) / grid;   // grid steps
  // Segments of `segment_frames` or more (longer ones in a short input), but each longer than its
  // lead-in and read-ahead twice over (where resampling makes the grid coarse, a grid step can be
  // 50 frames).
  const std::uint64_t mpeg_frames = steps * grid,
                      segment_frames = std::max<std::uint64_t>(limits.segment_frames, 1);
  const std::uint64_t wanted = mpeg_frames < limits.short_frames
                                   ? mpeg_frames * mpeg_frames / (segment_frames * limits.short_frames)
                                   : mpeg_frames / segment_frames;
  const std::uint64_t n = std::min(std::max<std::uint64_t>(2, wanted), steps / (2 * (lead_in + ahead) + 1));
  if (n < 2) return serial(outcome, "too short for two segments");

  Context c;
  c.path = path;
  c.format = format;
  c.data_start = static_cast<std::uint64_t>(data_start);
  c.input_per_frame = (frame_samples * p + q - 1) / q;
  c.lead_in_input = lead_in * step;
  c.jobs.resize(static_cast<std::size_t>(n));
  std::vector<std::uint64_t> starts(static_cast<std::size_t>(n) + 1);  // grid steps
  for (std::uint64_t i = 0; i <= n; ++i) starts[i] = steps * i / n;
  for (std::uint64_t i = 0; i < n; ++i) {
    Job& job = c.jobs[i];
    job.first = i == 0;
    job.last = i + 1 == n;
    const std::uint64_t begin = i == 0 ? 0 : starts[i] - lead_in;
    job.first_frame = begin * grid;
    job.input_begin = begin * step;
    job.input_frames = (job.last ? frames : (starts[i + 1] + ahead) * step) - job.input_begin;
  }

  TaskGroup group(job_main, &c, c.jobs.size());
  const std::size_t window = std::min<std::size_t>(2 * platform::usable_cpus(), kMaxWindow);
  group.allow(window);

  // Every frame the header declares is read (each segment reads exactly its share), so the
  // ID3v2 tag's length is the declared one, as the serial path's tag ends up.
  const std::vector<unsigned char> id3v2 = tags.id3v2_tag(frames);
  begun = true;
  if (!id3v2.empty())
    if (Error e = out.write(id3v2.data(), id3v2.size())) return e;
  FileSink sink(out);
  mp3::Splicer splicer;
  std::size_t tag_frame_size = 0;
  outcome.grown = 0;
  outcome.cuts.clear();
  outcome.frame_samples = static_cast<std::uint32_t>(frame_samples);
  outcome.merged = 0;
  outcome.drained = 0;
  mp3::Stream stream;
  auto parse = [&](const Job& job) -> Error {
    if (!mp3::parse(job.mp3, stream) || stream.frames.empty() ||
        (job.last && stream.tail_begin != job.mp3.size()))
      return fail(EIO, "a segment's MP3 frames do not parse");
    return success();
  };
  for (std::size_t i = 0; i < c.jobs.size(); ++i) {
    group.wait(i);
    Job& job = c.jobs[i];
    if (job.error) return job.error;
    if (Error e = parse(job)) return e;
    if (i == 0) {
      tag_frame_size = stream.tag_frame_size;
      if (Error e = out.write(job.mp3.data(), stream.head_end)) return e;
      splicer.start(stream, job.first_frame);
    } else {
      const bool uncut = i - 1 < 64 && (limits.uncut_seams >> (i - 1) & 1) != 0;
      mp3::Splicer::Cut cut;
      if (Error e = splicer.join(stream, job.first_frame, starts[i] * grid, uncut ? 0 : kCutTries, sink, cut))
        return e;
      if (!cut.done) {
        // Next to every cut tried the frames are full at the top bit rate (dense loud music): the
        // reservoir the later segment's frames need has no room. The later segment's encode is run
        // again here, where the pool's threads go on with the next segments.
        if (Error e = encode_again(c, i)) return e;
        if (Error e = parse(job)) return e;
        std::uint64_t at = starts[i] * grid;
        if (job.merged) {
          ++outcome.merged;
        } else {
          const auto after = std::find_if(stream.frames.begin(), stream.frames.end(),
                                          [&](const mp3::Frame& f) { return f.offset >= job.drain_offset; });
          at = job.first_frame + static_cast<std::uint64_t>(after - stream.frames.begin());
          ++outcome.drained;
        }
        if (Error e = splicer.join(stream, job.first_frame, at, 1, sink, cut)) return e;
        if (!cut.done) return fail(EIO, "a seam between two segments cannot be made");
      }
      outcome.grown += (cut.grown_before != 0) + (cut.grown_after != 0);
      outcome.cuts.push_back(cut.frame);
      // The input up to the cut is in the MP3 file.
      ::fseeko(source, data_start + static_cast<off_t>(starts[i] * step * format.block_align), SEEK_SET);
    }
    if (job.last) {
      if (Error e = splicer.finish(sink)) return e;
    }
    std::vector<unsigned char>().swap(job.mp3);
    group.allow(i + 1 + window);
  }
  ::fseeko(source, data_start + static_cast<off_t>(frames * format.block_align), SEEK_SET);

  const std::vector<unsigned char> id3v1 = tags.id3v1_tag();
  if (!id3v1.empty())
    if (Error e = out.write(id3v1.data(), id3v1.size())) return e;
  // The tag frame of the last segment's encoder (its delay and padding hold for the whole stream,
  // which ends where it does), with the totals of the joined frames, over the first segment's
  // blank frame.
  std::vector<unsigned char>& tag = c.jobs.back().tag_frame;
  if (tag_frame_size != 0) {
    if (tag.size() != tag_frame_size || !sink.totals.apply(tag))
      return fail(EIO, "the tag frame cannot be rebuilt");
    if (Error e = out.write_at(id3v2.size(), tag.data(), tag.size())) return e;
  }
  outcome.segments = static_cast<unsigned>(n);
  outcome.reason = "";
  return success();
}

}  // namespace

Error encode_in_segments(const char* path, std::FILE* source, const WavReader& reader,
                         platform::OutputFile& out, const SegmentLimits& limits, SegmentOutcome& outcome) {
  bool begun = false;
  try {
    return segmented(path, source, reader, out, limits, outcome, begun);
  } catch (const std::bad_alloc&) {
    if (!begun) return serial(outcome, "no memory for the segments");
    return fail(ENOMEM, "no memory for the segments");
  }
}

}  // namespace audiocmd::converter
