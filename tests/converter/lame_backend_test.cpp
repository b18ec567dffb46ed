// SPDX-License-Identifier: MIT
// The choice between the module's two encoder builds: by the CPU's features, unless the diagnostic
// variable AUDIOCMD_LAME_VARIANT forces the generic one. The choice is made once per process, so
// each case runs in a child of its own.
#include "converter/lame_backend.h"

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

TEST(LameBackend, PicksByTheCpuUnlessTheGenericBuildIsForced) {
  const LameBuild by_cpu = cpu_has_x86_64_v3() ? LameBuild::x86_64_v3 : LameBuild::generic;
  EXPECT_EQ(build_in_child(nullptr), by_cpu);
  EXPECT_EQ(build_in_child("v3"), by_cpu);
  EXPECT_EQ(build_in_child("generic"), LameBuild::generic);
  EXPECT_EQ(build_in_child("bogus"), by_cpu);
}

}  // namespace
}  // namespace audiocmd::converter
