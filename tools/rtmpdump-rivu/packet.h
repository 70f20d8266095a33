#pragma once

#include <utility>
#include <vector>

struct RTMPPacket;

namespace rtmptool {

// Who frees the body of a packet whose RTMP_ReadPacket failed.
//
// librtmp assembles a message that spans several chunks in its table of
// incoming channels (RTMP::m_vecChannelsIn, m_channelsAllocatedIn entries):
// between reads the channel's entry holds the body, and the library frees it
// itself, in a later read or in RTMP_Close. A read that fails part-way
// through such a message hands back a copy of that entry, so the packet's
// m_body is the very pointer the library frees; freeing it as well is a
// double free. When the read failed because the connection closed, the
// library has already called RTMP_Close inside the read: the table is gone
// and the packet's body dangles. So the table after the read cannot tell;
// the one before it can. A body that the table did not hold (allocated for a
// fresh message whose first chunk failed) is the caller's, and not freeing it
// would leak it.
class HeldBodies
{
public:
    // Notes the bodies of the messages being assembled; called before each
    // read. Cheap: the table has a few entries, most of them without a body.
    void note(const RTMPPacket *const *channels, int allocated);
    // Whether the body of `failed`, the packet of the read that failed after
    // note(), was one of them: then the library frees it; otherwise the
    // caller must (RTMPPacket_Free; nothing to do without a body).
    bool holds(const RTMPPacket &failed) const;

private:
    std::vector<std::pair<int, const char *>> held; // channel, body
};

} // namespace rtmptool
