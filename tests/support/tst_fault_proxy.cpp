// rivu-fault-proxy between a plain client socket and a small server of the
// test's own (a source of known bytes, or an echo): cuts land on the exact
// byte, a stall holds both directions for its length, the rate and the delay
// are kept, a capped link loses what it had not taken when the server dies,
// refusals and the rest of the plan are as asked, and SIGTERM ends it cleanly
// with connections open, idle or busy.
#include "faultproxy.h"
#include "loopback.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QtTest>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

QByteArray pattern(qint64 size)
{
    QByteArray data(size, Qt::Uninitialized);
    char *p = data.data();
    quint32 x = 12345;
    for (qint64 i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        p[i] = static_cast<char>(x >> 23);
    }
    return data;
}

// The server behind the proxy: on each connection it either sends `data` as
// fast as it can (and then waits for the other side to close), or echoes
// what it gets. It counts the connections that ended and notes when the
// bytes of the latest one came.
class Peer
{
public:
    enum Mode
    {
        Source,
        Echo
    };

    Peer(Mode mode, const QByteArray &data = {}) : mode(mode), data(data)
    {
        listener = listenOnLoopback(16, &port);
        if (listener < 0)
            return;
        thread = std::thread([this] { run(); });
    }
    ~Peer()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
        if (listener >= 0)
            close(listener);
    }

    QString target() const { return QStringLiteral("127.0.0.1:%1").arg(port); }
    int accepted() const { return acceptedCount; }
    // Ends every connection with a reset, as a server process that is
    // killed mid-send does: what it had not sent is gone.
    void abort() { aborting = true; }
    qint64 sent() const { return sentCount; }
    int ended() const { return endedCount; }
    // When the echo got its n-th byte (counted from 1) on its current or
    // last connection; a default time point before that.
    Clock::time_point receivedAt(qint64 n) const
    {
        QMutexLocker lock(&mutex);
        for (const auto &[total, when] : arrivals) {
            if (total >= n)
                return when;
        }
        return {};
    }

    int port = 0;

private:
    void run()
    {
        while (!stopping) {
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
            if (fd < 0)
                continue;
            ++acceptedCount;
            {
                QMutexLocker lock(&mutex);
                arrivals.clear();
            }
            connections.emplace_back([this, fd] {
                serve(fd);
                close(fd);
                ++endedCount;
            });
        }
        for (std::thread &t : connections)
            t.join();
    }

    void serve(int fd)
    {
        qint64 sent = 0, received = 0;
        QByteArray echo;
        char buffer[65536];
        while (!stopping) {
            if (aborting) {
                const linger hard{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                return;
            }
            const bool more = mode == Source ? sent < data.size() : !echo.isEmpty();
            pollfd p{fd, static_cast<short>(POLLIN | (more ? POLLOUT : 0)), 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN))
                    return;
                if (n > 0) {
                    received += n;
                    QMutexLocker lock(&mutex);
                    arrivals.append({received, Clock::now()});
                    if (mode == Echo)
                        echo.append(buffer, n);
                }
            }
            if (p.revents & POLLOUT) {
                const char *from = mode == Source ? data.constData() + sent : echo.constData();
                const qint64 size = mode == Source ? data.size() - sent : echo.size();
                const ssize_t n = send(fd, from, static_cast<size_t>(size), MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN)
                    return;
                if (n > 0) {
                    if (mode == Source) {
                        sent += n;
                        sentCount += n;
                    } else
                        echo.remove(0, n);
                }
            }
        }
    }

    Mode mode;
    QByteArray data;
    int listener = -1;
    std::thread thread;
    std::vector<std::thread> connections;
    std::atomic<bool> stopping{false};
    std::atomic<bool> aborting{false};
    std::atomic<qint64> sentCount{0};
    std::atomic<int> acceptedCount{0};
    std::atomic<int> endedCount{0};
    mutable QMutex mutex;
    QList<QPair<qint64, Clock::time_point>> arrivals;
};

// A blocking client socket whose reads give up after 10 s.
class Client
{
public:
    explicit Client(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        const timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<quint16>(port));
        connected = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~Client() { close(fd); }

    bool write(const QByteArray &bytes)
    {
        return send(fd, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL) ==
               bytes.size();
    }
    // Reads until `limit` bytes came or the connection ended; `end` says how
    // ("eof", "reset", "timeout" or "" when the limit was reached).
    QByteArray read(qint64 limit)
    {
        QByteArray got;
        end.clear();
        std::vector<char> buffer(1 << 20);
        while (got.size() < limit) {
            const ssize_t n = recv(fd, buffer.data(),
                                   static_cast<size_t>(std::min<qint64>(
                                       static_cast<qint64>(buffer.size()), limit - got.size())),
                                   0);
            if (n > 0) {
                if (got.isEmpty())
                    firstByte = Clock::now();
                got.append(buffer.data(), n);
                count += n;
                lastByte = Clock::now();
                continue;
            }
            end = n == 0                                    ? QStringLiteral("eof")
                  : errno == EAGAIN || errno == EWOULDBLOCK ? QStringLiteral("timeout")
                                                            : QStringLiteral("reset");
            break;
        }
        return got;
    }

    int fd = -1;
    bool connected = false;
    std::atomic<qint64> count{0}; // read so far, for another thread to see
    QString end;
    Clock::time_point firstByte;
    Clock::time_point lastByte;
};

const qint64 unlimited = std::numeric_limits<qint64>::max();

// A client that reads everything in a thread of its own until the
// connection ends (or its reads time out).
class Reader
{
public:
    explicit Reader(int port) : client(port)
    {
        if (client.connected)
            thread = std::thread([this] { total = client.read(unlimited).size(); });
    }
    ~Reader() { join(); }
    void join()
    {
        if (thread.joinable())
            thread.join();
    }
    // Waits (up to 10 s) until `bytes` came.
    bool waitFor(qint64 bytes) const
    {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        while (client.count < bytes && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return client.count >= bytes;
    }

    Client client;
    qint64 total = 0; // after join()

private:
    std::thread thread;
};

// The proxy in front of `peer`, passing everything, each connection held to
// `rate` bytes a second, or all of them together with `shared`.
bool startAtRate(FaultProxy &proxy, const Peer &peer, qint64 rate, bool shared = false)
{
    FaultProxy::Link link;
    (shared ? link.sharedRate : link.rate) = rate;
    return proxy.start(peer.target(), {}, QStringLiteral("pass"), link);
}

} // namespace

class TestFaultProxy : public QObject
{
    Q_OBJECT

private slots:
    void cutLandsOnTheExactByte_data();
    void cutLandsOnTheExactByte();
    void stallHoldsBothDirections();
    void garbageTakesTheRestsPlace_data();
    void garbageTakesTheRestsPlace();
    void rateIsKept_data();
    void rateIsKept();
    void rateOfSeveralConnections_data();
    void rateOfSeveralConnections();
    void delayHoldsEachPiece();
    void holdCapsWhatOutlivesTheServer();
    void planThenRest_data();
    void planThenRest();
    void sigtermEndsItWithConnectionsOpen();
    void sigtermEndsItWhileBytesFlow();
    void forwardsAtSocketSpeed();
};

void TestFaultProxy::cutLandsOnTheExactByte_data()
{
    QTest::addColumn<qint64>("cut");

    QTest::newRow("before the first byte") << qint64(0);
    QTest::newRow("after the first byte") << qint64(1);
    QTest::newRow("inside the first piece") << qint64(4093);
    QTest::newRow("after many pieces") << qint64(1234567);
    QTest::newRow("one byte before the end") << qint64((4 << 20) - 1);
}

void TestFaultProxy::cutLandsOnTheExactByte()
{
    QFETCH(qint64, cut);

    const QByteArray data = pattern(4 << 20);
    Peer peer(Peer::Source, data);
    QVERIFY(peer.port > 0);
    FaultProxy proxy;
    QVERIFY2(proxy.start(peer.target(), {QStringLiteral("cut@%1").arg(cut)}),
             qPrintable(proxy.errorString()));

    Client client(proxy.port());
    QVERIFY(client.connected);
    const QByteArray got = client.read(unlimited);
    QCOMPARE(client.end, QStringLiteral("eof"));
    QCOMPARE(got.size(), cut);
    QVERIFY(got == data.left(cut));
    QCOMPARE(proxy.events(QStringLiteral("cut after")),
             QStringList{QStringLiteral("connection 1: cut after %1 bytes").arg(cut)});
    // Both sides: the server's end of the connection is closed too.
    QTRY_COMPARE_WITH_TIMEOUT(peer.ended(), 1, 5000);
}

void TestFaultProxy::garbageTakesTheRestsPlace_data()
{
    QTest::addColumn<qint64>("after");
    QTest::addColumn<qint64>("noise");

    QTest::newRow("from the first byte") << qint64(0) << qint64(5000);
    QTest::newRow("after many pieces") << qint64(1234567) << qint64(200000);
    QTest::newRow("more noise than the server has left") << qint64(4000000) << qint64(1 << 20);
}

// The client gets the server's first bytes, then exactly the noise and the
// end of the stream; the noise is not the server's, and a second run gives
// the same noise, so that a failure can be replayed.
void TestFaultProxy::garbageTakesTheRestsPlace()
{
    QFETCH(qint64, after);
    QFETCH(qint64, noise);

    const QByteArray data = pattern(4 << 20);
    QByteArray first;
    for (int run = 0; run < 2; ++run) {
        Peer peer(Peer::Source, data);
        QVERIFY(peer.port > 0);
        FaultProxy proxy;
        QVERIFY2(
            proxy.start(peer.target(), {QStringLiteral("garbage@%1:%2").arg(after).arg(noise)}),
            qPrintable(proxy.errorString()));
        Client client(proxy.port());
        QVERIFY(client.connected);
        const QByteArray got = client.read(unlimited);
        QCOMPARE(client.end, QStringLiteral("eof"));
        QCOMPARE(got.size(), after + noise);
        QVERIFY(got.left(after) == data.left(after));
        QVERIFY(got.mid(after, 64) != data.mid(after, 64));
        QCOMPARE(proxy.events(QStringLiteral("garbage after")).size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(peer.ended(), 1, 5000);
        if (run == 0)
            first = got;
        else
            QVERIFY(got == first);
    }
}

void TestFaultProxy::stallHoldsBothDirections()
{
    Peer peer(Peer::Echo);
    QVERIFY(peer.port > 0);
    FaultProxy proxy;
    QVERIFY2(proxy.start(peer.target(), {QStringLiteral("stall@100000:1.2")}),
             qPrintable(proxy.errorString()));

    Client client(proxy.port());
    QVERIFY(client.connected);
    const QByteArray first = pattern(100000);
    QVERIFY(client.write(first));
    QVERIFY(client.read(first.size()) == first);
    // The proxy has forwarded 100000 bytes to the client: from now on it
    // holds what goes either way.
    const Clock::time_point sent = Clock::now();
    QVERIFY(client.write("x"));
    QCOMPARE(client.read(1), QByteArray("x"));
    // Held for the stall's 1.2 s; a busy machine may add to that, but a stall
    // of twice its length fails.
    const double roundTrip = secondsBetween(sent, client.lastByte);
    QVERIFY2(roundTrip >= 1.1 && roundTrip < 2.4, qPrintable(QString::number(roundTrip)));
    // The byte towards the server waited too, not only the echo.
    const double towardsServer = secondsBetween(sent, peer.receivedAt(first.size() + 1));
    QVERIFY2(towardsServer >= 1.1 && towardsServer < 2.4,
             qPrintable(QString::number(towardsServer)));
    QVERIFY2(proxy.events(QStringLiteral("stalled after 100000 bytes")).size() == 1,
             qPrintable(proxy.log().join(QLatin1Char('\n'))));
    QCOMPARE(proxy.events(QStringLiteral("stall over")).size(), 1);
}

void TestFaultProxy::rateIsKept_data()
{
    QTest::addColumn<qint64>("rate");
    QTest::addColumn<qint64>("size");

    QTest::newRow("1 MB/s") << qint64(1000000) << qint64(2000000);
    QTest::newRow("4 MB/s, the benchmark's") << qint64(4000000) << qint64(8000000);
    QTest::newRow("20 MB/s") << qint64(20000000) << qint64(30000000);
}

void TestFaultProxy::rateIsKept()
{
    QFETCH(qint64, rate);
    QFETCH(qint64, size);

    const QByteArray data = pattern(size);
    Peer peer(Peer::Source, data);
    QVERIFY(peer.port > 0);
    FaultProxy proxy;
    QVERIFY2(startAtRate(proxy, peer, rate), qPrintable(proxy.errorString()));

    Client client(proxy.port());
    QVERIFY(client.connected);
    const Clock::time_point start = Clock::now();
    const QByteArray got = client.read(size);
    QVERIFY(got == data);
    // No faster than the rate; slower only as much as a busy machine makes
    // it, and a rate kept at half fails.
    const double seconds = secondsBetween(start, client.lastByte);
    const double expected = double(size) / double(rate);
    QVERIFY2(seconds >= 0.9 * expected && seconds <= 1.5 * expected,
             qPrintable(QStringLiteral("%1 s for %2 s of data").arg(seconds).arg(expected)));
}

void TestFaultProxy::rateOfSeveralConnections_data()
{
    QTest::addColumn<bool>("shared");
    // Five downloads at once, as the program's batches run them.
    QTest::newRow("each connection its own rate") << false;
    // A home line: more connections only share it.
    QTest::newRow("all connections share one rate") << true;
}

void TestFaultProxy::rateOfSeveralConnections()
{
    QFETCH(bool, shared);
    const qint64 rate = 2000000, size = shared ? 800000 : 4000000;
    const QByteArray data = pattern(size);
    Peer peer(Peer::Source, data);
    QVERIFY(peer.port > 0);
    FaultProxy proxy;
    QVERIFY2(startAtRate(proxy, peer, rate, shared), qPrintable(proxy.errorString()));

    const Clock::time_point start = Clock::now();
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<QByteArray> got(5);
    std::vector<std::thread> readers;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<Client>(proxy.port()));
        QVERIFY(clients.back()->connected);
    }
    for (int i = 0; i < 5; ++i)
        readers.emplace_back([&, i] { got[i] = clients[i]->read(size); });
    for (std::thread &t : readers)
        t.join();
    Clock::time_point last = start;
    for (int i = 0; i < 5; ++i) {
        QVERIFY(got[i] == data);
        last = std::max(last, clients[i]->lastByte);
        if (shared)
            continue;
        const double seconds = secondsBetween(start, clients[i]->lastByte);
        const double expected = double(size) / double(rate);
        QVERIFY2(seconds >= 0.9 * expected && seconds <= 1.5 * expected,
                 qPrintable(QStringLiteral("connection %1: %2 s for %3 s of data")
                                .arg(i + 1)
                                .arg(seconds)
                                .arg(expected)));
    }
    // Shared, the five together take as long as all their bytes at the rate.
    if (shared) {
        const double seconds = secondsBetween(start, last);
        const double expected = 5.0 * double(size) / double(rate);
        QVERIFY2(seconds >= 0.9 * expected && seconds <= 1.5 * expected,
                 qPrintable(QStringLiteral("%1 s for %2 s of data").arg(seconds).arg(expected)));
    }
}

void TestFaultProxy::delayHoldsEachPiece()
{
    Peer peer(Peer::Echo);
    QVERIFY(peer.port > 0);
    FaultProxy proxy;
    FaultProxy::Link link;
    link.delayMs = 150;
    QVERIFY2(proxy.start(peer.target(), {}, QStringLiteral("pass"), link),
             qPrintable(proxy.errorString()));

    Client client(proxy.port());
    QVERIFY(client.connected);
    // 150 ms each way; a busy machine may add to that, but twice the delay
    // fails.
    for (int i = 1; i <= 3; ++i) {
        const Clock::time_point sent = Clock::now();
        QVERIFY(client.write("y"));
        QCOMPARE(client.read(1), QByteArray("y"));
        const double roundTrip = secondsBetween(sent, client.lastByte);
        QVERIFY2(roundTrip >= 0.3 && roundTrip < 0.58, qPrintable(QString::number(roundTrip)));
        const double oneWay = secondsBetween(sent, peer.receivedAt(i));
        QVERIFY2(oneWay >= 0.15 && oneWay < 0.29, qPrintable(QString::number(oneWay)));
    }
}

void TestFaultProxy::holdCapsWhatOutlivesTheServer()
{
    // The benchmark's link: 4 MB/s, holding 320 kB on the way. The server
    // runs far ahead of it until the cap stops it.
    const qint64 rate = 4000000, hold = 320000;
    Peer peer(Peer::Source, pattern(64 << 20));
    QVERIFY(peer.port > 0);
    FaultProxy proxy;
    FaultProxy::Link link;
    link.rate = rate;
    link.holdBytes = hold;
    QVERIFY2(proxy.start(peer.target(), {}, QStringLiteral("pass"), link),
             qPrintable(proxy.errorString()));

    Reader reader(proxy.port());
    QVERIFY(reader.client.connected);
    const bool flowing = reader.waitFor(2 * rate / 3);
    const qint64 before = reader.client.count;
    peer.abort();
    reader.join();
    QVERIFY(flowing);
    // What was on the way when the server died still comes: the cap, and
    // what the proxy lets go at once after a pause (a twentieth of a
    // second's worth) with the client's socket. Without the cap it is the
    // proxy's 4 MB and more.
    const qint64 after = reader.total - before;
    QVERIFY2(after <= hold + rate / 20 + (256 << 10),
             qPrintable(QStringLiteral("%1 bytes after the server's end, of %2 it sent")
                            .arg(after)
                            .arg(peer.sent() - before)));
}

void TestFaultProxy::planThenRest_data()
{
    QTest::addColumn<QStringList>("plan");
    QTest::addColumn<QString>("rest");
    // Per connection: the bytes it gets, -1 all of them, 0 refused.
    QTest::addColumn<QList<qint64>>("expected");
    QTest::addColumn<int>("reachedServer");

    QTest::newRow("past the plan: passed")
        << QStringList{QStringLiteral("cut@5000")} << QStringLiteral("pass")
        << QList<qint64>{5000, -1, -1} << 3;
    QTest::newRow("past the plan: refused, as if the server were gone")
        << QStringList{QStringLiteral("pass"), QStringLiteral("cut@5000")}
        << QStringLiteral("refuse") << QList<qint64>{-1, 5000, 0, 0} << 2;
    QTest::newRow("a refusal inside the plan")
        << QStringList{QStringLiteral("refuse"), QStringLiteral("pass")} << QStringLiteral("refuse")
        << QList<qint64>{0, -1, 0} << 1;
}

void TestFaultProxy::planThenRest()
{
    QFETCH(QStringList, plan);
    QFETCH(QString, rest);
    QFETCH(QList<qint64>, expected);
    QFETCH(int, reachedServer);

    const QByteArray data = pattern(200000);
    Peer peer(Peer::Source, data);
    QVERIFY(peer.port > 0);
    FaultProxy proxy;
    QVERIFY2(proxy.start(peer.target(), plan, rest), qPrintable(proxy.errorString()));

    for (int i = 0; i < expected.size(); ++i) {
        const int number = i + 1;
        Client client(proxy.port());
        QVERIFY(client.connected);
        const qint64 bytes = expected.at(i);
        const QByteArray got = client.read(bytes < 0 ? data.size() : unlimited);
        if (bytes < 0) {
            QVERIFY2(got == data, qPrintable(QStringLiteral("connection %1").arg(number)));
        } else if (bytes == 0) {
            QVERIFY2(got.isEmpty() && client.end == QLatin1String("reset"),
                     qPrintable(QStringLiteral("connection %1: %2 bytes, %3")
                                    .arg(number)
                                    .arg(got.size())
                                    .arg(client.end)));
            QCOMPARE(proxy.events(QStringLiteral("connection %1: refused").arg(number)).size(), 1);
        } else {
            QCOMPARE(client.end, QStringLiteral("eof"));
            QVERIFY(got == data.left(bytes));
        }
    }
    QTRY_COMPARE_WITH_TIMEOUT(peer.ended(), reachedServer, 5000);
    QCOMPARE(peer.accepted(), reachedServer);
}

void TestFaultProxy::sigtermEndsItWithConnectionsOpen()
{
    Peer peer(Peer::Source, pattern(64 << 20));
    QVERIFY(peer.port > 0);
    FaultProxy proxy;
    QVERIFY2(proxy.start(peer.target()), qPrintable(proxy.errorString()));
    Client client(proxy.port());
    QVERIFY(client.connected);
    QCOMPARE(client.read(1000).size(), 1000); // flowing, and now not read
    // At once, not after stop()'s 5 s and a SIGKILL.
    QElapsedTimer clock;
    clock.start();
    QVERIFY2(proxy.stop(), qPrintable(proxy.errorString()));
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    client.read(unlimited);
    QVERIFY2(client.end == QLatin1String("eof") || client.end == QLatin1String("reset"),
             qPrintable(client.end));
    QTRY_COMPARE_WITH_TIMEOUT(peer.ended(), 1, 5000);
}

void TestFaultProxy::sigtermEndsItWhileBytesFlow()
{
    // The benchmark's link read as fast as it comes: each time the proxy
    // wakes, something is ready to pass on.
    Peer peer(Peer::Source, pattern(64 << 20));
    QVERIFY(peer.port > 0);
    FaultProxy proxy;
    FaultProxy::Link link;
    link.rate = 4000000;
    link.delayMs = 20;
    QVERIFY2(proxy.start(peer.target(), {}, QStringLiteral("pass"), link),
             qPrintable(proxy.errorString()));
    Reader reader(proxy.port());
    QVERIFY(reader.client.connected);
    QVERIFY(reader.waitFor(1 << 20));
    // At once, not when the stream is through or after stop()'s 5 s and a
    // SIGKILL.
    QElapsedTimer clock;
    clock.start();
    const bool stopped = proxy.stop();
    const qint64 elapsed = clock.elapsed();
    reader.join();
    QVERIFY2(stopped, qPrintable(proxy.errorString()));
    QVERIFY2(elapsed < 2000, qPrintable(QString::number(elapsed)));
    QVERIFY2(reader.client.end == QLatin1String("eof") ||
                 reader.client.end == QLatin1String("reset"),
             qPrintable(reader.client.end));
}

void TestFaultProxy::forwardsAtSocketSpeed()
{
    const qint64 size = 256 << 20;
    Peer peer(Peer::Source, pattern(size));
    QVERIFY(peer.port > 0);
    FaultProxy proxy;
    QVERIFY2(proxy.start(peer.target()), qPrintable(proxy.errorString()));
    Client client(proxy.port());
    QVERIFY(client.connected);
    const Clock::time_point start = Clock::now();
    QCOMPARE(client.read(size).size(), size);
    const double mbPerSecond = size / 1e6 / secondsBetween(start, client.lastByte);
    qInfo("%.0f MB/s through the proxy", mbPerSecond);
    // Only a floor far below what it does (several hundred MB/s), so that
    // a busy machine does not fail it; the sanitizers slow every copy.
#if defined(__SANITIZE_ADDRESS__)
    const double floor = 20;
#else
    const double floor = 100;
#endif
    QVERIFY2(mbPerSecond >= floor, qPrintable(QString::number(mbPerSecond)));
}

QTEST_GUILESS_MAIN(TestFaultProxy)
#include "tst_fault_proxy.moc"
