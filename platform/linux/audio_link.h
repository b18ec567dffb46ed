// SPDX-License-Identifier: MIT
// Everything a capture device shares with its audio thread and its spool writer. The audio thread
// holds its own reference: a thread left to end by itself (the server stopped answering) keeps the
// link alive while the device has gone.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "byte_ring.h"
#include "capture_settings.h"
#include "common/error.h"
#include "pcm_format.h"

namespace audiocmd::platform {

// What the device asks of its audio thread.
enum class Request { none, open, set_format, start, stop, close };

struct AudioLink {
  AudioLink() : wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~AudioLink() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  AudioLink(const AudioLink&) = delete;
  AudioLink& operator=(const AudioLink&) = delete;

  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  // Sets why the capture ended unless it already has, and tells those waiting for the end or
  // for a drain (under `mutex`).
  void set_end(CaptureEnd why) {
    CaptureEnd running = CaptureEnd::running;
    end.compare_exchange_strong(running, why);
    std::lock_guard lock(mutex);
    state_cv.notify_all();
  }

  const int wake_fd;  // written by the device, polled by the audio thread beside the PCM
  // The device gave the thread up: it ends its capture, closes the PCM and ends by itself.
  std::atomic<bool> abandoned{false};

  // One request at a time, from the device to the audio thread, and its answer.
  std::mutex mutex;
  std::condition_variable answered_cv;
  Request request = Request::none;
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;
  Error result;
  PcmFormat format;              // Request::set_format
  std::uint64_t max_frames = 0;  // Request::start
  std::size_t ring_bytes = 0;    // Request::start
  CaptureFaults faults;          // Request::start, tests

  // The capture, written by the audio thread.
  ByteRing ring;
  std::atomic<std::uint64_t> captured{0};  // bytes committed to the ring
  std::atomic<std::uint64_t> xruns{0};
  // Audio went missing: an overrun ALSA reported, or less read than the time the capture ran (a
  // server that dropped what it could not hold, or stopped delivering).
  std::atomic<bool> lost_audio{false};
  std::atomic<CaptureEnd> end{CaptureEnd::stopped};
  std::atomic<int> spool_error{0};  // the errno that ended a capture with CaptureEnd::spool_failed
  // A save's request to read the input's buffer at once, and the last request the thread served.
  // state_cv (under `mutex`) tells of a drain served and of the capture's end.
  std::atomic<std::uint64_t> drain_requested{0};
  std::atomic<std::uint64_t> drain_done{0};
  // The moment of the save's call (steady clock ticks), set before its request; and, under
  // `mutex` once served, the frames the take holds up to that moment.
  std::atomic<std::chrono::steady_clock::rep> drain_at{0};
  // Set before a request: the capture ends once the drain is served (a save that failed ends the
  // take at its call without waiting for the audio thread).
  std::atomic<bool> drain_stops{false};
  std::uint64_t drain_frames = 0;
  std::condition_variable state_cv;

  // Between the spool writer and the rest. capture_done changes under it too, so the writer's
  // wait sees it; writer_cv wakes the writer, spool_cv tells waiters that spooled grew.
  std::mutex spool_mutex;
  std::condition_variable writer_cv;
  std::condition_variable spool_cv;
  bool capture_done = true;
  bool flush_requested = false;
  bool writer_done = true;
  std::uint64_t spooled = 0;
};

}  // namespace audiocmd::platform
