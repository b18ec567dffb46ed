// SPDX-License-Identifier: MIT
// Which of the module's two builds of the LAME encoder runs (converter/build-lame.sh): one for any
// x86-64 CPU and one for x86-64-v3 CPUs (AVX2, FMA, BMI2). Both write the same MP3 bytes as the
// distribution's libmp3lame; the second only takes less CPU. The converter calls the LAME API by
// its own names (lame_init, id3tag_set_title, ...); lame_backend.cpp defines those names and
// forwards each call to the build chosen here, once per process.
#pragma once

namespace audiocmd::converter {

enum class LameBuild { generic, x86_64_v3 };

// The build for a CPU with or without the x86-64-v3 features. `request` is the value of the
// diagnostic variable AUDIOCMD_LAME_VARIANT: "generic" forces the generic build, "v3" the v3 build
// (only where the CPU has its features); anything else, or none, picks by the CPU.
LameBuild choose_lame_build(const char* request, bool cpu_has_v3) noexcept;

// Whether this CPU runs x86-64-v3 code.
bool cpu_has_x86_64_v3() noexcept;

// The build in use: chosen at the first call from AUDIOCMD_LAME_VARIANT and the CPU, then fixed.
LameBuild lame_build() noexcept;

}  // namespace audiocmd::converter
