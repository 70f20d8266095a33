#pragma once

#include "keyframecheck.h"

#include <climits>
#include <cstdint>
#include <string>

namespace rtmptool {

struct StreamInfo;

// Reads `size` bytes of the file at `offset`; false when it holds fewer.
bool readAt(int fd, std::uint64_t offset, void *out, std::size_t size);

// Every run holds an exclusive lock (flock) on the part it saves into, from
// creating or taking it over until it is renamed or removed: a second run
// for the same programme never writes into the same part, and never takes
// over one that a running tool is still writing.
struct ClaimedPart
{
    enum class State
    {
        Created, // a new, empty part, locked
        Earlier, // a part left by an earlier run, locked, to be checked
        Taken,   // not for this run (held by another, not a plain file)
        Failed   // cannot be created
    };
    State state = State::Failed;
    int fd = -1;
    std::string reason; // for Taken and Failed
};

// Claims the part file at `path`: creates it when it is not there, else
// opens and locks what an earlier run left.
ClaimedPart claimPart(const std::string &path);

// What an earlier run left in a part, checked against the stream about to
// be saved (its first onMetaData message and what it says). Usable when the
// part is the start of this stream as far as the file can show: the same
// metadata byte for byte (so the same duration, size and keyframe index),
// and every keyframe of it where the index has it. Its end is its last
// whole tag; what follows (a tag torn by a crash or a full disk, or bytes
// that are no tag) is cut off. A part that breaks off inside and has whole
// tags after the break is damaged, not torn, and is not usable.
struct EarlierPart
{
    bool usable = false;
    std::string reason; // why not, in words for the messages
    std::uint64_t mediaStart = 0;
    KeyframeCheck::Point end;   // where writing goes on
    std::uint64_t cutBytes = 0; // what lies after the last whole tag
    std::uint8_t streams = 0;   // FlvHasVideo, FlvHasAudio: what it holds
    // The part checked the way a download checks its file as it grows, so
    // that a loss in its tail still shows at the next keyframe.
    KeyframeCheck check;
};

// upTo: only the file's first bytes count, up to where it checks out
// against its record (see PartRecord); what follows is cut off like a torn
// tag.
EarlierPart checkEarlierPart(int fd, const std::string &metaBody, const StreamInfo &info,
                             std::uint64_t upTo = UINT64_MAX);

// A later stretch of a part (see PartRecord), which starts at the index's
// keyframe `entry` and which its record covers up to `upTo`: usable when
// that keyframe stands there, and every later one where the index has it.
// Its end is its last whole tag.
EarlierPart checkEarlierStretch(int fd, const StreamInfo &info, std::size_t entry,
                                std::uint64_t upTo);

} // namespace rtmptool
