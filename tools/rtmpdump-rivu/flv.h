#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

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

// The 11-byte FLV tag header.
void flvTagHeader(std::uint8_t out[11], std::uint8_t type, std::uint32_t dataSize,
                  std::uint32_t timestamp);

// Writes an FLV file: the 9-byte header and the first "previous tag size",
// then tags, each followed by its size. Holds one buffer of fixed size, so
// memory does not grow with the stream.
class FlvWriter
{
public:
    FlvWriter() = default;
    ~FlvWriter();
    FlvWriter(const FlvWriter &) = delete;
    FlvWriter &operator=(const FlvWriter &) = delete;

    // Takes over fd, an empty file opened for writing, and writes the header.
    bool start(int fd, std::uint8_t flags);
    bool writeTag(std::uint8_t type, std::uint32_t timestamp, const std::uint8_t *data,
                  std::uint32_t size);
    // Sets the header's stream flags to those given (the streams that really
    // came) and flushes the file.
    bool finish(std::uint8_t flags);
    void close();
    // Cuts the file back to its first `size` bytes; writing goes on there.
    bool truncate(std::uint64_t size);

    bool isOpen() const { return file != nullptr; }
    std::uint64_t bytesWritten() const { return written; }
    const std::string &lastError() const { return error; }

private:
    bool put(const void *data, std::size_t size);

    static constexpr std::size_t bufferSize = 1 << 20;
    std::unique_ptr<char[]> buffer;
    std::FILE *file = nullptr;
    std::uint64_t written = 0;
    std::string error;
};

} // namespace rtmptool
