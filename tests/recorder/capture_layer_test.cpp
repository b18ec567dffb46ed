// SPDX-License-Identifier: MIT
// Our Linux MCI layer below the recorder: the end position ends a capture by itself at exactly the
// right byte, a take past the RIFF size limit is saved whole as RF64, and messages the layer does
// not serve are refused the MCI way. Real ALSA capture from the pattern source.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "converter/wav_reader.h"
#include "platform/linux/capture_device.h"
#include "platform/mci.h"
#include "tests/recorder/recording_env.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace audiocmd::test {
namespace {

struct File {
  std::FILE* f;
  ~File() {
    if (f != nullptr) std::fclose(f);
  }
};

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

// 300 ms at 11025 Hz is 3307 frames: one or three bytes each, mono at 8 or 24 bits, makes an
// odd-sized data chunk, which takes a pad byte. The take is saved twice: beside the spool, where the
// spool becomes the file, and on another file system (/dev/shm, memory, with the spool on disk in
// $TMPDIR), where it is copied.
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
  const TempDir elsewhere{"rec-shm", "/dev/shm"};
  const std::string wavs[] = {source.tmp.file("end.wav"), elsewhere.file("end.wav")};
  for (const std::string& wav : wavs) {
    MCI_SAVE_PARMSA save{};
    save.lpfilename = wav.c_str();
    ASSERT_EQ(mciSendCommandA(id, MCI_SAVE, MCI_SAVE_FILE | MCI_WAIT, reinterpret_cast<DWORD_PTR>(&save)),
              0u);
  }
  MCI_GENERIC_PARMS close{};
  ASSERT_EQ(mciSendCommandA(id, MCI_CLOSE, MCI_WAIT, reinterpret_cast<DWORD_PTR>(&close)), 0u);

  for (const std::string& wav : wavs) {
    SCOPED_TRACE(wav);
    const Wav w = read_wav(wav);  // its sizes match the file: the pad byte is there
    ASSERT_TRUE(w.ok) << w.problem;
    ASSERT_EQ(w.data.size(),
              std::size_t{f.rate} * 300 / 1000 * static_cast<std::size_t>(f.channels * f.bits / 8));
    EXPECT_EQ(std::memcmp(w.data.data(), source.pattern.data(), w.data.size()), 0);
  }
}

// Two channels: the block alignment the layer derives from channels and bits.
INSTANTIATE_TEST_SUITE_P(Formats, EndPosition,
                         ::testing::Values(Format{1, 8000, 16}, Format{1, 11025, 8}, Format{1, 11025, 24},
                                           Format{2, 8000, 16}),
                         [](const auto& info) {
                           const Format& f = info.param;
                           return std::to_string(f.channels) + "ch_" + std::to_string(f.rate) + "Hz_" +
                                  std::to_string(f.bits) + "bit";
                         });

using CaptureLayer = PatternTest;

// Takes of any length are saved whole: a take that stays below the RIFF size limit gets the
// canonical 44-byte header, one that crosses it is RF64, its sizes in the ds64 chunk. The capture's
// byte count starts near the limit (a hole in the spool, as if hours had been captured), so a short
// take crosses it. Each is saved beside the spool, which becomes the file (RF64: with room made
// before its audio, a JUNK chunk filling it), and on /dev/shm, where the spool is copied (RF64: the
// 80-byte header); the audio after the hole is the pattern from its start, and the converter's
// reader takes the file with all its frames.
TEST_F(CaptureLayer, TakesPastTheRiffSizeLimitAreSavedWholeAsRf64) {
  constexpr std::uint32_t kFrame = 3, kRate = 44100, kBytesPerSecond = kRate * kFrame;  // 1/44100/24
  constexpr std::uint64_t kRiffLimit = 0xFFFFFFFFu - 36 - 1;
  const TempDir elsewhere{"rec-shm", "/dev/shm"};
  const struct {
    const char* what;
    std::uint64_t start;
    bool rf64;
  } cases[] = {{"below the limit", kRiffLimit - 2 * kBytesPerSecond, false},
               {"across the limit", kRiffLimit - kBytesPerSecond * 3 / 10, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::CaptureDevice device;
    ASSERT_EQ(device.open().code, 0);
    ASSERT_EQ(device.set_format(platform::PcmFormat{1, 1, kRate, kBytesPerSecond, kFrame, 24}).code, 0);
    device.set_faults_for_testing({.start_bytes = c.start});
    ASSERT_EQ(device.record(UINT64_MAX).code, 0);
    sleep_ms(800);
    const std::string wavs[] = {source.tmp.file("long.wav"), elsewhere.file("long.wav")};
    for (const std::string& wav : wavs) ASSERT_EQ(device.save(wav.c_str()).code, 0) << "a take saved whole";
    device.close();
    std::vector<std::uint8_t> audio;  // after the hole, the same in both files
    for (const std::string& wav : wavs) {
      SCOPED_TRACE(wav);
      const std::uint64_t hole = c.start / kFrame * kFrame;
      File f{std::fopen(wav.c_str(), "rb")};
      ASSERT_NE(f.f, nullptr);
      struct stat st {};
      ASSERT_EQ(::fstat(::fileno(f.f), &st), 0);
      const auto file_size = static_cast<std::uint64_t>(st.st_size);
      std::vector<std::uint8_t> header(8192);
      header.resize(std::fread(header.data(), 1, header.size(), f.f));
      const auto u32 = [&](std::size_t at) {
        return std::uint32_t{header[at]} | header[at + 1] << 8 | header[at + 2] << 16 |
               std::uint32_t{header[at + 3]} << 24;
      };
      const auto u64 = [&](std::size_t at) { return u32(at) | std::uint64_t{u32(at + 4)} << 32; };
      const auto tag = [&](std::size_t at) {
        return std::string(header.begin() + at, header.begin() + at + 4);
      };
      ASSERT_GE(header.size(), 80u);
      EXPECT_EQ(tag(0), c.rf64 ? "RF64" : "RIFF");
      EXPECT_EQ(tag(8), "WAVE");
      // The chunks: ds64 first in RF64, fmt, a JUNK chunk in RF64 made in place, data.
      std::size_t at = 12, fmt = 0, data_at = 0;
      while (data_at == 0 && at + 8 <= header.size()) {
        if (tag(at) == "fmt ") fmt = at;
        if (tag(at) == "data") data_at = at + 8;
        at += 8 + u32(at + 4) + (u32(at + 4) & 1);
      }
      ASSERT_NE(data_at, 0u) << "no data chunk";
      const std::uint64_t data = c.rf64 ? u64(28) : u32(data_at - 4);
      EXPECT_EQ(data_at, c.rf64 ? (wav == wavs[0] ? 44u + 4096 : 80u) : 44u) << "where the samples start";
      ASSERT_GT(data, hole);
      EXPECT_EQ(file_size, data_at + data + (data & 1)) << "the header, the data and an odd size's pad byte";
      EXPECT_EQ(data % kFrame, 0u);
      EXPECT_NEAR(static_cast<double>(data - hole) / kBytesPerSecond, 0.8, 0.35) << "the take's length";
      EXPECT_EQ(c.rf64, data > kRiffLimit);
      if (c.rf64) {
        EXPECT_EQ(u32(4), 0xFFFFFFFFu);
        EXPECT_EQ(tag(12), "ds64");
        EXPECT_EQ(u32(16), 28u);
        EXPECT_EQ(u64(20), file_size - 8) << "RIFF size";
        EXPECT_EQ(u64(36), data / kFrame) << "frames";
        EXPECT_EQ(u32(data_at - 4), 0xFFFFFFFFu);
      } else {
        EXPECT_EQ(u32(4), file_size - 8);
      }
      EXPECT_EQ(fmt, c.rf64 ? 48u : 12u);
      EXPECT_EQ(u32(fmt + 4), 16u);
      EXPECT_EQ(u32(fmt + 12), kRate);
      std::vector<std::uint8_t> tail(data - hole);
      ASSERT_EQ(::pread(::fileno(f.f), tail.data(), tail.size(), static_cast<off_t>(data_at + hole)),
                static_cast<ssize_t>(tail.size()));
      EXPECT_EQ(std::memcmp(tail.data(), source.pattern.data(), tail.size()), 0) << "not the fed pattern";
      if (audio.empty()) audio = tail;
      EXPECT_EQ(tail, audio) << "the two saves differ";

      std::rewind(f.f);
      converter::WavReader reader;
      const Error opened = reader.open(f.f);
      ASSERT_TRUE(opened.ok()) << opened.why();
      EXPECT_EQ(reader.declared_frames(), data / kFrame);
      EXPECT_EQ(reader.format().file_channels, 1);
      EXPECT_EQ(reader.format().rate, kRate);
    }
  }
}

// A save on the spool's file system makes the spool itself the WAV file. It gets the mode a new
// file gets (or the one of the file it replaces), and a later capture on the same device writes
// to a spool of its own: the file saved before stays as it was.
TEST_F(CaptureLayer, SavedSpoolIsLeftAloneByTheNextCapture) {
  const Format cd{2, 44100, 16};
  platform::CaptureDevice device;
  ASSERT_EQ(device.open().code, 0);
  ASSERT_EQ(device.set_format(platform::PcmFormat{1, 2, 44100, 44100 * 4, 4, 16}).code, 0);
  const std::string first = source.tmp.file("first.wav"), second = source.tmp.file("second.wav");
  write_file(second, std::vector<std::uint8_t>(100, 1));
  ASSERT_EQ(::chmod(second.c_str(), 0600), 0);
  ASSERT_EQ(device.record(UINT64_MAX).code, 0);
  sleep_ms(600);
  ASSERT_EQ(device.save(first.c_str()).code, 0);
  const std::vector<std::uint8_t> saved = read_file(first);
  ASSERT_EQ(device.record(UINT64_MAX).code, 0);
  sleep_ms(400);
  ASSERT_EQ(device.save(second.c_str()).code, 0);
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
  ASSERT_EQ(device.open().code, 0);
  ASSERT_EQ(device.set_format(platform::PcmFormat{1, 2, 48000, 48000 * 4, 4, 16}).code, 0);
  device.set_faults_for_testing({.writer_stall_ms = 2000});
  ASSERT_EQ(device.record(UINT64_MAX).code, 0);
  sleep_ms(1500);
  // Still reading from the input while nothing has reached the disk.
  EXPECT_GT(device.captured_bytes(), 48000u * 4);
  sleep_ms(1000);
  const std::string wav = source.tmp.file("stalled.wav");
  ASSERT_EQ(device.save(wav.c_str()).code, 0);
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
  ASSERT_EQ(device.open().code, 0);
  constexpr std::uint32_t kBytesPerSecond = 96000 * 18;
  ASSERT_EQ(device.set_format(platform::PcmFormat{1, 6, 96000, kBytesPerSecond, 18, 24}).code, 0);
  device.set_faults_for_testing({.capture_stall_after = 96000 / 2, .capture_stall_ms = 4000});
  ASSERT_EQ(device.record(UINT64_MAX).code, 0);
  sleep_ms(6000);
  const std::string first = source.tmp.file("overrun.wav");
  const std::string second = source.tmp.file("again.wav");
  EXPECT_EQ(device.save(first.c_str()).code, EIO) << "audio was lost: the recording is not complete";
  EXPECT_EQ(device.save(second.c_str()).code, 0) << "reported once";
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
