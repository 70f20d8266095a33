#pragma once

#include "partrecord.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace rtmptool {

// FLV tag types; the same numbers as the RTMP message types they carry.
enum TagType : std::uint8_t
{
    AudioTag = 8,
    VideoTag = 9,
    ScriptTag = 18
};

// Header flags of an FLV file.
enum : std::uint8_t
{
    FlvHasVideo = 0x01,
    FlvHasAudio = 0x04
};

// What identifies one media tag well enough to find it again in a resumed
// stream: type, time stamp, size and a checksum of the data's two ends.
struct TagSignature
{
    std::uint8_t type = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t size = 0;
    std::uint32_t crc = 0;

    bool operator==(const TagSignature &o) const
    {
        return type == o.type && timestamp == o.timestamp && size == o.size && crc == o.crc;
    }
};

// The signature's checksum covers this many bytes at each end of the data.
constexpr std::uint32_t signatureSpan = 512;

TagSignature signatureOf(std::uint8_t type, std::uint32_t timestamp, const std::uint8_t *data,
                         std::uint32_t size);

// A media tag in the saved file. A resume compares the stream with the last
// saved tags only, so their signatures are taken from the file when it does
// (FlvWriter::signatureAt), not of every tag on its way there: on a
// programme of small messages, whose tags the checksum covers whole, that
// was more than half of the tool's instructions and a tenth of its CPU time
// (AAC alone at 256 kbit/s).
struct SavedTag
{
    std::uint64_t offset = 0; // where its header starts
    std::uint8_t type = 0;    // 0: none
    std::uint32_t timestamp = 0;
};

// The 11-byte FLV tag header.
void flvTagHeader(std::uint8_t out[11], std::uint8_t type, std::uint32_t dataSize,
                  std::uint32_t timestamp);

// An FLV file's start: the 9-byte header and the first "previous tag size".
constexpr std::size_t flvHeaderSize = 13;
std::array<std::uint8_t, flvHeaderSize> flvFileHeader(std::uint8_t flags);

// Writes one stretch of a part's FLV tags (see PartFile, which writes the
// file's start), each followed by its size. Holds one buffer of fixed size,
// so memory does not grow with the stream, and writes it out only at tag
// boundaries: when a write fails (a full disk), the stretch is cut back to
// the last tag that reached the file whole, so it never ends in a torn tag.
class FlvWriter
{
public:
    FlvWriter() = default;
    ~FlvWriter();
    FlvWriter(const FlvWriter &) = delete;
    FlvWriter &operator=(const FlvWriter &) = delete;

    // Writes stretch `stretch` of `record` into fd, a file that other writers
    // fill at the same time and that this one neither owns nor shrinks: from
    // `offset` (a tag boundary) on. Every write ends in an end mark, four
    // zero bytes written before the data they follow, unless the mark would
    // reach `endMarkBefore`: a file left by a crash then never ends on a
    // whole tag after another writer's gap, which would make it look damaged
    // rather than torn (see checkEarlierPart). A cut leaves an end mark where
    // the stretch now ends; the file's owner trims the file once no writer is
    // left.
    void attach(int fd, std::uint64_t offset, std::uint64_t endMarkBefore, PartRecord &record,
                int stretch);
    // A writer after this one starts at `offset`: no end mark from here on
    // may reach it.
    void endMarksBefore(std::uint64_t offset) { markBefore = offset; }
    // Lets go of the file without writing out what is buffered and without
    // closing it, as a killed process would (for checking what a crash
    // leaves).
    void abandon();
    // On failure the stretch ends on its last whole tag, and bytesWritten()
    // and lastTimestamp() tell where.
    bool writeTag(std::uint8_t type, std::uint32_t timestamp, const std::uint8_t *data,
                  std::uint32_t size);
    // Writes out what is buffered (cut back to a whole tag on failure).
    bool flush();
    // Writes out what is buffered (cut back to a whole tag on failure) and
    // lets go of the file.
    void close();
    // Cuts the stretch back to end at `size`, a tag boundary: writing goes
    // on there.
    bool truncate(std::uint64_t size);
    // The signature of a whole tag written earlier (buffered or on disk;
    // the file is open for reading too), false when it cannot be read.
    bool signatureAt(const SavedTag &tag, TagSignature &signature);

    // Reads the file itself, also beyond what this writer wrote.
    bool readFile(std::uint64_t offset, std::uint8_t *out, std::size_t size);

    bool isOpen() const { return fd >= 0; }
    std::uint64_t bytesWritten() const { return written; }
    // The time stamp of the last tag in the file (0 without one).
    std::uint32_t lastTimestamp() const;
    const std::string &lastError() const { return error; }

private:
    struct TagEnd
    {
        std::uint64_t offset;
        std::uint32_t timestamp;
    };
    struct Piece
    {
        const void *data;
        std::size_t size;
    };
    // Writes the pieces one after another from the writer's place on, after
    // the end mark at `markAt` (see attach), in one turn at the shared file.
    bool writeOut(std::uint64_t markAt, std::initializer_list<Piece> pieces);
    bool cutFileTo(std::uint64_t size);
    // What was written, checksummed as it was (see PartRecord).
    PartRecord *record = nullptr;
    int recordStretch = 0;
    bool markEnd(std::uint64_t at);
    bool readBack(std::uint64_t offset, std::uint8_t *out, std::size_t size);
    void cutToWholeTag();

    static constexpr std::size_t bufferSize = 1 << 20;
    std::unique_ptr<std::uint8_t[]> buffer;
    std::size_t used = 0;
    int fd = -1;
    std::uint64_t written = 0;    // the stretch's end once everything is out
    std::uint64_t onDisk = 0;     // what has reached the file
    std::vector<TagEnd> pending;  // the ends of the tags not yet wholly on disk
    TagEnd lastOnDisk{0, 0};      // the end of the last tag wholly on disk
    std::uint64_t markBefore = 0; // end marks before this offset (0: none)
    std::string error;
};

} // namespace rtmptool
