// SHA-256 blocks with the x86 SHA extensions. Only these functions carry the target flags, so the
// rest of the build runs on any x86-64; callers check cpu_has_sha_extensions() first.
#include "base/sha256_internal.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

#include <utility>

// The always_inline helpers carry the same target as the functions that use them, since the
// compiler refuses to inline a function whose target features its caller lacks.
#define VELLOX_SHA_TARGET __attribute__((target("sha,sse4.1")))
#define VELLOX_SHA_INLINE __attribute__((target("sha,sse4.1"), always_inline)) inline

namespace base::sha256_internal {
namespace {

// Row G, at index 4 * G, serves rounds 4G to 4G+3. The 16-byte alignment is required by the
// aligned load in with_constants.
alignas(16) constexpr std::uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The round instruction keeps the state as ABEF and CDGH halves.
struct Halves {
  __m128i abef;
  __m128i cdgh;
};

// From the lowest lane up, the first shuffle gives b, a, d, c and the second h, g, f, e. Joining
// their halves yields f, e, b, a and h, g, d, c, the lane order the round instruction expects.
VELLOX_SHA_INLINE Halves load_state(const std::uint32_t* words) {
  const __m128i dcba =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words)), 0xB1);
  const __m128i efgh =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 4)), 0x1B);
  return {_mm_alignr_epi8(dcba, efgh, 8), _mm_blend_epi16(efgh, dcba, 0xF0)};
}

// Undoes load_state: the shuffles give a, b, e, f and g, h, c, d from the lowest lane up, and the
// blend and the shift regroup them as a to d and e to h.
VELLOX_SHA_INLINE void store_state(std::uint32_t* words, Halves state) {
  const __m128i feba = _mm_shuffle_epi32(state.abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(state.cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(words), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(words + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// The 16 message words of a block as four vectors, big-endian words swapped to native.
struct Schedule {
  // A ring: group G of four words sits in w[G & 3], its first word in the lowest lane.
  __m128i w[4];
};

VELLOX_SHA_INLINE __m128i load_words(const std::uint8_t* data) {
  // Reverses the bytes in each 32-bit lane: 61 62 63 64 in memory becomes 0x61626364. The load is
  // unaligned, so `data` may start anywhere.
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), swap);
}

VELLOX_SHA_INLINE Schedule load_block(const std::uint8_t* data) {
  return {{load_words(data), load_words(data + 16), load_words(data + 32), load_words(data + 48)}};
}

// Message words 4G..4G+3 from the previous sixteen, in place of words 4G-16..4G-13.
template <int G>
VELLOX_SHA_INLINE void extend(Schedule& s) {
  // Groups 0 to 3 are the block itself. For G = 4, msg1 combines words 0-3 with 1-4, the shifted
  // pair adds words 9-12, and msg2 adds the part from words 14 and 15 and then from the new 16 and
  // 17. The oldest group is overwritten, so G must rise one by one.
  if constexpr (G >= 4) {
    __m128i t = _mm_sha256msg1_epu32(s.w[G & 3], s.w[(G - 3) & 3]);
    t = _mm_add_epi32(t, _mm_alignr_epi8(s.w[(G - 1) & 3], s.w[(G - 2) & 3], 4));
    s.w[G & 3] = _mm_sha256msg2_epu32(t, s.w[(G - 1) & 3]);
  }
}

template <int G>
VELLOX_SHA_INLINE __m128i with_constants(const Schedule& s) {
  return _mm_add_epi32(s.w[G & 3],
                       _mm_load_si128(reinterpret_cast<const __m128i*>(ROUND_CONSTANTS + 4 * G)));
}

VELLOX_SHA_INLINE void four_rounds(Halves& h, __m128i message) {
  // The instruction does two rounds with the low two message lanes and returns the new ABEF; the
  // old ABEF is then the new CDGH. So the halves swap roles here and swap back in the next line,
  // which must come second; 0x0E brings down the high two lanes.
  h.cdgh = _mm_sha256rnds2_epu32(h.cdgh, h.abef, message);
  h.abef = _mm_sha256rnds2_epu32(h.abef, h.cdgh, _mm_shuffle_epi32(message, 0x0E));
}

VELLOX_SHA_INLINE void add_into(Halves& h, Halves before) {
  h.abef = _mm_add_epi32(h.abef, before.abef);
  h.cdgh = _mm_add_epi32(h.cdgh, before.cdgh);
}

template <int... G>
VELLOX_SHA_INLINE void block(Halves& h, Schedule s, std::integer_sequence<int, G...>) {
  // Saved before the rounds because their result is added to the state the block started from. The
  // comma fold runs the groups strictly from 0 to 15, as extend needs.
  const Halves before = h;
  ((extend<G>(s), four_rounds(h, with_constants<G>(s))), ...);
  add_into(h, before);
}

template <int... G>
VELLOX_SHA_INLINE void block_pair(Halves& a, Schedule sa, Halves& b, Schedule sb,
                                  std::integer_sequence<int, G...>) {
  const Halves before_a = a;
  const Halves before_b = b;
  ((extend<G>(sa), extend<G>(sb), four_rounds(a, with_constants<G>(sa)),
    four_rounds(b, with_constants<G>(sb))),
   ...);
  add_into(a, before_a);
  add_into(b, before_b);
}

template <int... G>
VELLOX_SHA_INLINE void block_same(Halves& a, Halves& b, Schedule s,
                                  std::integer_sequence<int, G...>) {
  // One schedule feeds both states, so each must use group G before extend<G + 4> overwrites its
  // slot.
  const Halves before_a = a;
  const Halves before_b = b;
  ((extend<G>(s), four_rounds(a, with_constants<G>(s)), four_rounds(b, with_constants<G>(s))), ...);
  add_into(a, before_a);
  add_into(b, before_b);
}

using Groups = std::make_integer_sequence<int, 16>;

}  // namespace

bool cpu_has_sha_extensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Zero means the CPU lacks the requested leaf. The leaf 1 bits are extracted before the next
  // call reuses the same registers.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool sha = (ebx & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}

VELLOX_SHA_TARGET void blocks_sha(std::uint32_t* words, const std::uint8_t* data,
                                  std::size_t blocks) {
  // The state stays in vector form across all blocks and is written back once; zero blocks leave
  // the words unchanged. Padding and partial blocks are up to the caller.
  Halves h = load_state(words);
  for (; blocks != 0; --blocks, data += BLOCK_BYTES) block(h, load_block(data), Groups{});
  store_state(words, h);
}

VELLOX_SHA_TARGET void blocks_sha_pair(std::uint32_t* first, const std::uint8_t* first_data,
                                       std::uint32_t* second, const std::uint8_t* second_data,
                                       std::size_t blocks) {
  // Both states are loaded before the loop and stored after it, so `first` and `second` must not
  // overlap: the later store would overwrite the earlier result. The data is only read and may
  // overlap.
  Halves a = load_state(first);
  Halves b = load_state(second);
  for (; blocks != 0; --blocks, first_data += BLOCK_BYTES, second_data += BLOCK_BYTES) {
    block_pair(a, load_block(first_data), b, load_block(second_data), Groups{});
  }
  store_state(first, a);
  store_state(second, b);
}

VELLOX_SHA_TARGET void blocks_sha_same(std::uint32_t* first, std::uint32_t* second,
                                       const std::uint8_t* data, std::size_t blocks) {
  Halves a = load_state(first);
  Halves b = load_state(second);
  for (; blocks != 0; --blocks, data += BLOCK_BYTES) block_same(a, b, load_block(data), Groups{});
  store_state(first, a);
  store_state(second, b);
}

}  // namespace base::sha256_internal

#endif
