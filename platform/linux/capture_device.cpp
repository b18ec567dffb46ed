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
#include "common/saved_take.h"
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

Error CaptureDevice::ask(Request request) noexcept {
  if (link_ == nullptr || lost_) return fail(EIO, "the input stopped answering earlier and was given up");
  std::unique_lock lock(link_->mutex);
  link_->request = request;
  const std::uint64_t id = ++link_->sent;
  link_->wake();
  if (!link_->answered_cv.wait_until(lock, answer_deadline(), [&] { return link_->answered >= id; })) {
    lock.unlock();
    give_up_audio_thread();
    return fail(ETIMEDOUT, "the audio server did not answer within 1.5 s");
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

Error CaptureDevice::open() {
  close();
  try {
    link_ = std::make_shared<AudioLink>();
  } catch (const std::bad_alloc&) {
    return fail(ENOMEM, "no memory for the capture device");
  }
  if (link_->wake_fd < 0) {
    const int e = errno;
    link_.reset();
    return fail(e, "no eventfd for the audio thread");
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
    return fail(ENOMEM, "no audio thread could be started");
  }
  Error opened;
  {
    std::unique_lock lock(link_->mutex);
    if (!link_->answered_cv.wait_until(lock, answer_deadline(), [&] { return link_->answered >= 1; })) {
      lock.unlock();
      give_up_audio_thread();
      close();
      return fail(ETIMEDOUT, "the audio server did not answer the open within 1.5 s");
    }
    opened = link_->result;
  }
  if (!opened.ok()) {
    audio_thread_.join();  // it has ended
    link_.reset();
    return opened;
  }
  if (const Error e = spool_.create(); !e.ok()) {  // $TMPDIR missing, read-only or full
    close();
    return e;
  }
  return success();
}

Error CaptureDevice::set_format(const PcmFormat& f) {
  if (link_ == nullptr) return fail(EBADF, "the device is not open");
  if (end_reason() == CaptureEnd::running) return fail(EBUSY, "the format cannot change while capturing");
  stop();
  {
    std::lock_guard lock(link_->mutex);
    link_->format = f;
  }
  if (const Error err = ask(Request::set_format); !err.ok()) return err;
  format_ = f;
  std::lock_guard lock(link_->spool_mutex);
  link_->spooled = 0;
  return spool_.truncate();
}

Error CaptureDevice::record(std::uint64_t max_frames) {
  if (link_ == nullptr) return fail(EBADF, "the device is not open");
  if (lost_) return fail(EIO, "the input stopped answering earlier and was given up");
  if (const Error e = end_capture(); !e.ok()) return e;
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
    link_->max_frames = max_frames;
    link_->ring_bytes = ring;
    link_->faults = faults_;
  }
  if (const Error err = ask(Request::start); !err.ok()) return err;
  // Capture runs into the ring from here; the earlier capture goes only now.
  loss_reported_ = false;
  take_end_ = UINT64_MAX;
  take_end_request_ = 0;
  hole_ = faults_.start_bytes / format_.block_align * format_.block_align;
  if (const Error e = spool_.truncate(hole_); !e.ok()) {
    ask(Request::stop);
    return e;
  }
  if (const Error e = writer_.start(*link_, spool_, writer_wake_ms, faults_.writer_stall_ms); !e.ok()) {
    ask(Request::stop);
    return e;
  }
  return success();
}

Error CaptureDevice::end_capture() noexcept {
  if (link_ == nullptr) return success();
  // A take that a failed save ended at its call ends its capture by itself once the audio thread
  // has read to there: nothing here waits on an audio server that may not answer, and the writer,
  // which ends with the capture, is joined by the next save.
  if (take_end_request_ != 0) return success();
  const Error e = lost_ ? success() : ask(Request::stop);
  writer_.finish();
  return e;
}

void CaptureDevice::stop() noexcept {
  end_capture();
}

void CaptureDevice::end_take_at(std::chrono::steady_clock::time_point called, bool stop) noexcept {
  AudioLink& l = *link_;
  if (lost_ || l.end.load() != CaptureEnd::running || take_end_request_ != 0 || take_end_ != UINT64_MAX)
    return;
  take_end_called_ = called;
  l.drain_at.store(called.time_since_epoch().count(), std::memory_order_relaxed);
  l.drain_stops.store(stop, std::memory_order_relaxed);
  take_end_request_ = l.drain_requested.fetch_add(1, std::memory_order_acq_rel) + 1;
  l.wake();
}

void CaptureDevice::collect_take_end() noexcept {
  if (take_end_request_ == 0) return;
  AudioLink& l = *link_;
  const std::uint64_t request = take_end_request_;
  take_end_request_ = 0;
  std::unique_lock lock(l.mutex);
  const auto deadline = std::min(
      answer_deadline(), take_end_called_ + std::chrono::milliseconds(kDrainMillis + kDrainSlackMillis));
  const auto served = [&] { return l.drain_done.load(std::memory_order_acquire) >= request; };
  if (l.state_cv.wait_until(lock, deadline,
                            [&] { return served() || l.end.load() != CaptureEnd::running; })) {
    if (served()) take_end_ = l.drain_frames * format_.block_align;
  } else {
    l.lost_audio = true;  // the audio thread does not answer: the audio due is not there
  }
}

Error CaptureDevice::save(const char* path) {
  if (link_ == nullptr) return fail(EBADF, "the device is not open");
  if (path == nullptr) return fail(EINVAL, "no file name");
  AudioLink& l = *link_;
  const auto called = std::chrono::steady_clock::now();

  // The destination first: one that cannot be opened fails before any wait for the audio server.
  // The take ends at this call all the same, and the capture with it once the audio thread has
  // read the audio due, so that a later save holds the same take.
  OutputFile out;
  if (const Error opened = out.open(path); !opened.ok()) {
    end_take_at(called, true);
    return opened.reason != nullptr ? opened : fail(opened.code, "the destination cannot be opened");
  }
  // The take ends at this call (or at that of an earlier save that failed): the audio thread reads
  // the audio due by then, which the input delivers a little later, and the take holds that much;
  // then all of it once the writer has spooled it. A capture no longer running ends where it ended.
  end_take_at(called, false);
  collect_take_end();
  // The take has ended: the capture ends too, and the writer spools all of it.
  end_capture();
  std::uint64_t bytes = std::min(l.captured.load(std::memory_order_acquire), take_end_);
  {
    std::lock_guard lock(l.spool_mutex);
    bytes = std::min(bytes, l.spooled);
  }
  bytes -= bytes % format_.block_align;  // a spool write cut short may end inside a frame
  bytes += hole_;
  // Under a file size limit lower than the take (set during it), the WAV holds what fits.
  const std::uint64_t fitting = fitting_data_bytes(out, format_, bytes);
  if (const Error e = write_wav(out, format_, spool_, fitting, true); !e.ok()) return e;
  const CaptureEnd end = l.end.load();
  if (loss_reported_) return success();
  // The file holds everything kept, but the take is not whole: say so once, so that the recording
  // is not taken for complete. A spool that could not be written says why (ENOSPC, EFBIG past a
  // file size limit), as does a WAV cut to the limit; the input lost or not answering, or an
  // overrun, is EIO.
  loss_reported_ = true;
  const int spool_error = l.spool_error.load();
  if (end == CaptureEnd::spool_failed && spool_error != 0)
    return fail(saved_though_not_whole(spool_error) ? spool_error : EIO,
                "the spool could not take more of the capture, which ended there");
  if (fitting < bytes) return fail(EFBIG, "the WAV file is cut to the file size limit (ulimit -f)");
  if (end == CaptureEnd::spool_failed || end == CaptureEnd::device_lost)
    return fail(EIO, "the input was lost during the take, which ended there");
  if (l.lost_audio.load()) return fail(EIO, "audio was lost during the take (an overrun, a stall)");
  loss_reported_ = false;
  return success();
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
  take_end_request_ = 0;
  take_end_ = UINT64_MAX;
  hole_ = 0;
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
