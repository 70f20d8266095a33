// The receive ring that reads the socket in large pieces ahead of librtmp:
// every byte handed on once and in order, whatever the chunk size and the
// socket's pace, and librtmp's own messages through it whole.
#include "packet.h"
#include "receivering.h"
#include "rulesupport.h"

#include <QtTest>

#include <librtmp/log.h>
#include <librtmp/rtmp.h>

#include <cerrno>
#include <memory>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace rtmptool;

class TestReceiveRingRules : public QObject
{
    Q_OBJECT

private slots:
    void receiveRing_data();
    void receiveRing();
    void receiveRingFeedsLibrary_data();
    void receiveRingFeedsLibrary();
};

namespace {

// Byte `i` of a test stream: no two neighbours alike, so that any change of
// order shows.
char streamByte(qint64 i)
{
    return char((i * 7 + i / 251) % 251);
}

// A socket's reads as the ring sees them: a script of pieces that become
// readable one after the other ("N" bytes, "|" a moment with nothing to
// read), ending in "EOF" or "RESET" (an error, then the end, as a socket
// after a reset).
class ScriptedSocket
{
public:
    explicit ScriptedSocket(const QString &script)
        : items(script.split(QLatin1Char(' '), Qt::SkipEmptyParts))
    {}

    long read(char *into, std::size_t room)
    {
        for (;;) {
            if (available > 0) {
                const long n = std::min(available, long(room));
                for (long k = 0; k < n; ++k)
                    into[k] = streamByte(produced + k);
                available -= n;
                produced += n;
                return n;
            }
            if (closed || pos >= items.size()) {
                if (closed)
                    return 0;
                errno = EAGAIN;
                return -1;
            }
            const QString item = items.at(pos++);
            if (item == QLatin1String("|")) {
                errno = EAGAIN;
                return -1;
            }
            if (item == QLatin1String("EOF") || item == QLatin1String("RESET")) {
                closed = true;
                if (item == QLatin1String("RESET")) {
                    errno = ECONNRESET;
                    return -1;
                }
                return 0;
            }
            available = item.toLong();
        }
    }

    qint64 total() const
    {
        qint64 sum = 0;
        for (const QString &item : items)
            sum += item.toLong();
        return sum;
    }

private:
    QStringList items;
    int pos = 0;
    long available = 0;
    qint64 produced = 0;
    bool closed = false;
};

} // namespace

void TestReceiveRingRules::receiveRing_data()
{
    QTest::addColumn<int>("capacity");
    QTest::addColumn<int>("chunkSize");      // the server's at first
    QTest::addColumn<int>("laterChunkSize"); // from `changeAt` bytes read on
    QTest::addColumn<int>("changeAt");
    QTest::addColumn<int>("take"); // bytes librtmp takes per read, at most one chunk's
    QTest::addColumn<QString>("socket");
    QTest::addColumn<int>("ringReads");    // of the socket, by the ring
    QTest::addColumn<int>("libraryReads"); // by librtmp itself

    const int mb = 1 << 20;
    QTest::newRow("data there at once: read in one piece, handed on in order")
        << mb << 4096 << 4096 << 0 << 4114 << QStringLiteral("300000 EOF") << 2 << 1;
    QTest::newRow("librtmp's unread bytes go first: top-up behind partial contents")
        << mb << 4096 << 4096 << 0 << 1000 << QStringLiteral("300000 EOF") << 2 << 1;
    QTest::newRow("data in pieces with pauses: all of it, in order")
        << mb << 128 << 128 << 0 << 146 << QStringLiteral("5000 | 5000 | | 200000 | 7 EOF") << 8
        << 2;
    QTest::newRow("ring full: the rest waits in the socket")
        << 20000 << 128 << 128 << 0 << 146 << QStringLiteral("100000 EOF") << 6 << 1;
    QTest::newRow("the end of the stream met by a drain: librtmp meets it too")
        << mb << 4096 << 4096 << 0 << 4114 << QStringLiteral("3000 EOF") << 2 << 1;
    QTest::newRow("an error met by a drain: librtmp meets the end after it")
        << mb << 4096 << 4096 << 0 << 4114 << QStringLiteral("3000 RESET") << 2 << 1;
    QTest::newRow("chunk size too large from the start: librtmp reads the socket itself")
        << mb << 20000 << 20000 << 0 << 20018 << QStringLiteral("100000 EOF") << 0 << 8;
    QTest::newRow("chunk size grows too large with data in the ring: handed over whole")
        << mb << 4096 << 20000 << 30000 << 4114 << QStringLiteral("200000 EOF") << 1 << 1;
}

// librtmp's way of reading (RTMPSockBuf: it reads the socket itself only
// when its buffer is empty) against the ring: every byte arrives once and
// in order, librtmp never reads the socket while the ring holds data, and
// the socket is read in large pieces.
void TestReceiveRingRules::receiveRing()
{
    QFETCH(int, capacity);
    QFETCH(int, chunkSize);
    QFETCH(int, laterChunkSize);
    QFETCH(int, changeAt);
    QFETCH(int, take);
    QFETCH(QString, socket);
    QFETCH(int, ringReads);
    QFETCH(int, libraryReads);

    ScriptedSocket scripted(socket);
    int byRing = 0, byLibrary = 0;
    ReceiveRing ring{std::size_t(capacity)};
    ring.reset();
    auto sb = std::make_unique<RTMPSockBuf>();
    sb->sb_start = sb->sb_buf;
    QByteArray got;
    bool ended = false, readWhileRingHeld = false;
    for (int step = 0; step < 100000 && !ended; ++step) {
        const int chunk = got.size() >= changeAt ? laterChunkSize : chunkSize;
        ring.feed(*sb, std::size_t(chunk), [&](char *into, std::size_t room) {
            ++byRing;
            return scripted.read(into, room);
        });
        // One read of librtmp's.
        for (int want = std::min(take, int(ReceiveRing::chunkHeaderBytes) + chunk); want > 0;) {
            if (sb->sb_size == 0) {
                readWhileRingHeld |= ring.size() > 0;
                sb->sb_start = sb->sb_buf;
                ++byLibrary;
                const long n = scripted.read(sb->sb_buf, sizeof sb->sb_buf - 1);
                if (n <= 0) {
                    ended = n == 0 || errno != EAGAIN;
                    break;
                }
                sb->sb_size = int(n);
            }
            const int n = std::min(want, sb->sb_size);
            got.append(sb->sb_start, n);
            sb->sb_start += n;
            sb->sb_size -= n;
            want -= n;
        }
    }
    QVERIFY(ended);
    QVERIFY(!readWhileRingHeld);
    QCOMPARE(got.size(), scripted.total());
    for (qint64 i = 0; i < got.size(); ++i) {
        if (got.at(i) != streamByte(i))
            QFAIL(qPrintable(QStringLiteral("byte %1 out of order").arg(i)));
    }
    QCOMPARE(byRing, ringReads);
    QCOMPARE(byLibrary, libraryReads);
}

namespace {

// A message of `size` bytes of `fill` on channel 4, in chunks of
// `chunkSize`.
QByteArray chunkedMessage(int size, int chunkSize, char fill)
{
    QByteArray out = messageStart(size);
    for (int done = 0; done < size; done += chunkSize) {
        if (done > 0)
            out += nextChunk;
        out += QByteArray(std::min(chunkSize, size - done), fill);
    }
    return out;
}

} // namespace

void TestReceiveRingRules::receiveRingFeedsLibrary_data()
{
    QTest::addColumn<int>("chunkSize"); // the server's, 128 if not set
    QTest::addColumn<int>("messages");
    QTest::addColumn<int>("messageSize");

    QTest::newRow("librtmp's first chunk size") << 128 << 300 << 1000;
    QTest::newRow("nginx's chunk size") << 4096 << 200 << 30000;
    QTest::newRow("a chunk size larger than librtmp's buffer") << 20000 << 20 << 30000;
}

// Real librtmp reading through the ring from a socket pair: every message
// arrives whole and in order, and the end of the stream after them.
void TestReceiveRingRules::receiveRingFeedsLibrary()
{
    QFETCH(int, chunkSize);
    QFETCH(int, messages);
    QFETCH(int, messageSize);

    RTMP_LogSetLevel(RTMP_LOGCRIT);
    int sv[2];
    QVERIFY(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
    QByteArray sent;
    if (chunkSize != 128) {
        const char setChunkSize[] = {0x02, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0};
        sent += QByteArray(setChunkSize, sizeof setChunkSize);
        for (int shift : {24, 16, 8, 0})
            sent += char(chunkSize >> shift);
    }
    for (int i = 0; i < messages; ++i)
        sent += chunkedMessage(messageSize, chunkSize, char('a' + i % 26));
    // Written from a thread of its own: more than a socket pair holds.
    std::thread writer([&] {
        for (qsizetype done = 0; done < sent.size();) {
            const ssize_t n =
                ::write(sv[1], sent.constData() + done, std::size_t(sent.size() - done));
            if (n <= 0)
                break;
            done += n;
        }
        ::close(sv[1]);
    });
    timeval tv{5, 0};
    setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    RTMP *r = RTMP_Alloc();
    QVERIFY(r);
    RTMP_Init(r);
    r->m_sb.sb_socket = sv[0];
    ReceiveRing ring{1 << 20};
    ring.reset();

    QList<QByteArray> bodies;
    RTMPPacket packet{};
    HeldBodies held;
    bool failed = false;
    for (int i = 0; i < 100000 && !failed; ++i) {
        ring.feed(r->m_sb, std::size_t(r->m_inChunkSize), [&](char *into, std::size_t room) {
            return long(recv(sv[0], into, room, MSG_DONTWAIT));
        });
        held.note(r->m_vecChannelsIn, r->m_channelsAllocatedIn);
        failed = !RTMP_ReadPacket(r, &packet);
        if (failed || !RTMPPacket_IsReady(&packet)) {
            if (!failed)
                RTMPPacket_Free(&packet);
            continue;
        }
        if (packet.m_packetType == RTMP_PACKET_TYPE_CHUNK_SIZE)
            RTMP_ClientPacket(r, &packet);
        else
            bodies.append(QByteArray(packet.m_body, int(packet.m_nBodySize)));
        RTMPPacket_Free(&packet);
    }
    const bool timedOut = RTMP_IsTimedout(r);
    if (held.holds(packet))
        packet.m_body = nullptr;
    else
        RTMPPacket_Free(&packet);
    RTMP_Close(r);
    RTMP_Free(r);
    writer.join();
    QVERIFY(failed);
    QVERIFY(!timedOut);
    QCOMPARE(bodies.size(), messages);
    for (int i = 0; i < messages; ++i)
        QCOMPARE(bodies.at(i), QByteArray(messageSize, char('a' + i % 26)));
}

QTEST_APPLESS_MAIN(TestReceiveRingRules)
#include "tst_rules_receivering.moc"
