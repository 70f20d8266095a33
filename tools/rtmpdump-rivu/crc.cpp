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

// Folding by carry-less multiplication (Gopal et al., "Fast CRC Computation
// for Generic Polynomials Using PCLMULQDQ Instruction", Intel 2009): a
// 128-bit lane of the data moves D bytes on by multiplying its two halves by
// x^(8D+32) and x^(8D-32) modulo the polynomial P (bit-reflected, shifted by
// one, as in that paper), and the last 128 bits are reduced to 32 with x^64
// mod P and Barrett's constant. The running value is kept inverted, as inside
// zlib.
namespace {

struct FoldBy
{
    std::uint64_t low, high; // x^(8D+32) and x^(8D-32) mod P
};
constexpr FoldBy by16{0x01751997d0, 0x00ccaa009e};
constexpr FoldBy by32{0x00f1da05aa, 0x015a546366};
constexpr FoldBy by48{0x003db1ecdc, 0x0174359406};
constexpr FoldBy by64{0x0154442bd4, 0x01c6e41596};
constexpr FoldBy by256{0x011542778a, 0x01322d1430};
constexpr std::uint64_t x64ModP = 0x0163cd6124;
constexpr std::uint64_t barrett[2] = {0x01db710641, 0x01f7011641}; // P, floor(x^64 / P)

__attribute__((target("pclmul,sse4.1"))) inline __m128i constants(const FoldBy &k)
{
    return _mm_set_epi64x(static_cast<long long>(k.high), static_cast<long long>(k.low));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load16(const std::uint8_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i foldInto(__m128i x, __m128i next, __m128i k)
{
    const __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), next), low);
}

// One lane holding what came before `buf`: the remaining 16-byte blocks
// into it (`size` a multiple of 16), then down to the 32-bit value.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t finish(__m128i x1, const std::uint8_t *buf,
                                                              std::size_t size)
{
    __m128i k = constants(by16);
    for (; size >= 16; buf += 16, size -= 16)
        x1 = foldInto(x1, load16(buf), k);
    const __m128i mask = _mm_setr_epi32(~0, 0, ~0, 0);
    __m128i x2 = _mm_clmulepi64_si128(x1, k, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
    k = _mm_cvtsi64_si128(static_cast<long long>(x64ModP));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask), k, 0x00), x2);
    k = _mm_set_epi64x(static_cast<long long>(barrett[1]), static_cast<long long>(barrett[0]));
    x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask), k, 0x10);
    x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, mask), k, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

// Four 128-bit lanes, 64 bytes a step. `size`: a multiple of 16, at least 64.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t
foldBlocks(std::uint32_t crc, const std::uint8_t *buf, std::size_t size)
{
    __m128i x1 = load16(buf), x2 = load16(buf + 16), x3 = load16(buf + 32), x4 = load16(buf + 48);
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
    const __m128i k = constants(by64);
    for (buf += 64, size -= 64; size >= 64; buf += 64, size -= 64) {
        x1 = foldInto(x1, load16(buf), k);
        x2 = foldInto(x2, load16(buf + 16), k);
        x3 = foldInto(x3, load16(buf + 32), k);
        x4 = foldInto(x4, load16(buf + 48), k);
    }
    const __m128i k16 = constants(by16);
    x1 = foldInto(foldInto(foldInto(x1, x2, k16), x3, k16), x4, k16);
    return finish(x1, buf, size);
}

#define RIVU_AVX512 "pclmul,sse4.1,avx512f,avx512vl,vpclmulqdq"

__attribute__((target(RIVU_AVX512))) inline __m512i foldInto512(__m512i x, __m512i next, __m512i k)
{
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00),
                                     _mm512_clmulepi64_epi128(x, k, 0x11), next, 0x96);
}

__attribute__((target(RIVU_AVX512))) inline __m512i load64(const std::uint8_t *p)
{
    return _mm512_loadu_si512(p);
}

// Each lane its own constants, the first one's lowest.
__attribute__((target(RIVU_AVX512))) inline __m512i constants512(const FoldBy &l0, const FoldBy &l1,
                                                                 const FoldBy &l2, const FoldBy &l3)
{
    const auto c = [](std::uint64_t v) {
        return static_cast<long long>(v);
    };
    return _mm512_set_epi64(c(l3.high), c(l3.low), c(l2.high), c(l2.low), c(l1.high), c(l1.low),
                            c(l0.high), c(l0.low));
}

// The same with sixteen lanes in four 512-bit registers, 256 bytes a step.
// `size`: a multiple of 16, at least 256.
__attribute__((target(RIVU_AVX512))) std::uint32_t
foldBlocks512(std::uint32_t crc, const std::uint8_t *buf, std::size_t size)
{
    __m512i z0 = load64(buf), z1 = load64(buf + 64), z2 = load64(buf + 128), z3 = load64(buf + 192);
    z0 = _mm512_xor_si512(z0, _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
    const __m512i k = constants512(by256, by256, by256, by256);
    for (buf += 256, size -= 256; size >= 256; buf += 256, size -= 256) {
        z0 = foldInto512(z0, load64(buf), k);
        z1 = foldInto512(z1, load64(buf + 64), k);
        z2 = foldInto512(z2, load64(buf + 128), k);
        z3 = foldInto512(z3, load64(buf + 192), k);
    }
    // Four registers into the last one, 64 bytes on each time; then its
    // lanes into its last: 48, 32 and 16 bytes on.
    const __m512i k64 = constants512(by64, by64, by64, by64);
    z3 = foldInto512(foldInto512(foldInto512(z0, z1, k64), z2, k64), z3, k64);
    // The last lane's constants zero: it stays as it is.
    const __m512i lanes = constants512(by48, by32, by16, FoldBy{0, 0});
    const __m512i moved = _mm512_xor_si512(_mm512_clmulepi64_epi128(z3, lanes, 0x00),
                                           _mm512_clmulepi64_epi128(z3, lanes, 0x11));
    // (The zero-masked extract: GCC 12 warns of the plain one's undefined
    // filler.)
    const __m128i last = _mm512_maskz_extracti32x4_epi32(0xff, z3, 3);
    const __m128i first = _mm512_maskz_extracti32x4_epi32(0xff, moved, 0);
    const __m128i second = _mm512_maskz_extracti32x4_epi32(0xff, moved, 1);
    const __m128i third = _mm512_maskz_extracti32x4_epi32(0xff, moved, 2);
    const __m128i x = _mm_ternarylogic_epi64(_mm_xor_si128(last, first), second, third, 0x96);
    return finish(x, buf, size);
}

const bool canFold = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
const bool canFold512 = canFold && __builtin_cpu_supports("avx512f") &&
                        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("vpclmulqdq");

} // namespace

std::uint32_t crc32With(CrcCode code, std::uint32_t crc, const std::uint8_t *data, std::size_t size)
{
    if (code != CrcCode::Zlib && size >= 64) {
        const std::size_t blocks = size & ~std::size_t(15);
        crc = ~(code == CrcCode::Fold256 && blocks >= 256 ? foldBlocks512(~crc, data, blocks)
                                                          : foldBlocks(~crc, data, blocks));
        data += blocks;
        size -= blocks;
    }
    return size > 0 ? crc32OfPlain(crc, data, size) : crc;
}

bool crcCodeRuns(CrcCode code)
{
    switch (code) {
    case CrcCode::Zlib:
        return true;
    case CrcCode::Fold64:
        return canFold;
    case CrcCode::Fold256:
        return canFold512;
    }
    return false;
}

std::uint32_t crc32Of(std::uint32_t crc, const std::uint8_t *data, std::size_t size)
{
    return crc32With(canFold512 ? CrcCode::Fold256
                     : canFold  ? CrcCode::Fold64
                                : CrcCode::Zlib,
                     crc, data, size);
}

#else

std::uint32_t crc32With(CrcCode, std::uint32_t crc, const std::uint8_t *data, std::size_t size)
{
    return crc32OfPlain(crc, data, size);
}

bool crcCodeRuns(CrcCode code)
{
    return code == CrcCode::Zlib;
}

std::uint32_t crc32Of(std::uint32_t crc, const std::uint8_t *data, std::size_t size)
{
    return crc32OfPlain(crc, data, size);
}

#endif

} // namespace rtmptool
