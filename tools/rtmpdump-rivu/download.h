#pragma once

#include "arguments.h"
#include "flv.h"
#include "keyframecheck.h"
#include "metadata.h"
#include "pacing.h"
#include "packet.h"
#include "receivering.h"
#include "resume.h"
#include "tailfetch.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

struct RTMP;
struct RTMPPacket;

namespace rtmptool {

struct EarlierPart;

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
        Repair,        // the file was cut back to what is known good, to fetch again
        Refused,       // the server refused the stream (not worth retrying)
        WriteFailed,
        Interrupted,
    };

    // How a step ended, and why in words for the messages.
    struct Result
    {
        Outcome outcome = Outcome::Continue;
        std::string reason;
    };

    Result connection(std::uint32_t seekMs, Clock::time_point deadline);
    Result handlePacket(RTMP *r, RTMPPacket &packet);
    Result handleMedia(std::uint8_t type, std::uint32_t timestamp, const std::uint8_t *data,
                       std::uint32_t size);
    Result handleAggregate(const std::uint8_t *data, std::uint32_t size, std::uint32_t timestamp);
    Result openFile();
    Result continuePart(const std::string &name, int fd, EarlierPart &earlier);
    void paceServer(RTMP *r, std::uint32_t timestamp, std::uint32_t size);
    void feedLibrary(RTMP *r);
    Result awaitReadableChunk(RTMP *r, Clock::time_point deadline);
    long socketHolds() const;
    Result cutBack(const std::string &message);
    Result cutBackTo(const KeyframeCheck::Point &point, const std::string &message);
    void progress(bool force, bool complete = false);
    void sayLine(const std::string &text);
    int finishComplete();
    int finishIncomplete(const std::string &reason);
    int fail(const std::string &reason);
    void removePartFile();
    std::string savedSeconds() const;
    void maybeStartTail();
    [[noreturn]] void runTail(pid_t parent, std::size_t entry);
    Result joinTail(std::uint8_t type, std::uint32_t timestamp, const std::uint8_t *data,
                    std::uint32_t size);
    Result dropTail(const std::string &why);
    void stopTail();
    std::string differsAt(std::uint64_t offset, std::uint8_t type, std::uint32_t timestamp,
                          const std::uint8_t *data, std::uint32_t size);
    bool roomForRest(std::string &why) const;

    Options options;
    PageAddress page;
    RtmpAddress server;
    std::string playPath;
    std::string hostText;

    StreamInfo info;
    std::string metaBody; // the first onMetaData message, saved as the first script tag
    FlvWriter writer;
    std::string fileName;         // NAME.flv; the file is NAME.flv.part until complete
    std::uint64_t mediaStart = 0; // where the first media tag goes
    ResumeMatcher matcher;
    bool haveSaved = false;
    SavedTag lastSaved;
    // The last saved tag of each stream since the file was last cut back
    // or taken over (type 0: none); see ResumeMatcher.
    SavedTag lastAudio, lastVideo;
    std::uint32_t lastMs = 0;
    std::uint8_t seenStreams = 0;
    std::int64_t lastProgressMs = 0; // see progressClockMs
    bool progressShown = false;

    // The saved file checked against the server's, and the flow control
    // that follows from it: while the check holds, the server may send at
    // full speed; until then, and for streams that cannot be checked, it is
    // paced.
    KeyframeCheck check;
    Pacer pacer;
    int socketFd = -1; // the connection's, for its receive buffer
    // What the server sends ahead waits here rather than in its queue; one
    // for the whole download, emptied on each connection.
    ReceiveRing ring;

    // Stretches fetched side by side (see TailProcess). This process fetches
    // from stretchStart (0 in the first) up to tailStart, where the stretch
    // of the process it started, if any, begins.
    std::unique_ptr<TailProcess> tail;
    std::uint64_t tailStart = 0;
    std::uint32_t tailStartMs = 0; // the index's time there
    bool tailTried = false;
    int connectionsLeft = 1; // for this process and those it may start
    std::uint64_t stretchStart = 0;
    std::uint32_t stretchStartMs = 0; // the index's time there
    std::uint32_t stretchFirstMs = 0; // the time stamp of its first frame
    TailReport *report = nullptr;     // in a later stretch's process: its report
    bool awaitingFirstKeyframe = false;

    // State of the connection being read.
    bool established = false;
    bool mediaCame = false; // audio or video came on it
    HeldBodies heldBodies;
};

} // namespace rtmptool
