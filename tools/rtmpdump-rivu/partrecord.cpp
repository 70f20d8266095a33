/*
 * Keeps CRC-32 checksums of the stretches saved in a file, in an extended attribute of that same
 * file, so that a later run can tell which bytes still are what was written. Bytes reported to
 * wrote() extend pieces in memory; storeLocked() encodes the live stretches and replaces the
 * attribute, and checkPartRecord() reads it back and checks each stretch against the file. A
 * stretch is known by its index in `entries`, which holds until the record is begun, adopted or
 * sealed anew. The mutex `lock` guards that state. Where the record and the file change together,
 * the steps are ordered so that an interruption leaves the record claiming less, not something
 * false.
 */
#include "partrecord.h"

#include "crc.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/xattr.h>
#include <unistd.h>

namespace rtmptool {

namespace {

// An earlier version's record: the pieces of one stretch from byte 0.
constexpr char magicOne[4] = {'R', 'V', 'S', '1'};
// Stretches, each its start and the number of its pieces, then the pieces.
constexpr char magicMany[4] = {'R', 'V', 'S', '2'};
// Eight bytes of length, then four of CRC-32, each least significant byte first, as put() writes
// them.
constexpr std::size_t pieceEntryBytes = 12;
// Keeps the end of a decoded stretch positive in a signed 64-bit file offset and its sum far from
// wrapping.
constexpr std::uint64_t mostOffset = std::uint64_t(1) << 62;

std::uint32_t crcOf(std::uint32_t crc, const std::uint8_t *data, std::size_t size)
{
    return crc32Of(crc, data, size);
}

// For a null buffer zlib returns its initial value, which is both where crcOf() starts from and
// the checksum of no bytes at all. A `size` of 0 in crcOfFile() therefore succeeds without
// reading.
std::uint32_t emptyCrc()
{
    return static_cast<std::uint32_t>(crc32(0, nullptr, 0));
}

// The CRC-32 of the file's bytes [offset, offset + size); false when the
// file does not hold them all.
bool crcOfFile(int fd, std::uint64_t offset, std::uint64_t size, std::uint32_t &crc)
{
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 20));
    // Not zeroed: every byte is read into before it is used.
    const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[std::max<std::size_t>(piece, 1)]);
    crc = emptyCrc();
    while (size > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, piece));
        // pread leaves the descriptor's file position alone. It may return less than was asked
        // for; the loop then goes on from where it stopped.
        const ssize_t n = pread(fd, buffer.get(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is the end of the file before `size` bytes were seen; callers are not told it apart
        // from a read error.
        if (n <= 0)
            return false;
        crc = crcOf(crc, buffer.get(), std::size_t(n));
        offset += std::uint64_t(n);
        size -= std::uint64_t(n);
    }
    return true;
}

enum class Stored
{
    Read,
    None,
    Unsupported,
    Unreadable,
};

Stored whyNotRead(int error)
{
    if (error == ENODATA)
        return Stored::None;
    return error == ENOTSUP ? Stored::Unsupported : Stored::Unreadable;
}

// The whole attribute, whatever its size: asked for the size first, and
// again when it grew in between (another process storing), a few times.
Stored readAttribute(int fd, std::string &bytes)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t size = fgetxattr(fd, PartRecord::attribute, nullptr, 0);
        if (size < 0)
            return whyNotRead(errno);
        // Refused before any memory is taken for it.
        if (std::size_t(size) > PartRecord::mostBytes)
            return Stored::Unreadable;
        bytes.resize(std::size_t(size));
        const ssize_t n = fgetxattr(fd, PartRecord::attribute, bytes.data(), bytes.size());
        // With an empty buffer the call returns the attribute's size instead of filling anything,
        // so an attribute that grew from nothing shows up as n > 0 here and is asked for again.
        // One that shrank is cut to what was read.
        if (n >= 0 && std::size_t(n) <= bytes.size()) {
            bytes.resize(std::size_t(n));
            return Stored::Read;
        }
        if (n < 0 && errno != ERANGE)
            return whyNotRead(errno);
    }
    return Stored::Unreadable;
}

// The byte order is fixed, whatever the machine's: the value 0x0102 in 4 bytes is stored as 02 01
// 00 00.
void put(std::string &bytes, std::uint64_t value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes += static_cast<char>(value >> (8 * i));
}

// The caller must have checked that `size` bytes exist at `at`. The cast to an unsigned byte keeps
// values from 0x80 up from being sign-extended over the higher bytes.
std::uint64_t get(const std::string &bytes, std::size_t at, int size)
{
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i)
        value |= std::uint64_t(static_cast<std::uint8_t>(bytes[at + std::size_t(i)])) << (8 * i);
    return value;
}

// Reads `count` pieces from `at` into `stretch`, which must stay inside an
// offset and after `floor`; false for what is no record.
bool readPieces(const std::string &bytes, std::size_t &at, std::uint64_t count,
                PartRecord::Stretch &stretch)
{
    // The count comes from the file, so it is checked against the bytes left before the loop reads
    // any. Dividing those, rather than multiplying the count, leaves no product to overflow.
    if (count > (bytes.size() - at) / pieceEntryBytes)
        return false;
    // Stays at or below mostOffset, so the subtraction in the loop cannot wrap; adding a length
    // close to 2^64 first could.
    std::uint64_t end = stretch.start;
    for (std::uint64_t i = 0; i < count; ++i, at += pieceEntryBytes) {
        const std::uint64_t length = get(bytes, at, 8);
        // No piece is empty, and no file is larger than an offset holds.
        if (length == 0 || length > mostOffset - end)
            return false;
        end += length;
        stretch.pieces.emplace_back(length, static_cast<std::uint32_t>(get(bytes, at + 8, 4)));
    }
    return true;
}

} // namespace

std::uint64_t PartRecord::Stretch::end() const
{
    std::uint64_t end = start;
    for (const auto &piece : pieces)
        end += piece.first;
    return end;
}

// A stretch of two pieces takes 4 + 12 + 2 * 12 = 40 bytes with the magic. The stretches are
// written in the order given, and decode() refuses them out of order, so the caller sorts them.
std::string PartRecord::encode(const std::vector<Stretch> &stretches)
{
    std::string bytes(magicMany, sizeof magicMany);
    for (const Stretch &stretch : stretches) {
        put(bytes, stretch.start, 8);
        put(bytes, stretch.pieces.size(), 4);
        for (const auto &[length, crc] : stretch.pieces) {
            put(bytes, length, 8);
            put(bytes, crc, 4);
        }
    }
    return bytes;
}

// On false, `stretches` may hold what was read before the fault and must not be used. The newer
// magic alone is a valid record of no stretches.
bool PartRecord::decode(const std::string &bytes, std::vector<Stretch> &stretches)
{
    stretches.clear();
    if (bytes.size() < 4)
        return false;
    std::size_t at = 4;
    if (std::memcmp(bytes.data(), magicOne, 4) == 0) {
        if ((bytes.size() - at) % pieceEntryBytes != 0)
            return false;
        stretches.emplace_back();
        return readPieces(bytes, at, (bytes.size() - at) / pieceEntryBytes, stretches.back());
    }
    if (std::memcmp(bytes.data(), magicMany, 4) != 0)
        return false;
    std::uint64_t floor = 0; // stretches are in the order of the file, apart
    while (at < bytes.size()) {
        if (bytes.size() - at < 12)
            return false;
        Stretch stretch;
        stretch.start = get(bytes, at, 8);
        const std::uint64_t count = get(bytes, at + 8, 4);
        at += 12;
        // Stretches may meet but not overlap: after one that covers 0 to 100, a start of 100 is
        // accepted and 99 is refused.
        if (stretch.start < floor || stretch.start >= mostOffset ||
            !readPieces(bytes, at, count, stretch))
            return false;
        floor = stretch.end();
        stretches.push_back(std::move(stretch));
    }
    return true;
}

// The new stretch is entry 0, hence the number returned. It has no pieces yet, so what gets stored
// is the magic alone, in place of any record the file had.
int PartRecord::begin(int file)
{
    const std::lock_guard<std::mutex> hold(lock);
    fd = file;
    entries.clear();
    entries.emplace_back();
    changed = true;
    storeLocked();
    return 0;
}

// Entry n belongs to kept[n], so the caller's numbers are the positions in `kept`. Without a
// readable record, `fd` stays -1 and there are no entries, which makes later writes and stores do
// nothing.
void PartRecord::adopt(int file, const std::vector<std::pair<std::uint64_t, std::uint64_t>> &kept)
{
    const std::lock_guard<std::mutex> hold(lock);
    fd = -1;
    entries.clear();
    std::string bytes;
    std::vector<Stretch> stretches;
    if (readAttribute(file, bytes) != Stored::Read || !decode(bytes, stretches))
        return;
    fd = file;
    for (const auto &[start, end] : kept) {
        Entry entry;
        entry.stretch.start = start;
        entry.covered = start;
        for (const Stretch &stretch : stretches) {
            if (stretch.start == start) {
                entry.stretch = stretch;
                entry.covered = stretch.end();
            }
        }
        // A kept stretch the record does not know has covered == start. If its end lies further
        // on, the cut stops it from growing, since the bytes between were never checksummed.
        cutLocked(entry, end);
        entries.push_back(std::move(entry));
    }
    changed = true;
    storeLocked();
}

// Nothing is stored here, because a stretch without pieces is left out of the stored record
// anyway.
int PartRecord::add(std::uint64_t start)
{
    const std::lock_guard<std::mutex> hold(lock);
    Entry entry;
    entry.stretch.start = entry.covered = start;
    entries.push_back(std::move(entry));
    return int(entries.size()) - 1;
}

void PartRecord::wrote(int n, std::uint64_t offset, const std::uint8_t *data, std::size_t size)
{
    const std::lock_guard<std::mutex> hold(lock);
    if (fd < 0 || n < 0 || std::size_t(n) >= entries.size() || size == 0)
        return;
    Entry &entry = entries[std::size_t(n)];
    if (!entry.alive || !entry.growing)
        return;
    // A piece is one checksum over consecutive bytes, so a write that leaves a gap or goes back
    // cannot be added. The stretch then takes nothing more until a cut ends exactly where its
    // record does, or before.
    if (offset != entry.covered) {
        entry.growing = false;
        return;
    }
    Pieces &pieces = entry.stretch.pieces;
    while (size > 0) {
        // `open` is set only after a piece was added, and storing or cutting clears it, so back()
        // exists here. The first write after a store starts a new piece.
        if (!entry.open || pieces.back().first >= pieceBytes) {
            pieces.emplace_back(0, emptyCrc());
            entry.open = true;
        }
        auto &[length, crc] = pieces.back();
        // A write may span pieces: with room for 10 bytes left and 25 to add, 10 go here and the
        // next round opens a new piece for the rest.
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, pieceBytes - length));
        crc = crcOf(crc, data, take);
        length += take;
        entry.covered += take;
        data += take;
        size -= take;
    }
    changed = true;
}

void PartRecord::store()
{
    const std::lock_guard<std::mutex> hold(lock);
    storeLocked();
}

// The caller holds `lock`. On failure `changed` stays true, so the next call tries again and
// changeRecordedByte() can tell that the stored record is out of date.
void PartRecord::storeLocked()
{
    for (Entry &entry : entries)
        entry.open = false;
    if (fd < 0 || !changed || unkept)
        return;
    if (pieceCount() > budget)
        joinShortest(budget);
    // Without room for it even at one piece a stretch, or after another
    // error, the stored record stays what it was: it claims less than the
    // file holds, which a later run cuts back to.
    for (;;) {
        std::vector<Stretch> stretches;
        // A stretch that holds nothing yet claims no place in the file (the
        // part may be cut before where it would start).
        for (const Entry &entry : entries) {
            if (entry.alive && !entry.stretch.pieces.empty())
                stretches.push_back(entry.stretch);
        }
        if (storeStretches(std::move(stretches))) {
            changed = false;
            return;
        }
        const int error = errno;
        if (error == ENOTSUP) {
            unkept = true;
            // Called with `lock` held, so it must not call back into this record: the mutex is not
            // recursive. With `unkept` set, later stores return early and do not repeat it.
            if (unkeptSaid)
                unkeptSaid();
            return;
        }
        // Only these errors speak of size or room, where fewer pieces may help.
        if (error != E2BIG && error != ENOSPC && error != ERANGE)
            return;
        // With a budget of 1000 and 400 pieces, the next try has 300, then 225. The smaller budget
        // also holds for later stores.
        budget = std::max<std::size_t>(1, std::min(budget, pieceCount()) * 3 / 4);
        if (!joinShortest(budget))
            return;
    }
}

bool PartRecord::storeStretches(std::vector<Stretch> stretches)
{
    // Entries are in the order they were added, which need not be that of the file.
    std::sort(stretches.begin(), stretches.end(),
              [](const Stretch &a, const Stretch &b) { return a.start < b.start; });
    const std::string bytes = encode(stretches);
    const std::lock_guard<std::mutex> writing(writes);
    return fsetxattr(fd, attribute, bytes.data(), bytes.size(), 0) == 0;
}

void PartRecord::cut(int n, std::uint64_t end)
{
    const std::lock_guard<std::mutex> hold(lock);
    if (n < 0 || std::size_t(n) >= entries.size())
        return;
    cutLocked(entries[std::size_t(n)], end);
    changed = true;
    storeLocked();
}

// With pieces 0 to 100 and 100 to 200, a cut at 150 reads bytes 100 to 150 back and records them
// as a piece of 50. The file must therefore still hold them unchanged. A cut at 100 just drops the
// second piece and reads nothing.
void PartRecord::cutLocked(Entry &entry, std::uint64_t end)
{
    entry.open = false;
    entry.growing = true;
    // An end before the start empties the stretch.
    end = std::max(end, entry.stretch.start);
    if (end >= entry.covered) {
        // What lies between is not recorded: the record ends here.
        entry.growing = end == entry.covered;
        return;
    }
    Pieces &pieces = entry.stretch.pieces;
    std::uint64_t start = entry.covered;
    while (!pieces.empty()) {
        start -= pieces.back().first;
        if (start >= end) {
            pieces.pop_back();
            if (start == end)
                break;
            continue;
        }
        // The piece the cut lands in: what is left of it, from the file.
        std::uint32_t crc = 0;
        if (fd >= 0 && crcOfFile(fd, start, end - start, crc)) {
            pieces.back() = {end - start, crc};
        } else {
            // What is left of the piece cannot be checksummed, so all of it goes and the record
            // ends at its start. A write at the end that was asked for then no longer follows on,
            // and wrote() stops the stretch.
            pieces.pop_back();
            end = start;
        }
        break;
    }
    entry.covered = end;
}

void PartRecord::drop(int n)
{
    const std::lock_guard<std::mutex> hold(lock);
    if (n < 0 || std::size_t(n) >= entries.size())
        return;
    // Marked, not erased: erasing would shift the numbers of the stretches after it.
    entries[std::size_t(n)].alive = false;
    changed = true;
    storeLocked();
}

// The piece of a stretch that holds byte `at`, read back from the file
// around that byte: the CRC-32 of its bytes before the byte and after it,
// from which the piece's checksum with either value of the byte follows.
struct PartRecord::ByteInPiece
{
    std::size_t index = 0; // in the stretch's pieces
    std::uint64_t headLength = 0;
    std::uint64_t tailLength = 0;
    std::uint32_t head = 0;
    std::uint32_t tail = 0;

    // crc32_combine needs only the two checksums and the length of the second part, so either
    // value of the byte can be tried without reading the file again.
    std::uint32_t withByte(std::uint8_t byte) const
    {
        const std::uint32_t upTo = crcOf(head, &byte, 1);
        return static_cast<std::uint32_t>(
            crc32_combine(upTo, tail, static_cast<z_off_t>(tailLength)));
    }
};

// Ends the record and the file at `size` and sets the byte at `at` to `value`, with its checksum
// following. Returns an empty string on success, otherwise the error. Stretch numbers given out
// before no longer hold, as keepUpTo() sorts and joins the entries.
std::string PartRecord::seal(int file, std::uint64_t size, std::uint64_t at, std::uint8_t value)
{
    const std::lock_guard<std::mutex> hold(lock);
    keepUpTo(size);
    changed = true;
    // Stored before the file is cut, so that a stop between the two does not leave a record of
    // bytes that are gone.
    storeLocked();
    const bool kept = fd >= 0 && !unkept;
    if (ftruncate(file, static_cast<off_t>(size)) != 0)
        return std::strerror(errno);

    std::uint8_t old = 0;
    const ssize_t got = pread(file, &old, 1, static_cast<off_t>(at));
    if (got != 1)
        return got < 0 ? std::strerror(errno) : "the file is shorter than its header";
    const auto first = std::find_if(entries.begin(), entries.end(), [&](const Entry &entry) {
        return entry.stretch.start <= at && at < entry.covered;
    });
    // In these cases there is no recorded checksum to change with the byte. A record that can no
    // longer be updated is removed, as it could still describe the old value.
    if (old == value || !kept || first == entries.end()) {
        if (!kept)
            fremovexattr(file, attribute);
        if (old != value && pwrite(file, &value, 1, static_cast<off_t>(at)) != 1)
            return std::strerror(errno);
        return {};
    }
    return changeRecordedByte(file, std::size_t(first - entries.begin()), at, old, value);
}

void PartRecord::keepUpTo(std::uint64_t size)
{
    // What the record holds past `size` is not the file's any more; the
    // rest, when the stretches meet, becomes one stretch from byte 0.
    std::vector<Entry> live;
    for (Entry &entry : entries) {
        if (!entry.alive)
            continue;
        cutLocked(entry, std::min(entry.covered, size));
        if (!entry.stretch.pieces.empty())
            live.push_back(std::move(entry));
    }
    std::sort(live.begin(), live.end(),
              [](const Entry &a, const Entry &b) { return a.stretch.start < b.stretch.start; });
    // Stretches 0 to 100 and 100 to 250 reach 250 and are joined when that is `size`. If the
    // second starts at 120, `reach` becomes UINT64_MAX, which marks the gap to the end of the
    // loop, and they stay apart.
    std::uint64_t reach = 0;
    for (const Entry &entry : live)
        reach = entry.stretch.start == reach ? entry.covered : UINT64_MAX;
    if (reach == size && live.size() > 1) {
        // Pieces carry only lengths, and their places follow from the ones before; appending them
        // is right only because the stretches meet.
        for (std::size_t i = 1; i < live.size(); ++i)
            live.front().stretch.pieces.insert(live.front().stretch.pieces.end(),
                                               live[i].stretch.pieces.begin(),
                                               live[i].stretch.pieces.end());
        live.front().covered = size;
        live.resize(1);
    }
    entries = std::move(live);
    for (Entry &entry : entries)
        entry.growing = false;
}

// `at` must lie inside the stretch, or the walk runs past its last piece. With two pieces of 100
// from byte 0, byte 130 gives index 1, a head of 30 and a tail of 69.
bool PartRecord::readByteInPiece(int file, const Stretch &stretch, std::uint64_t at,
                                 ByteInPiece &piece)
{
    const Pieces &pieces = stretch.pieces;
    std::uint64_t pieceStart = stretch.start;
    while (pieceStart + pieces[piece.index].first <= at)
        pieceStart += pieces[piece.index++].first;
    piece.headLength = at - pieceStart;
    piece.tailLength = pieces[piece.index].first - piece.headLength - 1;
    return crcOfFile(file, pieceStart, piece.headLength, piece.head) &&
           crcOfFile(file, at + 1, piece.tailLength, piece.tail);
}

// In three steps: store a record that leaves the byte out, write the byte, store the record with
// the new checksum. A stop after any of them leaves a record that does not contradict the file.
std::string PartRecord::changeRecordedByte(int file, std::size_t place, std::uint64_t at,
                                           std::uint8_t old, std::uint8_t value)
{
    // The piece that holds the byte, around it, from the file: it must be
    // what was recorded, or the file proves nothing.
    const Entry whole = entries[place];
    ByteInPiece piece;
    if (!readByteInPiece(file, whole.stretch, at, piece))
        return "the file is shorter than what was saved into it";
    if (piece.withByte(old) != whole.stretch.pieces[piece.index].second)
        return "its bytes at the start are not what was saved into it";

    leaveOutByte(place, at, piece);
    changed = true;
    storeLocked();
    // `changed` is still set when the store failed, so the stored record still covers the old byte
    // and has to go before the write. That there is none to remove is no error.
    if (changed && fremovexattr(fd, attribute) != 0 && errno != ENODATA && errno != ENOTSUP)
        return std::strerror(errno);
    if (pwrite(file, &value, 1, static_cast<off_t>(at)) != 1)
        return std::strerror(errno);
    // This is the second half that leaveOutByte() appended; storing may join pieces but neither
    // adds nor moves entries, so it is still the last.
    entries.pop_back();
    entries[place] = whole;
    entries[place].stretch.pieces[piece.index].second = piece.withByte(value);
    changed = true;
    // If this store fails, what the step before left in the attribute stands, which claims nothing
    // about the byte, and the call still succeeds.
    storeLocked();
    return {};
}

// For byte 4 of a first piece of 100, the entry at `place` keeps 0 to 4, and a new one starts at 5
// with the tail of 95 and all pieces after it.
void PartRecord::leaveOutByte(std::size_t place, std::uint64_t at, const ByteInPiece &piece)
{
    // While the byte changes the record claims neither value: the stretch
    // stops before it, and what follows it is a stretch of its own.
    const Entry &whole = entries[place];
    const Pieces &pieces = whole.stretch.pieces;
    Entry before = whole, after;
    before.stretch.pieces.resize(piece.index);
    if (piece.headLength > 0)
        before.stretch.pieces.emplace_back(piece.headLength, piece.head);
    before.covered = at;
    after.stretch.start = at + 1;
    if (piece.tailLength > 0)
        after.stretch.pieces.emplace_back(piece.tailLength, piece.tail);
    after.stretch.pieces.insert(after.stretch.pieces.end(),
                                pieces.begin() + std::ptrdiff_t(piece.index) + 1, pieces.end());
    after.covered = whole.covered;
    after.growing = false;
    // `whole` and `pieces` refer into `entries`, so these two lines come last: the first
    // overwrites what they refer to and the second may move it.
    entries[place] = std::move(before);
    entries.push_back(std::move(after));
}

void PartRecord::remove()
{
    const std::lock_guard<std::mutex> hold(lock);
    if (fd >= 0)
        fremovexattr(fd, attribute);
    // Keeps a later store from bringing the attribute back.
    fd = -1;
}

// Changes since the last store are not written here, and the descriptor itself is left open.
void PartRecord::close()
{
    const std::lock_guard<std::mutex> hold(lock);
    fd = -1;
}

// Counts bytes that are not stored yet, and still answers for a dropped stretch. An unknown number
// gives 0.
std::uint64_t PartRecord::end(int n) const
{
    const std::lock_guard<std::mutex> hold(lock);
    if (n < 0 || std::size_t(n) >= entries.size())
        return 0;
    return entries[std::size_t(n)].covered;
}

std::size_t PartRecord::pieceCount() const
{
    std::size_t count = 0;
    for (const Entry &entry : entries) {
        if (entry.alive)
            count += entry.stretch.pieces.size();
    }
    return count;
}

// Joins the two neighbours with the least length together until `most` pieces are left, which
// keeps the others fine enough to place damage. Lengths 10, 10, 50 and 5 with `most` 3 become 20,
// 50 and 5. Stretches are not joined to each other, so the count may stay above `most`. False
// means that nothing was joined.
bool PartRecord::joinShortest(std::size_t most)
{
    bool joined = false;
    // The last piece of a growing stretch stays apart while it can: cuts
    // land near a stretch's end, and the piece a cut lands in is read back
    // from the file.
    for (const bool lastToo : {false, true}) {
        while (pieceCount() > most) {
            Pieces *bestPieces = nullptr;
            std::size_t best = 0;
            std::uint64_t bestLength = UINT64_MAX;
            for (Entry &entry : entries) {
                Pieces &pieces = entry.stretch.pieces;
                for (std::size_t i = 0; entry.alive && i + (lastToo ? 1 : 2) < pieces.size(); ++i) {
                    const std::uint64_t length = pieces[i].first + pieces[i + 1].first;
                    if (length < bestLength) {
                        bestLength = length;
                        bestPieces = &pieces;
                        best = i;
                    }
                }
            }
            if (!bestPieces)
                break;
            auto &[length, crc] = (*bestPieces)[best];
            const auto &[nextLength, nextCrc] = (*bestPieces)[best + 1];
            crc = static_cast<std::uint32_t>(
                crc32_combine(crc, nextCrc, static_cast<z_off_t>(nextLength)));
            length += nextLength;
            bestPieces->erase(bestPieces->begin() + std::ptrdiff_t(best) + 1);
            joined = true;
        }
    }
    return joined;
}

// Each stretch is checked up to its first bad piece. If 0 to 100 matches and 100 to 200 does not,
// goodEnd and damagedAt are both 100; if the file ends inside the second piece, goodEnd is 100 and
// damagedAt stays unset.
RecordCheck checkPartRecord(int fd)
{
    RecordCheck check;
    std::string bytes;
    switch (readAttribute(fd, bytes)) {
    case Stored::Read:
        break;
    case Stored::Unsupported:
        check.state = RecordCheck::Unsupported;
        return check;
    case Stored::Unreadable:
        check.state = RecordCheck::Unreadable;
        return check;
    case Stored::None: {
        // None: whether the file system could have kept one.
        static const char probe[] = "user.rivu-tuvila.probe";
        if (fsetxattr(fd, probe, "", 0, 0) != 0) {
            // Another failure, such as a full disk, says nothing about support, so the state keeps
            // its default, as it does when the probe succeeds.
            if (errno == ENOTSUP || errno == EPERM)
                check.state = RecordCheck::Unsupported;
            return check;
        }
        fremovexattr(fd, probe);
        return check;
    }
    }
    std::vector<PartRecord::Stretch> stretches;
    if (!PartRecord::decode(bytes, stretches)) {
        check.state = RecordCheck::Unreadable;
        return check;
    }
    check.state = RecordCheck::Checked;
    for (const PartRecord::Stretch &stretch : stretches) {
        RecordCheck::Stretch result;
        result.start = result.goodEnd = stretch.start;
        result.end = stretch.end();
        std::uint64_t offset = stretch.start;
        for (const auto &[length, crc] : stretch.pieces) {
            std::uint32_t actual = 0;
            if (!crcOfFile(fd, offset, length, actual))
                break; // the file ends inside: a cut the record missed
            if (actual != crc) {
                result.damagedAt = offset;
                break;
            }
            offset += length;
            result.goodEnd = offset;
        }
        if (result.start == 0) {
            check.goodEnd = result.goodEnd;
            check.damagedAt = result.damagedAt;
        }
        check.stretches.push_back(result);
    }
    return check;
}

// Relies on the file order that decode() enforces. Stretches 0 to 100 and 100 to 250 prove a size
// of 250 but not 300. Comparing goodEnd with the end also catches a file that stops inside a
// piece, where damagedAt is unset. A record of no stretches proves only a size of 0.
bool recordProvesWhole(const RecordCheck &check, std::uint64_t size)
{
    if (check.state != RecordCheck::Checked)
        return false;
    std::uint64_t reach = 0;
    for (const RecordCheck::Stretch &stretch : check.stretches) {
        if (stretch.start != reach || stretch.damagedAt != UINT64_MAX ||
            stretch.goodEnd != stretch.end)
            return false;
        reach = stretch.end;
    }
    return reach == size;
}

} // namespace rtmptool
