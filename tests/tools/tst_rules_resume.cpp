// How the tool resumes: where it asks a new connection to start, how it
// joins the stream it gets to what is saved, what the keyframe index says
// of a keyframe's place in the file, how long it waits on a server that
// refuses, and when one silent connection among others has stalled.
#include "flv.h"
#include "resume.h"

#include <QtTest>

using namespace rtmptool;

class TestResumeRules : public QObject
{
    Q_OBJECT

private slots:
    void resumeSeekMs_data();
    void resumeSeekMs();
    void resumeMatcher_data();
    void resumeMatcher();
    void keyframeLayout_data();
    void keyframeLayout();
    void reconnectWaits_data();
    void reconnectWaits();
    void stalledAmongOthers_data();
    void stalledAmongOthers();
};

void TestResumeRules::resumeSeekMs_data()
{
    QTest::addColumn<uint>("lastMs");
    QTest::addColumn<QList<uint>>("index");
    QTest::addColumn<int>("level");
    QTest::addColumn<uint>("expected");

    // The index of the served test media: entries each second, while the
    // keyframes they point at carry time stamps 23 ms later.
    const QList<uint> index{0, 1000, 2000, 3000, 4000, 5000};
    QTest::newRow("between entries: ask before the last one reached")
        << 4430u << index << 0 << 2500u;
    QTest::newRow("just after an entry's frame: not yet reached") << 3030u << index << 0 << 1500u;
    QTest::newRow("one level back") << 4430u << index << 1 << 1500u;
    QTest::newRow("back to the first entry: from the start") << 4430u << index << 3 << 0u;
    QTest::newRow("before the second entry: from the start") << 1200u << index << 0 << 0u;
    QTest::newRow("past the last entry") << 9000u << index << 0 << 4500u;
    QTest::newRow("no index") << 10000u << QList<uint>() << 0 << 8000u;
    QTest::newRow("no index, one level back") << 10000u << QList<uint>() << 1 << 2000u;
    QTest::newRow("no index, too far back") << 10000u << QList<uint>() << 2 << 0u;
    QTest::newRow("no index, near the start") << 1500u << QList<uint>() << 0 << 0u;
}

void TestResumeRules::resumeSeekMs()
{
    QFETCH(uint, lastMs);
    QFETCH(QList<uint>, index);
    QFETCH(int, level);
    QFETCH(uint, expected);

    const std::vector<std::uint32_t> keyframes(index.begin(), index.end());
    QCOMPARE(uint(rtmptool::resumeSeekMs(lastMs, keyframes, level)), expected);
}

namespace {

// "V:1000:500:7" = video, time stamp 1000, size 500, checksum 7.
TagSignature tag(const QString &text)
{
    const QStringList f = text.split(QLatin1Char(':'));
    TagSignature s;
    s.type = f.value(0) == QLatin1String("V") ? VideoTag : AudioTag;
    s.timestamp = f.value(1).toUInt();
    s.size = f.value(2).toUInt();
    s.crc = f.value(3).toUInt();
    return s;
}

} // namespace

void TestResumeRules::resumeMatcher_data()
{
    QTest::addColumn<QString>("lastSaved"); // empty: nothing saved yet
    QTest::addColumn<QString>("lastOther"); // the other stream's; empty: none known
    QTest::addColumn<QStringList>("incoming");
    QTest::addColumn<QString>("decisions"); // W write, D drop, L late, A absent, S shifted

    const QString last = QStringLiteral("V:1000:500:7");
    QTest::newRow("nothing saved yet: all written")
        << QString() << QString()
        << QStringList{QStringLiteral("V:0:40:1"), QStringLiteral("A:0:7:2")}
        << QStringLiteral("WW");
    QTest::newRow("overlap dropped up to the last saved frame")
        << last << QString()
        << QStringList{QStringLiteral("V:960:300:5"), QStringLiteral("A:980:200:6"),
                       QStringLiteral("V:1000:500:7"), QStringLiteral("A:1002:210:8"),
                       QStringLiteral("V:1040:400:9")}
        << QStringLiteral("DDDWW");
    QTest::newRow("other stream at the same time stamp first")
        << last << QString()
        << QStringList{QStringLiteral("A:1000:200:3"), QStringLiteral("V:1000:500:7"),
                       QStringLiteral("A:1000:201:4")}
        << QStringLiteral("DDW");
    QTest::newRow("same time and size, other data: not the saved frame")
        << last << QString()
        << QStringList{QStringLiteral("V:1000:500:8"), QStringLiteral("V:1000:500:7")}
        << QStringLiteral("DD");
    QTest::newRow("server started after the saved part: late")
        << last << QString() << QStringList{QStringLiteral("V:2023:900:1")} << QStringLiteral("L");
    QTest::newRow("server started after the saved part, other stream first: late")
        << last << QString()
        << QStringList{QStringLiteral("A:1900:200:1"), QStringLiteral("V:2023:900:1")}
        << QStringLiteral("DL");
    // The saved tag came one frame early after a lost frame; the stream
    // has it at 1040.
    QTest::newRow("saved frame not in the stream: absent")
        << last << QString()
        << QStringList{QStringLiteral("V:960:300:5"), QStringLiteral("V:1040:500:7"),
                       QStringLiteral("A:1500:200:9"), QStringLiteral("V:2040:400:3")}
        << QStringLiteral("DDDA");
    QTest::newRow("slightly out of order is not yet a gap")
        << last << QString()
        << QStringList{QStringLiteral("A:1900:200:1"), QStringLiteral("V:1000:500:7"),
                       QStringLiteral("V:1040:400:2")}
        << QStringLiteral("DDW");
    // The other stream's last saved frame comes before the last saved one.
    const QString other = QStringLiteral("A:990:200:4");
    QTest::newRow("both streams' last saved frames: joined")
        << last << other
        << QStringList{QStringLiteral("V:960:300:5"), QStringLiteral("A:990:200:4"),
                       QStringLiteral("V:1000:500:7"), QStringLiteral("A:1002:210:8")}
        << QStringLiteral("DDDW");
    // A frame of the other stream dropped on the way before the join: its
    // frames come one frame early, and the one saved at 990 never comes.
    QTest::newRow("the other stream shifted before the join: shifted")
        << last << other
        << QStringList{QStringLiteral("V:960:300:5"), QStringLiteral("A:967:200:4"),
                       QStringLiteral("V:1000:500:7")}
        << QStringLiteral("DDS");
    QTest::newRow("started after the other stream's last saved frame: joined")
        << last << other
        << QStringList{QStringLiteral("V:995:300:5"), QStringLiteral("V:1000:500:7"),
                       QStringLiteral("A:1002:210:8")}
        << QStringLiteral("DDW");
}

void TestResumeRules::resumeMatcher()
{
    QFETCH(QString, lastSaved);
    QFETCH(QString, lastOther);
    QFETCH(QStringList, incoming);
    QFETCH(QString, decisions);

    ResumeMatcher matcher;
    if (lastSaved.isEmpty())
        matcher.reset();
    else
        matcher.expect(tag(lastSaved), lastOther.isEmpty() ? TagSignature{} : tag(lastOther));
    QString got;
    for (const QString &t : incoming) {
        const ResumeMatcher::Decision d = matcher.next(tag(t));
        got += d == ResumeMatcher::Write    ? QLatin1Char('W')
               : d == ResumeMatcher::Drop   ? QLatin1Char('D')
               : d == ResumeMatcher::Late   ? QLatin1Char('L')
               : d == ResumeMatcher::Absent ? QLatin1Char('A')
                                            : QLatin1Char('S');
        if (d == ResumeMatcher::Late || d == ResumeMatcher::Absent || d == ResumeMatcher::Shifted)
            break;
    }
    QCOMPARE(got, decisions);
}

void TestResumeRules::keyframeLayout_data()
{
    QTest::addColumn<uint>("timestamp");
    QTest::addColumn<qulonglong>("offset");
    QTest::addColumn<bool>("haveIndex");
    QTest::addColumn<int>("expected"); // 0 unknown, 1 in place, 2 displaced

    // The served test media: keyframes 23 ms after the index times.
    QTest::newRow("first keyframe where the index has it") << 23u << 1069ull << true << 1;
    QTest::newRow("later keyframe in place") << 3023u << 307290ull << true << 1;
    QTest::newRow("a frame lost before it") << 3023u << 307080ull << true << 2;
    QTest::newRow("time stamps shifted by a lost frame, in place")
        << 2983u << 307290ull << true << 1;
    QTest::newRow("keyframe past the index") << 7023u << 700000ull << true << 0;
    QTest::newRow("no index") << 3023u << 307290ull << false << 0;
}

void TestResumeRules::keyframeLayout()
{
    QFETCH(uint, timestamp);
    QFETCH(qulonglong, offset);
    QFETCH(bool, haveIndex);
    QFETCH(int, expected);

    std::vector<std::uint32_t> times{0, 1000, 2000, 3000, 4000, 5000};
    std::vector<std::uint64_t> positions{1069, 102266, 201168, 307290, 418918, 527143};
    if (!haveIndex)
        positions.clear();
    const Layout layout = rtmptool::keyframeLayout(times, positions, timestamp, offset);
    QCOMPARE(int(layout), expected);
}

void TestResumeRules::reconnectWaits_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("elapsedMs");
    QTest::addColumn<int>("budgetMs");
    QTest::addColumn<int>("waitMs"); // -1: give up

    // As the program runs the tool: --timeout 60, five resumes.
    const int program = 5 * 60000;
    QTest::newRow("first refusal") << 1 << 0 << program << 1000;
    QTest::newRow("second, after the first wait") << 2 << 1000 << program << 2000;
    QTest::newRow("fifth, the last wait") << 5 << 15000 << program << 16000;
    QTest::newRow("sixth: the waits are used up") << 6 << 31000 << program << -1;
    // Refusals that took long themselves (a slow reset, say) end within the
    // waits' sum as well.
    QTest::newRow("third, but the waits' time is up") << 3 << 31000 << program << -1;
    QTest::newRow("no failure yet") << 0 << 0 << program << -1;
    // --timeout 1 with four resumes left: given up as soon as before.
    QTest::newRow("short timeout: the wait cut to what is left") << 3 << 3000 << 4000 << 1000;
    QTest::newRow("short timeout: its time is up") << 3 << 4000 << 4000 << -1;
}

void TestResumeRules::reconnectWaits()
{
    QFETCH(int, failures);
    QFETCH(int, elapsedMs);
    QFETCH(int, budgetMs);
    QFETCH(int, waitMs);
    const std::optional<long> wait = reconnectWaitMs(failures, elapsedMs, budgetMs);
    QCOMPARE(wait ? int(*wait) : -1, waitMs);
    QCOMPARE(reconnectWaitsMs(), 31000L);
}

void TestResumeRules::stalledAmongOthers_data()
{
    QTest::addColumn<int>("silentMs");
    QTest::addColumn<int>("othersGoneOnMs");
    QTest::addColumn<bool>("otherFinished");
    QTest::addColumn<int>("longestPauseMs");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<bool>("stalled");

    QTest::newRow("silent 2 s while another went on: stalled")
        << 2000 << 2000 << false << 40 << 60000 << true;
    QTest::newRow("silent 1.9 s: not yet") << 1900 << 1900 << false << 40 << 60000 << false;
    QTest::newRow("all fell silent together: the timeout's to bound")
        << 10000 << 30 << false << 40 << 60000 << false;
    QTest::newRow("the others finished their stretches a moment later: stalled")
        << 2000 << 100 << true << 40 << 60000 << true;
    QTest::newRow("a server that pauses 1 s: silent 3 s is one of its pauses")
        << 3000 << 3000 << false << 1000 << 60000 << false;
    QTest::newRow("a server that pauses 1 s: silent 4 s is a stall")
        << 4000 << 4000 << false << 1000 << 60000 << true;
    QTest::newRow("its own timeout comes first") << 2000 << 2000 << false << 40 << 2000 << false;
}

void TestResumeRules::stalledAmongOthers()
{
    QFETCH(int, silentMs);
    QFETCH(int, othersGoneOnMs);
    QFETCH(bool, otherFinished);
    QFETCH(int, longestPauseMs);
    QFETCH(int, timeoutMs);
    QFETCH(bool, stalled);
    OthersSince others;
    others.goneOnMs = othersGoneOnMs;
    others.finishedStretch = otherFinished;
    QCOMPARE(rtmptool::stalledAmongOthers(silentMs, others, longestPauseMs, timeoutMs), stalled);
}

QTEST_APPLESS_MAIN(TestResumeRules)
#include "tst_rules_resume.moc"
