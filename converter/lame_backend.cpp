// SPDX-License-Identifier: MIT
// The LAME API as the converter calls it, forwarded to one of the two encoder builds linked into
// the module. converter/build-lame.sh renames each build's API (audiocmd_generic_lame_init,
// audiocmd_v3_lame_init, ...) and hides the rest of it; here each build gets a table of those
// functions, and every lame_* and id3tag_* function the converter uses is defined under its own
// name to call through the chosen table. A function missing from AUDIOCMD_LAME_API shows as an
// undefined symbol when the module links.
#include "converter/lame_backend.h"

#include <cpuid.h>
#include <lame/lame.h>

#include <cstdlib>
#include <cstring>

// X(return type, name, parameters, arguments)
#define AUDIOCMD_LAME_API(X)                                                                                 \
  X(lame_global_flags*, lame_init, (), ())                                                                   \
  X(int, lame_close, (lame_global_flags * g), (g))                                                           \
  X(int, lame_init_params, (lame_global_flags * g), (g))                                                     \
  X(int, lame_set_VBR, (lame_global_flags * g, vbr_mode v), (g, v))                                          \
  X(int, lame_set_in_samplerate, (lame_global_flags * g, int v), (g, v))                                     \
  X(int, lame_set_num_channels, (lame_global_flags * g, int v), (g, v))                                      \
  X(int, lame_set_num_samples, (lame_global_flags * g, unsigned long v), (g, v))                             \
  X(int, lame_set_bWriteVbrTag, (lame_global_flags * g, int v), (g, v))                                      \
  X(int, lame_get_out_samplerate, (const lame_global_flags* g), (g))                                         \
  X(void, lame_set_write_id3tag_automatic, (lame_global_flags * g, int v), (g, v))                           \
  X(int, lame_encode_buffer,                                                                                 \
    (lame_global_flags * g, const short l[], const short r[], const int n, unsigned char* mp3,               \
     const int size),                                                                                        \
    (g, l, r, n, mp3, size))                                                                                 \
  X(int, lame_encode_buffer_interleaved,                                                                     \
    (lame_global_flags * g, short pcm[], int n, unsigned char* mp3, int size), (g, pcm, n, mp3, size))       \
  X(int, lame_encode_buffer_int,                                                                             \
    (lame_global_flags * g, const int l[], const int r[], const int n, unsigned char* mp3, const int size),  \
    (g, l, r, n, mp3, size))                                                                                 \
  X(int, lame_encode_buffer_interleaved_int,                                                                 \
    (lame_t g, const int pcm[], const int n, unsigned char* mp3, const int size), (g, pcm, n, mp3, size))    \
  X(int, lame_encode_buffer_ieee_float,                                                                      \
    (lame_t g, const float l[], const float r[], const int n, unsigned char* mp3, const int size),           \
    (g, l, r, n, mp3, size))                                                                                 \
  X(int, lame_encode_buffer_interleaved_ieee_float,                                                          \
    (lame_t g, const float pcm[], const int n, unsigned char* mp3, const int size), (g, pcm, n, mp3, size))  \
  X(int, lame_encode_buffer_ieee_double,                                                                     \
    (lame_t g, const double l[], const double r[], const int n, unsigned char* mp3, const int size),         \
    (g, l, r, n, mp3, size))                                                                                 \
  X(int, lame_encode_buffer_interleaved_ieee_double,                                                         \
    (lame_t g, const double pcm[], const int n, unsigned char* mp3, const int size), (g, pcm, n, mp3, size)) \
  X(int, lame_encode_flush, (lame_global_flags * g, unsigned char* mp3, int size), (g, mp3, size))           \
  X(int, lame_encode_flush_nogap, (lame_global_flags * g, unsigned char* mp3, int size), (g, mp3, size))     \
  X(size_t, lame_get_lametag_frame, (const lame_global_flags* g, unsigned char* b, size_t n), (g, b, n))     \
  X(size_t, lame_get_id3v1_tag, (lame_t g, unsigned char* b, size_t n), (g, b, n))                           \
  X(size_t, lame_get_id3v2_tag, (lame_t g, unsigned char* b, size_t n), (g, b, n))                           \
  X(void, id3tag_init, (lame_t g), (g))                                                                      \
  X(void, id3tag_set_title, (lame_t g, const char* s), (g, s))                                               \
  X(void, id3tag_set_artist, (lame_t g, const char* s), (g, s))                                              \
  X(void, id3tag_set_album, (lame_t g, const char* s), (g, s))                                               \
  X(void, id3tag_set_year, (lame_t g, const char* s), (g, s))                                                \
  X(void, id3tag_set_comment, (lame_t g, const char* s), (g, s))                                             \
  X(int, id3tag_set_track, (lame_t g, const char* s), (g, s))                                                \
  X(int, id3tag_set_genre, (lame_t g, const char* s), (g, s))                                                \
  X(int, id3tag_set_textinfo_utf16, (lame_t g, const char* id, const unsigned short* s), (g, id, s))         \
  X(int, id3tag_set_comment_utf16,                                                                           \
    (lame_t g, const char* lang, const unsigned short* desc, const unsigned short* s), (g, lang, desc, s))

// The two builds' renamed entries.
#define AUDIOCMD_DECLARE(ret, name, params, args) \
  ret audiocmd_generic_##name params;             \
  ret audiocmd_v3_##name params;
extern "C" {
AUDIOCMD_LAME_API(AUDIOCMD_DECLARE)
}
#undef AUDIOCMD_DECLARE

namespace audiocmd::converter {
namespace {

struct LameApi {
#define AUDIOCMD_MEMBER(ret, name, params, args) ret(*name) params;
  AUDIOCMD_LAME_API(AUDIOCMD_MEMBER)
#undef AUDIOCMD_MEMBER
};

constexpr LameApi kGeneric = {
#define AUDIOCMD_ENTRY(ret, name, params, args) &audiocmd_generic_##name,
    AUDIOCMD_LAME_API(AUDIOCMD_ENTRY)
#undef AUDIOCMD_ENTRY
};

constexpr LameApi kV3 = {
#define AUDIOCMD_ENTRY(ret, name, params, args) &audiocmd_v3_##name,
    AUDIOCMD_LAME_API(AUDIOCMD_ENTRY)
#undef AUDIOCMD_ENTRY
};

const LameApi& api() noexcept {
  static const LameApi& chosen = lame_build() == LameBuild::x86_64_v3 ? kV3 : kGeneric;
  return chosen;
}

}  // namespace

LameBuild choose_lame_build(const char* request, bool cpu_has_v3) noexcept {
  if (request != nullptr && std::strcmp(request, "generic") == 0) return LameBuild::generic;
  return cpu_has_v3 ? LameBuild::x86_64_v3 : LameBuild::generic;
}

namespace {

// The features -march=x86-64-v3 lets the compiler use beyond those of every x86-64 CPU: where
// CPUID shows each.
struct Feature {
  std::uint32_t CpuidValues::*word;
  std::uint32_t bit;
};
constexpr Feature kX86_64_V3[] = {
    {&CpuidValues::leaf1_ecx, bit_FMA},    {&CpuidValues::leaf1_ecx, bit_MOVBE},
    {&CpuidValues::leaf1_ecx, bit_POPCNT}, {&CpuidValues::leaf1_ecx, bit_AVX},
    {&CpuidValues::leaf1_ecx, bit_F16C},   {&CpuidValues::leaf7_ebx, bit_BMI},
    {&CpuidValues::leaf7_ebx, bit_AVX2},   {&CpuidValues::leaf7_ebx, bit_BMI2},
    {&CpuidValues::ext1_ecx, bit_LZCNT},
};
constexpr std::uint64_t kXmmYmmState = 0x6;  // XCR0 bits 1 and 2: SSE and AVX state

}  // namespace

bool runs_x86_64_v3(const CpuidValues& cpu) noexcept {
  // AVX code needs the OS to save the YMM registers too: XSAVE enabled by it (OSXSAVE), and XCR0
  // naming both the XMM and the YMM state.
  if ((cpu.leaf1_ecx & bit_OSXSAVE) == 0 || (cpu.xcr0 & kXmmYmmState) != kXmmYmmState) return false;
  for (const Feature& f : kX86_64_V3)
    if ((cpu.*f.word & f.bit) == 0) return false;
  return true;
}

CpuidValues read_cpuid() noexcept {
  CpuidValues cpu;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return cpu;
  cpu.leaf1_ecx = c;
  // XGETBV faults where the OS has not enabled XSAVE: read XCR0 only where OSXSAVE says it may.
  if ((c & bit_OSXSAVE) != 0) {
    unsigned xcr0_low = 0, xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    cpu.xcr0 = std::uint64_t{xcr0_high} << 32 | xcr0_low;
  }
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) != 0) cpu.leaf7_ebx = b;
  if (__get_cpuid(0x80000001, &a, &b, &c, &d) != 0) cpu.ext1_ecx = c;
  return cpu;
}

bool cpu_has_x86_64_v3() noexcept {
  return runs_x86_64_v3(read_cpuid());
}

LameBuild lame_build() noexcept {
  static const LameBuild build = choose_lame_build(std::getenv("AUDIOCMD_LAME_VARIANT"), cpu_has_x86_64_v3());
  return build;
}

}  // namespace audiocmd::converter

// The API under LAME's own names, each a call through the chosen build's table.
#define AUDIOCMD_FORWARD(ret, name, params, args) \
  ret name params {                               \
    return audiocmd::converter::api().name args;  \
  }
AUDIOCMD_LAME_API(AUDIOCMD_FORWARD)
#undef AUDIOCMD_FORWARD
