#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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
//
// Where else the bodies go. RTMP_Close frees every body the table holds, so
// what a connection leaves half-read is gone with it; the table's entry is
// overwritten, though, by a chunk that begins a new message on a channel
// whose last message has not ended: a full header (type 0) there loses the
// body the entry held, and each such chunk leaks a buffer of whatever size
// the header claims, up to 16 MB; a header of type 1 goes on writing into
// the old body as if it were the new message's, past its end when the new
// one is larger. A server never sends that, but a link that turns to
// garbage does, chunk after chunk and resume after resume. So no such chunk
// reaches the library: before each read the next chunk's header is looked
// at (checkNextChunk), and a stream that breaks the chunk rules is not read
// on: the connection is broken.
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

// The next chunk's header, at the start of what librtmp has buffered
// (`bytes`), against its table of channels: whether librtmp may read it.
// More: the header is not whole yet. Unreadable, with a reason for the
// messages: the chunk begins a message on a channel whose last message has
// not ended, goes on with a message that never began, or names a message
// type that RTMP does not have or a message larger than the whole of what
// the tool lets messages being assembled hold at once (mostBegunBytes).
struct ChunkCheck
{
    enum State
    {
        More,
        Readable,
        Unreadable
    };
    State state = More;
    std::string reason;
    std::size_t headerBytes = 0; // for Readable and Unreadable
};

// Far more than a server's messages take (a frame is at most a few hundred
// kB); bodies are allocated at the size their header claims.
constexpr std::uint64_t mostBegunBytes = 32 << 20;

ChunkCheck checkNextChunk(const std::uint8_t *bytes, std::size_t size,
                          const RTMPPacket *const *channels, int allocated);

} // namespace rtmptool
