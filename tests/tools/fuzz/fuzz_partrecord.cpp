// libFuzzer target for the record of what was saved into a part (see
// PartRecord): any bytes as the attribute of a file of any bytes. The input
// is the record's length (two bytes, little-endian), the record, and the
// file's bytes; the last input byte also chooses the header's new stream
// flags. Besides crashes and sanitizer reports it catches a record that
// decodes but does not read back the same once encoded, a check that
// claims more than the record or the file hold, a file proven whole whose
// CRC-32 is not the record's, and a record that no longer checks out once
// a run has taken the part over and finished it, whatever it started from.
#include "crc.h"
#include "fuzzrequire.h"
#include "partrecord.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

using namespace rtmptool;

namespace {

// A file in the working directory, whose file system keeps attributes.
int fileOf(const std::uint8_t *data, std::size_t size)
{
    char name[] = "fuzz-record-XXXXXX";
    const int fd = mkstemp(name);
    require(fd >= 0);
    unlink(name);
    require(write(fd, data, size) == static_cast<ssize_t>(size));
    return fd;
}

// A record that decodes reads back the same once encoded.
void requireReadsBack(const std::vector<PartRecord::Stretch> &stretches)
{
    std::vector<PartRecord::Stretch> again;
    require(PartRecord::decode(PartRecord::encode(stretches), again));
    require(again.size() == stretches.size());
    for (std::size_t i = 0; i < again.size(); ++i)
        require(again[i].start == stretches[i].start && again[i].pieces == stretches[i].pieces);
}

// The check claims no more than the record and the file of `size` bytes
// hold, and a file proven whole has the record's CRC-32.
void requireCheckWithin(const RecordCheck &check, const std::vector<PartRecord::Stretch> &stretches,
                        const std::uint8_t *data, std::size_t size)
{
    require(check.stretches.size() == stretches.size());
    for (std::size_t i = 0; i < stretches.size(); ++i) {
        const RecordCheck::Stretch &s = check.stretches[i];
        require(s.start == stretches[i].start && s.end == stretches[i].end());
        require(s.goodEnd >= s.start && s.goodEnd <= s.end);
        require(s.goodEnd == s.start || s.goodEnd <= size);
        require(s.damagedAt == UINT64_MAX || s.damagedAt == s.goodEnd);
    }
    if (!recordProvesWhole(check, size))
        return;
    std::uint32_t claimed = 0;
    for (const auto &stretch : stretches)
        for (const auto &[length, crc] : stretch.pieces)
            claimed = static_cast<std::uint32_t>(
                crc32_combine(claimed, crc, static_cast<z_off_t>(length)));
    require(claimed == crc32Of(0, data, size));
}

// Taken over as far as it checks out, and finished: what is stored then
// claims nothing the file does not hold.
void requireSealedHolds(int fd, const RecordCheck &check, std::uint8_t flags)
{
    PartRecord record;
    record.adopt(fd, {{0, check.goodEnd}});
    const std::string sealed = record.seal(fd, check.goodEnd, 4, flags);
    const RecordCheck after = checkPartRecord(fd);
    require(after.state == RecordCheck::Checked);
    for (const RecordCheck::Stretch &s : after.stretches)
        require(s.damagedAt == UINT64_MAX && s.goodEnd == s.end);
    if (sealed.empty() && check.goodEnd > 4)
        require(recordProvesWhole(after, check.goodEnd));
    record.close();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *input, std::size_t inputSize)
{
    if (inputSize < 2)
        return 0;
    const std::size_t recordSize =
        std::min<std::size_t>(inputSize - 2, input[0] | (std::size_t(input[1]) << 8));
    const std::string bytes(reinterpret_cast<const char *>(input) + 2, recordSize);
    const std::uint8_t *data = input + 2 + recordSize;
    const std::size_t size = inputSize - 2 - recordSize;

    std::vector<PartRecord::Stretch> stretches;
    const bool decodes = PartRecord::decode(bytes, stretches);
    if (decodes)
        requireReadsBack(stretches);

    const int fd = fileOf(data, size);
    if (fsetxattr(fd, PartRecord::attribute, bytes.data(), bytes.size(), 0) != 0) {
        close(fd);
        return 0;
    }
    const RecordCheck check = checkPartRecord(fd);
    require(check.state == (decodes ? RecordCheck::Checked : RecordCheck::Unreadable));
    if (decodes)
        requireCheckWithin(check, stretches, data, size);
    else
        require(!recordProvesWhole(check, size));
    if (decodes && !stretches.empty() && stretches.front().start == 0)
        requireSealedHolds(fd, check, input[inputSize - 1]);
    close(fd);
    return 0;
}
