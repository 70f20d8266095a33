#pragma once

#include "arguments.h"
#include "flv.h"
#include "metadata.h"
#include "packet.h"
#include "resume.h"

#include <chrono>
#include <climits>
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

// Text from outside (addresses, server messages) made safe for one line of
// standard error: no control characters that would break the records.
std::string printable(const std::string &s);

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
        Late,          // a resumed stream started after the saved part's end
        Repair,        // frames went missing on the way; the file was cut back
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
    void sayLine(const std::string &text);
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
    HeldBodies heldBodies;

    // Flow control of the connection being read; see pace().
    struct Pace
    {
        bool started = false;
        Clock::time_point start{};
        std::uint32_t firstMs = 0;
        std::uint32_t lastMs = 0;
        long messages = 0;
        long sentBufferMs = 0;
    } pace;
    void paceServer(RTMP *r, std::uint32_t timestamp);
    Outcome checkLayout(const std::uint8_t *data, std::uint32_t size, std::uint32_t timestamp);
    Outcome repair(const std::string &why);
    Outcome cutBack(const std::string &message);

    // Checking the saved file against the server's (see keyframeLayout).
    // While the check holds, the server may send at full speed; until then,
    // and for streams that cannot be checked, it is paced.
    bool fullSpeed = false;       // this connection has been let run
    bool layoutTrusted = false;   // a keyframe of this download was in place
    bool haveVerified = false;    // something was saved before verifiedOffset
    std::uint64_t mediaStart = 0; // where the first media tag goes
    bool atRisk = false;          // tags after verifiedOffset came while the server was let run
    std::uint64_t verifiedOffset = 0;
    TagSignature beforeVerified; // the last tag before verifiedOffset
    std::uint32_t beforeVerifiedMs = 0;
    int repairs = 0;
    bool sizeCheckOnly = false;              // no keyframe index: only the final size is checked
    std::uint32_t lastRepairMs = UINT32_MAX; // the keyframe that caused the last repair
};

} // namespace rtmptool
