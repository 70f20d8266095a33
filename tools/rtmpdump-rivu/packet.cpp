/*
 * Works on librtmp's table of incoming channels around a single read. Before it, checkNextChunk
 * decodes the next chunk's header without consuming bytes and weighs it against the table, while
 * HeldBodies::note copies the table's body pointers. If the read then fails, HeldBodies::holds
 * looks the packet up in that copy, not in the table, which may be gone. The two share no state.
 */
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

} // namespace

ChunkCheck checkNextChunk(const std::uint8_t *bytes, std::size_t size,
                          const RTMPPacket *const *channels, int allocated)
{
    ChunkCheck check;
    if (size < 1)
        return check;
    const unsigned format = bytes[0] >> 6;
    int channel = bytes[0] & 0x3f;
    std::size_t basic = 1;
    if (channel == 0)
        basic = 2;
    else if (channel == 1)
        basic = 3;
    if (size < basic)
        return check;
    // The low six bits 0 and 1 announce a longer channel number: 0 followed by byte 10 gives 74,
    // and 1 followed by bytes 10 and 2 gives 512 + 10 + 64 = 586.
    if (basic == 2)
        channel = bytes[1] + 64;
    else if (basic == 3)
        channel = (bytes[2] << 8) + bytes[1] + 64;
    static constexpr std::size_t messageHeader[] = {11, 7, 3, 0};
    const std::size_t header = basic + messageHeader[format];
    if (size < header)
        return check;
    const RTMPPacket *entry = channel < allocated && channels ? channels[channel] : nullptr;
    // Format 3 carries no time stamp, so the channel's entry tells whether four extended bytes
    // follow.
    const bool extended =
        format < 3 ? (std::uint32_t(bytes[basic]) << 16 | std::uint32_t(bytes[basic + 1]) << 8 |
                      bytes[basic + 2]) == 0xffffff
                   : entry && entry->m_nTimeStamp >= 0xffffff;
    check.headerBytes = header + (extended ? 4 : 0);
    if (size < check.headerBytes)
        return check;

    // The header is whole from here on, so each early return below refuses the chunk.
    check.state = ChunkCheck::Unreadable;
    const bool assembling = entry && entry->m_body;
    std::uint64_t length = 0; // of a message this chunk begins
    if (format <= 1) {
        if (assembling) {
            check.reason =
                "a message began on " + channelText(channel) + " before the one on it ended";
            return check;
        }
        const unsigned type = bytes[basic + 6];
        if (!isMessageType(type)) {
            check.reason =
                "a message of type " + std::to_string(type) + ", which RTMP does not have";
            return check;
        }
        length = std::uint32_t(bytes[basic + 3]) << 16 | std::uint32_t(bytes[basic + 4]) << 8 |
                 bytes[basic + 5];
    } else if (!entry) {
        check.reason = "a chunk went on with a message that never began on " + channelText(channel);
        return check;
    } else if (!assembling) {
        length = entry->m_nBodySize; // the same header as the last message's
    }
    // Length stays 0 for a chunk that continues a message, whose body was counted when it began.
    // Two messages of 16777215 bytes make 33554430, just within the limit of 33554432; a third is
    // refused.
    if (length > 0) {
        std::uint64_t begun = length;
        for (int i = 0; channels && i < allocated; ++i) {
            if (channels[i] && channels[i]->m_body)
                begun += channels[i]->m_nBodySize;
        }
        if (begun > mostBegunBytes) {
            check.reason = "messages of " + std::to_string(begun) + " bytes begun at once";
            return check;
        }
    }
    check.state = ChunkCheck::Readable;
    return check;
}

} // namespace rtmptool
