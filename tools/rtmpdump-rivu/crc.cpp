#include "crc.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace rtmptool {

namespace {

std::uint32_t crc32OfPlain(std::uint32_t crc, const std::uint8_t *data, std::size_t size)
{
    while (size > 0) {
        const auto n = static_cast<uInt>(std::min<std::size_t>(size, UINT_MAX));
        crc = static_cast<std::uint32_t>(crc32(crc, data, n));
        data += n;
        size -= n;
    }
    return crc;
}

} // namespace

#if defined(__x86_64__)

namespace {

__attribute__((target("pclmul,sse4.1"))) inline __m128i foldInto(__m128i x, __m128i next, __m128i k)
{
    const __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), next), low);
}

// Folding by carry-less multiplication (Gopal et al., "Fast CRC Computation
// for Generic Polynomials Using PCLMULQDQ Instruction", Intel 2009), with
// that paper's constants for the bit-reflected CRC-32 polynomial: powers of
// x modulo P for folding four lanes 64 bytes on, one lane 16 bytes on and
// the last 64 bits, then P and its Barrett constant. `crc` is the inverted running value, as inside
// zlib; `size` is a multiple of 16, at least 64.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t
foldBlocks(std::uint32_t crc, const std::uint8_t *buf, std::size_t size)
{
    alignas(16) static const std::uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
    alignas(16) static const std::uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
    alignas(16) static const std::uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
    alignas(16) static const std::uint64_t poly[] = {0x01db710641, 0x01f7011641};

    const auto load = [](const std::uint8_t *p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    };
    __m128i x1 = load(buf), x2 = load(buf + 16), x3 = load(buf + 32), x4 = load(buf + 48);
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i *>(k1k2));
    buf += 64;
    size -= 64;

    while (size >= 64) {
        const __m128i l1 = _mm_clmulepi64_si128(x1, k, 0x00);
        const __m128i l2 = _mm_clmulepi64_si128(x2, k, 0x00);
        const __m128i l3 = _mm_clmulepi64_si128(x3, k, 0x00);
        const __m128i l4 = _mm_clmulepi64_si128(x4, k, 0x00);
        x1 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x1, k, 0x11), l1), load(buf));
        x2 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x2, k, 0x11), l2), load(buf + 16));
        x3 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x3, k, 0x11), l3), load(buf + 32));
        x4 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x4, k, 0x11), l4), load(buf + 48));
        buf += 64;
        size -= 64;
    }

    // Four lanes into one, then the remaining 16-byte blocks into it.
    k = _mm_load_si128(reinterpret_cast<const __m128i *>(k3k4));
    x1 = foldInto(x1, x2, k);
    x1 = foldInto(x1, x3, k);
    x1 = foldInto(x1, x4, k);
    while (size >= 16) {
        x1 = foldInto(x1, load(buf), k);
        buf += 16;
        size -= 16;
    }

    // 128 bits to 64, then Barrett's reduction to 32.
    const __m128i mask = _mm_setr_epi32(~0, 0, ~0, 0);
    x2 = _mm_clmulepi64_si128(x1, k, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(k5k0));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask), k, 0x00), x2);
    k = _mm_load_si128(reinterpret_cast<const __m128i *>(poly));
    x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask), k, 0x10);
    x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, mask), k, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

const bool canFold = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");

} // namespace

std::uint32_t crc32Of(std::uint32_t crc, const std::uint8_t *data, std::size_t size)
{
    if (canFold && size >= 64) {
        const std::size_t blocks = size & ~std::size_t(15);
        crc = ~foldBlocks(~crc, data, blocks);
        data += blocks;
        size -= blocks;
    }
    return size > 0 ? crc32OfPlain(crc, data, size) : crc;
}

#else

std::uint32_t crc32Of(std::uint32_t crc, const std::uint8_t *data, std::size_t size)
{
    return crc32OfPlain(crc, data, size);
}

#endif

} // namespace rtmptool
