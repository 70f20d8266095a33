#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace rtmptool {

// The tool's standard error, which the program reads: message lines and the
// progress records (see progressRecord), from every stretch's thread. A
// record ends in a carriage return, not a line break: a message after it
// first ends its line.
class Reporter
{
public:
    void line(const std::string &text);
    // A record of what is saved, at most every `paceMs` unless forced.
    void record(std::uint64_t bytes, std::uint32_t ms, double durationSeconds, bool force,
                bool complete = false);

    static constexpr long paceMs = 250;

private:
    std::mutex lock;
    bool recordShown = false;
    std::int64_t lastRecordMs = 0;
};

} // namespace rtmptool
