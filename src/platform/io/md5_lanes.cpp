/*
 * Advances sixteen MD5 states in lockstep, with each 32-bit lane of a 512-bit register carrying
 * one message. A caller asks Md5LanesSupported first, resets the lanes it starts, sends whole
 * 64-byte blocks through Md5LaneBlocks, then the one or two blocks finished by Md5Pad, and reads
 * the result with Digest. Md5LaneState holds all that passes from one call to the next, so a
 * message may be fed in several calls. Within a call every lane takes the same number of blocks.
 * On other architectures the support query answers false and the block function does nothing.
 */
#include "platform/io/md5_lanes.h"

// GCC 12's AVX-512 headers trip its own uninitialised-value warning.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstring>

namespace kt::crypto::detail {
namespace {

constexpr std::uint32_t kInit[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// RFC 1321's table: floor(abs(sin(i + 1)) * 2^32).
constexpr std::uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

#if defined(__x86_64__)
// One step: a = b + rotl(a + f(b, c, d) + k + m, s). The function of each round
// as a three-input truth table (vpternlogd): 0xca b?c:d, 0xe4 d?b:c, 0x96
// b^c^d, 0x39 c^(b|~d).
#define KT_MD5_STEP(table, a, b, c, d, i, g, s)                                                    \
  a = _mm512_add_epi32(                                                                             \
      b, _mm512_rol_epi32(_mm512_add_epi32(_mm512_add_epi32(a, _mm512_ternarylogic_epi32(b, c, d, table)), \
                                           _mm512_add_epi32(m[g], _mm512_set1_epi32(static_cast<int>(kK[i])))), \
                          s))

// Four steps of a round, the registers rotating as the algorithm's names do.
#define KT_MD5_FOUR(table, i, g0, g1, g2, g3, s0, s1, s2, s3) \
  KT_MD5_STEP(table, a, b, c, d, i, g0, s0);                 \
  KT_MD5_STEP(table, d, a, b, c, i + 1, g1, s1);             \
  KT_MD5_STEP(table, c, d, a, b, i + 2, g2, s2);             \
  KT_MD5_STEP(table, b, c, d, a, i + 3, g3, s3)

// The target attribute enables AVX-512F for this function whatever flags the rest of the file is
// built with. A processor without it faults on these instructions, hence the query through
// Md5LanesSupported beforehand.
__attribute__((target("avx512f"))) void Blocks(Md5LaneState& state, const std::uint8_t* base,
                                               const std::uint32_t offset[kLanes], size_t blocks) {
  // These aligned loads, and the stores at the end, rely on the alignas(64) of Md5LaneState; each
  // array fills exactly one register.
  __m512i a = _mm512_load_si512(state.a), b = _mm512_load_si512(state.b);
  __m512i c = _mm512_load_si512(state.c), d = _mm512_load_si512(state.d);
  // Word j of each lane's block sits at (offset + 4 j) bytes: indices in words.
  __m512i at = _mm512_srli_epi32(_mm512_loadu_si512(offset), 2);
  const __m512i next_block = _mm512_set1_epi32(16);
  const auto* words = reinterpret_cast<const int*>(base);
  for (size_t n = 0; n < blocks; ++n) {
    __m512i m[16];
    // Gathers word j of all sixteen lanes into m[j]. For a lane with offset 128, `at` is 32, so j
    // = 3 reads word 35, at byte 140. x86 is little-endian like MD5's message words, so no byte
    // swap is needed.
    for (int j = 0; j < 16; ++j) m[j] = _mm512_i32gather_epi32(_mm512_add_epi32(at, _mm512_set1_epi32(j)), words, 4);
    // MD5 adds the state from before the block to the result of the 64 steps, so it is kept here.
    const __m512i a0 = a, b0 = b, c0 = c, d0 = d;
    KT_MD5_FOUR(0xca, 0, 0, 1, 2, 3, 7, 12, 17, 22);
    KT_MD5_FOUR(0xca, 4, 4, 5, 6, 7, 7, 12, 17, 22);
    KT_MD5_FOUR(0xca, 8, 8, 9, 10, 11, 7, 12, 17, 22);
    KT_MD5_FOUR(0xca, 12, 12, 13, 14, 15, 7, 12, 17, 22);
    // From the second round on the message words are permuted: step n (0..15) of a round reads
    // word (1 + 5n) mod 16 here, (5 + 3n) mod 16 in the third round and 7n mod 16 in the fourth.
    // Step 3 of this round thus reads 16 mod 16 = word 0.
    KT_MD5_FOUR(0xe4, 16, 1, 6, 11, 0, 5, 9, 14, 20);
    KT_MD5_FOUR(0xe4, 20, 5, 10, 15, 4, 5, 9, 14, 20);
    KT_MD5_FOUR(0xe4, 24, 9, 14, 3, 8, 5, 9, 14, 20);
    KT_MD5_FOUR(0xe4, 28, 13, 2, 7, 12, 5, 9, 14, 20);
    KT_MD5_FOUR(0x96, 32, 5, 8, 11, 14, 4, 11, 16, 23);
    KT_MD5_FOUR(0x96, 36, 1, 4, 7, 10, 4, 11, 16, 23);
    KT_MD5_FOUR(0x96, 40, 13, 0, 3, 6, 4, 11, 16, 23);
    KT_MD5_FOUR(0x96, 44, 9, 12, 15, 2, 4, 11, 16, 23);
    KT_MD5_FOUR(0x39, 48, 0, 7, 14, 5, 6, 10, 15, 21);
    KT_MD5_FOUR(0x39, 52, 12, 3, 10, 1, 6, 10, 15, 21);
    KT_MD5_FOUR(0x39, 56, 8, 15, 6, 13, 6, 10, 15, 21);
    KT_MD5_FOUR(0x39, 60, 4, 11, 2, 9, 6, 10, 15, 21);
    a = _mm512_add_epi32(a, a0);
    b = _mm512_add_epi32(b, b0);
    c = _mm512_add_epi32(c, c0);
    d = _mm512_add_epi32(d, d0);
    at = _mm512_add_epi32(at, next_block);
  }
  _mm512_store_si512(state.a, a);
  _mm512_store_si512(state.b, b);
  _mm512_store_si512(state.c, c);
  _mm512_store_si512(state.d, d);
}

#undef KT_MD5_FOUR
#undef KT_MD5_STEP
#endif

}  // namespace

void Md5LaneState::Reset(int lane) {
  a[lane] = kInit[0];
  b[lane] = kInit[1];
  c[lane] = kInit[2];
  d[lane] = kInit[3];
}

void Md5LaneState::Digest(int lane, std::uint8_t out[16]) const {
  const std::uint32_t words[4] = {a[lane], b[lane], c[lane], d[lane]};
  // Bytes leave each word lowest first: 0x67452301 becomes 01 23 45 67.
  for (int w = 0; w < 4; ++w)
    for (int k = 0; k < 4; ++k) out[4 * w + k] = static_cast<std::uint8_t>(words[w] >> (8 * k));
}

#if defined(__x86_64__)
bool Md5LanesSupported() {
  // The processor is queried once, on the first call; later calls read the stored answer.
  static const bool supported = __builtin_cpu_supports("avx512f");
  return supported;
}

void Md5LaneBlocks(Md5LaneState& state, const std::uint8_t* base, const std::uint32_t offset[kLanes], size_t blocks) {
  Blocks(state, base, offset, blocks);
}
#else
bool Md5LanesSupported() { return false; }
void Md5LaneBlocks(Md5LaneState&, const std::uint8_t*, const std::uint32_t[kLanes], size_t) {}
#endif

size_t Md5Pad(std::uint8_t* out, size_t tail, std::uint64_t length) {
  // The 0x80 byte and the 8-byte length must fit behind the tail: a tail of 55 just fills 64 bytes
  // (55 + 1 + 8), with no zeros between, while 56 needs a second block.
  const size_t size = tail < 56 ? 64 : 128;
  out[tail] = 0x80;
  std::memset(out + tail + 1, 0, size - 8 - tail - 1);
  // `length` counts the whole message, including blocks already hashed, and is stored in bits,
  // lowest byte first: 3 bytes give 24, so 0x18 followed by seven zeros.
  const std::uint64_t bits = length * 8;
  for (int k = 0; k < 8; ++k) out[size - 8 + k] = static_cast<std::uint8_t>(bits >> (8 * k));
  return size;
}

}  // namespace kt::crypto::detail

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
