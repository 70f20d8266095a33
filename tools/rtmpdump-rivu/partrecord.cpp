/*
 * Keeps a running list of checksummed pieces for each stretch of a download, stores it as an
 * attribute of the file, and checks a file against it later. Writers report bytes through wrote(),
 * which changes memory only; store(), or a cut or drop, encodes the live stretches and replaces
 * the attribute. A later run calls checkPartRecord() to read the file back piece by piece, then
 * adopt() to go on from the ends that held. The public methods that touch the entries take the
 * lock, and the helpers named Locked, pieceCount() and joinShortest() expect it held. An fd of -1
 * turns recording and storing off.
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
// 8 bytes of length and 4 of CRC; the head of a stretch, start and piece count, takes 12 bytes as
// well.
constexpr std::size_t pieceEntryBytes = 12;
// Well inside a signed 64-bit file offset, so sums of checked starts and lengths cannot wrap.
constexpr std::uint64_t mostOffset = std::uint64_t(1) << 62;

std::uint32_t crcOf(std::uint32_t crc, const std::uint8_t *data, std::size_t size)
{
    return crc32Of(crc, data, size);
}

std::uint32_t emptyCrc()
{
    return static_cast<std::uint32_t>(crc32(0, nullptr, 0));
}

// The CRC-32 of the file's bytes [offset, offset + size); false when the
// file does not hold them all.
bool crcOfFile(int fd, std::uint64_t offset, std::uint64_t size, std::uint32_t &crc)
{
    // At most 1 MiB is read at a time. For a size of 0 the loop never runs and the result is the
    // CRC of no bytes, with true.
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 20));
    // Not zeroed: every byte is read into before it is used.
    const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[std::max<std::size_t>(piece, 1)]);
    crc = emptyCrc();
    while (size > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, piece));
        // Reads at a given place without moving the descriptor's own position, so a writer using
        // the same descriptor is not disturbed.
        const ssize_t n = pread(fd, buffer.get(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        // An error, or the end of the file before the range was complete; crc then covers only
        // part of it and must not be used.
        if (n <= 0)
            return false;
        crc = crcOf(crc, buffer.get(), std::size_t(n));
        offset += std::uint64_t(n);
        size -= std::uint64_t(n);
    }
    return true;
}

bool readAttribute(int fd, std::string &bytes)
{
    // A value larger than this makes the call fail, which reads as no attribute. 200 pieces take
    // 2400 bytes, so a joined record normally fits easily. On failure errno is left for
    // checkPartRecord() to look at.
    char value[8192];
    const ssize_t n = fgetxattr(fd, PartRecord::attribute, value, sizeof value);
    if (n < 0)
        return false;
    bytes.assign(value, std::size_t(n));
    return true;
}

// Lowest byte first, whatever the machine's own order: 0x0102 in 4 bytes becomes 02 01 00 00.
void put(std::string &bytes, std::uint64_t value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes += static_cast<char>(value >> (8 * i));
}

// The caller must have checked that `size` bytes are there. The cast to an unsigned byte keeps a
// byte of 0x80 or more from spreading its sign over the higher ones.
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
    // Checked before anything is read, so that a false count can neither lead past the bytes nor
    // make the list grow without limit.
    if (count > (bytes.size() - at) / pieceEntryBytes)
        return false;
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

bool PartRecord::decode(const std::string &bytes, std::vector<Stretch> &stretches)
{
    // After false this may hold the stretches read before the bad one, so the result counts only
    // with true.
    stretches.clear();
    if (bytes.size() < 4)
        return false;
    std::size_t at = 4;
    if (std::memcmp(bytes.data(), magicOne, 4) == 0) {
        // The old form has no count, so the size must give whole pieces: 28 bytes are the 4 of the
        // mark and 2 pieces.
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
        // A stretch may begin exactly where the one before it ends, or after a gap, but not inside
        // it.
        if (stretch.start < floor || stretch.start >= mostOffset ||
            !readPieces(bytes, at, count, stretch))
            return false;
        floor = stretch.end();
        stretches.push_back(std::move(stretch));
    }
    return true;
}

int PartRecord::begin(int file)
{
    const std::lock_guard<std::mutex> hold(lock);
    fd = file;
    entries.clear();
    entries.emplace_back();
    // Makes the store below write even though the stretch is still empty: the file gets a record
    // of just the 4-byte mark, which a later run reads as a valid record without stretches.
    changed = true;
    storeLocked();
    return 0;
}

void PartRecord::adopt(int file, const std::vector<std::pair<std::uint64_t, std::uint64_t>> &kept)
{
    const std::lock_guard<std::mutex> hold(lock);
    // Stays so when the file has no readable record: nothing is then recorded or stored for it.
    fd = -1;
    entries.clear();
    std::string bytes;
    std::vector<Stretch> stretches;
    if (!readAttribute(file, bytes) || !decode(bytes, stretches))
        return;
    // Set before the loop, because cutLocked() reads the file through it when an end falls inside
    // a piece.
    fd = file;
    for (const auto &[start, end] : kept) {
        Entry entry;
        entry.stretch.start = start;
        entry.covered = start;
        // A start that the record does not know keeps an empty entry; an end beyond that start
        // then stops it from growing, so no bytes are claimed that were never checksummed.
        for (const Stretch &stretch : stretches) {
            if (stretch.start == start) {
                entry.stretch = stretch;
                entry.covered = stretch.end();
            }
        }
        cutLocked(entry, end);
        entries.push_back(std::move(entry));
    }
    changed = true;
    storeLocked();
}

// The number is an index into the entries. It stays valid because drop() only marks an entry, and
// until begin() or adopt() starts the list anew.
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
    // With 5000 bytes covered from byte 0, a write at 6000 would leave a gap that no checksum
    // describes, so this stretch records nothing more until a cut sets it growing again.
    if (offset != entry.covered) {
        entry.growing = false;
        return;
    }
    Pieces &pieces = entry.stretch.pieces;
    while (size > 0) {
        // `open` is set only once a piece exists, so back() is not reached on an empty list. A
        // first write of 100000 bytes gives pieces of 65536 and 34464; a next one of 40000 adds
        // 31072 to the second and starts a third with 8928.
        if (!entry.open || pieces.back().first >= pieceBytes) {
            pieces.emplace_back(0, emptyCrc());
            entry.open = true;
        }
        auto &[length, crc] = pieces.back();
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

void PartRecord::storeLocked()
{
    // Done even when nothing is stored: the next write then begins a new piece instead of
    // extending one already written out.
    for (Entry &entry : entries)
        entry.open = false;
    if (fd < 0 || !changed)
        return;
    if (pieceCount() > mostPieces)
        joinShortest();
    std::vector<Stretch> stretches;
    // A stretch that holds nothing yet claims no place in the file (the
    // part may be cut before where it would start).
    for (const Entry &entry : entries) {
        if (entry.alive && !entry.stretch.pieces.empty())
            stretches.push_back(entry.stretch);
    }
    // Entries are in the order of their numbers, which need not be that of the file, and decode()
    // refuses stretches out of order.
    std::sort(stretches.begin(), stretches.end(),
              [](const Stretch &a, const Stretch &b) { return a.start < b.start; });
    const std::string bytes = encode(stretches);
    const std::lock_guard<std::mutex> writing(writes);
    // Without room for it, the stored record stays what it was: it claims
    // less than the file holds, which a later run cuts back to.
    if (fsetxattr(fd, attribute, bytes.data(), bytes.size(), 0) == 0)
        changed = false;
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

// Shortens the entry in memory only; the caller stores. With pieces of 100, 100 and 50 from byte 0
// and a cut at 130, the 50 goes, and the second piece becomes the 30 bytes from 100 on, with a CRC
// read from the file. Those bytes must therefore still be in the file when this is called.
void PartRecord::cutLocked(Entry &entry, std::uint64_t end)
{
    entry.open = false;
    entry.growing = true;
    // A cut before the stretch empties it, and an empty stretch is left out of the stored record.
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
            // The remainder could not be read, so the whole piece goes and the record ends at its
            // start. A write continuing at the requested end then no longer matches `covered` and
            // ends the growing.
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
    entries[std::size_t(n)].alive = false;
    changed = true;
    storeLocked();
}

void PartRecord::remove()
{
    const std::lock_guard<std::mutex> hold(lock);
    if (fd >= 0)
        fremovexattr(fd, attribute);
    fd = -1;
}

// Stores nothing and leaves both the attribute and the descriptor as they are, so store() has to
// come first if the latest writes are to count.
void PartRecord::close()
{
    const std::lock_guard<std::mutex> hold(lock);
    fd = -1;
}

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

// Pieces of 10, 5, 5 and 20 become 10, 10 and 20. When no live stretch has three pieces there is
// nothing to join, and the count may stay above the limit.
void PartRecord::joinShortest()
{
    while (pieceCount() > mostPieces) {
        Pieces *bestPieces = nullptr;
        std::size_t best = 0;
        std::uint64_t bestLength = UINT64_MAX;
        for (Entry &entry : entries) {
            Pieces &pieces = entry.stretch.pieces;
            // The last piece of a growing stretch stays apart: it is the
            // one that takes the next write.
            for (std::size_t i = 0; entry.alive && i + 2 < pieces.size(); ++i) {
                const std::uint64_t length = pieces[i].first + pieces[i + 1].first;
                if (length < bestLength) {
                    bestLength = length;
                    bestPieces = &pieces;
                    best = i;
                }
            }
        }
        if (!bestPieces)
            return;
        auto &[length, crc] = (*bestPieces)[best];
        const auto &[nextLength, nextCrc] = (*bestPieces)[best + 1];
        // Gives the CRC of both pieces in a row from their two CRCs and the second length, without
        // reading the file.
        crc = static_cast<std::uint32_t>(
            crc32_combine(crc, nextCrc, static_cast<z_off_t>(nextLength)));
        length += nextLength;
        // Comes last, as it invalidates the references to the second piece.
        bestPieces->erase(bestPieces->begin() + std::ptrdiff_t(best) + 1);
    }
}

RecordCheck checkPartRecord(int fd)
{
    RecordCheck check;
    std::string bytes;
    if (!readAttribute(fd, bytes)) {
        if (errno == ENOTSUP) {
            check.state = RecordCheck::Unsupported;
            return check;
        }
        // None: whether the file system could have kept one.
        static const char probe[] = "user.rivu-tuvila.probe";
        // An empty attribute is set as a trial and taken away again. Failures other than these
        // two, such as a full disk, leave the state at NoRecord.
        if (fsetxattr(fd, probe, "", 0, 0) != 0) {
            if (errno == ENOTSUP || errno == EPERM)
                check.state = RecordCheck::Unsupported;
            return check;
        }
        fremovexattr(fd, probe);
        return check;
    }
    check.state = RecordCheck::Checked;
    std::vector<PartRecord::Stretch> stretches;
    if (!PartRecord::decode(bytes, stretches)) {
        check.damagedAt = 0;
        return check;
    }
    for (const PartRecord::Stretch &stretch : stretches) {
        RecordCheck::Stretch result;
        result.start = result.goodEnd = stretch.start;
        std::uint64_t offset = stretch.start;
        // Stops at the first piece that fails. For a start of 1000 and pieces of 500, 300 and 200
        // with the second one changed, goodEnd and damagedAt are both 1500, and the third is not
        // read.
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

} // namespace rtmptool
