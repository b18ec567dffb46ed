// SPDX-License-Identifier: MIT
#include "spool_writer.h"

#include <cerrno>
#include <chrono>

#include "thread_signals.h"

namespace audiocmd::platform {

Error SpoolWriter::start(AudioLink& link, SpoolFile& spool, int wake_ms, int stall_ms) noexcept {
  finish();
  {
    std::lock_guard lock(link.spool_mutex);
    link.spooled = 0;
    link.writer_done = false;
    link.flush_requested = false;
  }
  try {
    thread_ = std::thread([&link, &spool, wake_ms, stall_ms] { run(link, spool, wake_ms, stall_ms); });
  } catch (...) {
    std::lock_guard lock(link.spool_mutex);
    link.writer_done = true;
    return fail(ENOMEM, "no thread for the spool writer could be started");
  }
  return success();
}

void SpoolWriter::run(AudioLink& l, SpoolFile& spool, int wake_ms, int stall_ms) noexcept {
  hold_file_signals();
  bool failed = false;
  if (stall_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
  std::unique_lock lock(l.spool_mutex);
  while (true) {
    // Wakes a few times a second, or at once for a save or the end of the capture: the capture
    // thread itself never waits for the writer nor signals it per period.
    l.writer_cv.wait_for(lock, std::chrono::milliseconds(wake_ms),
                         [&] { return l.flush_requested || l.capture_done; });
    l.flush_requested = false;
    const bool done = l.capture_done;
    lock.unlock();
    std::uint64_t written = 0;
    for (std::span<const std::uint8_t> data = l.ring.readable(); !data.empty(); data = l.ring.readable()) {
      if (!failed) {
        const std::uint64_t before = spool.size();
        if (const Error e = spool.append(data.data(), data.size()); !e.ok()) {
          // Disk full, a file size limit, a failing disk: keep what is spooled, the part of this
          // write that fitted included; end the capture, drain the ring unsaved.
          failed = true;
          l.spool_error = e.code;
          l.set_end(CaptureEnd::spool_failed);
          std::lock_guard request(l.mutex);
          if (l.sent == l.answered) {
            l.request = Request::stop;
            ++l.sent;
            l.wake();
          }
        }
        written += spool.size() - before;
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

}  // namespace audiocmd::platform
