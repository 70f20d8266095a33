/*
 * Writes messages and progress records to standard error, one mutex keeping the output and the
 * pacing state in step across threads.
 */
#include "reporter.h"

#include "progress.h"

#include <cstdio>

namespace rtmptool {

namespace {

void say(const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

} // namespace

void Reporter::line(const std::string &text)
{
    const std::lock_guard<std::mutex> hold(lock);
    // No line break is added after the text; the caller supplies it.
    say((recordShown ? "\n" : "") + text);
    recordShown = false;
}

void Reporter::record(std::uint64_t bytes, std::uint32_t ms, double durationSeconds, bool force,
                      bool complete)
{
    const std::lock_guard<std::mutex> hold(lock);
    const std::int64_t now = progressClockMs();
    // After a message the next record passes at once; otherwise 249 ms since the last is too soon
    // and 250 passes.
    if (!force && recordShown && now - lastRecordMs < paceMs)
        return;
    lastRecordMs = now;
    recordShown = true;
    say(progressRecord(bytes, ms, durationSeconds, complete));
}

} // namespace rtmptool
