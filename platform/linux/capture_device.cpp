// alsa-lib 1.2's error.h declares snd_lib_error_set_local outside its extern "C" block; read it
// first, as C, so that C++ finds the library's function.
#include <cstdarg>
extern "C" {
#include <alsa/error.h>
}

#include <cerrno>
#include <chrono>

#include "capture_device.h"
#include "wav_header.h"
#include "wav_save.h"

namespace audiocmd::platform {
namespace {

constexpr unsigned kBufferMicros = 500000;  // ALSA buffer: 0.5 s, like arecord
constexpr unsigned kPeriodMicros = 125000;  // 8 wake-ups a second, like arecord
constexpr int kWaitMillis = 100;            // longest wait before the stop flag is looked at again
constexpr double kRingSeconds = 10.0;       // disk stall ridden out on top of the server's own buffer
constexpr std::size_t kRingMin = 256u << 10;
constexpr std::size_t kRingMax = 32u << 20;
constexpr int kMaxRecoveriesWithoutData = 50;
// At most one spool write a second; a save flushes at once.
constexpr std::uint64_t kWriterWakeMillis = 1000;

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
// quiet while the device is opened and set up. The handler is the calling thread's alone: the
// host's own use of ALSA keeps its messages.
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

}  // namespace

CaptureDevice::~CaptureDevice() {
  close();
}

int CaptureDevice::open() {
  close();
  const QuietAlsa quiet;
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
  if (const int e = spool_.create(); e != 0) {  // $TMPDIR missing, read-only or full
    close();
    return e;
  }
  if (install(kDefaultPcmFormat) != 0) {
    close();
    return ENODEV;
  }
  return 0;
}

int CaptureDevice::install(const PcmFormat& f) {
  const QuietAlsa quiet;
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

int CaptureDevice::set_format(const PcmFormat& f) {
  if (pcm_ == nullptr) return EBADF;
  if (capture_thread_.joinable() && !capture_done_.load()) return EBUSY;
  stop();
  const PcmFormat earlier = format_;
  if (const int err = install(f); err != 0) {
    if (consistent(f)) install(earlier);  // the PCM may have dropped its setup
    return err;
  }
  // Audio captured in the earlier format cannot be saved under the new header.
  captured_ = 0;
  std::lock_guard lock(spool_mutex_);
  spooled_ = 0;
  return spool_.truncate();
}

std::uint32_t CaptureDevice::size_limit() const {
  const std::uint32_t limit = max_wav_data_bytes(format_);
  if (size_limit_override_ == 0 || size_limit_override_ > limit) return limit;
  return size_limit_override_ / format_.block_align * format_.block_align;
}

int CaptureDevice::record(std::uint64_t max_frames) {
  if (pcm_ == nullptr) return EBADF;
  stop();
  // A device that cannot run keeps the earlier capture for a save: nothing of it is discarded
  // before the PCM has started.
  snd_pcm_drop(pcm_);
  if (snd_pcm_prepare(pcm_) < 0) return EIO;  // the input is gone
  const std::uint64_t limit_frames = size_limit() / format_.block_align;
  max_frames_ = std::min(max_frames, limit_frames);

  std::size_t ring = static_cast<std::size_t>(kRingSeconds * format_.avg_bytes_per_sec);
  ring = std::clamp(ring, kRingMin, kRingMax);
  ring = ring / format_.block_align * format_.block_align;
  // Wake the writer at least four times per ring, so that even a capped ring at a high rate
  // never fills between two writes.
  const std::uint64_t ring_millis = std::uint64_t{ring} * 1000 / format_.avg_bytes_per_sec;
  writer_wake_ms_ = static_cast<int>(std::clamp<std::uint64_t>(ring_millis / 4, 10, kWriterWakeMillis));
  try {
    ring_.reset(ring);
  } catch (...) {
    return ENOMEM;
  }
  if (snd_pcm_start(pcm_) < 0) return EIO;
  if (const int e = spool_.truncate(); e != 0) {
    snd_pcm_drop(pcm_);
    return e;
  }
  captured_ = 0;
  xruns_ = 0;
  spool_failure_reported_ = false;
  stop_requested_ = false;
  capture_done_ = false;
  end_ = CaptureEnd::running;
  {
    std::lock_guard lock(spool_mutex_);
    spooled_ = 0;
    writer_done_ = false;
    flush_requested_ = false;
  }

  try {
    writer_thread_ = std::thread([this] { writer_loop(); });
  } catch (...) {
    end_ = CaptureEnd::stopped;
    std::lock_guard lock(spool_mutex_);
    writer_done_ = true;
    snd_pcm_drop(pcm_);
    return ENOMEM;
  }
  try {
    capture_thread_ = std::thread([this] { capture_loop(); });
  } catch (...) {
    {
      std::lock_guard lock(spool_mutex_);
      capture_done_ = true;
    }
    writer_cv_.notify_one();
    writer_thread_.join();
    end_ = CaptureEnd::stopped;
    snd_pcm_drop(pcm_);
    return ENOMEM;
  }
  return 0;
}

void CaptureDevice::capture_loop() noexcept {
  const std::size_t frame = format_.block_align;
  std::uint64_t frames = 0;
  int recoveries = 0;
  bool more_waiting = false;  // the last read left frames behind (the ring's end, the end position)
  CaptureEnd end = CaptureEnd::stopped;
  while (true) {
    if (stop_requested_.load(std::memory_order_relaxed)) break;
    if (frames >= max_frames_) {
      end = max_frames_ * frame >= size_limit() ? CaptureEnd::size_limit : CaptureEnd::end_position;
      break;
    }
    const std::span<std::uint8_t> room = ring_.writable();
    snd_pcm_uframes_t want = room.size() / frame;
    if (want == 0) {
      // The writer has fallen a whole ring behind; ALSA and the server buffer meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    want = std::min<std::uint64_t>(want, max_frames_ - frames);
    // A save asks for what is already in the buffer, less than a period included, so the file holds
    // the audio up to the moment of the save. Otherwise sleep until a period should be there rather
    // than poll: the pulse plug-in's poll descriptor reports readable well before a period is,
    // which would make snd_pcm_wait spin. Sleeping also keeps the stop flag in reach when a server
    // stalls.
    const std::uint64_t drain = drain_requested_.load(std::memory_order_acquire);
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
    snd_pcm_sframes_t got = avail;
    const snd_pcm_uframes_t enough = std::min<snd_pcm_uframes_t>(want, period_frames_);
    if (drain != drain_done_.load(std::memory_order_relaxed) && got >= 0 &&
        static_cast<snd_pcm_uframes_t>(got) < enough) {
      if (got > 0) got = snd_pcm_readi(pcm_, room.data(), static_cast<snd_pcm_uframes_t>(got));
      if (got > 0) {
        ring_.commit(static_cast<std::size_t>(got) * frame);
        frames += static_cast<std::uint64_t>(got);
        captured_.store(frames * frame, std::memory_order_release);
      }
      drain_done_.store(drain, std::memory_order_release);
      if (got >= 0) continue;
    } else if (!more_waiting && got >= 0 && static_cast<snd_pcm_uframes_t>(got) < enough) {
      const auto missing = static_cast<std::uint64_t>(enough - static_cast<snd_pcm_uframes_t>(got));
      // A little over the time the missing frames take: the server delivers slightly late.
      const std::uint64_t micros = missing * 1000000 / format_.samples_per_sec + 10000;
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::min<std::uint64_t>(micros, kWaitMillis * 1000)));
      continue;
    }
    // Take all that is there, and the rest at once when the ring's end cut a read short: a server
    // fragment read only in part stays locked in the client library, and a server that dies then
    // deadlocks the plug-in.
    more_waiting = false;
    if (got >= 0) want = std::min<snd_pcm_uframes_t>(want, static_cast<snd_pcm_uframes_t>(got));
    if (got > 0) got = snd_pcm_readi(pcm_, room.data(), want);
    if (got == 0) continue;
    if (got == -EAGAIN) continue;
    if (got < 0) {
      if (snd_pcm_recover(pcm_, static_cast<int>(got), 1) < 0 || ++recoveries > kMaxRecoveriesWithoutData) {
        end = CaptureEnd::device_lost;
        break;
      }
      xruns_.fetch_add(1, std::memory_order_relaxed);
      snd_pcm_start(pcm_);
      continue;
    }
    recoveries = 0;
    more_waiting = got < avail;
    if (!more_waiting) drain_done_.store(drain, std::memory_order_release);
    ring_.commit(static_cast<std::size_t>(got) * frame);
    frames += static_cast<std::uint64_t>(got);
    captured_.store(frames * frame, std::memory_order_release);
  }
  snd_pcm_drop(pcm_);
  CaptureEnd running = CaptureEnd::running;
  end_.compare_exchange_strong(running, end);
  {
    std::lock_guard lock(spool_mutex_);
    capture_done_.store(true, std::memory_order_release);
  }
  writer_cv_.notify_one();
}

void CaptureDevice::writer_loop() noexcept {
  bool failed = false;
  if (writer_stall_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(writer_stall_ms_));
  std::unique_lock lock(spool_mutex_);
  while (true) {
    // Wakes a few times a second, or at once for a save or the end of the capture: the capture
    // thread itself never waits for the writer nor signals it per period.
    writer_cv_.wait_for(lock, std::chrono::milliseconds(writer_wake_ms_),
                        [&] { return flush_requested_ || capture_done_.load(); });
    flush_requested_ = false;
    const bool done = capture_done_.load(std::memory_order_acquire);
    lock.unlock();
    std::uint64_t written = 0;
    for (std::span<const std::uint8_t> data = ring_.readable(); !data.empty(); data = ring_.readable()) {
      if (!failed && spool_.append(data.data(), data.size()) != 0) {
        // Disk full or failing: keep what is spooled, end the capture, drain the ring unsaved.
        failed = true;
        CaptureEnd running = CaptureEnd::running;
        end_.compare_exchange_strong(running, CaptureEnd::spool_failed);
        stop_requested_ = true;
      }
      if (!failed) written += data.size();
      ring_.consume(data.size());
    }
    lock.lock();
    spooled_ += written;
    spool_cv_.notify_all();
    if (done) break;
  }
  writer_done_ = true;
  spool_cv_.notify_all();
}

void CaptureDevice::drain_input() noexcept {
  if (end_.load() != CaptureEnd::running) return;
  const std::uint64_t request = drain_requested_.fetch_add(1, std::memory_order_acq_rel) + 1;
  // The capture thread looks at the request at least every kWaitMillis; a thread that cannot
  // read (a full ring, a stalled server) only costs this wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * kWaitMillis);
  while (drain_done_.load(std::memory_order_acquire) < request && end_.load() == CaptureEnd::running &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void CaptureDevice::stop() noexcept {
  stop_requested_ = true;
  if (capture_thread_.joinable()) capture_thread_.join();
  if (writer_thread_.joinable()) writer_thread_.join();
  CaptureEnd running = CaptureEnd::running;
  end_.compare_exchange_strong(running, CaptureEnd::stopped);
}

int CaptureDevice::save(const char* path) {
  if (pcm_ == nullptr) return EBADF;
  if (path == nullptr || *path == '\0') return ENOENT;

  // Everything captured until now: first what the input holds already (the capture thread reads
  // it at once, whatever its size), then all of it once the writer has spooled it.
  drain_input();
  std::uint64_t bytes = captured_.load(std::memory_order_acquire);
  {
    std::unique_lock lock(spool_mutex_);
    flush_requested_ = true;
    writer_cv_.notify_one();
    spool_cv_.wait(lock, [&] { return spooled_ >= bytes || writer_done_; });
    bytes = std::min(bytes, spooled_);
  }
  bytes = std::min<std::uint64_t>(bytes, size_limit());
  if (const int e = save_wav(path, format_, spool_, static_cast<std::uint32_t>(bytes)); e != 0) return e;
  if (end_.load() == CaptureEnd::spool_failed && !spool_failure_reported_) {
    // The file holds everything kept, but the capture was cut short when the spool could not be
    // written (a full disk): say so once, so that the recording is not taken for complete.
    spool_failure_reported_ = true;
    return EIO;
  }
  return 0;
}

void CaptureDevice::close() noexcept {
  stop();
  if (pcm_ != nullptr) snd_pcm_close(pcm_);
  pcm_ = nullptr;
  spool_.close();
  format_ = kDefaultPcmFormat;
}

}  // namespace audiocmd::platform
