// SPDX-License-Identifier: MIT
// The desktop path: ALSA's "default" reaches the audio server through the pulse plug-in, and the
// server's default source is a 440 Hz sine at -6 dBFS. Record it, convert it with WAVTOMP3, decode
// the MP3 and find the tone.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/recorder/recording_env.h"
#include "tests/support/mp3_decode.h"
#include "tests/support/tone.h"

namespace audiocmd::test {
namespace {

TEST(DesktopPath, RecordedSineSurvivesTheMp3Conversion) {
  TempDir tmp{"rec-test"};
  AudioServer server{tmp.file("srv")};
  ASSERT_TRUE(server.start());
  use_server_as_default(server);
  const AudioModule module;
  const std::string wav = tmp.file("sine.wav");
  const std::string mp3 = tmp.file("sine.mp3");
  ASSERT_TRUE(records(module, Format{2, 44100, 16}, 1500, wav));
  ASSERT_TRUE(read_wav(wav).ok);
  ASSERT_EQ(module.wavtomp3(wav, mp3), 0);

  const DecodedAudio audio = decode_mp3(mp3);
  ASSERT_TRUE(audio.error.empty()) << audio.error;
  EXPECT_EQ(audio.rate, 44100);
  ASSERT_EQ(audio.channels, 2);
  EXPECT_GT(audio.frames(), 44100u);
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    std::vector<float> channel = channel_of(audio.samples, 2, c);
    // Skip the start, where the stream may still be settling.
    channel.erase(channel.begin(), channel.begin() + 4410);
    EXPECT_NEAR(estimate_frequency(channel, 44100), 440.0, 1.0);
    EXPECT_NEAR(tone_amplitude(channel, 44100, 440.0), 0.5, 0.1);  // -6 dBFS
  }
}

}  // namespace
}  // namespace audiocmd::test
