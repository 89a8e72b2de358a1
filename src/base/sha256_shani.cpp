// SHA-256 compression with the x86 SHA extensions. Only these functions are built for those
// instructions; callers pick them at run time, so the program still runs on CPUs without them.
#include <cpuid.h>
#include <immintrin.h>

#include "base/sha256_compress.h"

namespace zelk::base {

bool Sha256HasShaNi() {
  // Asked once: under a hypervisor every cpuid traps.
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = c & bit_SSSE3, sse41 = c & bit_SSE4_1;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & bit_SHA) != 0;
  }();
  return has;
}

#define ZELK_SHANI __attribute__((target("sha,sse4.1,ssse3")))

namespace {

// Folds one block into each of N independent states. The rounds of one block form a single
// dependency chain, so running two side by side keeps the SHA unit busy.
template <int N>
ZELK_SHANI inline void CompressLanes(Sha256State* const (&states)[N],
                                     const Sha256Block* const (&blocks)[N]) {
  // The instructions keep the state as two halves, ABEF and CDGH. w[l][0..3] hold message
  // words 4g..4g+15 of lane l while rounds 4g..4g+3 run.
  __m128i abef[N], cdgh[N], abef_in[N], cdgh_in[N], w[N][4];
  for (int l = 0; l < N; ++l) {
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&(*states[l])[0]));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&(*states[l])[4]));
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    abef[l] = abef_in[l] = _mm_alignr_epi8(cdab, efgh, 8);
    cdgh[l] = cdgh_in[l] = _mm_blend_epi16(efgh, cdab, 0xF0);
    for (int i = 0; i < 4; ++i) {
      w[l][i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[l]->data()) + i);
    }
  }
  const auto* k = reinterpret_cast<const __m128i*>(kSha256K.data());
#pragma GCC unroll 16
  for (int g = 0; g < 16; ++g) {
    const __m128i kg = _mm_load_si128(k + g);
    for (int l = 0; l < N; ++l) {
      __m128i wk = _mm_add_epi32(w[l][0], kg);
      cdgh[l] = _mm_sha256rnds2_epu32(cdgh[l], abef[l], wk);
      abef[l] = _mm_sha256rnds2_epu32(abef[l], cdgh[l], _mm_shuffle_epi32(wk, 0x0E));
      // Message words 4g+16..4g+19 from the sixteen before them.
      __m128i sum = _mm_add_epi32(_mm_sha256msg1_epu32(w[l][0], w[l][1]),
                                  _mm_alignr_epi8(w[l][3], w[l][2], 4));
      __m128i next = _mm_sha256msg2_epu32(sum, w[l][3]);
      w[l][0] = w[l][1];
      w[l][1] = w[l][2];
      w[l][2] = w[l][3];
      w[l][3] = next;
    }
  }
  for (int l = 0; l < N; ++l) {
    __m128i feba = _mm_shuffle_epi32(_mm_add_epi32(abef[l], abef_in[l]), 0x1B);
    __m128i dchg = _mm_shuffle_epi32(_mm_add_epi32(cdgh[l], cdgh_in[l]), 0xB1);
    auto* out = reinterpret_cast<__m128i*>(states[l]->data());
    _mm_storeu_si128(out, _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(out + 1, _mm_alignr_epi8(dchg, feba, 8));
  }
}

}  // namespace

ZELK_SHANI void Sha256CompressShaNi(Sha256State& state, const Sha256Block& block) {
  CompressLanes<1>({&state}, {&block});
}

ZELK_SHANI void Sha256CompressShaNiX2(Sha256State& state0, const Sha256Block& block0,
                                      Sha256State& state1, const Sha256Block& block1) {
  CompressLanes<2>({&state0, &state1}, {&block0, &block1});
}

}  // namespace zelk::base
