#include "flv.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unistd.h>
#include <zlib.h>

namespace rtmptool {

TagSignature signatureOf(std::uint8_t type, std::uint32_t timestamp, const std::uint8_t *data,
                         std::uint32_t size)
{
    TagSignature s;
    s.type = type;
    s.timestamp = timestamp;
    s.size = size;
    // Type, time stamp and size already single out a tag of one stream; the
    // checksum only has to tell apart tags that agree in all three, and their
    // ends suffice for that. Checking every byte would cost a pass over the
    // whole stream, as much as the rest of the tool's own work.
    uLong crc = crc32(0L, Z_NULL, 0);
    if (size <= 2 * signatureSpan) {
        crc = crc32(crc, data, size);
    } else {
        crc = crc32(crc, data, signatureSpan);
        crc = crc32(crc, data + size - signatureSpan, signatureSpan);
    }
    s.crc = static_cast<std::uint32_t>(crc);
    return s;
}

void flvTagHeader(std::uint8_t out[11], std::uint8_t type, std::uint32_t dataSize,
                  std::uint32_t timestamp)
{
    out[0] = type;
    out[1] = static_cast<std::uint8_t>(dataSize >> 16);
    out[2] = static_cast<std::uint8_t>(dataSize >> 8);
    out[3] = static_cast<std::uint8_t>(dataSize);
    // The lower 24 bits, then the upper 8 bits of the time stamp.
    out[4] = static_cast<std::uint8_t>(timestamp >> 16);
    out[5] = static_cast<std::uint8_t>(timestamp >> 8);
    out[6] = static_cast<std::uint8_t>(timestamp);
    out[7] = static_cast<std::uint8_t>(timestamp >> 24);
    out[8] = out[9] = out[10] = 0; // stream id, always 0
}

std::array<std::uint8_t, flvHeaderSize> flvFileHeader(std::uint8_t flags)
{
    return {'F', 'L', 'V', 1, flags, 0, 0, 0, 9, 0, 0, 0, 0};
}

FlvWriter::~FlvWriter()
{
    close();
}

void FlvWriter::attach(int file, std::uint64_t offset, std::uint64_t endMarkBefore,
                       PartRecord &partRecord, int stretch)
{
    fd = file;
    // Whole megabyte writes keep the system calls few at socket speed.
    if (!buffer)
        buffer = std::make_unique<std::uint8_t[]>(bufferSize);
    used = 0;
    pending.clear();
    written = onDisk = offset;
    markBefore = endMarkBefore;
    lastOnDisk = {offset, 0};
    error.clear();
    record = &partRecord;
    recordStretch = stretch;
}

void FlvWriter::abandon()
{
    fd = -1;
    used = 0;
    pending.clear();
}

bool FlvWriter::writeTag(std::uint8_t type, std::uint32_t timestamp, const std::uint8_t *data,
                         std::uint32_t size)
{
    if (fd < 0)
        return false;
    if (size > 0xffffff) {
        error = "a frame is too large for an FLV tag";
        return false;
    }
    std::uint8_t header[11];
    flvTagHeader(header, type, size, timestamp);
    const std::uint32_t total = size + 11;
    const std::uint8_t trailer[4] = {
        static_cast<std::uint8_t>(total >> 24), static_cast<std::uint8_t>(total >> 16),
        static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total)};
    const std::size_t tagSize = std::size_t(total) + 4;
    if (used + tagSize > bufferSize && !flush())
        return false;
    written += tagSize;
    pending.push_back({written, timestamp});
    if (tagSize > bufferSize) {
        // Larger than the buffer: straight to the file.
        if (!writeOut(written,
                      {{header, sizeof header}, {data, size}, {trailer, sizeof trailer}})) {
            cutToWholeTag();
            return false;
        }
        lastOnDisk = pending.back();
        pending.clear();
        record->store();
        return true;
    }
    std::uint8_t *out = buffer.get() + used;
    std::memcpy(out, header, sizeof header);
    if (size)
        std::memcpy(out + sizeof header, data, size);
    std::memcpy(out + sizeof header + size, trailer, sizeof trailer);
    used += tagSize;
    return true;
}

bool FlvWriter::flush()
{
    if (fd < 0)
        return false;
    if (used == 0)
        return true;
    const bool ok = writeOut(onDisk + used, {{buffer.get(), used}});
    used = 0;
    if (!ok) {
        cutToWholeTag();
        return false;
    }
    if (!pending.empty())
        lastOnDisk = pending.back();
    pending.clear();
    record->store();
    return true;
}

bool FlvWriter::writeOut(std::uint64_t markAt, std::initializer_list<Piece> pieces)
{
    std::uint64_t at = onDisk;
    for (const Piece &piece : pieces) {
        record->wrote(recordStretch, at, static_cast<const std::uint8_t *>(piece.data), piece.size);
        at += piece.size;
    }
    // The end mark in the same turn: written outside it, it met the other
    // writers' megabytes in the kernel and spun there (bench/history.md,
    // "Writers of one part taking turns at the file").
    const std::lock_guard<std::mutex> writing(record->fileWrites());
    if (!markEnd(markAt))
        return false;
    for (const Piece &piece : pieces) {
        const auto *p = static_cast<const std::uint8_t *>(piece.data);
        std::size_t size = piece.size;
        while (size > 0) {
            // At the writer's own offset: later stretches of the same file
            // may be written through the same open file at once.
            const ssize_t n = pwrite(fd, p, size, static_cast<off_t>(onDisk));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                error = std::strerror(errno);
                return false;
            }
            p += n;
            size -= std::size_t(n);
            onDisk += std::uint64_t(n);
        }
    }
    return true;
}

bool FlvWriter::markEnd(std::uint64_t at)
{
    if (at + 4 > markBefore)
        return true;
    static const std::uint8_t zeros[4] = {};
    if (pwrite(fd, zeros, sizeof zeros, static_cast<off_t>(at)) !=
        static_cast<ssize_t>(sizeof zeros)) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

// After a failed write the file holds whatever part of it got through: back
// to the end of the last tag that is there whole. Everything buffered is
// dropped; writing goes on there.
void FlvWriter::cutToWholeTag()
{
    TagEnd keep = lastOnDisk;
    for (const TagEnd &end : pending) {
        if (end.offset <= onDisk)
            keep = end;
    }
    used = 0;
    pending.clear();
    lastOnDisk = keep;
    written = keep.offset;
    // The record first: it never claims what the file no longer holds. An
    // end mark over bytes the file holds needs no space.
    record->cut(recordStretch, keep.offset);
    if (cutFileTo(keep.offset))
        onDisk = keep.offset;
}

// The file is shared with the writers of the stretches after this one,
// whose bytes follow: an end mark does what shrinking it would (see
// PartFile::keep for what does shrink it).
bool FlvWriter::cutFileTo(std::uint64_t size)
{
    return size + 4 > markBefore || markEnd(size);
}

// What is buffered follows what has reached the file: the buffer holds the
// bytes from onDisk to written.
bool FlvWriter::readBack(std::uint64_t offset, std::uint8_t *out, std::size_t size)
{
    if (fd < 0 || offset + size > written || onDisk + used != written) {
        error = "the tag is not in the file";
        return false;
    }
    if (offset < onDisk) {
        const std::size_t part = std::size_t(std::min<std::uint64_t>(size, onDisk - offset));
        if (!readFile(offset, out, part))
            return false;
        out += part;
        offset += part;
        size -= part;
    }
    if (size > 0)
        std::memcpy(out, buffer.get() + (offset - onDisk), size);
    return true;
}

bool FlvWriter::readFile(std::uint64_t offset, std::uint8_t *out, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = pread(fd, out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? std::strerror(errno) : "the file is shorter than written";
            return false;
        }
        out += n;
        offset += std::uint64_t(n);
        size -= std::size_t(n);
    }
    return true;
}

bool FlvWriter::signatureAt(const SavedTag &tag, TagSignature &signature)
{
    std::uint8_t h[11];
    if (!readBack(tag.offset, h, sizeof h))
        return false;
    const std::uint32_t size =
        (std::uint32_t(h[1]) << 16) | (std::uint32_t(h[2]) << 8) | std::uint32_t(h[3]);
    const std::uint32_t timestamp = (std::uint32_t(h[7]) << 24) | (std::uint32_t(h[4]) << 16) |
                                    (std::uint32_t(h[5]) << 8) | h[6];
    if (h[0] != tag.type || timestamp != tag.timestamp) {
        error = "the tag at byte " + std::to_string(tag.offset) + " is not the one saved there";
        return false;
    }
    std::vector<std::uint8_t> data(size);
    if (!readBack(tag.offset + sizeof h, data.data(), size))
        return false;
    signature = signatureOf(tag.type, tag.timestamp, data.data(), size);
    return true;
}

std::uint32_t FlvWriter::lastTimestamp() const
{
    return pending.empty() ? lastOnDisk.timestamp : pending.back().timestamp;
}

bool FlvWriter::truncate(std::uint64_t size)
{
    if (fd < 0 || size > written)
        return false;
    if (!flush())
        return false;
    record->cut(recordStretch, size);
    if (!cutFileTo(size))
        return false;
    written = onDisk = size;
    // The time stamp of the tag now last, read back from the file: its size
    // precedes the cut.
    lastOnDisk = {size, 0};
    std::uint8_t back[4];
    if (size >= flvHeaderSize + 15 && pread(fd, back, 4, static_cast<off_t>(size - 4)) == 4) {
        const std::uint32_t tagSize = (std::uint32_t(back[0]) << 24) |
                                      (std::uint32_t(back[1]) << 16) |
                                      (std::uint32_t(back[2]) << 8) | back[3];
        std::uint8_t h[11];
        if (tagSize >= 11 && tagSize + 4 <= size - flvHeaderSize &&
            pread(fd, h, 11, static_cast<off_t>(size - 4 - tagSize)) == 11)
            lastOnDisk.timestamp = (std::uint32_t(h[7]) << 24) | (std::uint32_t(h[4]) << 16) |
                                   (std::uint32_t(h[5]) << 8) | h[6];
    }
    return true;
}

void FlvWriter::close()
{
    if (fd >= 0)
        flush();
    fd = -1;
    record = nullptr;
}

} // namespace rtmptool
