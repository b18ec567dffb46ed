// SPDX-License-Identifier: MIT
#include "audio_thread.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <thread>

#include "alsa_pcm.h"
#include "stream_clock.h"
#include "thread_signals.h"

namespace audiocmd::platform {
namespace {

class AudioThread {
 public:
  explicit AudioThread(std::shared_ptr<AudioLink> link) : link_(std::move(link)), l_(*link_) {}

  void run() noexcept {
    const QuietAlsa quiet;
    Error opened = alsa_.open();
    if (opened.ok() && !install(kDefaultPcmFormat).ok())
      opened = fail(ENODEV, "the input does not take the default format (1 channel, 11025 Hz, 8 bits)");
    std::uint64_t serving = 1;  // the open, sent before the thread started
    answer(serving, opened);
    if (!opened.ok() || l_.abandoned) return alsa_.close();
    while (true) {
      Request request = Request::none;
      {
        std::lock_guard lock(l_.mutex);
        if (l_.sent != l_.answered) {
          request = l_.request;
          serving = l_.sent;
        }
      }
      if (request == Request::close || l_.abandoned) break;
      if (request != Request::none) {
        answer(serving, serve(request));
        continue;
      }
      if (running_) {
        capture_step();
        if (stop_when_drained_ && running_) end_capture(CaptureEnd::stopped);
      } else {
        wait(-1, false);
      }
    }
    if (running_) end_capture(CaptureEnd::stopped);
    alsa_.close();
    answer(serving, success());
  }

 private:
  void answer(std::uint64_t request, Error result) {
    std::lock_guard lock(l_.mutex);
    l_.answered = request;
    l_.result = result;
    l_.answered_cv.notify_all();
  }

  Error install(const PcmFormat& f) {
    if (const Error err = alsa_.install(f); !err.ok()) return err;
    format_ = f;
    return success();
  }

  Error serve(Request request) {
    switch (request) {
      case Request::set_format: {
        if (running_) return fail(EBUSY, "the format cannot change while capturing");
        const PcmFormat earlier = format_;
        const Error err = install(l_.format);
        if (err.ok()) {
          l_.captured = 0;  // audio in the earlier format cannot be saved under the new header
          return err;
        }
        if (!consistent(l_.format)) return err;  // refused before the PCM was touched
        // The PCM may have dropped its setup. An input that no longer takes the format it took
        // before has gone away (the server died): that is no refusal of the format.
        if (install(earlier).ok()) return err;
        return fail(EIO, "the input no longer takes the format it took before (it is gone)");
      }
      case Request::start:
        return start();
      case Request::stop:
        if (running_) end_capture(CaptureEnd::stopped);
        return success();
      default:
        return fail(EINVAL, "the audio thread does not serve this request");
    }
  }

  Error start() {
    if (running_) end_capture(CaptureEnd::stopped);
    // A device that cannot run keeps the earlier capture for a save: nothing of it is discarded
    // before the PCM has started.
    snd_pcm_t* pcm = alsa_.get();
    snd_pcm_drop(pcm);
    if (snd_pcm_prepare(pcm) < 0) return fail(EIO, "the input cannot be prepared for capture (it is gone)");
    try {
      l_.ring.reset(l_.ring_bytes);
    } catch (const std::bad_alloc&) {
      return fail(ENOMEM, "no memory for the capture's ring");
    }
    if (snd_pcm_start(pcm) < 0) return fail(EIO, "the input does not start (it is gone)");
    frame_ = format_.block_align;
    frames_ = 0;
    max_frames_ = l_.max_frames;
    stall_after_ = l_.faults.capture_stall_ms > 0 ? l_.faults.capture_stall_after : UINT64_MAX;
    stall_ms_ = l_.faults.capture_stall_ms;
    recoveries_ = 0;
    more_waiting_ = false;
    skip_pcm_fds_ = false;
    stop_when_drained_ = false;
    l_.captured = 0;
    l_.xruns = 0;
    l_.lost_audio = false;
    l_.spool_error = 0;
    clock_.start(format_.samples_per_sec, std::chrono::steady_clock::now(), alsa_.period_frames());
    drain_serving_ = l_.drain_requested.load();
    l_.drain_done = drain_serving_;
    l_.end = CaptureEnd::running;
    {
      std::lock_guard lock(l_.spool_mutex);
      l_.capture_done = false;
    }
    running_ = true;
    return success();
  }

  void end_capture(CaptureEnd why) {
    if (clock_.lost_frames() > 0) l_.lost_audio = true;
    if (drain_serving_ != l_.drain_done.load(std::memory_order_relaxed)) finish_drain();
    running_ = false;
    // With an audio server that stopped answering, this is where the thread may hang: the rest
    // of the module no longer waits for it.
    snd_pcm_drop(alsa_.get());
    l_.set_end(why);
    {
      std::lock_guard lock(l_.spool_mutex);
      l_.capture_done = true;
    }
    l_.writer_cv.notify_one();
  }

  void commit(snd_pcm_sframes_t got) {
    l_.ring.commit(static_cast<std::size_t>(got) * frame_);
    frames_ += static_cast<std::uint64_t>(got);
    l_.captured.store(frames_ * frame_, std::memory_order_release);
  }

  // True while a save waits for the audio due by its call: from the request on, until that audio
  // is read or its time is up.
  bool draining(std::chrono::steady_clock::time_point now) {
    const std::uint64_t drain = l_.drain_requested.load(std::memory_order_acquire);
    if (drain == l_.drain_done.load(std::memory_order_relaxed)) return false;
    if (drain != drain_serving_) {  // a new save
      drain_serving_ = drain;
      drain_at_ = std::chrono::steady_clock::time_point{
          std::chrono::steady_clock::duration(l_.drain_at.load(std::memory_order_relaxed))};
      drain_deadline_ = drain_at_ + std::chrono::milliseconds(kDrainMillis);
    }
    // Again after each read: what the reads during the wait show of the input's latency counts,
    // a late start seen only now above all.
    drain_target_ = std::min(clock_.frames_due(drain_at_), max_frames_);
    if (frames_ >= drain_target_ || now >= drain_deadline_) {
      finish_drain();
      return false;
    }
    return true;
  }

  // Answers the save: the take ends at the frames due by its call, or at what arrived by the
  // drain's deadline, which is short of them by lost audio when by 10 ms or more.
  void finish_drain() {
    const std::uint64_t kept = std::min(frames_, drain_target_);
    if (drain_target_ - kept >= clock_.loss_threshold() || clock_.lost_frames() > 0) l_.lost_audio = true;
    stop_when_drained_ = l_.drain_stops.load(std::memory_order_relaxed);
    std::lock_guard lock(l_.mutex);
    l_.drain_frames = kept;
    l_.drain_done.store(drain_serving_, std::memory_order_release);
    l_.state_cv.notify_all();
  }

  // Waits until the wake descriptor is written (a request, a save, the close) or, unless
  // `skip_pcm`, the PCM's descriptors wake, for at most `ms` milliseconds (-1: no limit).
  // Returns true when the PCM's descriptors woke it.
  bool wait(int ms, bool skip_pcm) {
    snd_pcm_t* pcm = alsa_.get();
    pollfd fds[8];
    fds[0] = {l_.wake_fd, POLLIN, 0};
    int n_pcm = 0;
    if (!skip_pcm && running_) {
      n_pcm = snd_pcm_poll_descriptors(pcm, fds + 1, 7);
      if (n_pcm < 0) n_pcm = 0;
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(1 + n_pcm), ms);
    if (ready <= 0) return false;
    if ((fds[0].revents & POLLIN) != 0) {
      std::uint64_t count;
      [[maybe_unused]] const ssize_t r = ::read(l_.wake_fd, &count, sizeof count);
    }
    bool pcm_woke = false;
    for (int i = 1; i <= n_pcm; ++i) pcm_woke = pcm_woke || fds[i].revents != 0;
    if (pcm_woke) {
      // Lets a plug-in account for what woke its descriptors, whatever it then reports.
      unsigned short revents = 0;
      snd_pcm_poll_descriptors_revents(pcm, fds + 1, static_cast<unsigned>(n_pcm), &revents);
    }
    return pcm_woke;
  }

  void capture_step() {
    snd_pcm_t* pcm = alsa_.get();
    if (frames_ >= max_frames_) {
      end_capture(CaptureEnd::end_position);
      return;
    }
    if (frames_ >= stall_after_) {
      stall_after_ = UINT64_MAX;
      std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms_));
    }
    std::span<std::uint8_t> room = l_.ring.writable();
    snd_pcm_uframes_t want = room.size() / frame_;
    if (want == 0) {
      // The writer has fallen a whole ring behind; ALSA and the server buffer meanwhile.
      wait(2, true);
      return;
    }
    want = std::min<std::uint64_t>(want, max_frames_ - frames_);
    const auto now = std::chrono::steady_clock::now();
    const bool drain = draining(now);
    snd_pcm_sframes_t got = snd_pcm_avail_update(pcm);
    if (drain && got == 0) {
      // A save waits for the audio due by its call: read each fragment as it comes.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(drain_deadline_ - now).count();
      wait(static_cast<int>(std::clamp<std::int64_t>(left, 1, kLongestWaitMillis)), false);
      return;
    }
    const snd_pcm_uframes_t enough = std::min<snd_pcm_uframes_t>(want, alsa_.period_frames());
    if (got >= 0 && !drain && !more_waiting_ && static_cast<snd_pcm_uframes_t>(got) < enough) {
      // Wait for a period, for a request, or for the PCM to say it has data. Its descriptors may
      // say so well before a period is there (the pulse plug-in's do, for any fragment): then the
      // thread waits out the time the rest takes on the wake descriptor alone, rather than wake
      // for every fragment.
      const auto missing = static_cast<std::uint64_t>(enough - static_cast<snd_pcm_uframes_t>(got));
      // On the wake descriptor alone: a little over the time the missing frames take, as the
      // server delivers slightly late. With the PCM's descriptors too, they wake the thread when
      // audio comes; the time is only a bound for a server that sends nothing, long enough not to
      // wake between its deliveries (the test server's come every 25 to 50 ms, in bursts: a bound
      // of a period and 10 ms woke the thread twice a period, 60 times a second, arecord 24).
      const std::uint64_t ms =
          missing * 1000 / format_.samples_per_sec + (skip_pcm_fds_ ? 10 : 4 * kPeriodMicros / 1000);
      const bool pcm_ready =
          wait(static_cast<int>(std::min<std::uint64_t>(ms, kLongestWaitMillis)), skip_pcm_fds_);
      skip_pcm_fds_ = false;
      if (!pcm_ready) return;
      got = snd_pcm_avail_update(pcm);
      if (got >= 0 && static_cast<snd_pcm_uframes_t>(got) < enough) {
        skip_pcm_fds_ = true;  // early: wait out the missing time on the wake descriptor alone
        return;
      }
    }
    // Take all that is there, and the rest at once when the ring's end cut a read short: a server
    // fragment read only in part stays locked in the client library, and a server that dies then
    // deadlocks the plug-in.
    const snd_pcm_sframes_t avail = got;
    if (got > 0) {
      // The room again: the writer may have emptied the ring during the wait, and an empty ring
      // is refilled from its front (byte_ring.h). It is no smaller than before.
      room = l_.ring.writable();
      want = std::min<std::uint64_t>(room.size() / frame_, max_frames_ - frames_);
      want = std::min<snd_pcm_uframes_t>(want, static_cast<snd_pcm_uframes_t>(got));
      got = snd_pcm_readi(pcm, room.data(), want);
    }
    if (got == -EAGAIN) got = 0;
    if (got < 0) {
      if (snd_pcm_recover(pcm, static_cast<int>(got), 1) < 0 || ++recoveries_ > kMaxRecoveriesWithoutData) {
        end_capture(CaptureEnd::device_lost);
        return;
      }
      // An overrun: the input dropped audio it could not hold. Capture goes on after it.
      l_.xruns.fetch_add(1, std::memory_order_relaxed);
      l_.lost_audio = true;
      snd_pcm_start(pcm);
      return;
    }
    if (got > 0) {
      recoveries_ = 0;
      alsa_.to_wav_order(room.data(), static_cast<std::size_t>(got));
      commit(got);
    }
    more_waiting_ = got < avail;
    if (!more_waiting_ && got > 0) clock_.note(frames_, std::chrono::steady_clock::now());
    if (drain) draining(std::chrono::steady_clock::now());
  }

  const std::shared_ptr<AudioLink> link_;  // keeps l_ alive for as long as this thread runs
  AudioLink& l_;
  AlsaPcm alsa_;
  PcmFormat format_ = kDefaultPcmFormat;
  bool running_ = false;
  std::size_t frame_ = 1;
  std::uint64_t frames_ = 0;
  std::uint64_t max_frames_ = 0;
  StreamClock clock_;
  std::uint64_t drain_serving_ = 0;                 // the save request last seen
  std::chrono::steady_clock::time_point drain_at_;  // that save's call
  std::uint64_t drain_target_ = 0;                  // frames due by then
  std::chrono::steady_clock::time_point drain_deadline_;
  std::uint64_t stall_after_ = UINT64_MAX;
  int stall_ms_ = 0;
  int recoveries_ = 0;
  bool more_waiting_ = false;  // the last read left frames behind (the ring's end, the end position)
  bool skip_pcm_fds_ = false;
  bool stop_when_drained_ = false;  // the drain served was one that ends the capture
};

}  // namespace

void run_audio_thread(std::shared_ptr<AudioLink> link) noexcept {
  hold_file_signals();
  AudioThread(std::move(link)).run();
}

}  // namespace audiocmd::platform
