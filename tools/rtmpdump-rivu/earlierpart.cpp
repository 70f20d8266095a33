#include "earlierpart.h"

#include "flv.h"
#include "metadata.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace rtmptool {

namespace {

std::uint32_t be24(const std::uint8_t *p)
{
    return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
}

std::uint32_t be32(const std::uint8_t *p)
{
    return (std::uint32_t(p[0]) << 24) | be24(p + 1);
}

std::uint32_t tagTimestamp(const std::uint8_t *header)
{
    return (std::uint32_t(header[7]) << 24) | be24(header + 4);
}

std::string seconds(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", s);
    return text;
}

// A new part is locked right after it is made; another run that found its
// name taken may hold the lock for the moment it takes to see that the part
// is empty.
bool lockNewPart(int fd)
{
    for (int waited = 0; waited < 2000; waited += 5) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        timespec ts{0, 5 * 1000000};
        nanosleep(&ts, nullptr);
    }
    return false;
}

// Whether the tag header at `offset` of the file is one this tool writes
// after the first metadata (media, or a later script tag), whole, with its
// size after it.
bool wholeMediaTag(int fd, std::uint64_t offset, std::uint64_t fileSize, std::uint8_t header[13])
{
    if (offset + 15 > fileSize || !readAt(fd, offset, header, 11))
        return false;
    const std::uint32_t len = be24(header + 1);
    if ((header[0] != AudioTag && header[0] != VideoTag && header[0] != ScriptTag) || len == 0 ||
        header[8] || header[9] || header[10] || offset + 11 + len + 4 > fileSize)
        return false;
    std::uint8_t trailer[4];
    if (!readAt(fd, offset + 11 + len, trailer, 4) || be32(trailer) != 11 + len)
        return false;
    return readAt(fd, offset + 11, header + 11, len >= 2 ? 2 : 1);
}

// Walks the whole tags of a part from `at` on, up to `size`, checking its
// keyframes against the index; `firstInPlace`: the first must be a keyframe
// where the index has it. False (with the reason) when one is out of place.
bool walkTags(int fd, std::uint64_t size, bool firstInPlace, EarlierPart &part,
              KeyframeCheck::Point &at)
{
    std::uint8_t tag[13];
    while (wholeMediaTag(fd, at.offset, size, tag)) {
        const std::uint32_t len = be24(tag + 1);
        const std::uint32_t ts = tagTimestamp(tag);
        if (tag[0] == VideoTag || firstInPlace) {
            const auto verdict = tag[0] == VideoTag
                                     ? part.check.videoFrame(tag + 11, len >= 2 ? 2 : 1, ts, at)
                                     : KeyframeCheck::Verdict::Unknown;
            const bool misplaced = verdict == KeyframeCheck::Verdict::Displaced ||
                                   verdict == KeyframeCheck::Verdict::Repair ||
                                   (firstInPlace && verdict != KeyframeCheck::Verdict::InPlace);
            if (misplaced) {
                part.reason = "its keyframe at " + seconds(ts / 1000.0) +
                              " sec is not where the server's index has it";
                return false;
            }
            firstInPlace = false;
        }
        // Whether the earlier run saved it paced or at full speed is not
        // known: until the next keyframe checks out it counts as at risk.
        part.check.written(true);
        if (tag[0] != ScriptTag)
            part.streams |= tag[0] == VideoTag ? FlvHasVideo : FlvHasAudio;
        at.last = {at.offset, tag[0], ts};
        at.haveSaved = true;
        at.lastMs = std::max(at.lastMs, ts);
        at.offset += 11 + std::uint64_t(len) + 4;
    }
    return true;
}

// The FLV header as the tool writes it, with the size of no tag before the
// first.
constexpr std::uint64_t flvHeaderBytes = 13;

bool startsAsFlv(int fd, std::uint64_t size)
{
    std::uint8_t header[flvHeaderBytes];
    return size >= flvHeaderBytes && readAt(fd, 0, header, flvHeaderBytes) &&
           std::memcmp(header, "FLV\x01", 4) == 0 && be32(header + 5) == 9 && be32(header + 9) == 0;
}

// The body of the part's first tag, a whole script tag within `size`.
bool readFirstMetadata(int fd, std::uint64_t size, std::string &body)
{
    std::uint8_t tag[11];
    if (!readAt(fd, flvHeaderBytes, tag, 11) || tag[0] != ScriptTag)
        return false;
    const std::uint32_t length = be24(tag + 1);
    if (flvHeaderBytes + 11 + std::uint64_t(length) + 4 > size)
        return false;
    body.assign(length, '\0');
    std::uint8_t trailer[4];
    return readAt(fd, flvHeaderBytes + 11, body.data(), length) &&
           readAt(fd, flvHeaderBytes + 11 + length, trailer, 4) && be32(trailer) == 11 + length;
}

// For the messages: what differs between the part's metadata and the
// server's, the duration and the size first as the user knows them.
std::string whyOtherMetadata(const std::string &saved, const StreamInfo &info)
{
    const StreamInfo earlier =
        parseMetaData(reinterpret_cast<const std::uint8_t *>(saved.data()), saved.size());
    if (earlier.durationSeconds != info.durationSeconds)
        return "its duration (" + seconds(earlier.durationSeconds) + " sec) is not the server's (" +
               seconds(info.durationSeconds) + " sec)";
    if (earlier.fileSize != info.fileSize)
        return "its file size (" + std::to_string(earlier.fileSize) +
               " bytes) is not the server's (" + std::to_string(info.fileSize) + ")";
    return "its metadata is not the server's";
}

// Whether the part, whose whole tags break off at `brokenAt` before its
// end, still ends on a whole tag: broken off inside, it is damaged, not torn.
bool wholeTagsAfterBreak(int fd, std::uint64_t size, std::uint64_t brokenAt)
{
    if (brokenAt >= size || size < brokenAt + 15 + 4)
        return false;
    std::uint8_t back[4];
    std::uint8_t last[13];
    return readAt(fd, size - 4, back, 4) && be32(back) >= 12 && be32(back) + 4 <= size &&
           size - 4 - be32(back) > brokenAt &&
           wholeMediaTag(fd, size - 4 - be32(back), size, last) &&
           11 + be24(last + 1) == be32(back);
}

// The part goes on after its last whole tag, at `at`; what follows is cut.
void endsAt(EarlierPart &part, const KeyframeCheck::Point &at, std::uint64_t size)
{
    part.end = at;
    part.cutBytes = size - at.offset;
    part.usable = true;
}

} // namespace

bool readAt(int fd, std::uint64_t offset, void *out, std::size_t size)
{
    auto *p = static_cast<std::uint8_t *>(out);
    while (size > 0) {
        const ssize_t n = pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        offset += std::uint64_t(n);
        size -= std::size_t(n);
    }
    return true;
}

ClaimedPart claimPart(const std::string &path)
{
    // The part may be renamed or removed by the run that held it between
    // opening and locking it; then the name is looked at again.
    for (int round = 0; round < 5; ++round) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            if (lockNewPart(fd))
                return {ClaimedPart::State::Created, fd, {}};
            const std::string error = std::strerror(errno);
            ::close(fd);
            return {ClaimedPart::State::Taken, -1, "it cannot be locked: " + error};
        }
        if (errno != EEXIST)
            return {ClaimedPart::State::Failed, -1, std::strerror(errno)};
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            if (errno == ENOENT)
                continue;
            return {ClaimedPart::State::Taken, -1,
                    std::string("it cannot be opened: ") + std::strerror(errno)};
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK)
                return {ClaimedPart::State::Taken, -1, "another run is saving into it"};
            return {ClaimedPart::State::Taken, -1,
                    std::string("it cannot be locked: ") + std::strerror(error)};
        }
        struct stat held, named;
        if (fstat(fd, &held) != 0 || stat(path.c_str(), &named) != 0 ||
            held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
            ::close(fd);
            continue;
        }
        if (!S_ISREG(held.st_mode)) {
            ::close(fd);
            return {ClaimedPart::State::Taken, -1, "it is not a plain file"};
        }
        // A part with another name as well is a file elsewhere too: writing
        // on would change that one, which is not this run's.
        if (held.st_nlink > 1) {
            ::close(fd);
            return {ClaimedPart::State::Taken, -1,
                    "it has " + std::to_string(held.st_nlink) +
                        " names (hard links), and the others would change with it"};
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return {ClaimedPart::State::Earlier, fd, {}};
    }
    return {ClaimedPart::State::Taken, -1, "it keeps being renamed or removed"};
}

EarlierPart checkEarlierPart(int fd, const std::string &metaBody, const StreamInfo &info,
                             std::uint64_t upTo)
{
    EarlierPart part;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        part.reason = std::string("it cannot be read: ") + std::strerror(errno);
        return part;
    }
    const std::uint64_t size = std::min(static_cast<std::uint64_t>(st.st_size), upTo);
    if (!startsAsFlv(fd, size)) {
        part.reason = "it is not an FLV file";
        return part;
    }
    // The tool writes the stream's first onMetaData message first; the
    // server sends the same one for the same programme.
    if (metaBody.empty()) {
        part.reason = "the server sends no metadata to check it against";
        return part;
    }
    std::string saved;
    if (!readFirstMetadata(fd, size, saved)) {
        part.reason = "it holds no whole metadata";
        return part;
    }
    if (saved != metaBody) {
        part.reason = whyOtherMetadata(saved, info);
        return part;
    }

    part.mediaStart = flvHeaderBytes + 11 + std::uint64_t(saved.size()) + 4;
    part.check.start(part.mediaStart, info.keyframeMs, info.keyframePositions, info.fileSize);
    KeyframeCheck::Point at;
    at.offset = part.mediaStart;
    if (!walkTags(fd, size, false, part, at))
        return part;
    if (wholeTagsAfterBreak(fd, size, at.offset)) {
        part.reason = "it is damaged at byte " + std::to_string(at.offset) +
                      " and goes on with whole tags after that";
        return part;
    }
    endsAt(part, at, size);
    return part;
}

EarlierPart checkEarlierStretch(int fd, const StreamInfo &info, std::size_t entry,
                                std::uint64_t upTo)
{
    EarlierPart part;
    struct stat st;
    if (entry >= info.keyframePositions.size() || fstat(fd, &st) != 0) {
        part.reason = "it starts at no keyframe of the index";
        return part;
    }
    const std::uint64_t size = std::min(static_cast<std::uint64_t>(st.st_size), upTo);
    part.mediaStart = info.keyframePositions[entry];
    part.check.start(part.mediaStart, info.keyframeMs, info.keyframePositions, info.fileSize);
    part.check.expectEntry(entry);
    KeyframeCheck::Point at;
    at.offset = part.mediaStart;
    if (!walkTags(fd, size, true, part, at))
        return part;
    if (!at.haveSaved) {
        part.reason = "it holds no whole tag";
        return part;
    }
    endsAt(part, at, size);
    return part;
}

} // namespace rtmptool
