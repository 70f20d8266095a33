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
    s.crc = static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), data, size));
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
    // Whole megabyte writes keep the system calls few at socket speed.
    std::setvbuf(file, nullptr, _IOFBF, 1 << 20);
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
    if (std::fflush(file) != 0 || std::fseek(file, 4, SEEK_SET) != 0 ||
        std::fwrite(&flags, 1, 1, file) != 1 || std::fflush(file) != 0 ||
        fsync(fileno(file)) != 0) {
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
