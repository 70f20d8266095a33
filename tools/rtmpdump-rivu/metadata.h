#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rtmptool {

// What a programme can be. A stated value outside these is taken for
// unknown, as if the metadata did not give it, so that no later sum or
// conversion of it can overflow and no text of it runs long: a duration
// from a millisecond to a year, a size (of the file, or a position in it)
// up to 1 TB. Index times are ms in 32 bits, under 50 days.
constexpr double leastDurationSeconds = 0.001;
constexpr double mostDurationSeconds = 366.0 * 24 * 3600;
constexpr std::uint64_t mostFileBytes = std::uint64_t(1) << 40;
constexpr double mostIndexSeconds = 4294967.0;

// What the tool takes from a stream's "onMetaData" message.
struct StreamInfo
{
    bool valid = false;         // the body is an onMetaData message
    std::string title;          // raw bytes of the "title" string; empty when absent
    double durationSeconds = 0; // 0 when absent or not a plausible number
    bool hasVideo = false;      // "hasVideo" true or a "videocodecid" given
    bool hasAudio = false;      // "hasAudio" true or an "audiocodecid" given
    // "keyframes"."times": the seek points of the server's keyframe index in
    // ms, ascending; empty when the stream has no index or an implausible
    // one (see plausibleIndex).
    std::vector<std::uint32_t> keyframeMs;
    // "keyframes"."filepositions": where in the server's file each of those
    // keyframes starts; one for each time.
    std::vector<std::uint64_t> keyframePositions;
    // "filesize": the size of the server's file; 0 when absent or implausible.
    std::uint64_t fileSize = 0;
};

// Reads the body of an AMF0 data message (the FLV script tag's data):
// the string "onMetaData" followed by an ECMA array or object. Anything
// malformed or cut off yields what was read before it; a body that is not
// onMetaData yields valid = false.
StreamInfo parseMetaData(const std::uint8_t *data, std::size_t size);

// Whether a keyframe index (times in seconds, file positions) can be a
// server file's: as many times as positions, the times rising or equal and
// not all the same, the positions rising and inside the stated file size
// (0: not stated).
bool plausibleIndex(const std::vector<double> &times, const std::vector<double> &positions,
                    std::uint64_t fileSize);

// The first AMF0 string of a data or command message body ("onMetaData",
// "onStatus", ...), or empty.
std::string messageName(const std::uint8_t *data, std::size_t size);

// The "code" and "description" of an onStatus command or onPlayStatus data
// message body, e.g. "NetStream.Play.Stop".
struct StatusInfo
{
    std::string name;
    std::string code;
    std::string description;
};

StatusInfo parseStatus(const std::uint8_t *data, std::size_t size, bool command);

} // namespace rtmptool
