// SPDX-License-Identifier: MIT
// The recorder's side of the Media Control Interface, on its own: the recorder source is linked
// here against a stand-in platform::send_command that records every message, so the exact records, flags
// and devices the recorder sends can be checked, including values a real device refuses (12 bits)
// and therefore never shows in a recording. The path through real capture is in recording_test.cpp
// and faults_test.cpp.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/mci.h"
#include "recorder/recorder.h"

namespace {

struct Sent {
  MCIDEVICEID device;
  UINT message;
  DWORD_PTR flags;
  MCI_OPEN_PARMSA open{};
  MCI_WAVE_SET_PARMS set{};
  MCI_RECORD_PARMS record{};
  const char* filename = nullptr;
};

std::vector<Sent> sent;
MCIDEVICEID next_device = 7;
MCIERROR open_result = 0;
int busy_opens = 0;  // opens refused as busy (an input of one stream) before open_result applies
MCIERROR save_result = 0;
MCIERROR set_result = 0;
audiocmd::Error save_host_error;  // the error a failed save keeps beside save_result
// A stop or an open that gets no answer in time: the platform's code with ETIMEDOUT beside it.
bool stop_times_out = false;
bool open_times_out = false;
const audiocmd::Error kTimedOut = audiocmd::fail(ETIMEDOUT, "no answer in time");

MCIERROR answer(MCIDEVICEID device, UINT message, DWORD_PTR flags, void* params, audiocmd::Error& error) {
  Sent s{device, message, flags};
  switch (message) {
    case MCI_OPEN: {
      auto* p = static_cast<MCI_OPEN_PARMSA*>(params);
      s.open = *p;
      if (busy_opens > 0) {
        --busy_opens;
        sent.push_back(s);
        return MCIERR_WAVE_INPUTSINUSE;
      }
      if (open_times_out) {
        sent.push_back(s);
        error = kTimedOut;
        return MCIERR_HARDWARE;
      }
      if (open_result != 0) {
        sent.push_back(s);
        return open_result;
      }
      p->wDeviceID = next_device++;
      break;
    }
    case MCI_SET:
      s.set = *static_cast<const MCI_WAVE_SET_PARMS*>(params);
      sent.push_back(s);
      return set_result;
    case MCI_RECORD:
      s.record = *static_cast<const MCI_RECORD_PARMS*>(params);
      break;
    case MCI_STOP:
      if (stop_times_out) {
        sent.push_back(s);
        error = kTimedOut;
        return MCIERR_HARDWARE;
      }
      break;
    case MCI_SAVE:
      s.filename = static_cast<const MCI_SAVE_PARMSA*>(params)->lpfilename;
      sent.push_back(s);
      if (save_result != 0) error = save_host_error;
      return save_result;
    default:
      break;
  }
  sent.push_back(s);
  return 0;
}

}  // namespace

void audiocmd::platform::begin_command() noexcept {}
void audiocmd::platform::finish_closing() noexcept {}

audiocmd::platform::MciResult audiocmd::platform::send_command(MCIDEVICEID device, UINT message, DWORD flags,
                                                               void* record, std::size_t) noexcept {
  MciResult result;
  result.code = answer(device, message, flags, record, result.error);
  return result;
}

namespace {

using namespace audiocmd::recorder;

class RecorderMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    // Leave no recording open from an earlier test: a good save closes it.
    save_result = 0;
    save_host_error = {};
    char path[] = "x.wav";
    stop_and_save(path);
    sent.clear();
    open_result = 0;
    set_result = 0;
    busy_opens = 0;
    stop_times_out = false;
    open_times_out = false;
  }
};

struct Format {
  int channels;
  std::uint32_t rate;
  int bits;
};

struct FormatCase {
  int channels;
  std::uint32_t rate;
  int bits;
  WORD want_channels, want_bits, want_align;
  DWORD want_avg;
};

TEST_F(RecorderMessages, RecordInitOpensThenSetsTheFormatAsComputed) {
  const FormatCase cases[] = {
      {2, 44100, 16, 2, 16, 4, 4 * 44100},
      {1, 8000, 8, 1, 8, 1, 8000},
      {2, 48000, 24, 2, 24, 6, 6 * 48000},
      {6, 96000, 32, 6, 32, 24, 24 * 96000},
      // The edges: the lowest and highest rates, the largest frame a 16-bit block alignment
      // holds, the largest byte rate that fits 32 bits.
      {1, 100, 8, 1, 8, 1, 100},
      {2, 768000, 32, 2, 32, 8, 8 * 768000},
      {16383, 8000, 32, 16383, 32, 65532, 65532 * 8000},
      {65535, 100, 8, 65535, 8, 65535, 65535 * 100},
      {5592, 768000, 8, 5592, 8, 5592, 5592u * 768000},
  };
  bool first = true;
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + "/" + std::to_string(c.rate) + "/" + std::to_string(c.bits));
    sent.clear();
    const MCIDEVICEID earlier = next_device - 1;
    EXPECT_TRUE(record_init(c.channels, c.rate, c.bits).ok());
    // From the second case on, the earlier recording is stopped and closed once the new one stands.
    if (!first) {
      ASSERT_EQ(sent.size(), 4u) << "the earlier recording was not stopped and closed";
      for (const UINT message : {MCI_STOP, MCI_CLOSE}) {
        EXPECT_EQ(sent[2].message, message);
        EXPECT_EQ(sent[2].device, earlier);
        EXPECT_EQ(sent[2].flags, DWORD_PTR{0x2});
        sent.erase(sent.begin() + 2);
      }
    }
    first = false;
    ASSERT_EQ(sent.size(), 2u);
    const Sent& open = sent[0];
    EXPECT_EQ(open.message, MCI_OPEN);
    EXPECT_EQ(open.device, 0u);
    EXPECT_EQ(open.flags, DWORD_PTR{0x3202});
    EXPECT_EQ(reinterpret_cast<DWORD_PTR>(open.open.lpstrDeviceType), DWORD_PTR{522});
    ASSERT_NE(open.open.lpstrElementName, nullptr);
    EXPECT_STREQ(open.open.lpstrElementName, "");

    const Sent& set = sent[1];
    EXPECT_EQ(set.message, MCI_SET);
    EXPECT_EQ(set.device, next_device - 1) << "the set goes to the device the open returned";
    EXPECT_EQ(set.flags, DWORD_PTR{0x3F0002});
    EXPECT_EQ(set.set.dwCallback, DWORD_PTR{0});
    EXPECT_EQ(set.set.wFormatTag, 1);
    EXPECT_EQ(set.set.nChannels, c.want_channels);
    EXPECT_EQ(set.set.nSamplesPerSec, c.rate);
    EXPECT_EQ(set.set.wBitsPerSample, c.want_bits);
    EXPECT_EQ(set.set.nBlockAlign, c.want_align);
    EXPECT_EQ(set.set.nAvgBytesPerSec, c.want_avg);
  }
}

// A format no WAV recording can have is refused before anything is sent, whatever the low 16 bits
// of the values would say, and the recording opened earlier stays open and reachable.
TEST_F(RecorderMessages, ImpossibleFormatsAreRefusedWithNothingSent) {
  const Format refused[] = {
      {0x10002, 44100, 16},  // 65538 channels: 2 in the low 16 bits
      {2, 44100, 0x10010},   // 65552 bits: 16 in the low 16 bits
      {32768, 8000, 16},     // 65536 bytes a frame: past the 16-bit block alignment
      {5593, 768000, 8},     // 4295424000 bytes a second: past the 32-bit byte rate
      {2, 99, 16},          {2, 768001, 16}, {2, 0xFFFFFFFF, 8}, {0, 44100, 16}, {-1, 44100, 16}, {2, 0, 16},
      {2, 44100, 12},       {2, 44100, 0},   {2, 44100, 20},     {2, 44100, 64}, {2, 44100, -16},
  };

  ASSERT_TRUE(record_init(2, 44100, 16).ok());
  const MCIDEVICEID earlier = next_device - 1;
  for (const Format& f : refused) {
    SCOPED_TRACE(std::to_string(f.channels) + "/" + std::to_string(f.rate) + "/" + std::to_string(f.bits));
    sent.clear();
    EXPECT_EQ(record_init(f.channels, f.rate, f.bits).code, EINVAL);
    EXPECT_TRUE(sent.empty()) << sent.size() << " messages sent";
  }
  sent.clear();
  ASSERT_TRUE(start_record().ok());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message, MCI_RECORD);
  EXPECT_EQ(sent[0].device, earlier) << "the earlier recording is still the one in use";
}

TEST_F(RecorderMessages, StartRecordAndStopAndSaveSendTheirRecords) {
  ASSERT_TRUE(record_init(2, 44100, 16).ok());
  const MCIDEVICEID device = next_device - 1;
  sent.clear();
  ASSERT_TRUE(start_record().ok());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message, MCI_RECORD);
  EXPECT_EQ(sent[0].device, device);
  EXPECT_EQ(sent[0].flags, DWORD_PTR{0x20C}) << "no MCI_WAIT: capture runs in the background";
  EXPECT_EQ(sent[0].record.dwFrom, 0u);
  EXPECT_EQ(sent[0].record.dwTo, 100000000u);

  sent.clear();
  char path[] = "take 1.wav";
  ASSERT_TRUE(stop_and_save(path).ok());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].message, MCI_SAVE);
  EXPECT_EQ(sent[0].flags, DWORD_PTR{0x102});
  EXPECT_EQ(sent[0].filename, path) << "the host's path is handed over as it is";
  EXPECT_EQ(sent[1].message, MCI_CLOSE);
  EXPECT_EQ(sent[1].device, device);
  EXPECT_EQ(sent[1].flags, DWORD_PTR{0x2});
}

TEST_F(RecorderMessages, FailedSaveStopsCaptureAndKeepsTheDeviceOpen) {
  ASSERT_TRUE(record_init(2, 44100, 16).ok());
  ASSERT_TRUE(start_record().ok());
  sent.clear();
  save_result = MCIERR_FILE_NOT_FOUND;
  char bad[] = "missing/out.wav";
  const audiocmd::Error e = stop_and_save(bad);
  EXPECT_EQ(e.code, ENOENT);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].message, MCI_SAVE);
  EXPECT_EQ(sent[1].message, MCI_STOP);
  EXPECT_EQ(sent[1].flags, DWORD_PTR{MCI_WAIT});

  sent.clear();
  save_result = 0;
  char good[] = "out.wav";
  EXPECT_TRUE(stop_and_save(good).ok());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].message, MCI_SAVE);
  EXPECT_EQ(sent[1].message, MCI_CLOSE);
}

// A failure whose error the platform layer kept reports that error, its errno and its reason, not
// the MCI code's: the MCI_STOP sent after the failed save does not replace it. Without one, the MCI
// code decides, and its reason names the code.
TEST_F(RecorderMessages, FailedSaveReportsTheErrorKeptBesideTheMciCode) {
  const struct {
    audiocmd::Error host;
    int expected;
    const char* reason;
  } cases[] = {{audiocmd::fail(EISDIR, "a folder"), EISDIR, "a folder"},
               {audiocmd::fail(ENOSPC, "no space"), ENOSPC, "no space"},
               {{}, EACCES, "the MCI device cannot write the file (MCIERR_FILE_NOT_SAVED)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ASSERT_TRUE(record_init(2, 44100, 16).ok());
    save_result = MCIERR_FILE_NOT_SAVED;
    save_host_error = c.host;
    char bad[] = "folder";
    const audiocmd::Error e = stop_and_save(bad);
    EXPECT_EQ(e.code, c.expected);
    EXPECT_STREQ(e.why(), c.reason);
  }
}

// A RECORDINIT whose new recording fails (its open, or a format the input refuses) closes what it
// opened and leaves the earlier recording open: the next save goes to it.
TEST_F(RecorderMessages, FailedRecordInitKeepsTheEarlierRecording) {
  ASSERT_TRUE(record_init(2, 44100, 16).ok());
  const MCIDEVICEID earlier = next_device - 1;
  ASSERT_TRUE(start_record().ok());
  struct Case {
    const char* what;
    MCIERROR open, set;
    int expected;
    std::vector<UINT> messages;
  } cases[] = {
      {"open fails", MCIERR_DEVICE_NOT_INSTALLED, 0, ENODEV, {MCI_OPEN}},
      {"set refused", 0, MCIERR_OUTOFRANGE, EINVAL, {MCI_OPEN, MCI_SET, MCI_CLOSE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sent.clear();
    open_result = c.open;
    set_result = c.set;
    EXPECT_EQ(record_init(1, 8000, 16).code, c.expected);
    ASSERT_EQ(sent.size(), c.messages.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].message, c.messages[i]);
      EXPECT_NE(sent[i].device, earlier) << "the earlier recording was touched";
    }
  }
  sent.clear();
  char path[] = "kept.wav";
  EXPECT_TRUE(stop_and_save(path).ok());
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].message, MCI_SAVE);
  EXPECT_EQ(sent[0].device, earlier);
}

// An input of one stream refuses the new recording as busy while the earlier one holds it: that one
// is stopped and closed, as the new recording replaces it, and the new one opened again.
TEST_F(RecorderMessages, BusyInputClosesTheEarlierRecordingFirst) {
  ASSERT_TRUE(record_init(2, 44100, 16).ok());
  const MCIDEVICEID earlier = next_device - 1;
  sent.clear();
  busy_opens = 1;
  ASSERT_TRUE(record_init(1, 8000, 16).ok());
  const std::vector<std::pair<UINT, bool>> expected = {
      {MCI_OPEN, false}, {MCI_STOP, true}, {MCI_CLOSE, true}, {MCI_OPEN, false}, {MCI_SET, false}};
  ASSERT_EQ(sent.size(), expected.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].message, expected[i].first) << i;
    EXPECT_EQ(sent[i].device == earlier, expected[i].second) << i;
  }
  sent.clear();
  char path[] = "new.wav";
  EXPECT_TRUE(stop_and_save(path).ok());
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].device, next_device - 1) << "the save goes to the new recording";
}

// ETIMEDOUT from RECORDINIT always means the earlier recording is still there: a stop of it that
// gets no answer in time keeps it (stopped), and on an input of one stream, a timeout after the
// earlier recording was closed is EIO.
TEST_F(RecorderMessages, TimeoutsTellWhetherTheEarlierRecordingStays) {
  struct Case {
    const char* what;
    bool busy, stop_times_out, open_times_out;
    int expected;
    std::vector<std::pair<UINT, bool>> messages;  // message, sent to the earlier recording
    bool kept;
  } cases[] = {
      {"stop before the busy input's reopen",
       true,
       true,
       false,
       ETIMEDOUT,
       {{MCI_OPEN, false}, {MCI_STOP, true}},
       true},
      {"stop after the new one stands",
       false,
       true,
       false,
       ETIMEDOUT,
       {{MCI_OPEN, false}, {MCI_SET, false}, {MCI_STOP, true}, {MCI_CLOSE, false}},
       true},
      {"reopen after the close",
       true,
       false,
       true,
       EIO,
       {{MCI_OPEN, false}, {MCI_STOP, true}, {MCI_CLOSE, true}, {MCI_OPEN, false}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(record_init(2, 44100, 16).ok());
    const MCIDEVICEID earlier = next_device - 1;
    ASSERT_TRUE(start_record().ok());
    sent.clear();
    busy_opens = c.busy ? 1 : 0;
    stop_times_out = c.stop_times_out;
    open_times_out = c.open_times_out;
    EXPECT_EQ(record_init(1, 8000, 16).code, c.expected);
    ASSERT_EQ(sent.size(), c.messages.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].message, c.messages[i].first) << i;
      EXPECT_EQ(sent[i].device == earlier, c.messages[i].second) << i;
    }
    stop_times_out = open_times_out = false;
    sent.clear();
    char path[] = "kept.wav";
    const auto saved = stop_and_save(path);
    if (c.kept) {
      EXPECT_TRUE(saved.ok());
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent[0].device, earlier) << "the save goes to the earlier recording";
    } else {
      EXPECT_EQ(saved.code, EBADF);
    }
  }
}

TEST_F(RecorderMessages, NothingIsSentWithoutAnOpenDevice) {
  open_result = MCIERR_DEVICE_NOT_INSTALLED;
  EXPECT_EQ(record_init(2, 44100, 16).code, ENODEV);
  ASSERT_EQ(sent.size(), 1u) << "no set after a failed open";
  sent.clear();
  EXPECT_EQ(start_record().code, EBADF);
  char path[] = "out.wav";
  EXPECT_EQ(stop_and_save(path).code, EBADF);
  EXPECT_TRUE(sent.empty());
}

}  // namespace
