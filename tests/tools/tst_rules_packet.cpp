// Who frees the body of a message after a failed read of librtmp's: the
// library while it still holds it for the rest of the message, else the
// tool.
#include "packet.h"
#include "rulesupport.h"

#include <QtTest>

#include <librtmp/log.h>
#include <librtmp/rtmp.h>

#include <sys/socket.h>
#include <unistd.h>

using namespace rtmptool;

class TestPacketRules : public QObject
{
    Q_OBJECT

private slots:
    void failedReadBody_data();
    void failedReadBody();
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

QTEST_APPLESS_MAIN(TestPacketRules)
#include "tst_rules_packet.moc"
