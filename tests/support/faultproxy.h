#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class QProcess;

// The link every connection of a FaultProxy gets: bytes per second from the
// server to the client (0: unlimited), for each connection and for all of
// them together, a delay of each piece, both ways, and the most it holds on
// the way from the server (0: the proxy's default).
struct FaultLink
{
    qint64 rate = 0;
    qint64 sharedRate = 0;
    int delayMs = 0;
    qint64 holdBytes = 0;
};

// rivu-fault-proxy (fault-proxy.cpp) run for a test: a TCP proxy on
// 127.0.0.1 in front of a server, with one rule per accepted connection
// ("pass", "cut@N", "stall@N:SECONDS", "refuse", "garbage@N:M") and `rest` ("pass" or
// "refuse") for the connections after the plan. Every wait is bounded.
class FaultProxy
{
public:
    using Link = FaultLink;

    FaultProxy();
    ~FaultProxy(); // stops the proxy
    FaultProxy(const FaultProxy &) = delete;
    FaultProxy &operator=(const FaultProxy &) = delete;

    // target: "HOST:PORT". Waits up to 10 s until the proxy listens.
    bool start(const QString &target, const QStringList &plan = {},
               const QString &rest = QStringLiteral("pass"), const Link &link = {});
    // SIGTERM; true when the proxy ended with exit code 0 within 5 s.
    bool stop();
    bool isRunning() const;

    int port() const { return listenPort; }
    // "127.0.0.1:PORT"
    QString host() const;
    // The proxy's event lines so far ("connection 2: cut after 1234 bytes").
    QStringList log() const;
    // The event lines that hold `what`.
    QStringList events(const QString &what) const;
    // The bytes that went from the server to the client over the connections
    // that have ended, closed or broken by their rule; a connection still
    // open counts once it has ended. endedConnections() says how many.
    qint64 bytesFromServer() const;
    int endedConnections() const;
    // The most connections that were open at the same time.
    int mostOpenAtOnce() const;
    QString errorString() const { return error; }

    static QString program();

private:
    std::unique_ptr<QProcess> process;
    QTemporaryDir dir;
    int listenPort = 0;
    QString error;
};
