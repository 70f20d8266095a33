#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace rtmptool {

// What a run wrote into its part, kept with the part itself: for each
// stretch of the programme that a connection saved, where it starts in the
// file and the checksum (CRC-32) of each piece of it, as it was written. A
// later run checks the part against it before continuing it, so that a part
// damaged since (a disk error, a file changed by hand, the start of a part
// copied over another) is cut back to the last piece that still checks out
// instead of being continued into a wrong file; the keyframe index and the
// last tag, which is all the stream itself can check a part against, do not
// see a change inside a frame. The record is also what tells a later run
// where the stretches after the first lie: the file between them is a hole.
//
// The record is an extended attribute of the part (`attribute`), so it goes
// with the file when it is renamed and not when it is copied, and leaves no
// other file in the working directory. It is stored after the bytes it
// describes were written, and a cut is stored before the bytes after it are
// written over: at any moment it claims at most what the file holds, so a
// crash never leaves a record that lies. A piece is at most `pieceBytes` of
// one write; past `mostPieces` in all, the two neighbours of one stretch
// that are shortest together are joined, so the record stays small (an
// attribute holds a few kB) and fine near each stretch's end, where cuts
// happen. The writers of several connections share one record (it locks
// itself).
class PartRecord
{
public:
    static constexpr const char *attribute = "user.rivu-tuvila.saved";
    static constexpr std::size_t mostPieces = 200;
    static constexpr std::uint64_t pieceBytes = 64 << 10;

    using Pieces = std::vector<std::pair<std::uint64_t, std::uint32_t>>; // length, CRC-32
    struct Stretch
    {
        std::uint64_t start = 0;
        Pieces pieces;
        std::uint64_t end() const;
    };

    // A new record for the empty file fd (not taken over), with one stretch
    // from byte 0: returns its number.
    int begin(int fd);
    // The record of a part taken over: the stretches that checked out, up
    // to their ends (start, end), in this order; their numbers are their
    // places in `kept`. What else the file holds is no longer recorded.
    void adopt(int fd, const std::vector<std::pair<std::uint64_t, std::uint64_t>> &kept);
    // A new stretch that starts at `start`: its number.
    int add(std::uint64_t start);

    // The file has these bytes at `offset` now, in stretch `n`. Only what
    // continues the stretch's record is recorded: a write elsewhere ends
    // it (it stops growing; what it holds stays true).
    void wrote(int n, std::uint64_t offset, const std::uint8_t *data, std::size_t size);
    // Stores what was recorded since the last store.
    void store();
    // Stretch `n` now ends at `end` (stored at once).
    void cut(int n, std::uint64_t end);
    // Stretch `n` is no longer recorded (stored at once).
    void drop(int n);
    // The file is complete and is no part any more.
    void remove();
    // No record from here on.
    void close();

    std::uint64_t end(int n) const;

    // Held around each write into the file by the writers that share this
    // record, and around storing the record. The system lets one writer at a
    // time into a file, and a thread that finds another there spins in the
    // kernel for as long as that one copies (a megabyte): with three
    // connections that was 6 % of the tool's CPU time. Waiting here it
    // sleeps instead.
    std::mutex &fileWrites() { return writes; }

    // The bytes of the attribute, and back; false for bytes that are no
    // record. A record of an earlier version (one stretch from byte 0)
    // reads as that.
    static std::string encode(const std::vector<Stretch> &stretches);
    static bool decode(const std::string &bytes, std::vector<Stretch> &stretches);

private:
    struct Entry
    {
        Stretch stretch;
        std::uint64_t covered = 0; // its end
        bool alive = true;
        bool growing = true; // its writes still continue the record
        bool open = false;   // the last piece takes more writes until the next store
    };
    void storeLocked();
    void cutLocked(Entry &entry, std::uint64_t end);
    void joinShortest();
    std::size_t pieceCount() const;

    mutable std::mutex lock;
    std::mutex writes; // see fileWrites(); taken after `lock`, never before it
    int fd = -1;
    bool changed = false; // since the last store
    std::vector<Entry> entries;
};

// What a part's record says of it.
struct RecordCheck
{
    enum State
    {
        Checked,     // it has a record: `stretches` tells what checks out
        NoRecord,    // it has none, though its file system keeps records
        Unsupported, // its file system keeps no records
    };
    struct Stretch
    {
        std::uint64_t start = 0;
        std::uint64_t goodEnd = 0; // the file checks out from start up to here
        // Where the first piece that does not check out starts; UINT64_MAX
        // when every one does (the record may still end before the file).
        std::uint64_t damagedAt = UINT64_MAX;
    };
    State state = NoRecord;
    // The stretch from byte 0 (none: goodEnd 0, damaged at 0 when the
    // record cannot be read).
    std::uint64_t goodEnd = 0;
    std::uint64_t damagedAt = UINT64_MAX;
    // Every stretch, in the order of the file.
    std::vector<Stretch> stretches;
};

RecordCheck checkPartRecord(int fd);

} // namespace rtmptool
