// SPDX-License-Identifier: MIT
// Which of the module's two builds of the LAME encoder runs (converter/build-lame.sh): one for any
// x86-64 CPU and one for x86-64-v3 CPUs (AVX2, FMA, BMI2). Both write the same MP3 bytes as the
// distribution's libmp3lame; the second only takes less CPU. The converter calls the LAME API by
// its own names (lame_init, id3tag_set_title, ...); lame_backend.cpp defines those names and
// forwards each call to the build chosen here, once per process.
#pragma once

#include <cstdint>

namespace audiocmd::converter {

enum class LameBuild { generic, x86_64_v3 };

// The build for a CPU with or without the x86-64-v3 features. `request` is the value of the
// diagnostic variable AUDIOCMD_LAME_VARIANT: "generic" forces the generic build, "v3" the v3 build
// (only where the CPU has its features); anything else, or none, picks by the CPU.
LameBuild choose_lame_build(const char* request, bool cpu_has_v3) noexcept;

// The CPUID and XCR0 words the choice reads: leaf 1 ECX, leaf 7 (subleaf 0) EBX, leaf 0x80000001
// ECX, and XCR0 (0 where OSXSAVE is clear, as XGETBV may not run there).
struct CpuidValues {
  std::uint32_t leaf1_ecx = 0;
  std::uint32_t leaf7_ebx = 0;
  std::uint32_t ext1_ecx = 0;
  std::uint64_t xcr0 = 0;
};

// Whether a CPU with these values runs x86-64-v3 code: each of its features shown by CPUID, and
// the AVX registers' state saved by the OS.
bool runs_x86_64_v3(const CpuidValues& cpu) noexcept;

// This CPU's values.
CpuidValues read_cpuid() noexcept;

// Whether this CPU runs x86-64-v3 code: runs_x86_64_v3(read_cpuid()).
bool cpu_has_x86_64_v3() noexcept;

// The build in use: chosen at the first call from AUDIOCMD_LAME_VARIANT and the CPU, then fixed.
LameBuild lame_build() noexcept;

}  // namespace audiocmd::converter
