#pragma once

#include <cstddef>
#include <cstdint>

namespace rtmptool {

// The CRC-32 of zlib (and of gzip, PNG): `crc` the value for what came
// before (0 for nothing), the value for that followed by `data`. The same
// numbers as zlib's crc32(), so a part's record reads the same whichever
// computed it.
//
// Every byte the tool saves goes through it once (see PartRecord): with
// zlib's table-driven code that was a quarter of the tool's CPU time on a
// programme of small tags (2.9 GB/s here). Where the processor multiplies
// without carries (PCLMULQDQ, x86-64 since 2010), 16-byte blocks are folded
// with it, 64 bytes a step (9.8 GB/s), or with AVX-512's VPCLMULQDQ 256
// bytes a step (35 GB/s); the rest, and processors without either, go to
// zlib.
std::uint32_t crc32Of(std::uint32_t crc, const std::uint8_t *data, std::size_t size);

// The codes crc32Of chooses from by the processor, so that a test can hold
// each one to zlib's numbers on any machine that runs it.
enum class CrcCode
{
    Zlib,
    Fold64,  // PCLMULQDQ
    Fold256, // VPCLMULQDQ with AVX-512
};
bool crcCodeRuns(CrcCode code); // the processor has what it needs
std::uint32_t crc32With(CrcCode code, std::uint32_t crc, const std::uint8_t *data,
                        std::size_t size);

} // namespace rtmptool
