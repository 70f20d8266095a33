// How far ahead the tool lets the server run: the buffer length it asks for
// while paced, checked or free, and the window that checked stretches grow
// and losses shrink.
#include "pacing.h"

#include <QtTest>

#include <chrono>

using namespace rtmptool;

class TestPacingRules : public QObject
{
    Q_OBJECT

private slots:
    void pacer_data();
    void pacer();
    void heedCheck_data();
    void heedCheck();
};

void TestPacingRules::pacer_data()
{
    QTest::addColumn<int>("maxBufferMs"); // --buffer
    QTest::addColumn<int>("lead");        // 0 paced, 1 checked, 2 free
    // Before the messages, separated by blanks: "check" a stretch checked
    // out, "loss" frames went missing, "holds:N" the socket holds N bytes,
    // "ring:N" and the tool's ring N bytes more,
    // "new" a new connection (with the lead above again), "stop:MS" another
    // connection fetches from that time stamp on, "clear" (before the 10 more
    // messages) it no longer does.
    QTest::addColumn<QString>("steps");
    QTest::addColumn<int>("messages");    // of 1000 bytes each
    QTest::addColumn<int>("mediaStepMs"); // time stamps this far apart
    QTest::addColumn<int>("wallStepMs");  // arriving this far apart
    QTest::addColumn<int>("bufferedKb");  // arrived after each message, not read yet
    QTest::addColumn<int>("leadAfter");   // then 10 more messages with this lead; -1 none
    QTest::addColumn<int>("asked");       // the buffer length asked for last
    QTest::addColumn<int>("windowKb");    // the window then

    const int hours = 36000000;
    const QString none;
    QTest::newRow("a new connection: half a second")
        << hours << 0 << none << 0 << 0 << 0 << 0 << -1 << 500 << 1024;
    QTest::newRow("a new connection with a smaller --buffer")
        << 100 << 0 << none << 0 << 0 << 0 << 0 << -1 << 100 << 1024;
    // The server lets itself run buffer length + 1 s past the playback
    // clock; in real time, the half second of the start is lead enough.
    QTest::newRow("paced, rate not yet known, in real time")
        << hours << 0 << none << 10 << 40 << 40 << 0 << -1 << 500 << 1024;
    QTest::newRow("paced, in real time: 150 messages' worth")
        << hours << 0 << none << 100 << 20 << 20 << 0 << -1 << 1940 << 1024;
    QTest::newRow("paced, all at once: 150 messages past what arrived")
        << hours << 0 << none << 100 << 20 << 0 << 0 << -1 << 3665 << 1024;
    QTest::newRow("paced, few messages a second: at most 3 s past")
        << hours << 0 << none << 100 << 1000 << 0 << 0 << -1 << 101000 << 1024;
    // 1000 bytes every 20 ms: 1 MB is 21 s of the stream, asked for in
    // steps of a sixteenth.
    QTest::newRow("checked: a window of 1 MB at the stream's byte rate")
        << hours << 1 << none << 100 << 20 << 0 << 0 << -1 << 21027 << 1024;
    QTest::newRow("checked, two stretches checked out: the window doubled twice")
        << hours << 1 << QStringLiteral("check check") << 100 << 20 << 0 << 0 << -1 << 81255
        << 4096;
    QTest::newRow("the window grows no further than the socket holds")
        << hours << 1 << QStringLiteral("holds:1572864 check check check") << 100 << 20 << 0 << 0
        << -1 << 31935 << 1536;
    QTest::newRow("a loss: half the window, paced again")
        << hours << 1 << QStringLiteral("check check loss") << 100 << 20 << 0 << 0 << -1 << 3665
        << 2048;
    QTest::newRow("after a loss a new connection grows only up to the halved window")
        << hours << 1 << QStringLiteral("check check loss new check check check") << 100 << 20 << 0
        << 0 << -1 << 40252 << 2048;
    QTest::newRow("losses shrink the window to 256 kB at the least")
        << hours << 1 << QStringLiteral("loss loss loss loss loss new") << 100 << 20 << 0 << 0 << -1
        << 5964 << 256;
    QTest::newRow("paced again on the same connection: the buffer length is kept")
        << hours << 1 << none << 100 << 20 << 0 << 0 << 0 << 21027 << 1024;
    // Let run freely, the server may be half the socket's room past what
    // has been read: 768 kB, 15.7 s of the stream, asked for in steps of a
    // sixteenth, whatever the ring holds (a tool that stops reading for a
    // while leaves the server room).
    QTest::newRow("free: half what the socket holds")
        << hours << 2 << QStringLiteral("holds:1572864") << 100 << 20 << 0 << 0 << -1 << 16443
        << 1024;
    QTest::newRow("free: what the ring holds does not count")
        << hours << 2 << QStringLiteral("holds:1572864 ring:8388608") << 100 << 20 << 0 << 8192
        << -1 << 16443 << 1024;
    QTest::newRow("a small --buffer caps a free lead")
        << 100 << 2 << QStringLiteral("holds:1572864") << 100 << 20 << 0 << 0 << -1 << 100 << 1024;
    QTest::newRow("with the ring the window grows past what the socket holds")
        << hours << 1 << QStringLiteral("holds:1572864 ring:8388608 check check check") << 100 << 20
        << 0 << 0 << -1 << 31935 << 8192;
    QTest::newRow("and is used in full while the ring holds what arrived")
        << hours << 1 << QStringLiteral("holds:1572864 ring:8388608 check check check") << 100 << 20
        << 0 << 8192 << -1 << 163230 << 8192;
    QTest::newRow("a small --buffer caps a checked lead")
        << 100 << 1 << none << 100 << 20 << 0 << 0 << -1 << 100 << 1024;
    // The server runs up to the first time stamp + the time elapsed + the
    // buffer length + 1 s. In real time from 60 s on, the lead is known at
    // the 50th message, 0.98 s in: a stop at 62.8 s then allows 0.82 s
    // (1940 ms without it, as above).
    QTest::newRow("a stop caps the buffer length where the server reaches it")
        << hours << 0 << QStringLiteral("stop:62800") << 100 << 20 << 20 << 0 << -1 << 820 << 1024;
    // All at once, paced: from 2920 ms on only steps of a quarter of the
    // lead (about 740 ms) are asked for; the 3100 ms up to a stop at 64.1 s
    // are asked for as soon as the lead passes them.
    QTest::newRow("the stop is asked for at once, not in steps")
        << hours << 0 << QStringLiteral("stop:64100") << 100 << 20 << 0 << 0 << -1 << 3100 << 1024;
    // A stop at 63 s holds it at 2 s; the first message after the stop is
    // given up asks for the whole lead of 101 messages.
    QTest::newRow("without the stop the buffer length grows again")
        << hours << 0 << QStringLiteral("stop:63000 clear") << 100 << 20 << 0 << 0 << 0 << 3970
        << 1024;
}

void TestPacingRules::pacer()
{
    QFETCH(int, maxBufferMs);
    QFETCH(int, lead);
    QFETCH(QString, steps);
    QFETCH(int, messages);
    QFETCH(int, mediaStepMs);
    QFETCH(int, wallStepMs);
    QFETCH(int, bufferedKb);
    QFETCH(int, leadAfter);
    QFETCH(int, asked);
    QFETCH(int, windowKb);

    Pacer pacer(maxBufferMs);
    long last = pacer.startConnection();
    long socketBytes = Pacer::mostWindowBytes;
    bool clearStop = false;
    pacer.setLead(Pacer::Lead(lead));
    for (const QString &step : steps.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (step == QLatin1String("check")) {
            pacer.stretchChecked();
        } else if (step == QLatin1String("loss")) {
            pacer.lossFound();
            QCOMPARE(int(pacer.lead()), int(Pacer::Lead::Paced));
            pacer.setLead(Pacer::Lead(lead));
        } else if (step.startsWith(QLatin1String("holds:"))) {
            socketBytes = step.mid(6).toLong();
            pacer.setRoom(socketBytes, 0);
        } else if (step.startsWith(QLatin1String("ring:"))) {
            pacer.setRoom(socketBytes, step.mid(5).toLong());
        } else if (step == QLatin1String("new")) {
            last = pacer.startConnection();
            pacer.setLead(Pacer::Lead(lead));
        } else if (step.startsWith(QLatin1String("stop:"))) {
            pacer.stopAt(step.mid(5).toUInt());
        } else if (step == QLatin1String("clear")) {
            clearStop = true;
        }
    }
    if (steps.endsWith(QLatin1String("loss")))
        pacer.setLead(Pacer::Lead::Paced);
    const Pacer::Clock::time_point start = Pacer::Clock::now();
    auto send = [&](int from, int count) {
        for (int i = from; i < from + count; ++i) {
            const long b = pacer.onMessage(std::uint32_t(60000 + i * mediaStepMs), 1000,
                                           start + std::chrono::milliseconds(i * wallStepMs),
                                           bufferedKb * 1024L);
            if (b >= 0)
                last = b;
        }
    };
    send(0, messages);
    if (leadAfter >= 0) {
        if (clearStop)
            pacer.clearStop();
        pacer.setLead(Pacer::Lead(leadAfter));
        send(messages, 10);
    }
    QCOMPARE(int(last), asked);
    QCOMPARE(int(pacer.windowBytes() / 1024), windowKb);
}

void TestPacingRules::heedCheck_data()
{
    QTest::addColumn<int>("burstMs");    // media arriving at once at the start
    QTest::addColumn<int>("realTimeMs"); // then at the playback clock's pace for this long
    QTest::addColumn<int>("heeds");      // HeedCheck::Heeds after them

    // The first buffer length is 500 ms: a server that waits for it runs
    // 1.5 s past the playback clock, then goes at its pace.
    const int unknown = int(HeedCheck::Heeds::Unknown), yes = int(HeedCheck::Heeds::Yes),
              no = int(HeedCheck::Heeds::No);
    QTest::newRow("stops at the first length: not yet known at once") << 1500 << 0 << unknown;
    QTest::newRow("stops at the first length, then at the clock: it waits") << 1500 << 100 << yes;
    QTest::newRow("a few seconds past it, as a late reader sees one that waits")
        << 6000 << 100 << yes;
    QTest::newRow("runs on as fast as it can: it does not wait") << 120000 << 0 << no;
    QTest::newRow("at the playback clock from the start: known after a second") << 0 << 1200 << yes;
    QTest::newRow("at the playback clock, not yet a second") << 0 << 600 << unknown;
}

// Whether the server waits for the buffer length, from when its messages
// arrive; 20 ms of media each.
void TestPacingRules::heedCheck()
{
    QFETCH(int, burstMs);
    QFETCH(int, realTimeMs);
    QFETCH(int, heeds);

    HeedCheck check;
    check.start(500);
    const HeedCheck::Clock::time_point start = HeedCheck::Clock::now();
    std::uint32_t timestamp = 60000;
    HeedCheck::Heeds answer = HeedCheck::Heeds::Unknown;
    for (int ms = 0; ms <= burstMs; ms += 20)
        answer = check.onMessage(timestamp + std::uint32_t(ms), start);
    timestamp += std::uint32_t(burstMs);
    for (int ms = 20; ms <= realTimeMs; ms += 20)
        answer =
            check.onMessage(timestamp + std::uint32_t(ms), start + std::chrono::milliseconds(ms));
    QCOMPARE(int(answer), heeds);
    QCOMPARE(int(check.heeds()), heeds);
}

QTEST_APPLESS_MAIN(TestPacingRules)
#include "tst_rules_pacing.moc"
