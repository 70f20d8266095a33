// libFuzzer target for the AMF0 reader of the server's data and command
// messages (onMetaData, onStatus, onPlayStatus), and for the progress record
// made of what it reads. Besides crashes, hangs and sanitizer reports (a
// float converted to an integer it does not fit among them) it catches
// values the tool would trust that a programme cannot have: a duration or
// size outside the plausible, an index out of order or of unequal halves,
// and a progress record that is not one line of bounded length.
#include "fuzzrequire.h"
#include "metadata.h"
#include "progress.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace rtmptool;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const StreamInfo info = parseMetaData(data, size);
    require(info.durationSeconds == 0 || (info.durationSeconds >= leastDurationSeconds &&
                                          info.durationSeconds <= mostDurationSeconds));
    require(info.fileSize <= mostFileBytes);
    require(info.keyframePositions.empty() ||
            info.keyframePositions.size() == info.keyframeMs.size());
    for (std::size_t i = 1; i < info.keyframeMs.size(); ++i)
        require(info.keyframeMs[i - 1] <= info.keyframeMs[i]);
    for (std::size_t i = 1; i < info.keyframePositions.size(); ++i)
        require(info.keyframePositions[i - 1] < info.keyframePositions[i]);
    for (std::uint64_t position : info.keyframePositions)
        require(position < mostFileBytes);
    if (!info.valid)
        require(info.title.empty() && info.keyframeMs.empty() && info.fileSize == 0);

    const std::string name = messageName(data, size);
    require(name.size() <= size);
    const StatusInfo command = parseStatus(data, size, true);
    const StatusInfo status = parseStatus(data, size, false);
    require(command.code.size() <= size && status.description.size() <= size);

    // The record for any point of a stream of this duration, and for the
    // duration read as raw bits too (NaN, infinities, denormals).
    double raw = 0;
    if (size >= sizeof raw)
        std::memcpy(&raw, data + size - sizeof raw, sizeof raw);
    std::uint32_t ms = 0;
    if (size >= sizeof ms)
        std::memcpy(&ms, data, sizeof ms);
    for (double duration : {info.durationSeconds, raw}) {
        for (bool complete : {false, true}) {
            const std::string record = progressRecord(info.fileSize, ms, duration, complete);
            require(!record.empty() && record.back() == '\r' && record.size() < 100);
            require(record.find('\n') == std::string::npos);
            const auto open = record.find('(');
            if (open != std::string::npos) {
                const double percent = std::atof(record.c_str() + open + 1);
                require(percent >= 0 && (complete ? percent == 100 : percent <= 99.9));
            }
        }
    }
    return 0;
}
