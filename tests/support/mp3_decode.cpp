// SPDX-License-Identifier: MIT
#include "tests/support/mp3_decode.h"

#include <mpg123.h>

#include <memory>

namespace audiocmd::test {

// Decodes an MP3 file to float samples through one mpg123 handle, reading block by block until the
// library reports the end. Failures come back in the error string, and a read error keeps the
// samples decoded before it.
DecodedAudio decode_mp3(const std::string& path) {
  DecodedAudio out;
#if MPG123_API_VERSION < 46
  mpg123_init();
#endif
  int err = MPG123_OK;
  std::unique_ptr<mpg123_handle, void (*)(mpg123_handle*)> mh(mpg123_new(nullptr, &err), mpg123_delete);
  if (!mh) {
    out.error = "mpg123_new failed";
    return out;
  }
  mpg123_param(mh.get(), MPG123_FLAGS, MPG123_GAPLESS | MPG123_QUIET, 0.0);
  // Clearing the formats first leaves float as the only output encoding, at each rate the library
  // lists; the cast of the buffer to float below depends on that.
  mpg123_format_none(mh.get());
  const long* rates = nullptr;
  std::size_t rate_count = 0;
  mpg123_rates(&rates, &rate_count);
  for (std::size_t i = 0; i < rate_count; ++i) {
    mpg123_format(mh.get(), rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
  }
  if (mpg123_open(mh.get(), path.c_str()) != MPG123_OK) {
    out.error = std::string("mpg123_open: ") + mpg123_strerror(mh.get());
    return out;
  }
  unsigned char buf[16384];
  for (;;) {
    std::size_t done = 0;
    const int rc = mpg123_read(mh.get(), buf, sizeof buf, &done);
    // Rate and channel count are known only from this notice. It is no error, so the loop goes on
    // after it.
    if (rc == MPG123_NEW_FORMAT) {
      int encoding = 0;
      mpg123_getformat(mh.get(), &out.rate, &out.channels, &encoding);
    }
    const float* f = reinterpret_cast<const float*>(buf);
    out.samples.insert(out.samples.end(), f, f + done / sizeof(float));
    if (rc == MPG123_DONE) break;
    if (rc != MPG123_OK && rc != MPG123_NEW_FORMAT) {
      out.error = std::string("mpg123_read: ") + mpg123_strerror(mh.get());
      break;
    }
  }
  mpg123_close(mh.get());
  return out;
}

}  // namespace audiocmd::test
