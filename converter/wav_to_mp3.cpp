#include "converter/wav_to_mp3.h"

namespace audiocmd::converter {

Error wav_to_mp3(const char*, const char*) { return success(); }

}  // namespace audiocmd::converter
