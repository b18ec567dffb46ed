// SPDX-License-Identifier: MIT
// The choice between the module's two encoder builds: by the CPU's features, unless the diagnostic
// variable AUDIOCMD_LAME_VARIANT forces the generic one. The choice is made once per process, so
// each case runs in a child of its own.
#include "converter/lame_backend.h"

#include <cpuid.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace audiocmd::converter {
namespace {

// lame_build() in a fresh child with AUDIOCMD_LAME_VARIANT set to `request` (unset if nullptr).
LameBuild build_in_child(const char* request) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (request != nullptr) {
      setenv("AUDIOCMD_LAME_VARIANT", request, 1);
    } else {
      unsetenv("AUDIOCMD_LAME_VARIANT");
    }
    _exit(lame_build() == LameBuild::x86_64_v3 ? 3 : 1);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  return WEXITSTATUS(status) == 3 ? LameBuild::x86_64_v3 : LameBuild::generic;
}

TEST(LameBackend, DetectsTheX8664V3FeaturesAsTheCompilerDoes) {
  __builtin_cpu_init();
  EXPECT_EQ(cpu_has_x86_64_v3(), __builtin_cpu_supports("x86-64-v3") != 0);
}

// The choice over register values as CPUs and operating systems give them: every x86-64-v3
// feature, each written here from <cpuid.h> on its own, must be there, and XCR0 must show the OS
// saving the XMM and YMM state (AVX code faults where it does not, whatever CPUID says).
TEST(LameBackend, ChoosesFromTheCpuidAndXcr0Values) {
  CpuidValues v3;
  v3.leaf1_ecx = bit_SSE3 | bit_SSSE3 | bit_SSE4_1 | bit_SSE4_2 | bit_FMA | bit_MOVBE | bit_POPCNT |
                 bit_XSAVE | bit_OSXSAVE | bit_AVX | bit_F16C;
  v3.leaf7_ebx = bit_BMI | bit_AVX2 | bit_BMI2;
  v3.ext1_ecx = bit_LZCNT;
  v3.xcr0 = 0x7;  // x87, SSE and AVX state
  auto without = [](CpuidValues cpu, std::uint32_t CpuidValues::*word, std::uint32_t bit) {
    cpu.*word &= ~bit;
    return cpu;
  };
  auto with_xcr0 = [](CpuidValues cpu, std::uint64_t xcr0) {
    cpu.xcr0 = xcr0;
    return cpu;
  };
  const struct {
    const char* name;
    CpuidValues cpu;
    bool v3;
  } cases[] = {
      {"every feature, AVX state saved", v3, true},
      {"AVX-512 state saved too", with_xcr0(v3, 0xE7), true},
      {"no FMA", without(v3, &CpuidValues::leaf1_ecx, bit_FMA), false},
      {"no MOVBE", without(v3, &CpuidValues::leaf1_ecx, bit_MOVBE), false},
      {"no POPCNT", without(v3, &CpuidValues::leaf1_ecx, bit_POPCNT), false},
      {"no AVX", without(v3, &CpuidValues::leaf1_ecx, bit_AVX), false},
      {"no F16C", without(v3, &CpuidValues::leaf1_ecx, bit_F16C), false},
      {"no BMI1", without(v3, &CpuidValues::leaf7_ebx, bit_BMI), false},
      {"no AVX2", without(v3, &CpuidValues::leaf7_ebx, bit_AVX2), false},
      {"no BMI2", without(v3, &CpuidValues::leaf7_ebx, bit_BMI2), false},
      {"no LZCNT", without(v3, &CpuidValues::ext1_ecx, bit_LZCNT), false},
      {"XSAVE not enabled by the OS", with_xcr0(without(v3, &CpuidValues::leaf1_ecx, bit_OSXSAVE), 0), false},
      {"OS saves no YMM state", with_xcr0(v3, 0x3), false},
      {"OS saves no XMM state", with_xcr0(v3, 0x5), false},
      {"SSE4.2 and POPCNT only, no XSAVE", {0x009CE3BD, 0, 0x1, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runs_x86_64_v3(c.cpu), c.v3);
  }
}

TEST(LameBackend, PicksByTheCpuUnlessTheGenericBuildIsForced) {
  const LameBuild by_cpu = cpu_has_x86_64_v3() ? LameBuild::x86_64_v3 : LameBuild::generic;
  EXPECT_EQ(build_in_child(nullptr), by_cpu);
  EXPECT_EQ(build_in_child("v3"), by_cpu);
  EXPECT_EQ(build_in_child("generic"), LameBuild::generic);
  EXPECT_EQ(build_in_child("bogus"), by_cpu);
}

}  // namespace
}  // namespace audiocmd::converter
