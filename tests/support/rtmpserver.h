#pragma once

#include <QList>
#include <QString>
#include <QTemporaryDir>

// A local RTMP and HTTP service for tests: nginx with its RTMP module on
// 127.0.0.1, run by demo/rtmp-server in a state folder of its own, serving
// the media and web folders that the test gives:
//   MEDIA/video/ID.flv, MEDIA/audio/ID.flv  streams video/ID and audio/ID of
//                                           the application "TuvilaServer"
//   HTML/...                                the web pages (see nginx.conf.in)
// and the live application "TuvilaLive", whose streams are what a test
// publishes to them.
// The ports are chosen free on the first start and kept for later starts, so
// that a client can reconnect to a restarted server. Every wait is bounded.
class RtmpServer
{
public:
    RtmpServer(const QString &mediaDir, const QString &htmlDir);
    ~RtmpServer(); // stops the server
    RtmpServer(const RtmpServer &) = delete;
    RtmpServer &operator=(const RtmpServer &) = delete;

    // nginx's output queue per connection, in messages (0: nginx's own 256),
    // for the starts after this call. A queue that overflows drops frames.
    void setOutQueue(int messages) { outQueue = messages; }
    bool start();
    bool stop();
    bool isRunning() const;

    int rtmpPort() const { return rtmp; }
    int httpPort() const { return http; }
    // "rtmp://127.0.0.1:PORT/TuvilaServer"
    QString rtmpUrl() const;
    // "rtmp://127.0.0.1:PORT/TuvilaLive": a live application, whose stream
    // KIND/ID is what is published to that address (see FfmpegRtmp).
    QString liveUrl() const;
    // "127.0.0.1:PORT": the host values a test build of the program uses.
    QString rtmpHost() const;
    QString webHost() const;

    qint64 masterPid() const;
    // nginx's worker processes (children of the master); one normally.
    QList<qint64> workerPids() const;
    // Sends a signal to every worker: SIGSTOP stalls the service while the
    // kernel still accepts connections, SIGKILL makes the master start a new
    // worker. Returns false when there was no worker.
    bool signalWorkers(int signal);
    // Waits until a worker runs that is not among `old` (after SIGKILL).
    bool waitForNewWorker(const QList<qint64> &old, int timeoutMs = 10000);

    QString stateDir() const { return state.path(); }
    QString errorString() const { return error; }
    // nginx's error log, for failure messages.
    QString errorLog() const;
    // The plays of stream KIND/ID that nginx has taken so far, in either
    // application. It notes each in its error log as it takes the play,
    // before it sends the player anything and, for a live stream, within
    // the step that joins the player to it.
    int playsTaken(const QString &stream) const;

    // A TCP port on 127.0.0.1 that nothing listens on right now, claimed
    // (portclaim.h) so that no other test's server takes it.
    static int freePort();

private:
    bool runScript(const QStringList &args, QString *output);

    QString media;
    QString html;
    QTemporaryDir state;
    int rtmp = 0;
    int http = 0;
    int outQueue = 0;
    bool running = false;
    QString error;
};
