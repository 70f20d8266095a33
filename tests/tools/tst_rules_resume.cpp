// How the tool resumes: where it asks a new connection to start, how it
// joins the stream it gets to what is saved, what the keyframe index says
// of a keyframe's place in the file, how long it waits on a server that
// refuses, when one silent connection among others has stalled, what a
// stretch does after each connection, and what a stretch's end does to its
// download.
#include "flv.h"
#include "resume.h"

#include <QtTest>

using namespace rtmptool;

// Lets QtTest carry an Outcome in a table column and hand it back through QFETCH. The macro has to
// stand outside every namespace, hence the full name.
Q_DECLARE_METATYPE(rtmptool::Outcome)

class TestResumeRules : public QObject
{
    Q_OBJECT

private slots:
    void resumeSeekMs_data();
    void resumeSeekMs();
    void resumeMatcher_data();
    void resumeMatcher();
    // A table of its own for the rows that know both streams; its test runs the body of
    // resumeMatcher().
    void resumeMatcherBothStreams_data();
    void resumeMatcherBothStreams();
    void keyframeLayout_data();
    void keyframeLayout();
    void reconnectWaits_data();
    void reconnectWaits();
    void stalledAmongOthers_data();
    void stalledAmongOthers();
    void retryStep_data();
    void retryStep();
    void retryConnect_data();
    void retryConnect();
    void afterStretch_data();
    void afterStretch();
};

// With an index, each answer other than 0 falls 500 ms before an entry. For 4430 that is 2500,
// before the entry at 3000 and not the one at 4000. Each level goes one entry further back, and
// reaching the first entry means asking for 0.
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
    // The frame of the entry at 3000 has the time stamp 3023, so 3030 is only just past it. The
    // answer lies before the entry at 2000.
    QTest::newRow("just after an entry's frame: not yet reached") << 3030u << index << 0 << 1500u;
    QTest::newRow("one level back") << 4430u << index << 1 << 1500u;
    // Three levels back from the entry at 3000 is the entry at 0, and there is nothing before it
    // to ask for.
    QTest::newRow("back to the first entry: from the start") << 4430u << index << 3 << 0u;
    QTest::newRow("before the second entry: from the start") << 1200u << index << 0 << 0u;
    QTest::newRow("past the last entry") << 9000u << index << 0 << 4500u;
    // Without an index the distance back depends on the level alone: 2000 ms at level 0 and 8000
    // ms at level 1.
    QTest::newRow("no index") << 10000u << QList<uint>() << 0 << 8000u;
    QTest::newRow("no index, one level back") << 10000u << QList<uint>() << 1 << 2000u;
    QTest::newRow("no index, too far back") << 10000u << QList<uint>() << 2 << 0u;
    // Going back 2000 ms from 1500 would pass below zero. The times are unsigned, so the answer
    // has to stop at 0 and must not wrap round to a huge time.
    QTest::newRow("no index, near the start") << 1500u << QList<uint>() << 0 << 0u;
}

void TestResumeRules::resumeSeekMs()
{
    QFETCH(uint, lastMs);
    QFETCH(QList<uint>, index);
    QFETCH(int, level);
    QFETCH(uint, expected);

    const std::vector<std::uint32_t> keyframes(index.begin(), index.end());
    // The namespace is needed: inside the class the plain name finds the slot called the same and
    // not the function under test. The same goes for the other slots that share a name with their
    // function.
    QCOMPARE(uint(rtmptool::resumeSeekMs(lastMs, keyframes, level)), expected);
}

namespace {

// "V:1000:500:7" = video, time stamp 1000, size 500, checksum 7.
TagSignature tag(const QString &text)
{
    // value() gives an empty string for a field that is not there, so what a text leaves out
    // becomes 0.
    const QStringList f = text.split(QLatin1Char(':'));
    TagSignature s;
    // Whatever is not "V" becomes audio, a misspelt letter included.
    s.type = f.value(0) == QLatin1String("V") ? VideoTag : AudioTag;
    s.timestamp = f.value(1).toUInt();
    s.size = f.value(2).toUInt();
    s.crc = f.value(3).toUInt();
    return s;
}

} // namespace

namespace {

// Shared because both tables are read by the one body in resumeMatcher(), whose QFETCH looks the
// columns up by these names.
void addMatcherColumns()
{
    QTest::addColumn<QString>("lastSaved"); // empty: nothing saved yet
    QTest::addColumn<QString>("lastOther"); // the other stream's; empty: none known
    QTest::addColumn<QStringList>("incoming");
    QTest::addColumn<QString>("decisions"); // W write, D drop, L late, A absent, S shifted
}

} // namespace

void TestResumeRules::resumeMatcher_data()
{
    addMatcherColumns();

    const QString last = QStringLiteral("V:1000:500:7");
    QTest::newRow("nothing saved yet: all written")
        << QString() << QString()
        << QStringList{QStringLiteral("V:0:40:1"), QStringLiteral("A:0:7:2")}
        << QStringLiteral("WW");
    // The saved frame itself is dropped, being in the file already. From the next tag on
    // everything is written, whichever stream it belongs to.
    QTest::newRow("overlap dropped up to the last saved frame")
        << last << QString()
        << QStringList{QStringLiteral("V:960:300:5"), QStringLiteral("A:980:200:6"),
                       QStringLiteral("V:1000:500:7"), QStringLiteral("A:1002:210:8"),
                       QStringLiteral("V:1040:400:9")}
        << QStringLiteral("DDDWW");
    // Two audio tags have the saved frame's time stamp, and only the one after it is written.
    // Where a tag stands in the stream decides, not its time.
    QTest::newRow("other stream at the same time stamp first")
        << last << QString()
        << QStringList{QStringLiteral("A:1000:200:3"), QStringLiteral("V:1000:500:7"),
                       QStringLiteral("A:1000:201:4")}
        << QStringLiteral("DDW");
    // Only the checksum differs, 8 against 7. The first frame is dropped without joining, and the
    // second is the saved one.
    QTest::newRow("same time and size, other data: not the saved frame")
        << last << QString()
        << QStringList{QStringLiteral("V:1000:500:8"), QStringLiteral("V:1000:500:7")}
        << QStringLiteral("DD");
    // Late and absent differ in what came before. Here no tag is as old as the saved frame, so the
    // server began after it. The row for absent starts with a frame at 960, so there the stream
    // did pass 1000 without it.
    QTest::newRow("server started after the saved part: late")
        << last << QString() << QStringList{QStringLiteral("V:2023:900:1")} << QStringLiteral("L");
    // A tag 900 ms past the saved frame does not settle it yet and is dropped; the one 1023 ms
    // past it does.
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
    // The same 900 ms, but here the saved frame still comes, and the join works as if nothing had
    // been out of order.
    QTest::newRow("slightly out of order is not yet a gap")
        << last << QString()
        << QStringList{QStringLiteral("A:1900:200:1"), QStringLiteral("V:1000:500:7"),
                       QStringLiteral("V:1040:400:2")}
        << QStringLiteral("DDW");
}

// The last saved frame of the other stream is known too: it comes before
// the last saved one.
void TestResumeRules::resumeMatcherBothStreams_data()
{
    addMatcherColumns();
    const QString last = QStringLiteral("V:1000:500:7");
    // Ten milliseconds before the video frame: in the file the audio tag comes first and the video
    // frame last.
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
    // The stream begins at 995, after the audio saved at 990, so that tag could not have come and
    // its absence means nothing. In the row above the stream begins at 960 and should have brought
    // it.
    QTest::newRow("started after the other stream's last saved frame: joined")
        << last << other
        << QStringList{QStringLiteral("V:995:300:5"), QStringLiteral("V:1000:500:7"),
                       QStringLiteral("A:1002:210:8")}
        << QStringLiteral("DDW");
}

void TestResumeRules::resumeMatcherBothStreams()
{
    // QFETCH reads from the row now running, so the shared body gets the rows of this slot's
    // table.
    resumeMatcher();
}

void TestResumeRules::resumeMatcher()
{
    QFETCH(QString, lastSaved);
    QFETCH(QString, lastOther);
    QFETCH(QStringList, incoming);
    QFETCH(QString, decisions);

    ResumeMatcher matcher;
    // With nothing saved there is no frame to wait for; otherwise the matcher has to know the last
    // saved tag before the first call of next().
    if (lastSaved.isEmpty())
        matcher.reset();
    else
        matcher.expect(tag(lastSaved), lastOther.isEmpty() ? TagSignature{} : tag(lastOther));
    QString got;
    for (const QString &t : incoming) {
        // The matcher remembers what it has seen, so the tags must go in one by one in the order
        // they arrive.
        const ResumeMatcher::Decision d = matcher.next(tag(t));
        // One letter for each tag, so a failing row shows at which tag the decision went another
        // way.
        got += d == ResumeMatcher::Write    ? QLatin1Char('W')
               : d == ResumeMatcher::Drop   ? QLatin1Char('D')
               : d == ResumeMatcher::Late   ? QLatin1Char('L')
               : d == ResumeMatcher::Absent ? QLatin1Char('A')
                                            : QLatin1Char('S');
        // These three decisions end the matching for this connection, so each can only be the last
        // letter, and tags listed after it would not be looked at.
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
    // The entry at 3000 stands at byte 307290, and the keyframe with the time stamp 3023 is found
    // exactly there.
    QTest::newRow("later keyframe in place") << 3023u << 307290ull << true << 1;
    // The same keyframe 210 bytes too early: something before it is missing from the file.
    QTest::newRow("a frame lost before it") << 3023u << 307080ull << true << 2;
    // 2983 is before the entry's time of 3000 but must still be matched to it. The place in the
    // file is right, so the time stamp alone must not count as displaced.
    QTest::newRow("time stamps shifted by a lost frame, in place")
        << 2983u << 307290ull << true << 1;
    // Two seconds after the last entry at 5000 there is nothing to compare with, so the answer is
    // unknown and not displaced.
    QTest::newRow("keyframe past the index") << 7023u << 700000ull << true << 0;
    QTest::newRow("no index") << 3023u << 307290ull << false << 0;
}

void TestResumeRules::keyframeLayout()
{
    QFETCH(uint, timestamp);
    QFETCH(qulonglong, offset);
    QFETCH(bool, haveIndex);
    QFETCH(int, expected);

    // Times and positions belong together by their place in the list: the fourth time, 3000, goes
    // with the fourth position, 307290.
    std::vector<std::uint32_t> times{0, 1000, 2000, 3000, 4000, 5000};
    std::vector<std::uint64_t> positions{1069, 102266, 201168, 307290, 418918, 527143};
    // Only the positions are taken away; the times stay, so the function has to cope with lists of
    // unequal length.
    if (!haveIndex)
        positions.clear();
    const Layout layout = rtmptool::keyframeLayout(times, positions, timestamp, offset);
    // The column holds plain numbers, so the enum's values have to stay 0 unknown, 1 in place and
    // 2 displaced.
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
    // The waits double from 1 s: 1, 2, 4, 8 and 16. The time elapsed in the first rows is the sum
    // of the waits before, 15 s ahead of the fifth.
    QTest::newRow("first refusal") << 1 << 0 << program << 1000;
    QTest::newRow("second, after the first wait") << 2 << 1000 << program << 2000;
    QTest::newRow("fifth, the last wait") << 5 << 15000 << program << 16000;
    // 1 + 2 + 4 + 8 + 16 = 31 s have gone by and there is no sixth wait, although the budget of
    // 300 s has plenty left.
    QTest::newRow("sixth: the waits are used up") << 6 << 31000 << program << -1;
    // Refusals that took long themselves (a slow reset, say) end within the
    // waits' sum as well.
    QTest::newRow("third, but the waits' time is up") << 3 << 31000 << program << -1;
    // Without a refusal there is nothing to wait for, so the function gives no wait, just as it
    // does when giving up.
    QTest::newRow("no failure yet") << 0 << 0 << program << -1;
    // --timeout 1 with four resumes left: given up as soon as before.
    QTest::newRow("short timeout: the wait cut to what is left") << 3 << 3000 << 4000 << 1000;
    // The third wait would be 4 s. In the row above 1 s of the budget is left and the wait is cut
    // to that; here nothing is left, and the answer is to give up and not to wait 0 ms.
    QTest::newRow("short timeout: its time is up") << 3 << 4000 << 4000 << -1;
}

void TestResumeRules::reconnectWaits()
{
    QFETCH(int, failures);
    QFETCH(int, elapsedMs);
    QFETCH(int, budgetMs);
    QFETCH(int, waitMs);
    const std::optional<long> wait = reconnectWaitMs(failures, elapsedMs, budgetMs);
    // An empty optional becomes -1, which no real wait can be.
    QCOMPARE(wait ? int(*wait) : -1, waitMs);
    // The sum of all the waits, which the rows above count on.
    QCOMPARE(reconnectWaitsMs(), 31000L);
}

void TestResumeRules::stalledAmongOthers_data()
{
    QTest::addColumn<int>("silentMs");
    // Whether media came on the connection: silent since the last of it, or
    // since the connection was opened.
    QTest::addColumn<bool>("heardAny");
    QTest::addColumn<int>("othersGoneOnMs");
    QTest::addColumn<bool>("otherFinished");
    QTest::addColumn<int>("longestPauseMs");
    QTest::addColumn<int>("longestStartMs");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<bool>("stalled");

    // With short pauses 2 s of silence are enough, as long as another connection went on receiving
    // in that time.
    QTest::newRow("silent 2 s while another went on: stalled")
        << 2000 << true << 2000 << false << 40 << 50 << 60000 << true;
    QTest::newRow("silent 1.9 s: not yet")
        << 1900 << true << 1900 << false << 40 << 50 << 60000 << false;
    // The others went on for only 30 ms after this one fell silent, which points to the server or
    // the network and not to this connection.
    QTest::newRow("all fell silent together: the timeout's to bound")
        << 10000 << true << 30 << false << 40 << 50 << 60000 << false;
    // The others went on for only 100 ms here too, but they stopped because they had finished.
    // Their silence is therefore no sign of a common trouble.
    QTest::newRow("the others finished their stretches a moment later: stalled")
        << 2000 << true << 100 << true << 40 << 50 << 60000 << true;
    // The longest pause seen stretches the limit: after a pause of 1 s, 3 s of silence are still
    // allowed and 4 s are not.
    QTest::newRow("a server that pauses 1 s: silent 3 s is one of its pauses")
        << 3000 << true << 3000 << false << 1000 << 50 << 60000 << false;
    QTest::newRow("a server that pauses 1 s: silent 4 s is a stall")
        << 4000 << true << 4000 << false << 1000 << 50 << 60000 << true;
    // The silence has reached the timeout itself, which then deals with the connection, so it is
    // not reported as a stall as well.
    QTest::newRow("its own timeout comes first")
        << 2000 << true << 2000 << false << 40 << 50 << 2000 << false;
    // Before the first media the limit is 5 s in place of 2 s, since a stream may take a while to
    // start.
    QTest::newRow("no media 5 s after opening while another went on: stalled")
        << 5000 << false << 5000 << false << 40 << 50 << 60000 << true;
    QTest::newRow("no media 4.9 s after opening: a slow start, not yet")
        << 4900 << false << 4900 << false << 40 << 50 << 60000 << false;
    QTest::newRow("no media, all fell silent together: the timeout's to bound")
        << 10000 << false << 30 << false << 40 << 50 << 60000 << false;
    // A slow start seen earlier stretches this limit in turn: with 2 s to the first media, 7 s are
    // allowed and 8 s are not.
    QTest::newRow("a server that takes 2 s to start a stream: no media 7 s is a slow start")
        << 7000 << false << 7000 << false << 40 << 2000 << 60000 << false;
    QTest::newRow("a server that takes 2 s to start a stream: no media 8 s is a stall")
        << 8000 << false << 8000 << false << 40 << 2000 << 60000 << true;
    // Once media has come, the time the server took to start no longer matters, and the limit is
    // back at 2 s.
    QTest::newRow("a server's start only lengthens the wait before media")
        << 2000 << true << 2000 << false << 40 << 2000 << 60000 << true;
}

void TestResumeRules::stalledAmongOthers()
{
    QFETCH(int, silentMs);
    QFETCH(bool, heardAny);
    QFETCH(int, othersGoneOnMs);
    QFETCH(bool, otherFinished);
    QFETCH(int, longestPauseMs);
    QFETCH(int, longestStartMs);
    QFETCH(int, timeoutMs);
    QFETCH(bool, stalled);
    OthersSince others;
    others.goneOnMs = othersGoneOnMs;
    others.finishedStretch = otherFinished;
    ServerWaits waits;
    waits.betweenMessagesMs = longestPauseMs;
    waits.toFirstMediaMs = longestStartMs;
    QCOMPARE(rtmptool::stalledAmongOthers(silentMs, heardAny, others, waits, timeoutMs), stalled);
}

namespace {

// "FLAGS LEVEL USED/ALLOWED FAILURES SINCE_MS [TIMEOUT_MS]"; FLAGS s
// stopped, r resuming, d before the deadline, f from the first seek, -
// none; the timeout the program's 60 s unless given.
ConnectionEnd connectionEnd(Outcome outcome, const QString &text)
{
    // As an example, "rd 0 3/4 2 1500 1000" is a resume before its deadline at level 0, with three
    // of four resumes used, two refusals so far, 1500 ms since they began and a timeout of 1000
    // ms. The first five fields must be there, as they are read by index.
    const QStringList f = text.split(QLatin1Char(' '));
    ConnectionEnd end;
    // A fixed reason, so that the rows show whether it is passed on as it is, added to or
    // replaced.
    end.result = {outcome, "the reason"};
    end.stopped = f[0].contains(QLatin1Char('s'));
    end.resuming = f[0].contains(QLatin1Char('r'));
    end.beforeDeadline = f[0].contains(QLatin1Char('d'));
    end.fromFirstSeek = f[0].contains(QLatin1Char('f'));
    end.level = f[1].toInt();
    // section() splits the third field at the slash: used before it, allowed after it.
    end.resumesUsed = f[2].section(QLatin1Char('/'), 0, 0).toInt();
    end.resumesAllowed = f[2].section(QLatin1Char('/'), 1, 1).toInt();
    end.connectFailures = f[3].toInt();
    end.sinceMs = f[4].toLong();
    end.timeoutMs = f.size() > 5 ? f[5].toLong() : 60000;
    return end;
}

} // namespace

namespace {

// The columns of both tables below: how a connection ended (see
// connectionEnd()) and the step that follows.
void addRetryColumns()
{
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QString>("state"); // see connectionEnd()
    QTest::addColumn<int>("kind");      // RetryStep::Kind
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("waitMs");
    QTest::addColumn<Outcome>("endsAs"); // for Finish and GiveUp
    QTest::addColumn<QString>("reason");
}

// The body of both retry tests. A failing QCOMPARE returns from this function only, so a caller
// must not go on as if it had passed; both callers end with this call.
void checkRetryStep()
{
    QFETCH(Outcome, outcome);
    QFETCH(QString, state);
    QFETCH(int, kind);
    QFETCH(int, level);
    QFETCH(int, waitMs);
    QFETCH(Outcome, endsAs);
    QFETCH(QString, reason);

    const RetryStep step = rtmptool::retryStep(connectionEnd(outcome, state));
    QCOMPARE(int(step.kind), kind);
    QCOMPARE(step.level, level);
    QCOMPARE(step.waitMs, long(waitMs));
    // Only these two steps end the stretch and carry an outcome and a reason. For the others the
    // last two columns are fillers and are not compared.
    if (kind == RetryStep::Finish || kind == RetryStep::GiveUp) {
        QCOMPARE(step.end.outcome, endsAs);
        QCOMPARE(QString::fromStdString(step.end.reason), reason);
    }
}

} // namespace

void TestResumeRules::retryStep_data()
{
    addRetryColumns();
    // Kept as int because the column is one: QtTest wants each value to have exactly the type of
    // its column.
    const int finish = RetryStep::Finish, giveUp = RetryStep::GiveUp, at = RetryStep::ResumeAt,
              again = RetryStep::FetchAgain, resume = RetryStep::Resume;
    const Outcome go = Outcome::Continue;
    QTest::newRow("the server's end: the stretch is whole")
        << Outcome::Complete << QStringLiteral("r 0 0/3 0 0") << finish << 0 << 0
        << Outcome::Complete << QStringLiteral("the reason");
    // A stop changes nothing once the stretch is whole; the row below has the same flag on a
    // break, where it counts before any resume and puts its own reason in place of the
    // connection's.
    QTest::newRow("told to stop while it ends: it still finishes")
        << Outcome::Complete << QStringLiteral("s 0 0/3 0 0") << finish << 0 << 0
        << Outcome::Complete << QStringLiteral("the reason");
    QTest::newRow("told to stop on a break: interrupted, no resume")
        << Outcome::Broken << QStringLiteral("sr 0 0/3 0 0") << giveUp << 0 << 0
        << Outcome::Interrupted << QStringLiteral("interrupted");
    QTest::newRow("a refused stream is not tried again")
        << Outcome::Refused << QStringLiteral("r 0 0/3 0 0") << giveUp << 0 << 0 << Outcome::Refused
        << QStringLiteral("the reason");
    QTest::newRow("a failed write ends it with resumes left")
        << Outcome::WriteFailed << QStringLiteral("r 0 0/3 0 0") << giveUp << 0 << 0
        << Outcome::WriteFailed << QStringLiteral("the reason");
    // All three resumes are spent and it still goes on, because a repair does not count as one.
    // The level falls from 2 to 0.
    QTest::newRow("cut back to what checks out: from the last keyframe, no resume spent")
        << Outcome::Repair << QStringLiteral("r 2 3/3 0 0") << at << 0 << 0 << go
        << QStringLiteral("");
    // The level rises from 2 to 3, so the next connection asks for an earlier place. This is not
    // counted as a resume either.
    QTest::newRow("begun too late: one entry further back, no resume spent")
        << Outcome::Late << QStringLiteral("r 2 3/3 0 0") << at << 3 << 0 << go
        << QStringLiteral("");
    // From the first seek there is no earlier place to ask for, so another level would not help
    // and the range is fetched anew.
    QTest::newRow("too late from the first seek: the saved part is not the server's")
        << Outcome::Late << QStringLiteral("rf 2 0/3 0 0") << again << 0 << 0 << Outcome::Late
        << QStringLiteral("the reason");
    // A break says nothing against the place asked for, so the level starts again at 0, whatever
    // it had reached.
    QTest::newRow("broken with resumes left: resumed from level 0")
        << Outcome::Broken << QStringLiteral("r 4 1/3 0 0") << resume << 0 << 0 << go
        << QStringLiteral("");
    QTest::newRow("stalled, every resume spent: given up")
        << Outcome::Stalled << QStringLiteral("r 0 3/3 0 0") << giveUp << 0 << 0 << Outcome::Stalled
        << QStringLiteral("the reason; no resume attempts left");
    // None allowed and none left both give up, but the reason names the option here, so that the
    // user can tell the two apart.
    QTest::newRow("broken with resuming off")
        << Outcome::Broken << QStringLiteral("r 0 0/0 0 0") << giveUp << 0 << 0 << Outcome::Broken
        << QStringLiteral("the reason; resuming is off (--autoResume 0)");
    // Continue is no way for a download to end, so it is turned into Broken before it is reported.
    QTest::newRow("ended while still reading, none left: counts as broken")
        << go << QStringLiteral("r 0 3/3 0 0") << giveUp << 0 << 0 << Outcome::Broken
        << QStringLiteral("the reason; no resume attempts left");
}

// A connection that ended, stopped, broke or was refused: what comes next.
void TestResumeRules::retryStep()
{
    checkRetryStep();
}

void TestResumeRules::retryConnect_data()
{
    addRetryColumns();
    const int giveUp = RetryStep::GiveUp, wait = RetryStep::Reconnect, resume = RetryStep::Resume;
    const Outcome go = Outcome::Continue;
    // No flag r: nothing is being resumed, so there is no wait even though no resume has been
    // used.
    QTest::newRow("the first connection of the first stretch refused: given up at once")
        << Outcome::ConnectFailed << QStringLiteral("d 0 0/3 0 0") << giveUp << 0 << 0
        << Outcome::ConnectFailed << QStringLiteral("the reason");
    // The state counts the refusals before this one, so 0 makes this the first, with a wait of 1
    // s. The level stays at 1, because a refusal does not show whether that place was right.
    QTest::newRow("a resume refused: tried again in 1 s, as asked before")
        << Outcome::ConnectFailed << QStringLiteral("rd 1 0/3 0 0") << wait << 1 << 1000 << go
        << QStringLiteral("");
    // Two refusals before this one make it the third, after waits of 1 and 2 s. It waits 4 s even
    // with all resumes spent.
    QTest::newRow("refused the third time: 4 s, no resume spent")
        << Outcome::ConnectFailed << QStringLiteral("rd 0 3/3 2 3000") << wait << 0 << 4000 << go
        << QStringLiteral("");
    // Five refusals before and this one make the 6 tries in the message; the 31 s are the time
    // given in the state.
    QTest::newRow("refused after every wait: given up with the tries counted")
        << Outcome::ConnectFailed << QStringLiteral("rd 0 0/3 5 31000") << giveUp << 0 << 0
        << Outcome::ConnectFailed
        << QStringLiteral("the reason; gave up after 6 tries to connect in 31 s");
    // Only the second try, but the 31 s that all waits together may take are gone, so the number
    // of tries does not decide alone.
    QTest::newRow("refusals that took long: given up when the waits' time is spent")
        << Outcome::ConnectFailed << QStringLiteral("rd 0 0/3 1 31000") << giveUp << 0 << 0
        << Outcome::ConnectFailed
        << QStringLiteral("the reason; gave up after 2 tries to connect in 31 s");
    // --timeout 1 and one resume left after this one: the waits end when
    // the two timeouts would have.
    QTest::newRow("a short --timeout: given up as soon as its resumes would be")
        << Outcome::ConnectFailed << QStringLiteral("rd 0 3/4 2 2000 1000") << giveUp << 0 << 0
        << Outcome::ConnectFailed
        << QStringLiteral("the reason; gave up after 3 tries to connect in 2 s");
    // One resume left and the connection itself, at 1 s each, give a budget of 2 s. After 1.5 s
    // there are 500 ms left, less than the 4 s the third wait would take.
    QTest::newRow("a short --timeout: the wait cut to what is left of it")
        << Outcome::ConnectFailed << QStringLiteral("rd 0 3/4 2 1500 1000") << wait << 0 << 500
        << go << QStringLiteral("");
    // No flag d: the connection used up its whole timeout. It is therefore resumed at once as a
    // break would be, and not put through the short waits meant for quick refusals.
    QTest::newRow("no answer by --timeout on a resume: a server silent costs a resume")
        << Outcome::ConnectFailed << QStringLiteral("r 0 0/3 0 0") << resume << 0 << 0 << go
        << QStringLiteral("");
}

// A connection that could not be made: given up, tried again after a wait,
// or counted as a resume.
void TestResumeRules::retryConnect()
{
    checkRetryStep();
}

void TestResumeRules::afterStretch_data()
{
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<bool>("later");
    // Whether the stretch had saved anything before it ended; only a range without saved bytes can
    // be handed back whole.
    QTest::addColumn<bool>("savedAny");
    QTest::addColumn<int>("end"); // StretchEnd

    const int done = int(StretchEnd::Done), back = int(StretchEnd::HandBack),
              over = int(StretchEnd::EndDownload);
    QTest::newRow("the first stretch whole") << Outcome::Complete << false << true << done;
    QTest::newRow("a later one joined the next") << Outcome::Complete << true << true << done;
    // Handing back takes three things together: a stretch after the first, a refusal, and nothing
    // saved. Each row below changes at least one of them, and the download ends.
    QTest::newRow("a later one that could not start hands its range back")
        << Outcome::Refused << true << false << back;
    QTest::newRow("a later one refused after saving: the download ends")
        << Outcome::Refused << true << true << over;
    // Nothing was saved here either, but the stop is meant for the whole download, so no other
    // connection should take the range over.
    QTest::newRow("a later one stopped before saving: not handed back")
        << Outcome::Interrupted << true << false << over;
    QTest::newRow("the first stretch that gave up ends the download")
        << Outcome::Broken << false << false << over;
}

void TestResumeRules::afterStretch()
{
    QFETCH(Outcome, outcome);
    QFETCH(bool, later);
    QFETCH(bool, savedAny);
    QFETCH(int, end);

    QCOMPARE(int(rtmptool::afterStretch(outcome, later, savedAny)), end);
}

// Runs without an application object, as the rules tested here are plain calls that need no event
// loop.
QTEST_APPLESS_MAIN(TestResumeRules)
#include "tst_rules_resume.moc"
