// SPDX-License-Identifier: MIT
// One waveform-audio recording over ALSA: the device behind an MCI device ID. From open() to
// close() it has an audio thread of its own that alone talks to ALSA (audio_thread.h), reading
// into a ByteRing while capturing; a spool writer thread (spool_writer.h) moves the ring to a
// SpoolFile, so the host's thread never waits on audio and a slow disk never stalls the capture;
// save() writes a WAV file of everything captured so far.
//
// An audio server that stops answering can hold the audio thread inside the audio library for a
// minute. The device waits for its audio thread a bounded time only (kAnswerMillis); past that the
// thread is left to end by itself, owning everything it touches (a shared AudioLink), the input
// counts as lost and the recording kept so far can still be saved.
//
// Every member is called from one thread at a time (the host's); the threads are internal.
// The destructor ends capture and releases everything; unlike close(), it waits for an audio
// thread that does not answer, as the module's code may be about to go away.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "capture_settings.h"
#include "common/error.h"
#include "pcm_format.h"
#include "spool_file.h"
#include "spool_writer.h"

namespace audiocmd::platform {

struct AudioLink;  // what the device shares with its threads (audio_link.h)
enum class Request;

class CaptureDevice {
 public:
  CaptureDevice();
  CaptureDevice(const CaptureDevice&) = delete;
  CaptureDevice& operator=(const CaptureDevice&) = delete;
  ~CaptureDevice();

  // Opens "default" for capture in kDefaultPcmFormat and creates the spool. Fails with EBUSY (input
  // in use), ENODEV (no input, or none that takes the default format), ETIMEDOUT (the audio server
  // does not answer), or the spool's own failure.
  Error open();

  // Checks `format` against what the PCM can deliver and installs it; on refusal the earlier
  // format stays. Not while capturing (EBUSY). Fails with EINVAL (a format the input cannot
  // deliver), ETIMEDOUT or EIO (the input does not answer, or no longer).
  Error set_format(const PcmFormat& format);
  const PcmFormat& format() const { return format_; }

  // Starts a new capture from position 0 (discarding an earlier one) that ends by itself after
  // `max_frames` frames. Returns once the PCM runs. Fails with EIO (the input is gone) or ETIMEDOUT
  // (it does not answer); a failure keeps the earlier capture for a save.
  Error record(std::uint64_t max_frames);

  // Ends the take at this call: writes a WAV file of the audio due by the moment of the call to
  // `path` (RF64 past the RIFF size limit), and ends the capture. The destination is opened first:
  // one that cannot be opened fails at once, before any wait for the audio server, and the take
  // still ends at this call (the capture stops as soon as the audio thread can). A spool on the
  // destination's file system becomes the file itself. On failure what was captured stays for a
  // later save, which holds the same audio. Fails with the errno of the failure, as the file system
  // gave it (EISDIR, ENOSPC, ENAMETOOLONG, ...). A take that is not whole (the input lost or not
  // answering, 10 ms or more dropped, a spool that could not be written, a WAV cut to the file size
  // limit) is saved all the same, with everything kept, but its first save fails with EIO (or
  // EFBIG, ENOSPC for the file size limit or the spool's own errno), so that the recording is not
  // taken for complete; later saves of that capture succeed.
  Error save(const char* path);

  // Ends capture; what was captured stays. Safe at any time. After a save that failed, whose take
  // ends at its call already, it returns at once.
  void stop() noexcept;

  // Ends capture, releases the PCM and deletes the spool. Safe at any time, any number of times.
  void close() noexcept;

  // Faults for tests, taking effect at the next record().
  void set_faults_for_testing(const CaptureFaults& faults) { faults_ = faults; }

  // For tests and benchmarks: counts of the current or last capture (any thread).
  std::uint64_t xruns() const;
  std::uint64_t captured_bytes() const;
  CaptureEnd end_reason() const;

 private:
  // Asks the audio thread to run the request already set in link_ and waits for its answer.
  Error ask(Request request) noexcept;
  // Leaves a thread that does not answer to itself (see above).
  void give_up_audio_thread() noexcept;
  // stop(), with the audio thread's answer: ETIMEDOUT when it gave none.
  Error end_capture() noexcept;
  // The take ends at `called`: asks the audio thread for the audio due by then, without waiting,
  // unless the take has an end already; with `stop`, the capture ends there too.
  void end_take_at(std::chrono::steady_clock::time_point called, bool stop) noexcept;
  // Waits (within the command's budget) for the audio thread's answer to end_take_at(): the take's
  // bytes, or a loss when the audio due does not come.
  void collect_take_end() noexcept;
  // close(); waiting for the audio thread as long as it takes unless `may_give_up`.
  void shut(bool may_give_up) noexcept;

  std::shared_ptr<AudioLink> link_;
  std::thread audio_thread_;
  SpoolWriter writer_;
  PcmFormat format_ = kDefaultPcmFormat;
  SpoolFile spool_;
  bool lost_ = false;  // the audio thread was given up: no more requests to it
  CaptureFaults faults_;
  bool loss_reported_ = false;
  std::uint64_t take_end_ = UINT64_MAX;  // bytes of the capture up to the call of its first save
  // A request for the audio due by a save's call that is not collected yet, and that call.
  std::uint64_t take_end_request_ = 0;
  std::chrono::steady_clock::time_point take_end_called_{};
  std::uint64_t hole_ = 0;  // bytes the spool starts with (CaptureFaults::start_bytes)
};

}  // namespace audiocmd::platform
