#pragma once

#include "flv.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace rtmptool {

// A long programme comes over several connections at once: one server
// connection's rate is held back by how far the server may run ahead
// without dropping messages (see Pacer), and two whole downloads at once
// take about the time of one. Once the saved file checks out against the
// keyframe index, the download starts a process of its own that plays the
// stream from an index keyframe further on and writes, into the same part,
// the server's file from that keyframe's position on (FlvWriter::startAt).
// When the first reaches that keyframe it waits for the other and takes its
// stretch over only when that process ended with exit code 0 and the tag
// standing there is the one the first has just received, byte for byte;
// otherwise it cuts the other's stretch off and goes on alone.
//
// What the other process reports, in memory that both see.
struct TailReport
{
    // While it runs: what this stretch and the ones after it have saved, in
    // bytes and in seconds of the programme (ms), for the progress records;
    // and the time stamp of its first frame (set once it has one, else 0).
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint32_t> ms{0};
    std::atomic<std::uint32_t> firstMs{0};
    // Set before a successful exit, which it makes only once its stretch
    // reaches the programme's end: what it holds there.
    std::uint32_t lastMs = 0;
    SavedTag last, lastAudio, lastVideo;
    std::uint8_t streams = 0;
    // Why it gave up, for the message.
    char reason[200] = {};
};

// The other process, seen from the one that started it.
class TailProcess
{
public:
    TailProcess() = default;
    ~TailProcess();
    TailProcess(const TailProcess &) = delete;
    TailProcess &operator=(const TailProcess &) = delete;

    // Maps the report; false when the system gives no shared memory.
    bool prepare();
    // fork(): 0 in the new process (which must end with _exit), its pid in
    // this one, -1 on failure.
    pid_t start();
    TailReport &report() { return *shared; }
    // Whether it has ended (reaped): then exitCode() tells how. Looks without
    // waiting.
    bool ended();
    // Waits until it has ended or `ms` have passed.
    bool waitFor(long ms);
    // 0 for exit code 0; anything else is a failure.
    int exitCode() const { return code; }
    // Ends it at once (SIGKILL) and reaps it.
    void stop();
    // Why it failed, in words.
    std::string failure() const;

    // In the new process: ends with the process that started it, and sends
    // nothing to the standard error that the program reads.
    static bool detachFromParent(pid_t parent);

private:
    TailReport *shared = nullptr;
    pid_t pid = -1;
    int code = -1;
    int status = 0;
    bool reaped = false;
};

} // namespace rtmptool
