// SPDX-License-Identifier: MIT
// mciSendCommandA over our ALSA capture devices. Serves the operations the recorder needs:
//   MCI_OPEN   type id MCI_DEVTYPE_WAVEFORM_AUDIO, element "" (a new, untitled recording): opens
//              "default" for capture, writes the new ID into wDeviceID.
//   MCI_SET    the MCI_WAVE_SET_* format fields (those not flagged keep their value).
//   MCI_RECORD from 0 (MCI_FROM with dwFrom 0, or no MCI_FROM), overwriting, to dwTo milliseconds
//              (MCI_TO), else without end; returns once capture runs.
//   MCI_SAVE   MCI_SAVE_FILE lpfilename: a WAV file (RF64 past 4 GiB) of what was captured until
//              now.
//   MCI_STOP   ends capture; what was captured stays for a save.
//   MCI_CLOSE  ends capture, releases the input, deletes the spool.
// Every other message gets MCIERR_UNRECOGNIZED_COMMAND and every flag not named here
// MCIERR_UNRECOGNIZED_KEYWORD (MCI_WAIT is taken by every message but MCI_RECORD). MCI_NOTIFY is
// refused: there is no window to notify.
//
// A failure keeps, beside its MCI code, the error it came from, its errno and reason
// (platform::send_command, declared in platform/mci.h, returns both; mciSendCommandA only the
// code): the code says what kind of failure it was, the error which one exactly, so the recorder
// can report the same errno as every other command that meets the same fault.
//
// Devices live in a table whose destructor closes them all, so a module unloaded (or a process
// ending) while a device is open or capturing leaves no thread running and no spool behind. At the
// unload it waits for an audio server that does not answer as long as that takes, since the
// device's thread will return into the module's code; at the process's end it waits a command's
// 1.5 s at most, as the code stays until the process has gone.
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "capture_device.h"
#include "platform/mci.h"
#include "thread_signals.h"

namespace {

using audiocmd::Error;
using audiocmd::platform::CaptureDevice;
using audiocmd::platform::MciResult;
using audiocmd::platform::PcmFormat;

extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dso_handle) noexcept;

// Whether the process is ending (exit(), or main returning) rather than the module being unloaded.
// Both run the table's destructor; only the unload takes the code away. A function of the C
// library, registered as an exit handler with no shared object of ours behind it, runs at exit
// only (an unload runs the handlers of the object it unloads), and before the destructor, which was
// registered before it: it clears the error indicator of a stream of our own, set here. The stream
// is never closed: the registration outlives the module.
std::FILE* exit_marker = nullptr;

void watch_for_exit() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::FILE* marker = ::fmemopen(nullptr, 1, "r");
    if (marker == nullptr) return;
    std::fputc('x', marker);  // a write to a stream open for reading sets its error indicator
    if (std::ferror(marker) == 0 ||
        __cxa_atexit(reinterpret_cast<void (*)(void*)>(&std::clearerr), marker, nullptr) != 0)
      return;
    exit_marker = marker;
  });
}

bool process_ending() {
  return exit_marker != nullptr && std::ferror(exit_marker) == 0;
}

// The MCI code for an errno value met by a device: the one table from errno to MCI. Values not
// in it get `otherwise`, the code for the message's own kind of failure.
MCIERROR mci_error(int host, MCIERROR otherwise) {
  static constexpr struct {
    int host;
    MCIERROR mci;
  } kTable[] = {
      {ENOENT, MCIERR_FILE_NOT_FOUND},        {ENOTDIR, MCIERR_FILE_NOT_FOUND},
      {EACCES, MCIERR_FILE_NOT_SAVED},        {EPERM, MCIERR_FILE_NOT_SAVED},
      {EROFS, MCIERR_FILE_NOT_SAVED},         {EISDIR, MCIERR_FILE_NOT_SAVED},
      {ENAMETOOLONG, MCIERR_INVALID_FILE},    {EINVAL, MCIERR_OUTOFRANGE},
      {ENOMEM, MCIERR_OUT_OF_MEMORY},         {EBUSY, MCIERR_WAVE_INPUTSINUSE},
      {ENODEV, MCIERR_WAVE_INPUTSUNSUITABLE}, {EBADF, MCIERR_INVALID_DEVICE_ID},
  };
  for (const auto& entry : kTable) {
    if (entry.host == host) return entry.mci;
  }
  return otherwise;
}

// A device's result with its MCI code.
MciResult from_host(const Error& host, MCIERROR otherwise) {
  return {host.ok() ? 0 : mci_error(host.code, otherwise), host};
}

// A failure of the layer's own, with no error behind it (an unknown message or flag).
MciResult refused(MCIERROR code) {
  return {code, {}};
}

class DeviceTable {
 public:
  DeviceTable() {
    instance_ = this;
    pthread_atfork(lock_for_fork, unlock_after_fork, forget_in_child);
  }

  ~DeviceTable() {
    instance_ = nullptr;
    std::map<MCIDEVICEID, std::shared_ptr<CaptureDevice>> devices;
    std::vector<Closing> closing;
    {
      std::lock_guard lock(mutex_);
      devices.swap(devices_);
      closing.swap(closing_);
    }
    for (Closing& c : closing) c.thread.join();
    if (process_ending()) {
      // One command's budget for them all; a thread that does not answer is left to the end.
      audiocmd::platform::begin_command_budget();
      for (auto& entry : devices) entry.second->close();
    }
    devices.clear();  // each CaptureDevice's destructor ends its capture and frees its spool
  }

  MciResult open(MCIDEVICEID& id) {
    watch_for_exit();  // after the table: its handler runs before the table's destructor
    auto device = std::make_unique<CaptureDevice>();
    Error err = device->open();
    if (err.code == EBUSY && finish_closing()) err = device->open();  // an input of one stream, ours
    if (!err.ok()) return from_host(err, MCIERR_CANNOT_LOAD_DRIVER);
    std::lock_guard lock(mutex_);
    do {
      id = next_++;
    } while (id == 0 || devices_.count(id) != 0);
    devices_.emplace(id, std::move(device));
    return {};
  }

  CaptureDevice* find(MCIDEVICEID id) {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(id);
    return it == devices_.end() ? nullptr : it->second.get();
  }

  // Closes the device after the command has returned: ending its capture, releasing the input and
  // freeing a long take's spool cost tens of milliseconds, and nothing waits on them. A save
  // before the close has made its file durable already. Threads of earlier closes are joined here
  // once done, and all of them when the table goes.
  bool close(MCIDEVICEID id) {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(id);
    if (it == devices_.end()) return false;
    std::erase_if(closing_, [](Closing& c) {
      if (!c.done->load()) return false;
      c.thread.join();
      return true;
    });
    std::shared_ptr<CaptureDevice> device = std::move(it->second);
    devices_.erase(it);
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      closing_.push_back({std::thread([device, done] {
                            audiocmd::platform::hold_file_signals();
                            device->close();
                            *done = true;
                          }),
                          done});
    } catch (...) {
      device->close();  // no thread to spare: here and now
    }
    return true;
  }

  // Waits for the closes still running; true when there were any.
  bool finish_closing() noexcept {
    std::vector<Closing> closing;
    {
      std::lock_guard lock(mutex_);
      closing.swap(closing_);
    }
    for (Closing& c : closing) c.thread.join();
    return !closing.empty();
  }

 private:
  struct Closing {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // The table is whole across a fork(): the lock is held only for lookups and edits of the map,
  // never while a device talks to ALSA (which may fork to start an audio server).
  static void lock_for_fork() {
    if (instance_ != nullptr) instance_->mutex_.lock();
  }
  static void unlock_after_fork() {
    if (instance_ != nullptr) instance_->mutex_.unlock();
  }
  // In the child, the devices are the parent's: their capture threads are not in this process, and
  // their ALSA handles and spools share the parent's connection to the audio server and file
  // offsets. Closing them would join threads that do not exist and disturb the parent's capture, so
  // the child forgets them: never closed, never freed (kept reachable, not leaked), their IDs
  // unknown from now on. Commands in the child see no open device, and its exit joins nothing.
  static void forget_in_child() {
    if (instance_ == nullptr) return;
    static auto* const forgotten = new std::vector<std::shared_ptr<CaptureDevice>>;
    static auto* const forgotten_closes = new std::vector<Closing>;
    for (auto& entry : instance_->devices_) forgotten->push_back(std::move(entry.second));
    instance_->devices_.clear();
    // The parent's closing threads are not in this process either: never joined here.
    for (Closing& c : instance_->closing_) forgotten_closes->push_back(std::move(c));
    instance_->closing_.clear();
    instance_->mutex_.unlock();
  }

  static inline DeviceTable* instance_ = nullptr;
  std::mutex mutex_;
  std::map<MCIDEVICEID, std::shared_ptr<CaptureDevice>> devices_;
  std::vector<Closing> closing_;
  MCIDEVICEID next_ = 1;
};

DeviceTable& devices() {
  static DeviceTable table;
  return table;
}

bool only(DWORD_PTR flags, DWORD_PTR allowed) {
  return (flags & ~allowed) == 0;
}

MciResult do_open(DWORD_PTR flags, MCI_OPEN_PARMSA* p) {
  if (!only(flags, MCI_WAIT | MCI_OPEN_TYPE | MCI_OPEN_TYPE_ID | MCI_OPEN_ELEMENT)) {
    return refused(MCIERR_UNRECOGNIZED_KEYWORD);
  }
  // The device is opened by its type number only.
  if ((flags & MCI_OPEN_TYPE) == 0 || (flags & MCI_OPEN_TYPE_ID) == 0 ||
      (reinterpret_cast<DWORD_PTR>(p->lpstrDeviceType) & 0xFFFF) != MCI_DEVTYPE_WAVEFORM_AUDIO) {
    return refused(MCIERR_INVALID_DEVICE_NAME);
  }
  // Only new, untitled recordings: opening an existing file is not offered.
  if ((flags & MCI_OPEN_ELEMENT) != 0 && p->lpstrElementName != nullptr && *p->lpstrElementName != '\0') {
    return refused(MCIERR_UNSUPPORTED_FUNCTION);
  }
  MCIDEVICEID id = 0;
  const MciResult result = devices().open(id);
  if (result.code == 0) p->wDeviceID = id;
  return result;
}

MciResult do_set(CaptureDevice& device, DWORD_PTR flags, const MCI_WAVE_SET_PARMS* p) {
  constexpr DWORD_PTR kFormatFlags = MCI_WAVE_SET_FORMATTAG | MCI_WAVE_SET_CHANNELS |
                                     MCI_WAVE_SET_SAMPLESPERSEC | MCI_WAVE_SET_AVGBYTESPERSEC |
                                     MCI_WAVE_SET_BLOCKALIGN | MCI_WAVE_SET_BITSPERSAMPLE;
  if (!only(flags, MCI_WAIT | kFormatFlags)) return refused(MCIERR_UNRECOGNIZED_KEYWORD);
  if ((flags & kFormatFlags) == 0) return refused(MCIERR_UNSUPPORTED_FUNCTION);
  PcmFormat f = device.format();
  if (flags & MCI_WAVE_SET_FORMATTAG) f.format_tag = p->wFormatTag;
  if (flags & MCI_WAVE_SET_CHANNELS) f.channels = p->nChannels;
  if (flags & MCI_WAVE_SET_SAMPLESPERSEC) f.samples_per_sec = p->nSamplesPerSec;
  if (flags & MCI_WAVE_SET_BITSPERSAMPLE) f.bits_per_sample = p->wBitsPerSample;
  // Values not given follow from the others.
  const std::uint32_t align = f.channels * (f.bits_per_sample / 8u);
  f.block_align = (flags & MCI_WAVE_SET_BLOCKALIGN) ? p->nBlockAlign : static_cast<std::uint16_t>(align);
  f.avg_bytes_per_sec =
      (flags & MCI_WAVE_SET_AVGBYTESPERSEC) ? p->nAvgBytesPerSec : f.block_align * f.samples_per_sec;
  return from_host(device.set_format(f), MCIERR_WAVE_SETINPUTUNSUITABLE);
}

MciResult do_record(CaptureDevice& device, DWORD_PTR flags, const MCI_RECORD_PARMS* p) {
  if (!only(flags, MCI_FROM | MCI_TO | MCI_RECORD_OVERWRITE)) return refused(MCIERR_UNRECOGNIZED_KEYWORD);
  if ((flags & (MCI_FROM | MCI_TO)) != 0 && p == nullptr) return refused(MCIERR_NULL_PARAMETER_BLOCK);
  if ((flags & MCI_FROM) != 0 && p->dwFrom != 0) return refused(MCIERR_OUTOFRANGE);
  std::uint64_t max_frames = UINT64_MAX;
  if ((flags & MCI_TO) != 0) max_frames = std::uint64_t{p->dwTo} * device.format().samples_per_sec / 1000;
  return from_host(device.record(max_frames), MCIERR_HARDWARE);
}

}  // namespace

void audiocmd::platform::begin_command() noexcept {
  begin_command_budget();
}

void audiocmd::platform::finish_closing() noexcept {
  devices().finish_closing();
}

namespace {

// Every message, with the error behind a failure.
MciResult dispatch(MCIDEVICEID id, UINT message, DWORD_PTR flags, DWORD_PTR params) noexcept {
  try {
    if ((flags & MCI_NOTIFY) != 0) return refused(MCIERR_UNSUPPORTED_FUNCTION);
    if (message == MCI_OPEN) {
      if (params == 0) return refused(MCIERR_NULL_PARAMETER_BLOCK);
      return do_open(flags, reinterpret_cast<MCI_OPEN_PARMSA*>(params));
    }
    if (message != MCI_SET && message != MCI_RECORD && message != MCI_SAVE && message != MCI_STOP &&
        message != MCI_CLOSE) {
      return refused(MCIERR_UNRECOGNIZED_COMMAND);
    }
    if (message == MCI_CLOSE) {
      if (!only(flags, MCI_WAIT)) return refused(MCIERR_UNRECOGNIZED_KEYWORD);
      return refused(devices().close(id) ? 0 : MCIERR_INVALID_DEVICE_ID);
    }
    CaptureDevice* device = devices().find(id);
    if (device == nullptr) return refused(MCIERR_INVALID_DEVICE_ID);
    switch (message) {
      case MCI_SET:
        if (params == 0) return refused(MCIERR_NULL_PARAMETER_BLOCK);
        return do_set(*device, flags, reinterpret_cast<const MCI_WAVE_SET_PARMS*>(params));
      case MCI_RECORD:
        return do_record(*device, flags, reinterpret_cast<const MCI_RECORD_PARMS*>(params));
      case MCI_STOP:
        if (!only(flags, MCI_WAIT)) return refused(MCIERR_UNRECOGNIZED_KEYWORD);
        device->stop();
        return {};
      default: {  // MCI_SAVE
        if (!only(flags, MCI_WAIT | MCI_SAVE_FILE)) return refused(MCIERR_UNRECOGNIZED_KEYWORD);
        if ((flags & MCI_SAVE_FILE) == 0 || params == 0) return refused(MCIERR_FILENAME_REQUIRED);
        const char* path = reinterpret_cast<const MCI_SAVE_PARMSA*>(params)->lpfilename;
        if (path == nullptr) return refused(MCIERR_FILENAME_REQUIRED);
        return from_host(device->save(path), MCIERR_FILE_WRITE);
      }
    }
  } catch (const std::bad_alloc&) {
    return {MCIERR_OUT_OF_MEMORY, audiocmd::fail(ENOMEM, "out of memory")};
  } catch (...) {
    return refused(MCIERR_INTERNAL);
  }
}

}  // namespace

audiocmd::platform::MciResult audiocmd::platform::send_command(MCIDEVICEID device, UINT message, DWORD flags,
                                                               void* record, std::size_t) noexcept {
  return dispatch(device, message, flags, reinterpret_cast<DWORD_PTR>(record));
}

MCIERROR mciSendCommandA(MCIDEVICEID id, UINT message, DWORD_PTR flags, DWORD_PTR params) noexcept {
  return dispatch(id, message, flags, params).code;
}
