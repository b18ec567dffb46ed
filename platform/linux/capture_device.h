// One waveform-audio recording over ALSA: the device behind an MCI device ID. It holds the
// "default" capture PCM from open() to close(); record() starts the device's own capture thread
// (ALSA -> ByteRing) and spool writer thread (ByteRing -> SpoolFile), so the host's thread never
// waits on audio and a slow disk never stalls the capture; save() writes a WAV file of everything
// captured so far.
//
// Every member is called from one thread at a time (the host's); the two threads are internal.
// The destructor ends capture and releases everything.
#pragma once

#include <alsa/asoundlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "byte_ring.h"
#include "pcm_format.h"
#include "spool_file.h"

namespace audiocmd::platform {

// Why a capture ended (or that it still runs).
enum class CaptureEnd { running, stopped, end_position, size_limit, device_lost, spool_failed };

class CaptureDevice {
 public:
  CaptureDevice() = default;
  CaptureDevice(const CaptureDevice&) = delete;
  CaptureDevice& operator=(const CaptureDevice&) = delete;
  ~CaptureDevice();

  // Opens "default" for capture in kDefaultPcmFormat and creates the spool. Returns 0 or an errno
  // value: EBUSY (input in use), ENODEV (no input, or none that takes the default format), or the
  // spool's own failure.
  int open();

  // Checks `format` against what the PCM can deliver and installs it; on refusal the earlier
  // format stays. Not while capturing (EBUSY). 0 or EINVAL (a format the input cannot deliver).
  int set_format(const PcmFormat& format);
  const PcmFormat& format() const { return format_; }

  // Starts a new capture from position 0 (discarding an earlier one) that ends by itself after
  // `max_frames` frames or at the WAV size limit, whichever comes first. Returns once the PCM runs.
  // 0 or an errno value (EIO: the input is gone).
  int record(std::uint64_t max_frames);

  // Writes a WAV file of everything captured up to this call to `path`, while capture may go on.
  // On failure capture goes on, and what was captured stays for a later save. Returns 0 or the
  // errno value of the failure, as the file system gave it (EISDIR, ENOSPC, ENAMETOOLONG, ...).
  // After the spool could not be written (capture then ended early), the first save writes the
  // file all the same and returns EIO; later saves of that capture succeed.
  int save(const char* path);

  // Ends capture and joins the threads; what was captured stays. Safe at any time.
  void stop() noexcept;

  // Ends capture, releases the PCM and deletes the spool. Safe at any time, any number of times.
  void close() noexcept;

  // Lowers the WAV size limit (bytes of sample data) for tests of the limit. Before record().
  void set_size_limit_for_testing(std::uint32_t bytes) { size_limit_override_ = bytes; }

  // Makes the spool writer sleep this long before its first write, as a stalled disk would.
  // Before record(); for tests.
  void set_writer_stall_for_testing(int ms) { writer_stall_ms_ = ms; }

  // For tests and benchmarks: counts of the current or last capture (any thread).
  std::uint64_t xruns() const { return xruns_.load(); }
  std::uint64_t captured_bytes() const { return captured_.load(); }
  CaptureEnd end_reason() const { return end_.load(); }

 private:
  void capture_loop() noexcept;
  // Has the capture thread read what the input holds right now; returns when it has (or soon).
  void drain_input() noexcept;
  void writer_loop() noexcept;
  int install(const PcmFormat& format);
  std::uint32_t size_limit() const;

  snd_pcm_t* pcm_ = nullptr;
  PcmFormat format_ = kDefaultPcmFormat;
  snd_pcm_uframes_t period_frames_ = 0;
  SpoolFile spool_;
  ByteRing ring_;
  std::thread capture_thread_;
  std::thread writer_thread_;
  std::uint64_t max_frames_ = 0;
  std::uint32_t size_limit_override_ = 0;
  int writer_stall_ms_ = 0;
  int writer_wake_ms_ = 1000;

  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> capture_done_{false};
  std::atomic<std::uint64_t> captured_{0};  // bytes the capture thread committed to the ring
  std::atomic<std::uint64_t> xruns_{0};
  bool spool_failure_reported_ = false;  // host thread only
  // A save's request to read the input's buffer at once, and the last request the thread served.
  std::atomic<std::uint64_t> drain_requested_{0};
  std::atomic<std::uint64_t> drain_done_{0};
  std::atomic<CaptureEnd> end_{CaptureEnd::stopped};

  // Between the writer and the rest. capture_done_ changes under it too, so the writer's wait
  // sees it; writer_cv_ wakes the writer, spool_cv_ tells waiters that spooled_ grew.
  std::mutex spool_mutex_;
  std::condition_variable writer_cv_;
  std::condition_variable spool_cv_;
  std::uint64_t spooled_ = 0;
  bool writer_done_ = true;
  bool flush_requested_ = false;
};

}  // namespace audiocmd::platform
