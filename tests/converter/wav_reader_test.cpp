// The WAV reader on a stream that fails part-way: a read error must surface as an error, never as
// the end of the data (which would make a truncated MP3 look finished).
#include "converter/wav_reader.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/support/wav_fixture.h"

namespace audiocmd::test {
namespace {

// A read-only stream over memory that fails with EIO once `fail_at` bytes have been read.
struct FailingStream {
  std::vector<std::uint8_t> data;
  std::size_t at = 0;
  std::size_t fail_at = 0;
};

ssize_t failing_read(void* cookie, char* buf, size_t n) {
  auto* s = static_cast<FailingStream*>(cookie);
  if (s->at >= s->fail_at) {
    errno = EIO;
    return -1;
  }
  const std::size_t k = std::min({n, s->data.size() - s->at, s->fail_at - s->at});
  std::memcpy(buf, s->data.data() + s->at, k);
  s->at += k;
  return static_cast<ssize_t>(k);
}

TEST(WavReader, ReadErrorInTheHeaderOrTheDataIsReportedNotTakenForTheEnd) {
  WavLayout layout;
  layout.before_data = {{"LIST", std::vector<std::uint8_t>(100, 'x')}};
  const std::vector<std::uint8_t> wav = make_wav(layout, make_tone(5000, 44100, {440, 1250}));
  for (const std::size_t fail_at : {std::size_t{30}, std::size_t{60}, std::size_t{10000}}) {
    SCOPED_TRACE(fail_at);
    FailingStream stream{wav, 0, fail_at};
    FILE* file = fopencookie(&stream, "rb", cookie_io_functions_t{failing_read, nullptr, nullptr, nullptr});
    ASSERT_NE(file, nullptr);
    setvbuf(file, nullptr, _IONBF, 0);

    converter::WavReader reader;
    Error e = reader.open(file);
    std::size_t total = 0;
    std::int16_t pcm[converter::kMaxFrames * 2];
    for (std::size_t frames = 1; !e && frames > 0; total += frames)
      e = reader.read(pcm, converter::kMaxFrames, frames);
    fclose(file);

    EXPECT_EQ(e.code, EIO);
    EXPECT_LT(total, 5000u);
  }
}

}  // namespace
}  // namespace audiocmd::test
