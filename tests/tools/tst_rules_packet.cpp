// Who frees the body of a message after a failed read of librtmp's: the
// library while it still holds it for the rest of the message, else the
// tool. Which next chunk librtmp may read, against its table of channels.
#include "packet.h"
#include "rulesupport.h"

#include <QtTest>

#include <librtmp/log.h>
#include <librtmp/rtmp.h>

#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

using namespace rtmptool;

namespace {

// An entry of librtmp's table of incoming channels: the last message on
// `channel`, and whether its body is still being assembled.
struct Held
{
    int channel = 0;
    quint32 size = 0;
    bool assembling = false;
    quint32 time = 0;
};

// A chunk header of `format` on `channel` (one, two or three bytes of basic
// header by its number); for formats 0 to 2 a time stamp, then for 0 and 1
// the message's size and type (and for 0 its stream).
QByteArray chunkHeader(int format, int channel, quint32 time = 0, quint32 size = 100, int type = 9)
{
    QByteArray h;
    if (channel < 64) {
        h += char(format << 6 | channel);
    } else if (channel < 320) {
        h += char(format << 6);
        h += char(channel - 64);
    } else {
        h += char(format << 6 | 1);
        h += char((channel - 64) & 0xff);
        h += char((channel - 64) >> 8);
    }
    const auto be24 = [&](quint32 v) {
        h += char(v >> 16);
        h += char(v >> 8);
        h += char(v);
    };
    if (format <= 2)
        be24(std::min<quint32>(time, 0xffffff));
    if (format <= 1) {
        be24(size);
        h += char(type);
    }
    if (format == 0)
        h += QByteArray("\x01\0\0\0", 4);
    if (format <= 2 && time >= 0xffffff)
        h += QByteArray("\0\0\0\0", 4);
    return h;
}

} // namespace

Q_DECLARE_METATYPE(Held)

namespace {

// The states as the rows' column holds them.
constexpr int more = ChunkCheck::More, readable = ChunkCheck::Readable,
              unreadable = ChunkCheck::Unreadable;
// What librtmp's table holds in the rows: nothing, a message being
// assembled on channel 4, or channel 4's last message whole.
const QList<Held> none;
const QList<Held> halfRead{{4, 1000, true, 0}};
const QList<Held> lastWhole{{4, 1000, false, 0}};
// The largest time stamp or size a header's three bytes hold.
constexpr quint32 largest = 0xffffff;

// Rows of chunkCheck: where a header ends, whatever its form, and that
// nothing is judged before it is whole.
void headerRows()
{

    QTest::newRow("nothing buffered") << QByteArray() << none << 8 << more << 0 << QString();
    for (int cut : {1, 6, 11})
        QTest::addRow("full header, %d of 12 bytes", cut)
            << chunkHeader(0, 4).left(cut) << none << 8 << more << 0 << QString();
    QTest::newRow("two-byte channel number, one byte")
        << chunkHeader(0, 70).left(1) << none << 8 << more << 0 << QString();
    QTest::newRow("three-byte channel number, two bytes")
        << chunkHeader(0, 600).left(2) << none << 8 << more << 0 << QString();
    QTest::newRow("full header") << chunkHeader(0, 4) << none << 8 << readable << 12 << QString();
    QTest::newRow("full header on a two-byte channel number")
        << chunkHeader(0, 70) << none << 8 << readable << 13 << QString();
    QTest::newRow("full header on a three-byte channel number")
        << chunkHeader(0, 600) << none << 8 << readable << 14 << QString();
    QTest::newRow("header without stream, after a whole message")
        << chunkHeader(1, 4) << lastWhole << 8 << readable << 8 << QString();
    QTest::newRow("extended time stamp not yet buffered")
        << chunkHeader(0, 4, largest).left(13) << none << 8 << more << 16 << QString();
    QTest::newRow("extended time stamp")
        << chunkHeader(0, 4, largest) << none << 8 << readable << 16 << QString();
    QTest::newRow("next chunk of a message being assembled")
        << chunkHeader(3, 4) << halfRead << 8 << readable << 1 << QString();
    QTest::newRow("next chunk after a large time stamp, not yet buffered")
        << chunkHeader(3, 4) + QByteArray(3, '\0') << QList<Held>{{4, 1000, true, largest}} << 8
        << more << 5 << QString();
    QTest::newRow("next chunk after a large time stamp")
        << chunkHeader(3, 4) + QByteArray(4, '\0') << QList<Held>{{4, 1000, true, largest}} << 8
        << readable << 5 << QString();
    QTest::newRow("time delta only, the last message's size again")
        << chunkHeader(2, 4) << lastWhole << 8 << readable << 4 << QString();
}

// Rows of chunkCheck: the chunk rules, each at its bound.
void ruleRows()
{

    QTest::newRow("next chunk of a message that never began")
        << chunkHeader(3, 4) << none << 8 << unreadable << 1
        << QStringLiteral("a chunk went on with a message that never began on chunk stream 4");
    QTest::newRow("next chunk on a channel past the table")
        << chunkHeader(3, 70) << halfRead << 8 << unreadable << 2
        << QStringLiteral("a chunk went on with a message that never began on chunk stream 70");
    QTest::newRow("time delta only on a channel without a message")
        << chunkHeader(2, 5) << lastWhole << 8 << unreadable << 4
        << QStringLiteral("a chunk went on with a message that never began on chunk stream 5");
    for (int format : {0, 1})
        QTest::addRow("a message begins inside another, format %d", format)
            << chunkHeader(format, 4) << halfRead << 8 << unreadable << (format ? 8 : 12)
            << QStringLiteral("a message began on chunk stream 4 before the one on it ended");
    for (int type : {0, 7, 10, 21, 23, 255})
        QTest::addRow("message type %d", type)
            << chunkHeader(0, 4, 0, 100, type) << none << 8 << unreadable << 12
            << QStringLiteral("a message of type %1, which RTMP does not have").arg(type);
    for (int type : {1, 6, 8, 15, 20, 22})
        QTest::addRow("message type %d", type)
            << chunkHeader(0, 4, 0, 100, type) << none << 8 << readable << 12 << QString();

    const QList<Held> twentyMegabytes{{5, 20 << 20, true, 0}};
    QTest::newRow("the largest message a header can state")
        << chunkHeader(0, 4, 0, largest) << none << 8 << readable << 12 << QString();
    QTest::newRow("the largest message while another is being assembled")
        << chunkHeader(0, 4, 0, largest) << twentyMegabytes << 8 << unreadable << 12
        << QStringLiteral("messages of %1 bytes begun at once").arg(largest + (20 << 20));
    QTest::newRow("exactly as much as may be begun at once")
        << chunkHeader(0, 4, 0, 12 << 20) << twentyMegabytes << 8 << readable << 12 << QString();
    QTest::newRow("one byte more than may be begun at once")
        << chunkHeader(0, 4, 0, (12 << 20) + 1) << twentyMegabytes << 8 << unreadable << 12
        << QStringLiteral("messages of %1 bytes begun at once").arg(mostBegunBytes + 1);
    QTest::newRow("time delta only, repeating a size too large beside another")
        << chunkHeader(2, 4) << QList<Held>{{4, 16 << 20, false, 0}, {5, 20 << 20, true, 0}} << 8
        << unreadable << 4
        << QStringLiteral("messages of %1 bytes begun at once").arg((16 << 20) + (20 << 20));
    QTest::newRow("an empty message beside one being assembled")
        << chunkHeader(0, 4, 0, 0) << QList<Held>{{5, 40 << 20, true, 0}} << 8 << readable << 12
        << QString();
}

} // namespace

class TestPacketRules : public QObject
{
    Q_OBJECT

private slots:
    void failedReadBody_data();
    void failedReadBody();
    void chunkCheck_data();
    void chunkCheck();
};

void TestPacketRules::failedReadBody_data()
{
    QTest::addColumn<QByteArray>("sent"); // then the connection closes, or goes silent
    QTest::addColumn<bool>("silent");
    QTest::addColumn<bool>("libraryHolds");

    // librtmp's chunks are 128 bytes until the server says otherwise.
    const QByteArray chunk(128, 'v');
    QTest::newRow("fresh message, closed inside its first chunk")
        << messageStart(1000) + QByteArray(50, 'v') << false << false;
    QTest::newRow("fresh message, closed after its header") << messageStart(1000) << false << false;
    QTest::newRow("inside a message, closed after the next chunk's header")
        << messageStart(1000) + chunk + nextChunk << false << true;
    QTest::newRow("inside a message, closed inside a chunk")
        << messageStart(1000) + chunk + nextChunk + QByteArray(50, 'v') << false << true;
    QTest::newRow("inside a message, the server goes silent")
        << messageStart(1000) + chunk + nextChunk + QByteArray(50, 'v') << true << true;
    QTest::newRow("a whole message, then closed inside the next one")
        << messageStart(100) + QByteArray(100, 'v') + messageStart(1000) + QByteArray(10, 'v')
        << false << false;
}

// Real librtmp reading from a socket pair: the rule tells whose a failed
// read's body is, and following it frees each body exactly once (the
// sanitizer build reports a double free or a leak otherwise).
void TestPacketRules::failedReadBody()
{
    QFETCH(QByteArray, sent);
    QFETCH(bool, silent);
    QFETCH(bool, libraryHolds);

    RTMP_LogSetLevel(RTMP_LOGCRIT);
    int sv[2];
    QVERIFY(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
    QCOMPARE(::write(sv[1], sent.constData(), std::size_t(sent.size())), ssize_t(sent.size()));
    if (silent) {
        timeval tv{0, 100000};
        setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    } else {
        ::close(sv[1]);
    }
    RTMP *r = RTMP_Alloc();
    QVERIFY(r);
    RTMP_Init(r);
    r->m_sb.sb_socket = sv[0];

    RTMPPacket packet{};
    HeldBodies held;
    bool failed = false;
    for (int i = 0; i < 10 && !failed; ++i) {
        held.note(r->m_vecChannelsIn, r->m_channelsAllocatedIn);
        failed = !RTMP_ReadPacket(r, &packet);
        if (!failed && RTMPPacket_IsReady(&packet))
            RTMPPacket_Free(&packet);
    }
    QVERIFY(failed);
    const bool holds = held.holds(packet);
    if (holds)
        packet.m_body = nullptr;
    else
        RTMPPacket_Free(&packet);
    RTMP_Close(r);
    RTMP_Free(r);
    if (silent)
        ::close(sv[1]);
    QCOMPARE(holds, libraryHolds);
}

void TestPacketRules::chunkCheck_data()
{
    QTest::addColumn<QByteArray>("buffered"); // what librtmp holds of the stream
    QTest::addColumn<QList<Held>>("table");
    QTest::addColumn<int>("allocated"); // entries of the table
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("headerBytes"); // for Readable and Unreadable
    QTest::addColumn<QString>("reason");  // for Unreadable, word for word

    headerRows();
    ruleRows();
}

// The check alone, against a table such as librtmp keeps: where the header
// ends and why a chunk may not be read, for every bound of the header.
void TestPacketRules::chunkCheck()
{
    QFETCH(QByteArray, buffered);
    QFETCH(QList<Held>, table);
    QFETCH(int, allocated);
    QFETCH(int, state);
    QFETCH(int, headerBytes);
    QFETCH(QString, reason);

    std::vector<RTMPPacket> packets(static_cast<std::size_t>(allocated));
    std::vector<const RTMPPacket *> channels(static_cast<std::size_t>(allocated), nullptr);
    char body = 0; // stands for a body; never read
    for (const Held &held : table) {
        RTMPPacket &packet = packets[std::size_t(held.channel)];
        packet = RTMPPacket{};
        packet.m_nChannel = held.channel;
        packet.m_nBodySize = held.size;
        packet.m_nTimeStamp = held.time;
        packet.m_body = held.assembling ? &body : nullptr;
        channels[std::size_t(held.channel)] = &packet;
    }
    // The header is checked in place: nothing past it is read.
    const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[std::size_t(buffered.size()) + 1]);
    std::memcpy(exact.get(), buffered.constData(), std::size_t(buffered.size()));
    const ChunkCheck check =
        checkNextChunk(exact.get(), std::size_t(buffered.size()), channels.data(), allocated);
    QCOMPARE(int(check.state), state);
    if (state != ChunkCheck::More)
        QCOMPARE(int(check.headerBytes), headerBytes);
    QCOMPARE(QString::fromStdString(check.reason), reason);
}

QTEST_APPLESS_MAIN(TestPacketRules)
#include "tst_rules_packet.moc"
