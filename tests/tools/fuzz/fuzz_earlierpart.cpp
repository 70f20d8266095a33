// libFuzzer target for what the tool does with a part an earlier run left:
// its check against the stream (checkEarlierPart) and against its record
// (checkPartRecord), and the FLV writer's continue and cut on it, as a run
// that takes the part over does them. The input is the part's bytes; its
// own first script tag is the server's metadata, so that the check gets
// past it and walks the tags. The first byte chooses whether the part gets
// a record of its bytes as the writer would make it (and where a byte is
// then changed), and where the part is cut after.
// Besides crashes and sanitizer reports it catches a usable part whose end
// is not a whole tag within it, a continued file that is not the part's
// first bytes with the new tag after them, a record that does not check out
// right after it was written, and a change the record does not see.
#include "earlierpart.h"
#include "flv.h"
#include "fuzzrequire.h"
#include "metadata.h"
#include "partrecord.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace rtmptool;

namespace {

std::uint32_t be24(const std::uint8_t *p)
{
    return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
}

std::vector<std::uint8_t> contents(int fd)
{
    struct stat st;
    require(fstat(fd, &st) == 0);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    require(pread(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
    return bytes;
}

// A file of the given bytes on a file system that keeps extended
// attributes (the working directory's), or in memory without them.
int fileOf(const std::uint8_t *data, std::size_t size, bool withAttributes)
{
    int fd = -1;
    if (withAttributes) {
        char name[] = "fuzz-part-XXXXXX";
        fd = mkstemp(name);
        if (fd >= 0)
            unlink(name);
    }
    if (fd < 0)
        fd = memfd_create("part", 0);
    require(fd >= 0);
    require(write(fd, data, size) == static_cast<ssize_t>(size));
    return fd;
}

// Gives the part a record of its bytes, as the writer makes it, and
// changes a byte when the first input byte says so: where (UINT64_MAX:
// nowhere).
std::uint64_t recordAndChange(int fd, const std::uint8_t *data, std::size_t size,
                              std::uint8_t choice)
{
    PartRecord record;
    const int first = record.begin(fd);
    // As the writer records: one piece per write of its buffer.
    const std::size_t step = 64 + std::size_t(choice >> 4) * 997;
    for (std::size_t at = 0; at < size; at += step) {
        record.wrote(first, at, data + at, std::min(step, size - at));
        record.store();
    }
    const RecordCheck fresh = checkPartRecord(fd);
    require(fresh.state != RecordCheck::NoRecord);
    if (fresh.state != RecordCheck::Checked)
        return UINT64_MAX;
    require(fresh.goodEnd == size && fresh.damagedAt == UINT64_MAX);
    if (size == 0 || !(choice & 2))
        return UINT64_MAX;
    const std::uint64_t changedAt = (std::size_t(choice) * 7919) % size;
    const std::uint8_t flipped = data[changedAt] ^ 0x5a;
    require(pwrite(fd, &flipped, 1, static_cast<off_t>(changedAt)) == 1);
    const RecordCheck damaged = checkPartRecord(fd);
    require(damaged.damagedAt <= changedAt && damaged.goodEnd <= changedAt);
    return changedAt;
}

// Goes on from a usable part's end and cuts back there.
void continueAndCut(int fd, const std::uint8_t *data, const EarlierPart &earlier,
                    std::uint8_t choice, std::uint64_t changedAt)
{
    const std::uint64_t end = earlier.end.offset;
    // Taken over as a run takes a part over (PartFile::takeEarlier and
    // Stretch::takeOver): its record kept up to the end, what follows
    // cut off, and written on from there.
    PartRecord partRecord;
    partRecord.adopt(fd, {{0, end}});
    FlvWriter writer;
    writer.attach(fd, end, UINT64_MAX, partRecord, 0);
    require(writer.truncate(end));
    const std::uint8_t frame[3] = {0x2f, 0x01, choice};
    require(writer.writeTag(AudioTag, earlier.end.lastMs, frame, sizeof frame));
    require(writer.flush());
    const std::uint64_t written = end + 11 + sizeof frame + 4;
    require(writer.bytesWritten() == written);
    // What follows the stretch is an end mark or the earlier tail, which
    // the part's owner trims (PartFile::keep).
    std::vector<std::uint8_t> after = contents(fd);
    require(after.size() >= written);
    require(std::memcmp(after.data(), data, std::size_t(end)) == 0 || changedAt < end);
    require(after[end] == AudioTag && std::memcmp(&after[end + 11], frame, sizeof frame) == 0);
    // The record holds what the writer wrote, and checks out whole.
    const RecordCheck continued = checkPartRecord(fd);
    if (continued.state == RecordCheck::Checked)
        require(continued.goodEnd == written);
    // Cut back to where it was continued: an end mark there, the record
    // cut, and the part trimmed by its owner.
    require(writer.truncate(end));
    writer.close();
    after = contents(fd);
    require(after.size() >= end + 4 && std::memcmp(&after[end], "\0\0\0\0", 4) == 0);
    require(ftruncate(fd, static_cast<off_t>(end)) == 0);
    const RecordCheck cut = checkPartRecord(fd);
    if (cut.state == RecordCheck::Checked)
        require(cut.goodEnd == end && cut.damagedAt == UINT64_MAX);
    partRecord.close();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *input, std::size_t inputSize)
{
    if (inputSize < 1)
        return 0;
    const std::uint8_t choice = input[0];
    const std::uint8_t *data = input + 1;
    const std::size_t size = inputSize - 1;

    std::string metaBody;
    if (size >= 13 + 11 && data[13] == ScriptTag && 13 + 11 + std::size_t(be24(data + 14)) <= size)
        metaBody.assign(reinterpret_cast<const char *>(data) + 13 + 11, be24(data + 14));
    const StreamInfo info =
        parseMetaData(reinterpret_cast<const std::uint8_t *>(metaBody.data()), metaBody.size());

    const bool recorded = choice & 1;
    const int fd = fileOf(data, size, recorded);
    const std::uint64_t changedAt = recorded ? recordAndChange(fd, data, size, choice) : UINT64_MAX;

    const RecordCheck record = checkPartRecord(fd);
    const std::uint64_t upTo = record.state == RecordCheck::Checked ? record.goodEnd : UINT64_MAX;
    EarlierPart earlier = checkEarlierPart(fd, metaBody, info, upTo);
    if (earlier.usable) {
        const std::uint64_t end = earlier.end.offset;
        require(end >= earlier.mediaStart && end <= size && end <= upTo);
        require(end + earlier.cutBytes == std::min<std::uint64_t>(size, upTo));
        require(end <= changedAt || record.state != RecordCheck::Checked);
        if (earlier.end.haveSaved)
            require(earlier.end.last.offset + 15 <= end);

        continueAndCut(fd, data, earlier, choice, changedAt);
    } else {
        require(!earlier.reason.empty());
    }
    close(fd);
    return 0;
}
