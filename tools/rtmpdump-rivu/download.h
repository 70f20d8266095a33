#pragma once

#include "arguments.h"
#include "flv.h"
#include "metadata.h"
#include "resume.h"

#include <chrono>
#include <cstdint>
#include <string>

struct RTMP;
struct RTMPPacket;

namespace rtmptool {

// Exit codes of the tool.
enum ExitCode
{
    ExitComplete = 0,
    ExitFailed = 1,
    ExitIncomplete = 2
};

// One programme's download: connects, saves the stream into the working
// directory, reconnects and resumes after a broken connection, and reports on
// standard error.
class Download
{
public:
    Download(const Options &options, const PageAddress &page, const RtmpAddress &server);
    ~Download();
    Download(const Download &) = delete;
    Download &operator=(const Download &) = delete;

    int run();

    // Asks a running download to stop (from a signal handler): it ends as
    // incomplete and keeps what it saved.
    static void interrupt();

private:
    using Clock = std::chrono::steady_clock;

    // How one connection ended.
    enum class Outcome
    {
        Continue,      // still reading
        Complete,      // the server's end of stream came
        ConnectFailed, // no connection, handshake or playback start in time
        Broken,        // an established connection closed
        Stalled,       // an established connection sent nothing for --timeout
        Missed,        // a resumed stream started after the saved part's end
        Refused,       // the server refused the stream (not worth retrying)
        WriteFailed,
        Interrupted,
    };

    Outcome connection(std::uint32_t seekMs, Clock::time_point deadline);
    Outcome handlePacket(RTMP *r, RTMPPacket &packet);
    Outcome handleMedia(std::uint8_t type, std::uint32_t timestamp, const std::uint8_t *data,
                        std::uint32_t size);
    Outcome handleAggregate(const std::uint8_t *data, std::uint32_t size, std::uint32_t timestamp);
    bool openFile();
    void progress(bool force, bool complete = false);
    int finishComplete();
    int finishIncomplete(const std::string &reason);
    int fail(const std::string &reason);
    void removePartFile();
    std::string savedSeconds() const;

    Options options;
    PageAddress page;
    RtmpAddress server;
    std::string playPath;
    std::string hostText;

    StreamInfo info;
    std::string metaBody; // the first onMetaData message, saved as the script tag
    FlvWriter writer;
    std::string fileName; // NAME.flv; the file is NAME.flv.part until complete
    ResumeMatcher matcher;
    bool haveSaved = false;
    TagSignature lastSaved;
    std::uint32_t lastMs = 0;
    std::uint8_t seenStreams = 0;
    Clock::time_point lastProgress{};
    bool progressShown = false;

    // State of the connection being read.
    bool established = false;
    bool ended = false;
    std::string failure;
};

} // namespace rtmptool
