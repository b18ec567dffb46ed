// SPDX-License-Identifier: MIT
#include "capture_device.h"

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>

#include "audio_link.h"
#include "audio_thread.h"
#include "wav_header.h"
#include "wav_save.h"

namespace audiocmd::platform {
namespace {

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

thread_local std::chrono::steady_clock::time_point t_command_deadline{};

}  // namespace

void begin_command_budget() noexcept {
  t_command_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMillis);
}

std::chrono::steady_clock::time_point answer_deadline() noexcept {
  const auto now = std::chrono::steady_clock::now();
  if (t_command_deadline > now) return t_command_deadline;
  // No command runs (or its budget is spent, when a wait still gets its own).
  return t_command_deadline == std::chrono::steady_clock::time_point{}
             ? now + std::chrono::milliseconds(kAnswerMillis)
             : now;
}

CaptureDevice::CaptureDevice() = default;

// Reached with the device still open only when the module is unloaded or the process ends (the
// MCI layer closes devices itself before it frees them). The module's code goes away after this,
// so an audio thread stuck in the audio library cannot be left behind to return into it: this
// waits for it, as long as the server takes to answer or fail.
CaptureDevice::~CaptureDevice() {
  shut(false);
}

int CaptureDevice::ask(Request request) noexcept {
  if (link_ == nullptr || lost_) return EIO;
  std::unique_lock lock(link_->mutex);
  link_->request = request;
  const std::uint64_t id = ++link_->sent;
  link_->wake();
  if (!link_->answered_cv.wait_until(lock, answer_deadline(), [&] { return link_->answered >= id; })) {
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
  link_->set_end(CaptureEnd::device_lost);
  {
    std::lock_guard lock(link_->spool_mutex);
    link_->capture_done = true;
  }
  link_->writer_cv.notify_one();
  writer_.finish();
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
  link_->request = Request::open;
  link_->sent = 1;
  try {
    audio_thread_ = std::thread([link = link_] { run_audio_thread(link); });
  } catch (...) {
    link_.reset();
    return ENOMEM;
  }
  int opened;
  {
    std::unique_lock lock(link_->mutex);
    if (!link_->answered_cv.wait_until(lock, answer_deadline(), [&] { return link_->answered >= 1; })) {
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
  if (const int err = ask(Request::set_format); err != 0) return err;
  format_ = f;
  std::lock_guard lock(link_->spool_mutex);
  link_->spooled = 0;
  return spool_.truncate();
}

std::uint32_t CaptureDevice::size_limit() const {
  const std::uint32_t limit = max_wav_data_bytes(format_);
  if (faults_.size_limit == 0 || faults_.size_limit > limit) return limit;
  return faults_.size_limit / format_.block_align * format_.block_align;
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
  const int writer_wake_ms =
      static_cast<int>(std::clamp<std::uint64_t>(ring_millis / 4, 10, kWriterWakeMillis));
  {
    std::lock_guard lock(link_->mutex);
    link_->max_frames = std::min(max_frames, limit_frames);
    link_->limit_frames = limit_frames;
    link_->ring_bytes = ring;
    link_->faults = faults_;
  }
  if (const int err = ask(Request::start); err != 0) return err;
  // Capture runs into the ring from here; the earlier capture goes only now.
  loss_reported_ = false;
  take_end_ = UINT64_MAX;
  if (const int e = spool_.truncate(); e != 0) {
    ask(Request::stop);
    return e;
  }
  if (const int e = writer_.start(*link_, spool_, writer_wake_ms, faults_.writer_stall_ms); e != 0) {
    ask(Request::stop);
    return e;
  }
  return 0;
}

int CaptureDevice::end_capture() noexcept {
  if (link_ == nullptr) return 0;
  const int e = lost_ ? 0 : ask(Request::stop);
  writer_.finish();
  return e;
}

void CaptureDevice::stop() noexcept {
  end_capture();
}

int CaptureDevice::save(const char* path) {
  if (link_ == nullptr) return EBADF;
  if (path == nullptr) return EINVAL;
  AudioLink& l = *link_;

  // The take ends at this call: the audio thread reads the audio due by now, which the input
  // delivers a little later, and the take holds that much; then all of it once the writer has
  // spooled it. A capture no longer running ends where it ended, or where an earlier save's call
  // ended it.
  if (!lost_ && l.end.load() == CaptureEnd::running) {
    const auto called = std::chrono::steady_clock::now();
    l.drain_at.store(called.time_since_epoch().count(), std::memory_order_relaxed);
    const std::uint64_t request = l.drain_requested.fetch_add(1, std::memory_order_acq_rel) + 1;
    l.wake();
    std::unique_lock lock(l.mutex);
    const auto drain_deadline =
        std::min(answer_deadline(), called + std::chrono::milliseconds(kDrainMillis + kDrainSlackMillis));
    const bool served = l.state_cv.wait_until(lock, drain_deadline, [&] {
      return l.drain_done.load(std::memory_order_acquire) >= request || l.end.load() != CaptureEnd::running;
    });
    if (served && l.drain_done.load(std::memory_order_acquire) >= request) {
      take_end_ = l.drain_frames * format_.block_align;
    } else if (!served) {
      l.lost_audio = true;  // the audio thread does not answer: the audio due is not there
    }
  }
  // The take has ended: the capture ends too, and the writer spools all of it.
  end_capture();
  std::uint64_t bytes = std::min(l.captured.load(std::memory_order_acquire), take_end_);
  {
    std::lock_guard lock(l.spool_mutex);
    bytes = std::min(bytes, l.spooled);
  }
  bytes = std::min<std::uint64_t>(bytes, size_limit());
  bytes -= bytes % format_.block_align;  // a spool write cut short may end inside a frame
  if (const int e = save_wav(path, format_, spool_, static_cast<std::uint32_t>(bytes), true); e != 0)
    return e;
  const CaptureEnd end = l.end.load();
  const bool incomplete =
      end == CaptureEnd::spool_failed || end == CaptureEnd::device_lost || l.lost_audio.load();
  if (incomplete && !loss_reported_) {
    // The file holds everything kept, but audio was lost on the way: say so once, so that the
    // recording is not taken for complete. A spool that could not be written says why (ENOSPC,
    // EFBIG past a file size limit); the input lost or not answering, or an overrun, is EIO.
    loss_reported_ = true;
    const int spool_error = l.spool_error.load();
    return end == CaptureEnd::spool_failed && spool_error != 0 ? spool_error : EIO;
  }
  return 0;
}

void CaptureDevice::close() noexcept {
  shut(true);
}

void CaptureDevice::shut(bool may_give_up) noexcept {
  if (link_ != nullptr && !lost_) {
    std::unique_lock lock(link_->mutex);
    link_->request = Request::close;
    const std::uint64_t id = ++link_->sent;
    link_->wake();
    const auto answered = [&] { return link_->answered >= id; };
    bool ended = true;
    if (may_give_up) {
      ended = link_->answered_cv.wait_until(lock, answer_deadline(), answered);
    } else {
      link_->answered_cv.wait(lock, answered);
    }
    lock.unlock();
    if (ended) {
      if (audio_thread_.joinable()) audio_thread_.join();
      writer_.finish();
    } else {
      give_up_audio_thread();
    }
  }
  if (audio_thread_.joinable()) audio_thread_.detach();
  writer_.finish();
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
