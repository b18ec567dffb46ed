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

#include <cstdint>
#include <memory>
#include <thread>

#include "capture_settings.h"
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

  // Opens "default" for capture in kDefaultPcmFormat and creates the spool. Returns 0 or an errno
  // value: EBUSY (input in use), ENODEV (no input, or none that takes the default format),
  // ETIMEDOUT (the audio server does not answer), or the spool's own failure.
  int open();

  // Checks `format` against what the PCM can deliver and installs it; on refusal the earlier
  // format stays. Not while capturing (EBUSY). 0, EINVAL (a format the input cannot deliver),
  // ETIMEDOUT or EIO (the input does not answer, or no longer).
  int set_format(const PcmFormat& format);
  const PcmFormat& format() const { return format_; }

  // Starts a new capture from position 0 (discarding an earlier one) that ends by itself after
  // `max_frames` frames or at the WAV size limit, whichever comes first. Returns once the PCM runs.
  // 0 or an errno value (EIO: the input is gone; ETIMEDOUT: it does not answer). A failure keeps
  // the earlier capture for a save.
  int record(std::uint64_t max_frames);

  // Ends the take at this call: writes a WAV file of the audio due by the moment of the call to
  // `path`, and ends the capture. A spool on the destination's file system becomes the file
  // itself. On failure what was captured stays for a later save, which holds the same audio.
  // Returns 0 or the errno value of the failure, as the file system gave it (EISDIR, ENOSPC,
  // ENAMETOOLONG, ...). A capture that lost audio (the input lost or not answering, 10 ms or
  // more dropped, a spool that could not be written) is saved all the same, with everything kept,
  // but its first save returns EIO (or the spool's errno), so that the recording is not taken for
  // complete; later saves of that capture succeed.
  int save(const char* path);

  // Ends capture; what was captured stays. Safe at any time.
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
  int ask(Request request) noexcept;
  // Leaves a thread that does not answer to itself (see above).
  void give_up_audio_thread() noexcept;
  // stop(), with the audio thread's answer: 0, or ETIMEDOUT when it gave none.
  int end_capture() noexcept;
  // close(); waiting for the audio thread as long as it takes unless `may_give_up`.
  void shut(bool may_give_up) noexcept;
  std::uint32_t size_limit() const;

  std::shared_ptr<AudioLink> link_;
  std::thread audio_thread_;
  SpoolWriter writer_;
  PcmFormat format_ = kDefaultPcmFormat;
  SpoolFile spool_;
  bool lost_ = false;  // the audio thread was given up: no more requests to it
  CaptureFaults faults_;
  bool loss_reported_ = false;
  std::uint64_t take_end_ = UINT64_MAX;  // bytes of the capture up to the call of its first save
};

}  // namespace audiocmd::platform
