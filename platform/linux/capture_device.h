// SPDX-License-Identifier: MIT
// One waveform-audio recording over ALSA: the device behind an MCI device ID. From open() to
// close() it has an audio thread of its own that alone talks to ALSA: it opens the "default"
// capture PCM, sets its format, and while capturing reads it into a ByteRing, waking when the PCM
// has data or when the device asks something of it. A spool writer thread moves the ring to a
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

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "pcm_format.h"
#include "spool_file.h"

namespace audiocmd::platform {

// Why a capture ended (or that it still runs).
enum class CaptureEnd { running, stopped, end_position, size_limit, device_lost, spool_failed };

// How long a command waits for the audio thread to answer before it gives the input up.
inline constexpr int kAnswerMillis = 1500;

struct AudioLink;  // what the device shares with its audio thread (capture_device.cpp)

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

  // Writes a WAV file of everything captured up to this call to `path`, while capture may go on.
  // On failure capture goes on, and what was captured stays for a later save. Returns 0 or the
  // errno value of the failure, as the file system gave it (EISDIR, ENOSPC, ENAMETOOLONG, ...).
  // A capture that lost audio (the input lost or not answering, an overrun, a spool that could
  // not be written) is saved all the same, with everything kept, but its first save returns EIO,
  // so that the recording is not taken for complete; later saves of that capture succeed.
  int save(const char* path);

  // Ends capture; what was captured stays. Safe at any time.
  void stop() noexcept;

  // Ends capture, releases the PCM and deletes the spool. Safe at any time, any number of times.
  void close() noexcept;

  // Lowers the WAV size limit (bytes of sample data) for tests of the limit. Before record().
  void set_size_limit_for_testing(std::uint32_t bytes) { size_limit_override_ = bytes; }

  // Makes the spool writer sleep this long before its first write, as a stalled disk would.
  // Before record(); for tests.
  void set_writer_stall_for_testing(int ms) { writer_stall_ms_ = ms; }

  // Makes the audio thread stop reading for `ms` once `after_frames` frames are captured, as a
  // thread starved of the CPU would, so that the input overruns. After open(), before record();
  // for tests.
  void set_capture_stall_for_testing(std::uint64_t after_frames, int ms);

  // For tests and benchmarks: counts of the current or last capture (any thread).
  std::uint64_t xruns() const;
  std::uint64_t captured_bytes() const;
  CaptureEnd end_reason() const;

 private:
  // Asks the audio thread to run the request already set in link_ and waits for its answer.
  int ask(int request, int wait_ms) noexcept;
  // Leaves a thread that does not answer to itself (see above).
  void give_up_audio_thread() noexcept;
  // stop(), with the audio thread's answer: 0, or ETIMEDOUT when it gave none.
  int end_capture() noexcept;
  void finish_writer() noexcept;
  // close(); waiting for the audio thread as long as it takes unless `may_give_up`.
  void shut(bool may_give_up) noexcept;
  void writer_loop() noexcept;
  std::uint32_t size_limit() const;

  std::shared_ptr<AudioLink> link_;
  std::thread audio_thread_;
  std::thread writer_thread_;
  PcmFormat format_ = kDefaultPcmFormat;
  SpoolFile spool_;
  bool lost_ = false;  // the audio thread was given up: no more requests to it
  std::uint32_t size_limit_override_ = 0;
  int writer_stall_ms_ = 0;
  int writer_wake_ms_ = 1000;
  bool loss_reported_ = false;
};

}  // namespace audiocmd::platform
