#include "flv.h"

#include <cerrno>
#include <cstring>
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

FlvWriter::~FlvWriter()
{
    close();
}

bool FlvWriter::start(int fd, std::uint8_t flags)
{
    close();
    file = fdopen(fd, "wb");
    if (!file) {
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    // Whole megabyte writes keep the system calls few at socket speed. The
    // buffer is given: without one, the C library keeps its default of one
    // block (4 KiB) whatever size is asked for.
    if (!buffer)
        buffer = std::make_unique<char[]>(bufferSize);
    std::setvbuf(file, buffer.get(), _IOFBF, bufferSize);
    written = 0;
    const std::uint8_t header[13] = {'F', 'L', 'V', 1, flags, 0, 0, 0, 9, 0, 0, 0, 0};
    return put(header, sizeof header);
}

bool FlvWriter::writeTag(std::uint8_t type, std::uint32_t timestamp, const std::uint8_t *data,
                         std::uint32_t size)
{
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
    return put(header, sizeof header) && put(data, size) && put(trailer, sizeof trailer);
}

bool FlvWriter::finish(std::uint8_t flags)
{
    if (!file)
        return false;
    // No fsync: the saved file is the program's input, converted or copied
    // right away and then removed, and no tool after it syncs its output
    // either. Waiting here for the disk would hold up every download of a
    // batch by its whole size in disk writes.
    if (std::fflush(file) != 0 || std::fseek(file, 4, SEEK_SET) != 0 ||
        std::fwrite(&flags, 1, 1, file) != 1 || std::fflush(file) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

bool FlvWriter::truncate(std::uint64_t size)
{
    if (!file || size > written)
        return false;
    if (std::fflush(file) != 0 || ftruncate(fileno(file), static_cast<off_t>(size)) != 0 ||
        std::fseek(file, static_cast<long>(size), SEEK_SET) != 0) {
        error = std::strerror(errno);
        return false;
    }
    written = size;
    return true;
}

void FlvWriter::close()
{
    if (file) {
        std::fclose(file);
        file = nullptr;
    }
}

bool FlvWriter::put(const void *data, std::size_t size)
{
    if (!file)
        return false;
    if (size && std::fwrite(data, 1, size, file) != size) {
        error = std::strerror(errno);
        return false;
    }
    written += size;
    return true;
}

} // namespace rtmptool
