// RECORDINIT, STARTRECORD and STOPANDSAVE: drive one waveform-audio device through the Media
// Control Interface. Host thread only; calls must not overlap.
#pragma once

#include <cstdint>

#include "module/error.h"

namespace audiocmd::recorder {

Error record_init(int channels, std::uint32_t samples_per_sec, int bits_per_sample);
Error start_record();
Error stop_and_save(const char* path);

}  // namespace audiocmd::recorder
