#include "packet.h"

#include <librtmp/rtmp.h>

#include <string>

namespace rtmptool {

void HeldBodies::note(const RTMPPacket *const *channels, int allocated)
{
    held.clear();
    if (!channels)
        return;
    for (int i = 0; i < allocated; ++i) {
        if (channels[i] && channels[i]->m_body)
            held.emplace_back(i, channels[i]->m_body);
    }
}

bool HeldBodies::holds(const RTMPPacket &failed) const
{
    if (!failed.m_body)
        return false;
    // Only pointer values are compared, never what they point to, since the body may already be
    // freed.
    for (const auto &[channel, body] : held) {
        if (channel == failed.m_nChannel && body == failed.m_body)
            return true;
    }
    return false;
}

namespace {

bool isMessageType(unsigned type)
{
    // Protocol control (1 to 6), audio, video, the AMF3 and AMF0 data,
    // shared object and command messages, and aggregates.
    return (type >= 1 && type <= 6) || type == 8 || type == 9 || (type >= 15 && type <= 20) ||
           type == 22;
}

std::string channelText(int channel)
{
    return "chunk stream " + std::to_string(channel);
}

// The fields of a chunk header that the check reads. The basic header holds
// the format and the channel (in one, two or three bytes); the message
// header after it is 11, 7, 3 or 0 bytes by format, and is followed by an
// extended time stamp where its time stamp field (or, for a chunk without
// one, its channel's last message's) says so.
struct ChunkHeader
{
    unsigned format = 0;
    int channel = 0;
    std::size_t basicBytes = 0;
    std::size_t messageEnd = 0; // where the message header ends
};

// False while the basic and message headers are not whole yet.
bool readChunkHeader(const std::uint8_t *bytes, std::size_t size, ChunkHeader &header)
{
    if (size < 1)
        return false;
    static constexpr std::size_t basicBytes[] = {2, 3};
    const int low = bytes[0] & 0x3f;
    header.format = bytes[0] >> 6;
    header.basicBytes = low < 2 ? basicBytes[low] : 1;
    if (size < header.basicBytes)
        return false;
    if (low == 0)
        header.channel = bytes[1] + 64;
    else if (low == 1)
        header.channel = (bytes[2] << 8) + bytes[1] + 64;
    else
        header.channel = low;
    static constexpr std::size_t messageBytes[] = {11, 7, 3, 0};
    header.messageEnd = header.basicBytes + messageBytes[header.format];
    return size >= header.messageEnd;
}

std::uint32_t be24(const std::uint8_t *p)
{
    return std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
}

bool hasExtendedTime(const std::uint8_t *bytes, const ChunkHeader &header, const RTMPPacket *entry)
{
    if (header.format < 3)
        return be24(bytes + header.basicBytes) == 0xffffff;
    return entry && entry->m_nTimeStamp >= 0xffffff;
}

std::uint64_t begunBytes(const RTMPPacket *const *channels, int allocated)
{
    std::uint64_t begun = 0;
    for (int i = 0; channels && i < allocated; ++i) {
        if (channels[i] && channels[i]->m_body)
            begun += channels[i]->m_nBodySize;
    }
    return begun;
}

// Why librtmp must not read the chunk whose whole header `bytes` holds, on
// the channel whose entry in librtmp's table is `entry`; empty when it may.
std::string whyUnreadable(const std::uint8_t *bytes, const ChunkHeader &header,
                          const RTMPPacket *entry, const RTMPPacket *const *channels, int allocated)
{
    const bool assembling = entry && entry->m_body;
    std::uint64_t length = 0; // of a message this chunk begins
    if (header.format <= 1) {
        if (assembling)
            return "a message began on " + channelText(header.channel) +
                   " before the one on it ended";
        const unsigned type = bytes[header.basicBytes + 6];
        if (!isMessageType(type))
            return "a message of type " + std::to_string(type) + ", which RTMP does not have";
        length = be24(bytes + header.basicBytes + 3);
    } else if (!entry) {
        return "a chunk went on with a message that never began on " + channelText(header.channel);
    } else if (!assembling) {
        length = entry->m_nBodySize; // the same header as the last message's
    }
    if (length > 0) {
        const std::uint64_t begun = length + begunBytes(channels, allocated);
        if (begun > mostBegunBytes)
            return "messages of " + std::to_string(begun) + " bytes begun at once";
    }
    return {};
}

} // namespace

ChunkCheck checkNextChunk(const std::uint8_t *bytes, std::size_t size,
                          const RTMPPacket *const *channels, int allocated)
{
    ChunkCheck check;
    ChunkHeader header;
    if (!readChunkHeader(bytes, size, header))
        return check;
    const RTMPPacket *entry =
        header.channel < allocated && channels ? channels[header.channel] : nullptr;
    check.headerBytes = header.messageEnd + (hasExtendedTime(bytes, header, entry) ? 4 : 0);
    if (size < check.headerBytes)
        return check;
    check.reason = whyUnreadable(bytes, header, entry, channels, allocated);
    check.state = check.reason.empty() ? ChunkCheck::Readable : ChunkCheck::Unreadable;
    return check;
}

} // namespace rtmptool
