#include "partrecord.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <sys/xattr.h>
#include <unistd.h>

namespace rtmptool {

namespace {

constexpr char magic[4] = {'R', 'V', 'S', '1'};
constexpr std::size_t entryBytes = 12;

std::uint32_t crcOf(std::uint32_t crc, const std::uint8_t *data, std::size_t size)
{
    while (size > 0) {
        const auto n = static_cast<uInt>(std::min<std::size_t>(size, UINT_MAX));
        crc = static_cast<std::uint32_t>(crc32(crc, data, n));
        data += n;
        size -= n;
    }
    return crc;
}

// The CRC-32 of the file's bytes [offset, offset + size); false when the
// file does not hold them all.
bool crcOfFile(int fd, std::uint64_t offset, std::uint64_t size, std::uint32_t &crc)
{
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 20));
    // Not zeroed: every byte is read into before it is used.
    const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[std::max<std::size_t>(piece, 1)]);
    crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    while (size > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, piece));
        const ssize_t n = pread(fd, buffer.get(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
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
    char value[8192];
    const ssize_t n = fgetxattr(fd, PartRecord::attribute, value, sizeof value);
    if (n < 0)
        return false;
    bytes.assign(value, std::size_t(n));
    return true;
}

} // namespace

std::string
PartRecord::encode(const std::vector<std::pair<std::uint64_t, std::uint32_t>> &stretches)
{
    std::string bytes(magic, sizeof magic);
    for (const auto &[length, crc] : stretches) {
        for (int i = 0; i < 8; ++i)
            bytes += static_cast<char>(length >> (8 * i));
        for (int i = 0; i < 4; ++i)
            bytes += static_cast<char>(crc >> (8 * i));
    }
    return bytes;
}

bool PartRecord::decode(const std::string &bytes,
                        std::vector<std::pair<std::uint64_t, std::uint32_t>> &stretches)
{
    stretches.clear();
    if (bytes.size() < sizeof magic || std::memcmp(bytes.data(), magic, sizeof magic) != 0 ||
        (bytes.size() - sizeof magic) % entryBytes != 0)
        return false;
    std::uint64_t total = 0;
    for (std::size_t at = sizeof magic; at < bytes.size(); at += entryBytes) {
        const auto *p = reinterpret_cast<const std::uint8_t *>(bytes.data() + at);
        std::uint64_t length = 0;
        std::uint32_t crc = 0;
        for (int i = 0; i < 8; ++i)
            length |= std::uint64_t(p[i]) << (8 * i);
        for (int i = 0; i < 4; ++i)
            crc |= std::uint32_t(p[8 + i]) << (8 * i);
        // No stretch is empty, and no file is larger than an offset holds.
        if (length == 0 || length > (std::uint64_t(1) << 62) - total)
            return false;
        total += length;
        stretches.emplace_back(length, crc);
    }
    return true;
}

void PartRecord::begin(int file)
{
    fd = file;
    stretches.clear();
    covered = 0;
    growing = true;
    changed = true;
    store();
}

void PartRecord::adopt(int file, std::uint64_t size)
{
    fd = -1;
    std::string bytes;
    if (!readAttribute(file, bytes) || !decode(bytes, stretches))
        return;
    fd = file;
    covered = 0;
    for (const auto &stretch : stretches)
        covered += stretch.first;
    growing = covered == size;
    cut(size);
    store();
}

void PartRecord::wrote(std::uint64_t offset, const std::uint8_t *data, std::size_t size)
{
    if (fd < 0 || !growing || size == 0)
        return;
    if (offset != covered) {
        growing = false;
        return;
    }
    while (size > 0) {
        if (!open || stretches.back().first >= stretchBytes) {
            stretches.emplace_back(0, static_cast<std::uint32_t>(crc32(0, nullptr, 0)));
            open = true;
        }
        auto &[length, crc] = stretches.back();
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, stretchBytes - length));
        crc = crcOf(crc, data, n);
        length += n;
        covered += n;
        data += n;
        size -= n;
    }
    changed = true;
}

void PartRecord::store()
{
    open = false;
    if (fd < 0 || !changed)
        return;
    if (stretches.size() > mostStretches)
        joinShortest();
    const std::string bytes = encode(stretches);
    // Without room for it, the stored record stays what it was: shorter
    // than the file, which a later run cuts back to.
    if (fsetxattr(fd, attribute, bytes.data(), bytes.size(), 0) == 0)
        changed = false;
}

void PartRecord::cut(std::uint64_t size)
{
    open = false;
    if (fd < 0 || size >= covered)
        return;
    std::uint64_t start = covered;
    while (!stretches.empty()) {
        start -= stretches.back().first;
        if (start >= size) {
            stretches.pop_back();
            if (start == size)
                break;
            continue;
        }
        // The stretch the cut lands in: what is left of it, from the file.
        std::uint32_t crc = 0;
        if (crcOfFile(fd, start, size - start, crc)) {
            stretches.back() = {size - start, crc};
        } else {
            stretches.pop_back();
            size = start;
        }
        break;
    }
    covered = size;
    growing = true;
    changed = true;
}

void PartRecord::remove()
{
    if (fd >= 0)
        fremovexattr(fd, attribute);
    fd = -1;
}

void PartRecord::joinShortest()
{
    while (stretches.size() > mostStretches) {
        std::size_t best = 0;
        for (std::size_t i = 1; i + 1 < stretches.size(); ++i) {
            if (stretches[i].first + stretches[i + 1].first <
                stretches[best].first + stretches[best + 1].first)
                best = i;
        }
        auto &[length, crc] = stretches[best];
        const auto &[nextLength, nextCrc] = stretches[best + 1];
        crc = static_cast<std::uint32_t>(
            crc32_combine(crc, nextCrc, static_cast<z_off_t>(nextLength)));
        length += nextLength;
        stretches.erase(stretches.begin() + std::ptrdiff_t(best) + 1);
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
        if (fsetxattr(fd, probe, "", 0, 0) != 0) {
            if (errno == ENOTSUP || errno == EPERM)
                check.state = RecordCheck::Unsupported;
            return check;
        }
        fremovexattr(fd, probe);
        return check;
    }
    check.state = RecordCheck::Checked;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> stretches;
    if (!PartRecord::decode(bytes, stretches)) {
        check.damagedAt = 0;
        return check;
    }
    std::uint64_t offset = 0;
    for (const auto &[length, crc] : stretches) {
        std::uint32_t actual = 0;
        if (!crcOfFile(fd, offset, length, actual))
            break; // the file ends inside: a cut the record missed
        if (actual != crc) {
            check.damagedAt = offset;
            break;
        }
        offset += length;
        check.goodEnd = offset;
    }
    return check;
}

} // namespace rtmptool
