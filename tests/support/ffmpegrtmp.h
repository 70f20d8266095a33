#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class QProcess;

// ffmpeg as the other end of an RTMP stream, run as it is, sending a file's
// tags as they are (-c copy):
// - serve(): its own server (-listen 1), which takes one client, sends it
//   the file from its start whatever the client asks for, and ends when the
//   file has been sent or the client left;
// - publish(): a publisher to a server's live application.
// FullSpeed sends as fast as the connection takes it, RealTime at the
// file's own pace (-re). Every wait is bounded.
class FfmpegRtmp
{
public:
    enum class Pace
    {
        FullSpeed,
        RealTime
    };

    FfmpegRtmp() = default;
    ~FfmpegRtmp(); // kills ffmpeg if it still runs
    FfmpegRtmp(const FfmpegRtmp &) = delete;
    FfmpegRtmp &operator=(const FfmpegRtmp &) = delete;

    // Serves `file` as rtmp://127.0.0.1:PORT/APP/PATH; returns once ffmpeg
    // listens there (within 10 s), so that no probe takes its one client.
    bool serve(const QString &file, int port, const QString &app, const QString &path, Pace pace);
    // Publishes `file` as stream PATH of application APP at `url`
    // ("rtmp://HOST:PORT/APP").
    bool publish(const QString &file, const QString &url, const QString &app, const QString &path,
                 Pace pace);

    bool isRunning() const;
    // Waits up to timeoutMs for ffmpeg to end; true when it ended.
    bool waitForEnd(int timeoutMs);
    void kill();
    // ffmpeg's exit code once it ended (-1: killed or still running).
    int exitCode() const;
    QByteArray errorOutput() const;
    QString errorString() const { return error; }

    // Whether something listens on 127.0.0.1:port (from /proc/net/tcp).
    static bool listening(int port);
    // The TCP connections established to 127.0.0.1:port.
    static int connectionsTo(int port);
    // The bytes that the server at 127.0.0.1:port has written into its
    // connections and the clients have not taken yet (the sockets' send
    // queues on its side): more than nothing once a client stopped reading
    // and the server filled what the sockets hold.
    static qint64 unsentFrom(int port);

private:
    bool run(const QStringList &args);

    std::unique_ptr<QProcess> process;
    QString error;
};
