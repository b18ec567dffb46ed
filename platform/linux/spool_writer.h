// SPDX-License-Identifier: MIT
// The spool writer of a capture: a thread that moves what the audio thread committed to the ring
// into the spool file, a few times a second or at once when asked (a save, the capture's end), so
// that the audio thread never waits on the disk. A spool that cannot be written ends the capture
// (CaptureEnd::spool_failed) and keeps everything it took.
#pragma once

#include <thread>

#include "audio_link.h"
#include "spool_file.h"

namespace audiocmd::platform {

class SpoolWriter {
 public:
  SpoolWriter() = default;
  SpoolWriter(const SpoolWriter&) = delete;
  SpoolWriter& operator=(const SpoolWriter&) = delete;
  ~SpoolWriter() { finish(); }

  // Starts the thread for the capture just started on `link`, appending to `spool`, waking every
  // `wake_ms` at most; `stall_ms` delays its first write (tests). Fails with ENOMEM only.
  Error start(AudioLink& link, SpoolFile& spool, int wake_ms, int stall_ms) noexcept;
  // Waits for the thread, which ends once the capture has ended and the ring is spooled.
  void finish() noexcept {
    if (thread_.joinable()) thread_.join();
  }

 private:
  static void run(AudioLink& l, SpoolFile& spool, int wake_ms, int stall_ms) noexcept;

  std::thread thread_;
};

}  // namespace audiocmd::platform
