// SPDX-License-Identifier: MIT
// Our Linux MCI layer below the recorder: the end position and the WAV size limit end a capture by
// themselves at exactly the right byte, and messages the layer does not serve are refused the MCI
// way. Real ALSA capture from the pattern source.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "platform/linux/capture_device.h"
#include "platform/mci.h"
#include "tests/recorder/recording_env.h"
#include "tests/support/files.h"

namespace audiocmd::test {
namespace {

MCIDEVICEID open_device() {
  MCI_OPEN_PARMSA open{};
  open.lpstrDeviceType = reinterpret_cast<LPCSTR>(static_cast<DWORD_PTR>(MCI_DEVTYPE_WAVEFORM_AUDIO));
  open.lpstrElementName = "";
  const MCIERROR err =
      mciSendCommandA(0, MCI_OPEN, MCI_OPEN_TYPE | MCI_OPEN_TYPE_ID | MCI_OPEN_ELEMENT | MCI_WAIT,
                      reinterpret_cast<DWORD_PTR>(&open));
  EXPECT_EQ(err, 0u);
  return err == 0 ? open.wDeviceID : 0;
}

// 300 ms at 11025 Hz is 3307 frames: one byte each at 8 bits makes an odd-sized data chunk, which
// takes a pad byte.
using EndPosition = PatternTestWithParam<Format>;

TEST_P(EndPosition, EndsCaptureOnTheExactFrame) {
  const Format f = GetParam();
  const MCIDEVICEID id = open_device();
  ASSERT_NE(id, 0u);
  MCI_WAVE_SET_PARMS set{};
  set.nChannels = static_cast<WORD>(f.channels);
  set.nSamplesPerSec = f.rate;
  set.wBitsPerSample = static_cast<WORD>(f.bits);
  ASSERT_EQ(mciSendCommandA(
                id, MCI_SET,
                MCI_WAIT | MCI_WAVE_SET_CHANNELS | MCI_WAVE_SET_SAMPLESPERSEC | MCI_WAVE_SET_BITSPERSAMPLE,
                reinterpret_cast<DWORD_PTR>(&set)),
            0u);
  MCI_RECORD_PARMS record{};
  record.dwFrom = 0;
  record.dwTo = 300;  // ms
  ASSERT_EQ(mciSendCommandA(id, MCI_RECORD, MCI_FROM | MCI_TO | MCI_RECORD_OVERWRITE,
                            reinterpret_cast<DWORD_PTR>(&record)),
            0u);
  sleep_ms(800);
  MCI_SAVE_PARMSA save{};
  const std::string wav = source.tmp.file("end.wav");
  save.lpfilename = wav.c_str();
  ASSERT_EQ(mciSendCommandA(id, MCI_SAVE, MCI_SAVE_FILE | MCI_WAIT, reinterpret_cast<DWORD_PTR>(&save)), 0u);
  MCI_GENERIC_PARMS close{};
  ASSERT_EQ(mciSendCommandA(id, MCI_CLOSE, MCI_WAIT, reinterpret_cast<DWORD_PTR>(&close)), 0u);

  const Wav w = read_wav(wav);
  ASSERT_TRUE(w.ok) << w.problem;
  ASSERT_EQ(w.data.size(),
            std::size_t{f.rate} * 300 / 1000 * static_cast<std::size_t>(f.channels * f.bits / 8));
  EXPECT_EQ(std::memcmp(w.data.data(), source.pattern.data(), w.data.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, EndPosition, ::testing::Values(Format{1, 8000, 16}, Format{1, 11025, 8}),
                         [](const auto& info) {
                           const Format& f = info.param;
                           return std::to_string(f.rate) + "Hz_" + std::to_string(f.bits) + "bit";
                         });

using CaptureLayer = PatternTest;

TEST_F(CaptureLayer, SizeLimitEndsCaptureAndTheSavedSizesHold) {
  platform::CaptureDevice device;
  ASSERT_EQ(device.open(), 0);
  platform::PcmFormat f{1, 2, 44100, 44100 * 6, 6, 24};
  ASSERT_EQ(device.set_format(f), 0);
  device.set_faults_for_testing({.size_limit = 100003});  // not a whole frame: rounded down to 100002
  ASSERT_EQ(device.record(UINT64_MAX), 0);
  sleep_ms(800);  // 0.38 s of audio reach the limit
  EXPECT_EQ(device.end_reason(), platform::CaptureEnd::size_limit);
  const std::string wav = source.tmp.file("limit.wav");
  ASSERT_EQ(device.save(wav.c_str()), 0);
  device.close();
  const Wav w = read_wav(wav);
  ASSERT_TRUE(w.ok) << w.problem;
  ASSERT_EQ(w.data.size(), 100002u);
  EXPECT_EQ(std::memcmp(w.data.data(), source.pattern.data(), w.data.size()), 0);
}

// A save on the spool's file system makes the spool itself the WAV file. It gets the mode a new
// file gets (or the one of the file it replaces), and a later capture on the same device writes
// to a spool of its own: the file saved before stays as it was.
TEST_F(CaptureLayer, SavedSpoolIsLeftAloneByTheNextCapture) {
  const Format cd{2, 44100, 16};
  platform::CaptureDevice device;
  ASSERT_EQ(device.open(), 0);
  ASSERT_EQ(device.set_format(platform::PcmFormat{1, 2, 44100, 44100 * 4, 4, 16}), 0);
  const std::string first = source.tmp.file("first.wav"), second = source.tmp.file("second.wav");
  write_file(second, std::vector<std::uint8_t>(100, 1));
  ASSERT_EQ(::chmod(second.c_str(), 0600), 0);
  ASSERT_EQ(device.record(UINT64_MAX), 0);
  sleep_ms(600);
  ASSERT_EQ(device.save(first.c_str()), 0);
  const std::vector<std::uint8_t> saved = read_file(first);
  ASSERT_EQ(device.record(UINT64_MAX), 0);
  sleep_ms(400);
  ASSERT_EQ(device.save(second.c_str()), 0);
  device.close();
  EXPECT_EQ(read_file(first), saved) << "the next capture changed the file saved before";
  expect_pattern_recording(first, cd, source.pattern, 0.6);
  EXPECT_TRUE(read_wav(second).ok);
  const mode_t mask = ::umask(022);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
  ASSERT_EQ(::stat(second.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the replaced file's mode";
}

// The capture thread never waits for the disk: with the spool writer stalled for 2 s the capture
// goes on into the ring, and the WAV still holds every byte in order.
TEST_F(CaptureLayer, StalledSpoolWriterLosesNothing) {
  platform::CaptureDevice device;
  ASSERT_EQ(device.open(), 0);
  ASSERT_EQ(device.set_format(platform::PcmFormat{1, 2, 48000, 48000 * 4, 4, 16}), 0);
  device.set_faults_for_testing({.writer_stall_ms = 2000});
  ASSERT_EQ(device.record(UINT64_MAX), 0);
  sleep_ms(1500);
  // Still reading from the input while nothing has reached the disk.
  EXPECT_GT(device.captured_bytes(), 48000u * 4);
  sleep_ms(1000);
  const std::string wav = source.tmp.file("stalled.wav");
  ASSERT_EQ(device.save(wav.c_str()), 0);
  device.close();
  EXPECT_EQ(device.xruns(), 0u);
  expect_pattern_recording(wav, Format{2, 48000, 16}, source.pattern, 2.5);
}

// An input that loses audio is saved with everything it kept, and the first save says that the
// recording is not complete. The audio thread is kept from reading for 4 s, longer than the audio
// server holds for a client at 6 channels, 96 kHz, 24 bits (4 MiB, 2.4 s): the server drops what
// does not fit, without a word to the client, and the capture reads less than the time it ran.
TEST_F(CaptureLayer, OverrunIsSavedAndReportedOnce) {
  platform::CaptureDevice device;
  ASSERT_EQ(device.open(), 0);
  constexpr std::uint32_t kBytesPerSecond = 96000 * 18;
  ASSERT_EQ(device.set_format(platform::PcmFormat{1, 6, 96000, kBytesPerSecond, 18, 24}), 0);
  device.set_faults_for_testing({.capture_stall_after = 96000 / 2, .capture_stall_ms = 4000});
  ASSERT_EQ(device.record(UINT64_MAX), 0);
  sleep_ms(6000);
  const std::string first = source.tmp.file("overrun.wav");
  const std::string second = source.tmp.file("again.wav");
  EXPECT_EQ(device.save(first.c_str()), EIO) << "audio was lost: the recording is not complete";
  EXPECT_EQ(device.save(second.c_str()), 0) << "reported once";
  device.close();
  for (const std::string& path : {first, second}) {
    SCOPED_TRACE(path);
    const Wav w = read_wav(path);
    ASSERT_TRUE(w.ok) << w.problem;
    const double seconds = static_cast<double>(w.data.size()) / kBytesPerSecond;
    EXPECT_GT(seconds, 3.0) << "what came before and after the loss is kept";
    EXPECT_LT(seconds, 5.0) << "nothing stands in for the lost audio";
    // In order and whole, as far as the pattern reaches (2.4 s at this rate).
    const std::vector<std::uint8_t> pattern = in_wav_order(source.pattern, Format{6, 96000, 24});
    const std::size_t checked = std::min(w.data.size(), pattern.size());
    EXPECT_EQ(std::memcmp(w.data.data(), pattern.data(), checked), 0);
  }
}

TEST_F(CaptureLayer, RefusesWhatItDoesNotServe) {
  const MCIDEVICEID id = open_device();
  ASSERT_NE(id, 0u);
  MCI_GENERIC_PARMS generic{};
  MCI_RECORD_PARMS from_later{0, 500, 1000};
  MCI_RECORD_PARMS to_300{0, 0, 300};
  MCI_SAVE_PARMSA no_name{};
  MCI_OPEN_PARMSA by_name{};
  by_name.lpstrDeviceType = "waveaudio";
  const auto p = [](auto& r) { return reinterpret_cast<DWORD_PTR>(&r); };
  struct Case {
    const char* what;
    MCIDEVICEID device;
    UINT message;
    DWORD_PTR flags;
    DWORD_PTR params;
    MCIERROR expected;
  } cases[] = {
      {"play", id, 0x0806, MCI_WAIT, p(generic), MCIERR_UNRECOGNIZED_COMMAND},
      {"unknown device", id + 1000, MCI_CLOSE, MCI_WAIT, p(generic), MCIERR_INVALID_DEVICE_ID},
      {"notify", id, MCI_CLOSE, MCI_NOTIFY, p(generic), MCIERR_UNSUPPORTED_FUNCTION},
      {"unknown flag", id, MCI_CLOSE, MCI_WAIT | 0x400000, p(generic), MCIERR_UNRECOGNIZED_KEYWORD},
      {"record from 500", id, MCI_RECORD, MCI_FROM | MCI_TO, p(from_later), MCIERR_OUTOFRANGE},
      {"record and wait", id, MCI_RECORD, MCI_TO | MCI_WAIT, p(to_300), MCIERR_UNRECOGNIZED_KEYWORD},
      {"open by name", 0, MCI_OPEN, MCI_OPEN_TYPE | MCI_WAIT, p(by_name), MCIERR_INVALID_DEVICE_NAME},
      {"save without name", id, MCI_SAVE, MCI_SAVE_FILE | MCI_WAIT, p(no_name), MCIERR_FILENAME_REQUIRED},
      {"set without record", id, MCI_SET, MCI_WAIT | MCI_WAVE_SET_CHANNELS, 0, MCIERR_NULL_PARAMETER_BLOCK},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mciSendCommandA(c.device, c.message, c.flags, c.params), c.expected) << c.what;
  }
  EXPECT_EQ(mciSendCommandA(id, MCI_CLOSE, MCI_WAIT, p(generic)), 0u);
  EXPECT_EQ(mciSendCommandA(id, MCI_CLOSE, MCI_WAIT, p(generic)), MCIERR_INVALID_DEVICE_ID);
}

}  // namespace
}  // namespace audiocmd::test
