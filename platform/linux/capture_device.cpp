// SPDX-License-Identifier: MIT
// alsa-lib 1.2's error.h declares snd_lib_error_set_local outside its extern "C" block; read it
// first, as C, so that C++ finds the library's function.
#include <cstdarg>
extern "C" {
#include <alsa/error.h>
}

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "byte_ring.h"
#include "capture_device.h"
#include "wav_header.h"
#include "wav_save.h"

namespace audiocmd::platform {
namespace {

constexpr unsigned kBufferMicros = 500000;  // ALSA buffer: 0.5 s, like arecord
constexpr unsigned kPeriodMicros = 125000;  // 8 wake-ups a second, like arecord
constexpr int kLongestWaitMillis = 500;     // a wait for input is cut at this, whatever it waits for
constexpr double kRingSeconds = 10.0;       // disk stall ridden out on top of the server's own buffer
constexpr std::size_t kRingMin = 256u << 10;
constexpr std::size_t kRingMax = 32u << 20;
constexpr int kMaxRecoveriesWithoutData = 50;
// At most one spool write a second; a save flushes at once.
constexpr std::uint64_t kWriterWakeMillis = 1000;
// A save waits this long at most for the audio thread to read what the input holds.
constexpr int kDrainMillis = 250;
// A capture that has read this much less than the time it ran has lost audio: more than the ALSA
// buffer and a period, which a server that is merely late still holds.
constexpr std::uint64_t kLostAfterMicros = kBufferMicros + 2 * kPeriodMicros;

bool alsa_format(std::uint16_t bits, snd_pcm_format_t& out) {
  switch (bits) {
    case 8:
      out = SND_PCM_FORMAT_U8;
      return true;
    case 16:
      out = SND_PCM_FORMAT_S16_LE;
      return true;
    case 24:
      out = SND_PCM_FORMAT_S24_3LE;
      return true;
    case 32:
      out = SND_PCM_FORMAT_S32_LE;
      return true;
    default:
      return false;
  }
}

// The values must describe plain interleaved integer PCM: tag 1, a sample size we can name,
// and block alignment and byte rate that follow from channels, bits and rate.
bool consistent(const PcmFormat& f) {
  snd_pcm_format_t unused;
  if (f.format_tag != 1 || f.channels == 0 || f.samples_per_sec == 0 ||
      !alsa_format(f.bits_per_sample, unused)) {
    return false;
  }
  const std::uint32_t align = f.channels * (f.bits_per_sample / 8u);
  return f.block_align == align &&
         std::uint64_t{f.avg_bytes_per_sec} == std::uint64_t{align} * f.samples_per_sec;
}

// ALSA prints its own diagnostics (no sound card, a configuration that does not resolve) to
// stderr. Inside a host the module reports through its error channel instead, so they are kept
// quiet on the audio thread, the one thread that talks to ALSA. The handler is that thread's
// alone: the host's own use of ALSA keeps its messages.
void ignore_alsa_message(const char*, int, const char*, int, const char*, va_list) {}

class QuietAlsa {
 public:
  QuietAlsa() : previous_(snd_lib_error_set_local(ignore_alsa_message)) {}
  ~QuietAlsa() { snd_lib_error_set_local(previous_); }
  QuietAlsa(const QuietAlsa&) = delete;
  QuietAlsa& operator=(const QuietAlsa&) = delete;

 private:
  snd_local_error_handler_t previous_;
};

// A thread left running inside the audio library returns into this module's code when it ends,
// so from then on the module must stay mapped: a later dlclose() leaves it in place.
void keep_module_loaded() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&keep_module_loaded), &info) != 0 && info.dli_fname != nullptr) {
      ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
  });
}

enum Request { kNone, kOpen, kSetFormat, kStart, kStop, kClose };

}  // namespace

// Everything the audio thread touches, shared between it and its device: a thread left to end by
// itself keeps it alive on its own, while the device has gone.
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

  const int wake_fd;  // written by the device, polled by the audio thread beside the PCM
  // The device gave the thread up: it ends its capture, closes the PCM and ends by itself.
  std::atomic<bool> abandoned{false};

  // One request at a time, from the device to the audio thread, and its answer.
  std::mutex mutex;
  std::condition_variable answered_cv;
  int request = kNone;
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;
  int result = 0;
  PcmFormat format;                // kSetFormat
  std::uint64_t max_frames = 0;    // kStart
  std::uint64_t limit_frames = 0;  // kStart: frames at the WAV size limit
  std::size_t ring_bytes = 0;      // kStart
  std::uint64_t stall_after = 0;   // kStart, tests: frames before the stall
  int stall_ms = 0;                // kStart, tests

  // The capture, written by the audio thread.
  ByteRing ring;
  std::atomic<std::uint64_t> captured{0};  // bytes committed to the ring
  std::atomic<std::uint64_t> xruns{0};
  // Audio went missing: an overrun ALSA reported, or less read than the time the capture ran (a
  // server that dropped what it could not hold, or stopped delivering).
  std::atomic<bool> lost_audio{false};
  std::atomic<CaptureEnd> end{CaptureEnd::stopped};
  // A save's request to read the input's buffer at once, and the last request the thread served.
  std::atomic<std::uint64_t> drain_requested{0};
  std::atomic<std::uint64_t> drain_done{0};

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

namespace {

// The audio thread: the one owner of the PCM, from its open to its close.
class AudioThread {
 public:
  explicit AudioThread(std::shared_ptr<AudioLink> link) : link_(std::move(link)), l_(*link_) {}

  void run() noexcept {
    const QuietAlsa quiet;
    int opened = open_pcm();
    if (opened == 0 && install(kDefaultPcmFormat) != 0) opened = ENODEV;
    std::uint64_t serving = 1;  // the open, sent before the thread started
    answer(serving, opened);
    if (opened != 0 || l_.abandoned) return close_pcm();
    while (true) {
      int request = kNone;
      {
        std::lock_guard lock(l_.mutex);
        if (l_.sent != l_.answered) {
          request = l_.request;
          serving = l_.sent;
        }
      }
      if (request == kClose || l_.abandoned) break;
      if (request != kNone) {
        answer(serving, serve(request));
        continue;
      }
      if (running_) {
        capture_step();
      } else {
        wait(-1, false);
      }
    }
    if (running_) end_capture(CaptureEnd::stopped);
    close_pcm();
    answer(serving, 0);
  }

 private:
  void answer(std::uint64_t request, int result) {
    std::lock_guard lock(l_.mutex);
    l_.answered = request;
    l_.result = result;
    l_.answered_cv.notify_all();
  }

  int open_pcm() {
    int err = snd_pcm_open(&pcm_, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err < 0) {
      // ALSA keeps its parsed configuration for the life of the process, including choices made
      // while no audio server answered. Drop it and try once more with a fresh one; dropping it
      // again after a second failure lets a later open see a server that has come up since.
      snd_config_update_free_global();
      err = snd_pcm_open(&pcm_, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
      if (err < 0) {
        snd_config_update_free_global();
        pcm_ = nullptr;
        return err == -EBUSY ? EBUSY : ENODEV;  // no input we can use
      }
    }
    return 0;
  }

  void close_pcm() {
    if (pcm_ != nullptr) snd_pcm_close(pcm_);
    pcm_ = nullptr;
  }

  int install(const PcmFormat& f) {
    snd_pcm_format_t sample_format;
    if (!consistent(f) || !alsa_format(f.bits_per_sample, sample_format)) return EINVAL;
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    if (snd_pcm_hw_params_any(pcm_, hw) < 0) return EIO;
    unsigned rate = f.samples_per_sec;
    if (snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(pcm_, hw, sample_format) < 0 ||
        snd_pcm_hw_params_set_channels(pcm_, hw, f.channels) < 0 ||
        snd_pcm_hw_params_set_rate(pcm_, hw, rate, 0) < 0) {
      return EINVAL;  // a format the input cannot deliver
    }
    unsigned buffer = kBufferMicros;
    unsigned period = kPeriodMicros;
    snd_pcm_hw_params_set_buffer_time_near(pcm_, hw, &buffer, nullptr);
    snd_pcm_hw_params_set_period_time_near(pcm_, hw, &period, nullptr);
    if (snd_pcm_hw_params(pcm_, hw) < 0) return EINVAL;
    snd_pcm_uframes_t period_frames = 0;
    snd_pcm_hw_params_get_period_size(hw, &period_frames, nullptr);
    period_frames_ = period_frames > 0 ? period_frames : 1024;
    format_ = f;
    return 0;
  }

  int serve(int request) {
    switch (request) {
      case kSetFormat: {
        if (running_) return EBUSY;
        const PcmFormat earlier = format_;
        const int err = install(l_.format);
        if (err != 0 && consistent(l_.format)) install(earlier);  // the PCM may have dropped its setup
        if (err == 0) l_.captured = 0;  // audio in the earlier format cannot be saved under the new header
        return err;
      }
      case kStart:
        return start();
      case kStop:
        if (running_) end_capture(CaptureEnd::stopped);
        return 0;
      default:
        return EINVAL;
    }
  }

  int start() {
    if (running_) end_capture(CaptureEnd::stopped);
    // A device that cannot run keeps the earlier capture for a save: nothing of it is discarded
    // before the PCM has started.
    snd_pcm_drop(pcm_);
    if (snd_pcm_prepare(pcm_) < 0) return EIO;  // the input is gone
    try {
      l_.ring.reset(l_.ring_bytes);
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
    if (snd_pcm_start(pcm_) < 0) return EIO;
    frame_ = format_.block_align;
    frames_ = 0;
    max_frames_ = l_.max_frames;
    limit_frames_ = l_.limit_frames;
    stall_after_ = l_.stall_ms > 0 ? l_.stall_after : UINT64_MAX;
    stall_ms_ = l_.stall_ms;
    recoveries_ = 0;
    more_waiting_ = false;
    skip_pcm_fds_ = false;
    l_.captured = 0;
    l_.xruns = 0;
    l_.lost_audio = false;
    started_ = std::chrono::steady_clock::now();
    l_.drain_done = l_.drain_requested.load();
    l_.end = CaptureEnd::running;
    {
      std::lock_guard lock(l_.spool_mutex);
      l_.capture_done = false;
    }
    running_ = true;
    return 0;
  }

  // Notes lost audio when fewer frames were read than the time since the start holds. Checked
  // where a save or the end of the capture looks at what was read.
  void check_for_lost_audio() {
    const auto ran =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_);
    const std::uint64_t due = static_cast<std::uint64_t>(ran.count()) * format_.samples_per_sec / 1000000;
    if (due > frames_ + kLostAfterMicros * format_.samples_per_sec / 1000000) l_.lost_audio = true;
  }

  void end_capture(CaptureEnd why) {
    if (why == CaptureEnd::stopped) check_for_lost_audio();
    running_ = false;
    // With an audio server that stopped answering, this is where the thread may hang: the rest
    // of the module no longer waits for it.
    snd_pcm_drop(pcm_);
    CaptureEnd running = CaptureEnd::running;
    l_.end.compare_exchange_strong(running, why);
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

  // Waits until the wake descriptor is written (a request, a save, the close) or, unless
  // `skip_pcm`, the PCM's descriptors wake, for at most `ms` milliseconds (-1: no limit).
  // Returns true when the PCM's descriptors woke it.
  bool wait(int ms, bool skip_pcm) {
    pollfd fds[8];
    fds[0] = {l_.wake_fd, POLLIN, 0};
    int n_pcm = 0;
    if (!skip_pcm && running_) {
      n_pcm = snd_pcm_poll_descriptors(pcm_, fds + 1, 7);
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
      snd_pcm_poll_descriptors_revents(pcm_, fds + 1, static_cast<unsigned>(n_pcm), &revents);
    }
    return pcm_woke;
  }

  void capture_step() {
    if (frames_ >= max_frames_) {
      end_capture(frames_ >= limit_frames_ ? CaptureEnd::size_limit : CaptureEnd::end_position);
      return;
    }
    if (frames_ >= stall_after_) {
      stall_after_ = UINT64_MAX;
      std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms_));
    }
    const std::span<std::uint8_t> room = l_.ring.writable();
    snd_pcm_uframes_t want = room.size() / frame_;
    if (want == 0) {
      // The writer has fallen a whole ring behind; ALSA and the server buffer meanwhile.
      wait(2, true);
      return;
    }
    want = std::min<std::uint64_t>(want, max_frames_ - frames_);
    const std::uint64_t drain = l_.drain_requested.load(std::memory_order_acquire);
    const bool draining = drain != l_.drain_done.load(std::memory_order_relaxed);
    snd_pcm_sframes_t got = snd_pcm_avail_update(pcm_);
    const snd_pcm_uframes_t enough = std::min<snd_pcm_uframes_t>(want, period_frames_);
    if (got >= 0 && !draining && !more_waiting_ && static_cast<snd_pcm_uframes_t>(got) < enough) {
      // Wait for a period, for a request, or for the PCM to say it has data. Its descriptors may
      // say so well before a period is there (the pulse plug-in's do, for any fragment): then the
      // thread waits out the time the rest takes on the wake descriptor alone, rather than wake
      // for every fragment.
      const auto missing = static_cast<std::uint64_t>(enough - static_cast<snd_pcm_uframes_t>(got));
      // A little over the time the missing frames take: the server delivers slightly late.
      const std::uint64_t ms = missing * 1000 / format_.samples_per_sec + 10;
      const bool pcm_ready =
          wait(static_cast<int>(std::min<std::uint64_t>(ms, kLongestWaitMillis)), skip_pcm_fds_);
      skip_pcm_fds_ = false;
      if (!pcm_ready) return;
      got = snd_pcm_avail_update(pcm_);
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
      want = std::min<snd_pcm_uframes_t>(want, static_cast<snd_pcm_uframes_t>(got));
      got = snd_pcm_readi(pcm_, room.data(), want);
    }
    if (got == -EAGAIN) got = 0;
    if (got < 0) {
      if (snd_pcm_recover(pcm_, static_cast<int>(got), 1) < 0 || ++recoveries_ > kMaxRecoveriesWithoutData) {
        end_capture(CaptureEnd::device_lost);
        return;
      }
      // An overrun: the input dropped audio it could not hold. Capture goes on after it.
      l_.xruns.fetch_add(1, std::memory_order_relaxed);
      l_.lost_audio = true;
      snd_pcm_start(pcm_);
      return;
    }
    if (got > 0) {
      recoveries_ = 0;
      commit(got);
    }
    more_waiting_ = got < avail;
    if (draining && !more_waiting_) {
      check_for_lost_audio();
      l_.drain_done.store(drain, std::memory_order_release);
    }
  }

  const std::shared_ptr<AudioLink> link_;  // keeps l_ alive for as long as this thread runs
  AudioLink& l_;
  snd_pcm_t* pcm_ = nullptr;
  PcmFormat format_ = kDefaultPcmFormat;
  snd_pcm_uframes_t period_frames_ = 1024;
  bool running_ = false;
  std::size_t frame_ = 1;
  std::uint64_t frames_ = 0;
  std::uint64_t max_frames_ = 0;
  std::uint64_t limit_frames_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::uint64_t stall_after_ = UINT64_MAX;
  int stall_ms_ = 0;
  int recoveries_ = 0;
  bool more_waiting_ = false;  // the last read left frames behind (the ring's end, the end position)
  bool skip_pcm_fds_ = false;
};

}  // namespace

CaptureDevice::CaptureDevice() = default;

// Reached with the device still open only when the module is unloaded or the process ends (the
// MCI layer closes devices itself before it frees them). The module's code goes away after this,
// so an audio thread stuck in the audio library cannot be left behind to return into it: this
// waits for it, as long as the server takes to answer or fail.
CaptureDevice::~CaptureDevice() {
  shut(false);
}

int CaptureDevice::ask(int request, int wait_ms) noexcept {
  if (link_ == nullptr || lost_) return EIO;
  std::unique_lock lock(link_->mutex);
  link_->request = request;
  const std::uint64_t id = ++link_->sent;
  link_->wake();
  if (!link_->answered_cv.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                   [&] { return link_->answered >= id; })) {
    lock.unlock();
    give_up_audio_thread();
    return ETIMEDOUT;  // the audio server does not answer
  }
  return link_->result;
}

void CaptureDevice::give_up_audio_thread() noexcept {
  lost_ = true;
  link_->abandoned = true;
  link_->wake();
  keep_module_loaded();
  if (audio_thread_.joinable()) audio_thread_.detach();
  CaptureEnd running = CaptureEnd::running;
  link_->end.compare_exchange_strong(running, CaptureEnd::device_lost);
  {
    std::lock_guard lock(link_->spool_mutex);
    link_->capture_done = true;
  }
  link_->writer_cv.notify_one();
  finish_writer();
}

int CaptureDevice::open() {
  close();
  try {
    link_ = std::make_shared<AudioLink>();
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  if (link_->wake_fd < 0) {
    const int e = errno;
    link_.reset();
    return e;
  }
  lost_ = false;
  format_ = kDefaultPcmFormat;
  // The thread opens the PCM by itself and answers this first request with the result.
  link_->request = kOpen;
  link_->sent = 1;
  try {
    audio_thread_ = std::thread([link = link_] { AudioThread(link).run(); });
  } catch (...) {
    link_.reset();
    return ENOMEM;
  }
  int opened;
  {
    std::unique_lock lock(link_->mutex);
    if (!link_->answered_cv.wait_for(lock, std::chrono::milliseconds(kAnswerMillis),
                                     [&] { return link_->answered >= 1; })) {
      lock.unlock();
      give_up_audio_thread();
      close();
      return ETIMEDOUT;
    }
    opened = link_->result;
  }
  if (opened != 0) {
    audio_thread_.join();  // it has ended
    link_.reset();
    return opened;
  }
  if (const int e = spool_.create(); e != 0) {  // $TMPDIR missing, read-only or full
    close();
    return e;
  }
  return 0;
}

int CaptureDevice::set_format(const PcmFormat& f) {
  if (link_ == nullptr) return EBADF;
  if (end_reason() == CaptureEnd::running) return EBUSY;
  stop();
  {
    std::lock_guard lock(link_->mutex);
    link_->format = f;
  }
  if (const int err = ask(kSetFormat, kAnswerMillis); err != 0) return err;
  format_ = f;
  std::lock_guard lock(link_->spool_mutex);
  link_->spooled = 0;
  return spool_.truncate();
}

std::uint32_t CaptureDevice::size_limit() const {
  const std::uint32_t limit = max_wav_data_bytes(format_);
  if (size_limit_override_ == 0 || size_limit_override_ > limit) return limit;
  return size_limit_override_ / format_.block_align * format_.block_align;
}

void CaptureDevice::set_capture_stall_for_testing(std::uint64_t after_frames, int ms) {
  if (link_ == nullptr) return;
  std::lock_guard lock(link_->mutex);
  link_->stall_after = after_frames;
  link_->stall_ms = ms;
}

int CaptureDevice::record(std::uint64_t max_frames) {
  if (link_ == nullptr) return EBADF;
  if (lost_) return EIO;
  if (const int e = end_capture(); e != 0) return e;
  const std::uint64_t limit_frames = size_limit() / format_.block_align;
  std::size_t ring = static_cast<std::size_t>(kRingSeconds * format_.avg_bytes_per_sec);
  ring = std::clamp(ring, kRingMin, kRingMax);
  ring = ring / format_.block_align * format_.block_align;
  // Wake the writer at least four times per ring, so that even a capped ring at a high rate
  // never fills between two writes.
  const std::uint64_t ring_millis = std::uint64_t{ring} * 1000 / format_.avg_bytes_per_sec;
  writer_wake_ms_ = static_cast<int>(std::clamp<std::uint64_t>(ring_millis / 4, 10, kWriterWakeMillis));
  {
    std::lock_guard lock(link_->mutex);
    link_->max_frames = std::min(max_frames, limit_frames);
    link_->limit_frames = limit_frames;
    link_->ring_bytes = ring;
  }
  if (const int err = ask(kStart, kAnswerMillis); err != 0) return err;
  // Capture runs into the ring from here; the earlier capture goes only now.
  loss_reported_ = false;
  if (const int e = spool_.truncate(); e != 0) {
    ask(kStop, kAnswerMillis);
    return e;
  }
  {
    std::lock_guard lock(link_->spool_mutex);
    link_->spooled = 0;
    link_->writer_done = false;
    link_->flush_requested = false;
  }
  try {
    writer_thread_ = std::thread([this] { writer_loop(); });
  } catch (...) {
    {
      std::lock_guard lock(link_->spool_mutex);
      link_->writer_done = true;
    }
    ask(kStop, kAnswerMillis);
    return ENOMEM;
  }
  return 0;
}

void CaptureDevice::writer_loop() noexcept {
  AudioLink& l = *link_;
  bool failed = false;
  if (writer_stall_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(writer_stall_ms_));
  std::unique_lock lock(l.spool_mutex);
  while (true) {
    // Wakes a few times a second, or at once for a save or the end of the capture: the capture
    // thread itself never waits for the writer nor signals it per period.
    l.writer_cv.wait_for(lock, std::chrono::milliseconds(writer_wake_ms_),
                         [&] { return l.flush_requested || l.capture_done; });
    l.flush_requested = false;
    const bool done = l.capture_done;
    lock.unlock();
    std::uint64_t written = 0;
    for (std::span<const std::uint8_t> data = l.ring.readable(); !data.empty(); data = l.ring.readable()) {
      if (!failed) {
        const std::uint64_t before = spool_.size();
        if (spool_.append(data.data(), data.size()) != 0) {
          // Disk full or failing: keep what is spooled, the part of this write that fitted
          // included; end the capture, drain the ring unsaved.
          failed = true;
          CaptureEnd running = CaptureEnd::running;
          l.end.compare_exchange_strong(running, CaptureEnd::spool_failed);
          std::lock_guard request(l.mutex);
          if (l.sent == l.answered) {
            l.request = kStop;
            ++l.sent;
            l.wake();
          }
        }
        written += spool_.size() - before;
      }
      l.ring.consume(data.size());
    }
    lock.lock();
    l.spooled += written;
    l.spool_cv.notify_all();
    if (done) break;
  }
  l.writer_done = true;
  l.spool_cv.notify_all();
}

void CaptureDevice::finish_writer() noexcept {
  if (writer_thread_.joinable()) writer_thread_.join();
}

int CaptureDevice::end_capture() noexcept {
  if (link_ == nullptr) return 0;
  const int e = lost_ ? 0 : ask(kStop, kAnswerMillis);
  finish_writer();
  return e;
}

void CaptureDevice::stop() noexcept {
  end_capture();
}

int CaptureDevice::save(const char* path) {
  if (link_ == nullptr) return EBADF;
  if (path == nullptr) return EINVAL;
  AudioLink& l = *link_;

  // Everything captured until now: first what the input holds already (the audio thread reads it
  // at once, whatever its size), then all of it once the writer has spooled it.
  if (!lost_ && l.end.load() == CaptureEnd::running) {
    const std::uint64_t request = l.drain_requested.fetch_add(1, std::memory_order_acq_rel) + 1;
    l.wake();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMillis);
    while (l.drain_done.load(std::memory_order_acquire) < request && l.end.load() == CaptureEnd::running &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  std::uint64_t bytes = l.captured.load(std::memory_order_acquire);
  {
    std::unique_lock lock(l.spool_mutex);
    l.flush_requested = true;
    l.writer_cv.notify_one();
    l.spool_cv.wait(lock, [&] { return l.spooled >= bytes || l.writer_done; });
    bytes = std::min(bytes, l.spooled);
  }
  bytes = std::min<std::uint64_t>(bytes, size_limit());
  bytes -= bytes % format_.block_align;  // a spool write cut short may end inside a frame
  if (const int e = save_wav(path, format_, spool_, static_cast<std::uint32_t>(bytes)); e != 0) return e;
  const CaptureEnd end = l.end.load();
  const bool incomplete =
      end == CaptureEnd::spool_failed || end == CaptureEnd::device_lost || l.lost_audio.load();
  if (incomplete && !loss_reported_) {
    // The file holds everything kept, but audio was lost on the way (the input lost or not
    // answering, an overrun, a full spool disk): say so once, so that the recording is not taken
    // for complete.
    loss_reported_ = true;
    return EIO;
  }
  return 0;
}

void CaptureDevice::close() noexcept {
  shut(true);
}

void CaptureDevice::shut(bool may_give_up) noexcept {
  if (link_ != nullptr && !lost_) {
    std::unique_lock lock(link_->mutex);
    link_->request = kClose;
    const std::uint64_t id = ++link_->sent;
    link_->wake();
    const auto answered = [&] { return link_->answered >= id; };
    bool ended = true;
    if (may_give_up) {
      ended = link_->answered_cv.wait_for(lock, std::chrono::milliseconds(kAnswerMillis), answered);
    } else {
      link_->answered_cv.wait(lock, answered);
    }
    lock.unlock();
    if (ended) {
      if (audio_thread_.joinable()) audio_thread_.join();
      finish_writer();
    } else {
      give_up_audio_thread();
    }
  }
  if (audio_thread_.joinable()) audio_thread_.detach();
  finish_writer();
  link_.reset();
  lost_ = false;
  spool_.close();
  format_ = kDefaultPcmFormat;
}

std::uint64_t CaptureDevice::xruns() const {
  return link_ ? link_->xruns.load() : 0;
}

std::uint64_t CaptureDevice::captured_bytes() const {
  return link_ ? link_->captured.load() : 0;
}

CaptureEnd CaptureDevice::end_reason() const {
  return link_ ? link_->end.load() : CaptureEnd::stopped;
}

}  // namespace audiocmd::platform
