#include "packet.h"

#include <librtmp/rtmp.h>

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
    for (const auto &[channel, body] : held) {
        if (channel == failed.m_nChannel && body == failed.m_body)
            return true;
    }
    return false;
}

} // namespace rtmptool
