#pragma once

#include <cstdint>
#include <string>

namespace rtmptool {

// Exit codes of the tool.
enum ExitCode
{
    ExitComplete = 0,
    ExitFailed = 1,
    ExitIncomplete = 2
};

// How one connection, or one stretch of the programme, ended.
enum class Outcome
{
    Continue,      // still reading
    Complete,      // the server's end of stream came, or the stretch met the next one
    ConnectFailed, // no connection, handshake or playback start in time
    Broken,        // an established connection closed
    Stalled,       // an established connection sent nothing for --timeout
    Late,          // a resumed stream started after the saved part's end
    Repair,        // the file was cut back to what is known good, to fetch again
    Refused,       // the server refused the stream (not worth retrying)
    WriteFailed,
    Interrupted, // a signal, or the stretch was told to stop
};

// How a step ended, and why in words for the messages.
struct Result
{
    Outcome outcome = Outcome::Continue;
    std::string reason;
};

// Text from outside (addresses, server messages) made safe for one line of
// standard error: no control characters that would break the records.
std::string printable(const std::string &s);

// A time stamp in seconds for the messages: "12.34".
std::string seconds(std::uint32_t ms);

} // namespace rtmptool
