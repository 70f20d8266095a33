#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rtmptool {

// What a run wrote into its part, kept with the part itself: the checksum
// (CRC-32) of each stretch of the file from its start, as it was written.
// A later run checks the part against it before continuing it, so that a
// part damaged since (a disk error, a file changed by hand, the start of a
// part copied over another) is cut back to the last stretch that still
// checks out instead of being continued into a wrong file; the keyframe
// index and the last tag, which is all the stream itself can check a part
// against, do not see a change inside a frame.
//
// The record is an extended attribute of the part (`attribute`), so it
// goes with the file when it is renamed and not when it is copied, and
// leaves no other file in the working directory. It covers the file from
// byte 0 without gaps up to what this process wrote itself; what a later
// stretch's process writes (see TailProcess) is not in it, and a part is
// not continued past the record's end. A stretch is at most `stretchBytes`
// of one write of the writer's buffer, so that a change costs little of
// what was saved before it; a cut inside a tag is cut back further to the
// tag's start, as for a torn one. Past `mostStretches` the two neighbours
// that are shortest together are joined, so the record stays small (an
// attribute holds a few kB) and fine near the end, where cuts happen.
class PartRecord
{
public:
    static constexpr const char *attribute = "user.rivu-tuvila.saved";
    static constexpr std::size_t mostStretches = 200;
    static constexpr std::uint64_t stretchBytes = 64 << 10;

    // A new record for the empty file fd (not taken over).
    void begin(int fd);
    // The record a part has, up to its first `size` bytes, for writing on
    // after them; none if it has none.
    void adopt(int fd, std::uint64_t size);
    // No record from here on (a later stretch's process).
    void drop() { fd = -1; }

    // The file has these bytes at `offset` now. Only what continues the
    // record is recorded: a write elsewhere ends it (the record stops
    // growing; what it holds stays true).
    void wrote(std::uint64_t offset, const std::uint8_t *data, std::size_t size);
    // Stores what was recorded since the last store.
    void store();
    // The file was cut back to `size` bytes.
    void cut(std::uint64_t size);
    // The file is complete and is no part any more.
    void remove();

    std::uint64_t end() const { return covered; }

    // The bytes of the attribute, and back; false for bytes that are no
    // record.
    static std::string
    encode(const std::vector<std::pair<std::uint64_t, std::uint32_t>> &stretches);
    static bool decode(const std::string &bytes,
                       std::vector<std::pair<std::uint64_t, std::uint32_t>> &stretches);

private:
    void joinShortest();

    int fd = -1;
    bool growing = false; // the file's writes still continue the record
    bool open = false;    // the last stretch takes more writes until the next store
    bool changed = false; // since the last store
    std::uint64_t covered = 0;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> stretches; // length, CRC-32
};

// What a part's record says of it.
struct RecordCheck
{
    enum State
    {
        Checked,     // it has a record: the file checks out up to `goodEnd`
        NoRecord,    // it has none, though its file system keeps records
        Unsupported, // its file system keeps no records
    };
    State state = NoRecord;
    std::uint64_t goodEnd = 0;
    // Where the first stretch that does not check out starts; UINT64_MAX
    // when every one does (the record may still end before the file).
    std::uint64_t damagedAt = UINT64_MAX;
};

RecordCheck checkPartRecord(int fd);

} // namespace rtmptool
