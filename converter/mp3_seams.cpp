// SPDX-License-Identifier: MIT
#include "converter/mp3_seams.h"

#include <algorithm>
#include <cstring>

namespace audiocmd::converter::mp3 {
namespace {

// Payload positions of the frames held start here, so that the main data of the first frame, which
// may begin up to 511 bytes before its payload (in frames already handed on), has a position too.
constexpr std::size_t kBase = 4096;

// A seam's choice: the bit rates of the frame before the cut and of the one after it, and by how
// many bytes the main data after the cut starts later in the reservoir than its encoder put it.
struct Plan {
  int before = 0, after = 0;
  std::size_t grow_before = 0, grow_after = 0, late = 0;
};

// The cheapest plan (fewest bytes added) for a seam with `room` free bytes at the end of the
// payloads kept, before `last` (the frame before the cut) grows, and `first` (the frame after it)
// whose main data begins `need` bytes into the reservoir. False when there is none.
bool plan_seam(const Frame& last, std::size_t room, const Frame& first, std::size_t need, Plan& plan) {
  bool found = false;
  for (const int* rb = nullptr; rb == nullptr || *rb != 0; rb = rb == nullptr ? higher_rates(last) : rb + 1) {
    const int before = rb == nullptr ? last.kbps : *rb;
    const std::size_t size_before = size_at(last, before);
    if (last.main_begin > max_main_begin(last.mpeg1, size_before)) continue;
    const std::size_t grow_before = size_before - last.size;
    const std::size_t late = need > room + grow_before ? need - room - grow_before : 0;
    for (const int* ra = nullptr; ra == nullptr || *ra != 0;
         ra = ra == nullptr ? higher_rates(first) : ra + 1) {
      const int after = ra == nullptr ? first.kbps : *ra;
      const std::size_t size_after = size_at(first, after);
      const std::size_t grow_after = size_after - first.size;
      if (grow_after < late || need - late > max_main_begin(first.mpeg1, size_after)) continue;
      // Of two plans as cheap, the one that leaves the next encoder's frames as they were.
      const std::size_t bytes = grow_before + grow_after, best = plan.grow_before + plan.grow_after;
      if (!found || bytes < best || (bytes == best && grow_after < plan.grow_after)) {
        plan = Plan{before, after, grow_before, grow_after, late};
        found = true;
      }
      break;  // a higher rate only adds bytes
    }
  }
  return found;
}

}  // namespace

void Splicer::start(const Stream& first, std::uint64_t first_frame) {
  bytes_.clear();
  frames_.clear();
  first_ = first_frame;
  if (first.frames.empty()) return;
  const std::size_t from = first.frames.front().offset;
  bytes_.assign(first.bytes.begin() + static_cast<std::ptrdiff_t>(from),
                first.bytes.begin() + static_cast<std::ptrdiff_t>(first.tail_begin));
  frames_ = first.frames;
  for (Frame& f : frames_) {
    f.offset -= from;
    f.payload_pos += kBase;
  }
}

Error Splicer::join(const Stream& next, std::uint64_t next_first, std::uint64_t cut, unsigned tries,
                    FrameSink& sink, Cut& made) {
  made = Cut{};
  for (std::uint64_t c = cut; c < cut + tries; ++c) {
    if (c <= first_ || c > end_frame() || c < next_first || c - next_first >= next.frames.size()) continue;
    const auto keep = static_cast<std::size_t>(c - first_);
    const auto from = static_cast<std::size_t>(c - next_first);
    const Frame& last = frames_[keep - 1];
    const Frame& first = next.frames[from];
    std::size_t used = 0;  // the end of the main data kept
    for (std::size_t i = 0; i < keep; ++i) used = std::max(used, frames_[i].main_end());
    const std::size_t payload_end = last.payload_pos + last.payload_size();
    if (used < kBase || used > payload_end) continue;
    Plan plan;
    const std::size_t need = first.main_begin;
    if (!plan_seam(last, payload_end - used, first, need, plan)) continue;

    // The bytes from the end of the main data kept to the end of the first frame's payload: the
    // free space left (zeros), the main data `first` has in its reservoir and in its payload, the
    // bytes its payload grew by where its main data starts late, and the rest of its payload (the
    // start of later frames' main data, which keeps its place in the frames after).
    const std::size_t room = payload_end - used + plan.grow_before;
    const std::size_t gap = room + plan.late - need;
    const std::size_t data_end = first.main_end();
    const std::size_t first_payload_end = first.payload_pos + first.payload_size();
    std::vector<std::uint8_t> window(room + first.payload_size() + plan.grow_after, 0);
    std::uint8_t* w = window.data() + gap;
    copy_payload(next.bytes, next.frames, first.payload_pos - need, data_end, w);
    w += data_end - (first.payload_pos - need) + (plan.grow_after - plan.late);
    copy_payload(next.bytes, next.frames, data_end, first_payload_end, w);

    // The frames kept, the one before the cut at its new rate, and the window's start in their end.
    bytes_.resize(last.offset + last.size);
    frames_.resize(keep);
    Frame& before = frames_.back();
    if (plan.grow_before > 0) {
      set_kbps(bytes_.data() + before.offset, before, plan.before);
      bytes_.insert(bytes_.end(), plan.grow_before, 0);
      before.size += plan.grow_before;
      before.kbps = plan.before;
    }
    put_payload(bytes_, frames_, used, used + room, window.data());
    for (const Frame& f : frames_) {
      if (Error e = sink.write(std::span(bytes_).subspan(f.offset, f.size), f.kbps)) return e;
    }

    // From the cut on, the next stream's frames: the first with its new rate, main_data_begin and
    // payload (the window's rest), then the others as they were.
    std::vector<std::uint8_t> held;
    const std::size_t rest = from + 1 < next.frames.size() ? next.frames[from + 1].offset : next.tail_begin;
    held.reserve(first.side_end + first.payload_size() + plan.grow_after + (next.tail_begin - rest));
    held.insert(held.end(), next.bytes.begin() + static_cast<std::ptrdiff_t>(first.offset),
                next.bytes.begin() + static_cast<std::ptrdiff_t>(first.offset + first.side_end));
    held.insert(held.end(), window.begin() + static_cast<std::ptrdiff_t>(room), window.end());
    const std::size_t shift = held.size();
    held.insert(held.end(), next.bytes.begin() + static_cast<std::ptrdiff_t>(rest),
                next.bytes.begin() + static_cast<std::ptrdiff_t>(next.tail_begin));
    std::vector<Frame> frames(next.frames.begin() + static_cast<std::ptrdiff_t>(from), next.frames.end());
    Frame& after = frames.front();
    set_kbps(held.data(), after, plan.after);
    set_main_begin(held.data(), after, need - plan.late);
    after.offset = 0;
    after.size += plan.grow_after;
    after.kbps = plan.after;
    after.main_begin = need - plan.late;
    std::size_t payload = kBase;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (i > 0) frames[i].offset = frames[i].offset - rest + shift;
      frames[i].payload_pos = payload;
      payload += frames[i].payload_size();
    }
    bytes_ = std::move(held);
    frames_ = std::move(frames);
    first_ = c;
    made.frame = c;
    made.done = true;
    made.grown_before = plan.grow_before > 0 ? plan.before : 0;
    made.grown_after = plan.grow_after > 0 ? plan.after : 0;
    return success();
  }
  return success();
}

Error Splicer::finish(FrameSink& sink) {
  for (const Frame& f : frames_) {
    if (Error e = sink.write(std::span(bytes_).subspan(f.offset, f.size), f.kbps)) return e;
  }
  bytes_.clear();
  frames_.clear();
  return success();
}

}  // namespace audiocmd::converter::mp3
