// SPDX-License-Identifier: MIT
// Windows: the recorder's MCI messages run on a thread of the module's, one after another in the
// order sent, while the command that sent them waits for each answer until its budget is spent.
// It is one thread for as long as a device is open: MCI devices belong to the thread that opened
// them (Wine's MCI refuses a device's messages from any other, MCIERR_INVALID_DEVICE_NAME).
// Windows' MCI waits inside a call for as long as the audio driver takes: under Wine, a stop waits
// for a frozen audio server until it answers again (4 s and more). Past the budget the command
// returns ETIMEDOUT and a message already running completes on the MCI thread afterwards; one not
// yet started is dropped, except a close, which still runs so that no device is left open. A
// message past the budget gives MCIERR_DEVICE_NOT_READY with ETIMEDOUT beside it; the message, if
// it had started, completes later on its own copy of the record (a device it opens is closed again).
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "platform/mci.h"

namespace audiocmd::platform {
namespace {

constexpr ULONGLONG kBudgetMillis = 1500;
constexpr std::size_t kLargestRecord = 64;

// The end of the budget of the command the calling thread last began (GetTickCount64), 0 before its
// first. Every recorder command begins one before its first message.
thread_local ULONGLONG command_deadline = 0;

struct Call {
  MCIDEVICEID device = 0;
  UINT message = 0;
  DWORD flags = 0;
  // The caller's record, copied: a caller that stops waiting may reuse or free its own.
  alignas(8) unsigned char record[kLargestRecord] = {};
  std::string file;  // MCI_SAVE's file name, likewise
  bool has_file = false;
  MCIERROR result = 0;
  bool started = false;
  bool done = false;
  bool abandoned = false;  // the caller stopped waiting for it
};

// The queue, the worker's presence, the open devices and every Call's state change under `lock`.
SRWLOCK lock = SRWLOCK_INIT;
CONDITION_VARIABLE answered = CONDITION_VARIABLE_INIT;
CONDITION_VARIABLE queued = CONDITION_VARIABLE_INIT;
std::deque<std::shared_ptr<Call>>* queue = nullptr;  // never freed: the worker may outlive a detach
bool worker_running = false;
int open_devices = 0;  // opened by the worker and not yet closed: it stays while there are any

void close_device(MCIDEVICEID device) {
  MCI_GENERIC_PARMS close{};
  mciSendCommandA(device, MCI_CLOSE, MCI_WAIT, reinterpret_cast<DWORD_PTR>(&close));
}

// The MCI thread: serves the queue until it is empty with no device open, then ends, releasing
// the reference on the module that keeps its code mapped while it runs (a module unloaded with a
// recording open therefore stays mapped, its thread idle, until the process ends).
DWORD WINAPI serve(LPVOID module) {
  for (;;) {
    AcquireSRWLockExclusive(&lock);
    while (queue->empty() && open_devices > 0) SleepConditionVariableSRW(&queued, &lock, INFINITE, 0);
    if (queue->empty()) {
      worker_running = false;
      ReleaseSRWLockExclusive(&lock);
      break;
    }
    const std::shared_ptr<Call> call = queue->front();
    queue->pop_front();
    call->started = true;
    ReleaseSRWLockExclusive(&lock);

    if (call->has_file) reinterpret_cast<MCI_SAVE_PARMSA*>(call->record)->lpfilename = call->file.c_str();
    const MCIERROR result =
        mciSendCommandA(call->device, call->message, call->flags, reinterpret_cast<DWORD_PTR>(call->record));

    // A device opened for a command that gave up on it is known to nobody else.
    bool closed_again = false;
    AcquireSRWLockExclusive(&lock);
    if (call->abandoned && call->message == MCI_OPEN && result == 0) {
      ReleaseSRWLockExclusive(&lock);
      close_device(reinterpret_cast<MCI_OPEN_PARMSA*>(call->record)->wDeviceID);
      closed_again = true;
      AcquireSRWLockExclusive(&lock);
    }
    if (result == 0 && call->message == MCI_OPEN && !closed_again) ++open_devices;
    if (result == 0 && call->message == MCI_CLOSE) --open_devices;
    call->result = result;
    call->done = true;
    WakeAllConditionVariable(&answered);
    ReleaseSRWLockExclusive(&lock);
  }
  FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
}

// Starts the MCI thread, under `lock`. False if no thread could be had.
bool start_worker() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&serve),
                          &module)) {
    return false;
  }
  HANDLE thread = CreateThread(nullptr, 0, serve, module, 0, nullptr);
  if (thread == nullptr) {
    FreeLibrary(module);
    return false;
  }
  CloseHandle(thread);
  worker_running = true;
  return true;
}

}  // namespace

void begin_command() noexcept {
  command_deadline = GetTickCount64() + kBudgetMillis;
}

MciResult send_command(MCIDEVICEID device, UINT message, DWORD flags, void* record,
                       std::size_t size) noexcept {
  if (size > kLargestRecord) return {MCIERR_NULL_PARAMETER_BLOCK, {}};
  std::shared_ptr<Call> call;
  try {
    call = std::make_shared<Call>();
    if (message == MCI_SAVE && static_cast<MCI_SAVE_PARMSA*>(record)->lpfilename != nullptr) {
      call->file = static_cast<MCI_SAVE_PARMSA*>(record)->lpfilename;
      call->has_file = true;
    }
  } catch (...) {
    return {MCIERR_OUT_OF_MEMORY, {}};
  }
  call->device = device;
  call->message = message;
  call->flags = flags;
  std::memcpy(call->record, record, size);

  const ULONGLONG due = command_deadline != 0 ? command_deadline : GetTickCount64() + kBudgetMillis;
  AcquireSRWLockExclusive(&lock);
  try {
    if (queue == nullptr) queue = new std::deque<std::shared_ptr<Call>>;
    queue->push_back(call);
  } catch (...) {
    ReleaseSRWLockExclusive(&lock);
    return {MCIERR_OUT_OF_MEMORY, {}};
  }
  if (!worker_running && !start_worker()) {
    queue->pop_back();
    ReleaseSRWLockExclusive(&lock);
    return {MCIERR_OUT_OF_MEMORY, fail(ENOMEM, "no thread for the MCI messages could be started")};
  }
  WakeAllConditionVariable(&queued);
  for (ULONGLONG now = GetTickCount64(); !call->done && now < due; now = GetTickCount64()) {
    SleepConditionVariableSRW(&answered, &lock, static_cast<DWORD>(due - now), 0);
  }
  if (!call->done) {
    // No answer in time. A message still waiting behind an earlier one is not sent at all, so a
    // failed command does nothing later; a close is, so that the device does not stay open.
    if (!call->started && message != MCI_CLOSE) {
      queue->erase(std::find(queue->begin(), queue->end(), call));
    } else {
      call->abandoned = true;
    }
    ReleaseSRWLockExclusive(&lock);
    return {MCIERR_DEVICE_NOT_READY, fail(ETIMEDOUT, "the MCI device did not answer within 1.5 s")};
  }
  // The answer back into the caller's record, its own file name pointer kept.
  if (call->has_file)
    reinterpret_cast<MCI_SAVE_PARMSA*>(call->record)->lpfilename =
        static_cast<MCI_SAVE_PARMSA*>(record)->lpfilename;
  std::memcpy(record, call->record, size);
  const MCIERROR result = call->result;
  ReleaseSRWLockExclusive(&lock);
  return {result, {}};
}

}  // namespace audiocmd::platform
