// SPDX-License-Identifier: MIT
#include "module/exports.h"

#include <cerrno>
#include <new>

#include "common/error.h"
#include "common/error_channel.h"
#include "converter/wav_to_mp3.h"
#include "platform/command_lock.h"
#include "recorder/recorder.h"

namespace {

// The host's core data. Stored, never read.
void* CoreDataPtr = nullptr;

// Runs one command body, turning anything it throws into an error code, and publishes the outcome
// on the calling thread.
template <typename Body>
void run_command(Body&& body) noexcept {
  int code = 0;
  try {
    code = body().code;
  } catch (const std::bad_alloc&) {
    code = ENOMEM;
  } catch (...) {
    code = EIO;
  }
  audiocmd::publish_last_error(code);
}

// A recorder command under the module-wide lock: the recorder's state is the module's own, so calls
// from several threads take turns.
template <typename Body>
void run_recorder_command(Body&& body) noexcept {
  run_command([&] {
    const audiocmd::platform::CommandLock lock;
    return body();
  });
}

}  // namespace

// The module needs no set-up beyond its statics. Its tear-down closes the recording still open, as
// the unload would, but within a command's budget: the unload must wait for an audio server that
// does not answer (its thread would return into code that is gone), the tear-down need not.
void Constructor() noexcept {}

void Destructor() noexcept {
  try {
    const audiocmd::platform::CommandLock lock;
    audiocmd::recorder::close_recording();
  } catch (...) {
  }
}

void ReceiveCoreDataPtr(void* core_data) noexcept {
  const audiocmd::platform::CommandLock lock;
  CoreDataPtr = core_data;
}

void recordinit(int channels, std::uint32_t samples_per_sec, int bits_per_sample) noexcept {
  run_recorder_command(
      [&] { return audiocmd::recorder::record_init(channels, samples_per_sec, bits_per_sample); });
}

void startrecord() noexcept {
  run_recorder_command([] { return audiocmd::recorder::start_record(); });
}

void stopandsave(char* path) noexcept {
  run_recorder_command([&] { return audiocmd::recorder::stop_and_save(path); });
}

// A conversion shares no state with the recorder or with other conversions (each has its own
// files, buffers and encoder context), so it takes no lock: conversions run side by side, and a
// recorder command never waits for one.
void wavtomp3(const char* source, const char* destination) noexcept {
  run_command([&] { return audiocmd::converter::wav_to_mp3(source, destination); });
}
