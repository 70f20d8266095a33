#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
// that are shortest together are joined, so the record stays small and fine
// near each stretch's end, where cuts happen. A file system that has no room
// for it (ext4 keeps a file's attributes in one block, 1 kB on a small file
// system) gets a coarser one: the number of pieces is lowered and pieces
// joined until it fits, down to one piece a stretch, and stays that low for
// the rest of the run. The writers of several connections share one record
// (it locks itself).
//
// A complete file keeps its record (see seal()): it is what proves a file
// of an earlier run whole, byte for byte, where the stream's own checks see
// no change inside a frame.
class PartRecord
{
public:
    static constexpr const char *attribute = "user.rivu-tuvila.saved";
    static constexpr std::size_t mostPieces = 200;
    static constexpr std::uint64_t pieceBytes = 64 << 10;
    // The most an attribute holds on Linux: anything larger is no record.
    static constexpr std::size_t mostBytes = 64 << 10;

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
    // The file `file` (the record's) is complete at `size` bytes, and its
    // byte `at` becomes `value` (the header's stream flags, known only at
    // the end): the file is cut, the byte written, and the record made one
    // stretch from byte 0 that covers the file when the stretches recorded
    // do. No record stored while the byte changes claims it. Empty on
    // success, else why not: the file cannot be cut or written, or the
    // piece around `at` is not what was recorded (the file then proves
    // nothing, and is no complete file).
    std::string seal(int file, std::uint64_t size, std::uint64_t at, std::uint8_t value);
    // The record is removed from the file.
    void remove();
    // No record from here on.
    void close();

    std::uint64_t end(int n) const;

    // Called once, from the thread that stores, when the file system turns
    // out to keep no extended attributes: nothing is recorded in the file.
    void onUnkept(std::function<void()> said) { unkeptSaid = std::move(said); }

    // Held around each write into the file by the writers that share this
    // record, and around storing the record. The system lets one writer at a
    // time into a file, and a thread that finds another there spins in the
    // kernel for as long as that one copies (a megabyte), a share of the
    // tool's CPU time that grows with the connections (see
    // bench/history.md). Waiting here it sleeps instead.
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
    struct ByteInPiece;
    // The steps of seal(): the record cut to the complete file, and the
    // byte changed in the file while the record never claims a value of it
    // that the file does not hold.
    void keepUpTo(std::uint64_t size);
    static bool readByteInPiece(int file, const Stretch &stretch, std::uint64_t at,
                                ByteInPiece &piece);
    std::string changeRecordedByte(int file, std::size_t place, std::uint64_t at, std::uint8_t old,
                                   std::uint8_t value);
    void leaveOutByte(std::size_t place, std::uint64_t at, const ByteInPiece &piece);
    void storeLocked();
    bool storeStretches(std::vector<Stretch> stretches);
    void cutLocked(Entry &entry, std::uint64_t end);
    // Joins pieces until there are at most `most`, or one a stretch: false
    // when none could be joined.
    bool joinShortest(std::size_t most);
    std::size_t pieceCount() const;

    mutable std::mutex lock;
    std::mutex writes; // see fileWrites(); taken after `lock`, never before it
    int fd = -1;
    bool changed = false; // since the last store
    bool unkept = false;  // the file system keeps no attributes
    std::size_t budget = mostPieces;
    std::function<void()> unkeptSaid;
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
        Unreadable,  // it has one that cannot be read or decoded
    };
    struct Stretch
    {
        std::uint64_t start = 0;
        std::uint64_t end = 0;     // where the record says it ends
        std::uint64_t goodEnd = 0; // the file checks out from start up to here
        // Where the first piece that does not check out starts; UINT64_MAX
        // when every one does (the record may still end before the file).
        std::uint64_t damagedAt = UINT64_MAX;
    };
    State state = NoRecord;
    // The stretch from byte 0 (none: goodEnd 0).
    std::uint64_t goodEnd = 0;
    std::uint64_t damagedAt = UINT64_MAX;
    // Every stretch, in the order of the file.
    std::vector<Stretch> stretches;
};

RecordCheck checkPartRecord(int fd);

// Whether the file's record covers all of its `size` bytes, from byte 0 on
// without a hole, and every piece checks out: the file is, byte for byte,
// what the tool saved into it.
bool recordProvesWhole(const RecordCheck &check, std::uint64_t size);

} // namespace rtmptool
