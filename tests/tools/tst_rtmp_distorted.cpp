// rtmpdump-rivu against a real nginx with its RTMP module serving a
// programme whose metadata misstates the file: a keyframe index shifted from
// one entry on, with its times all zero, out of order, with keyframes
// missing or positions past the file, a stated size a little off. The tool
// splits such a programme and checks what it saves by that metadata, so a
// misstatement believed would have it fetch again without end. Each case
// runs at full speed, several times, alone and with every stretch cut at a
// random byte; a sound one also over a link on which nginx drops frames,
// which fetching again must still heal. Every run must end by itself, the
// server must send no more than about twice the programme, and a complete
// download must be the served file byte for byte; an incomplete one must
// say why. And on a file system that does not tell its room (ramfs), the
// split must not be refused for too little room.
//
// RIVU_DISTORTED_TOOL=PATH tries another build of the tool (before and after
// a change, say).
#include "faultproxy.h"
#include "flvindex.h"
#include "rtmpserver.h"
#include "scratchfs.h"
#include "testmedia.h"
#include "toolarguments.h"
#include "toolrun.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator64>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

namespace {

// Above the size from which a programme with an index is split (32 MB):
// about 0.7 MB a second.
constexpr double programmeSeconds = 100;
constexpr qint64 leastSplitBytes = 32 << 20;

// Each case is run this often: a run at full speed goes a little
// differently each time.
constexpr int rounds = 3;

// What the program gives the tool.
constexpr int timeoutSeconds = 60;
constexpr int programResumes = 5;

enum class Distortion
{
    None,
    ShiftedFrom15th, // positions 100 bytes on from the 15th entry
    ShiftedFromAny,  // the same from an entry chosen at random
    TimesAllZero,
    SizeShort,         // the stated size 1,000 bytes short
    SizeOver,          // and 1,000 bytes over
    EveryOtherMissing, // every other keyframe left out of the index
    PositionsPastSize, // the last entries beyond the stated size
    TimesDecreasing    // two entries' times swapped
};

// `entry`: where a shift starts.
FlvIndex distorted(FlvIndex index, Distortion distortion, qsizetype entry)
{
    switch (distortion) {
    case Distortion::None:
        break;
    case Distortion::ShiftedFrom15th:
    case Distortion::ShiftedFromAny:
        for (qsizetype i = entry; i < index.positions.size(); ++i)
            index.positions[i] += 100;
        break;
    case Distortion::TimesAllZero:
        for (double &t : index.times)
            t = 0;
        break;
    case Distortion::SizeShort:
        index.fileSize -= 1000;
        break;
    case Distortion::SizeOver:
        index.fileSize += 1000;
        break;
    case Distortion::EveryOtherMissing: {
        FlvIndex kept = index;
        kept.times.clear();
        kept.positions.clear();
        for (qsizetype i = 0; i < index.times.size(); i += 2) {
            kept.times.append(index.times[i]);
            kept.positions.append(index.positions[i]);
        }
        index = kept;
        break;
    }
    case Distortion::PositionsPastSize:
        for (qsizetype i = index.positions.size() - 3, k = 1; i < index.positions.size(); ++i, ++k)
            index.positions[i] = index.fileSize + double(k) * 1000;
        break;
    case Distortion::TimesDecreasing:
        std::swap(index.times[index.times.size() / 2], index.times[index.times.size() / 2 + 1]);
        break;
    }
    return index;
}

// The bytes the server sent over the proxy's connections, once every one
// it accepted has ended (-1 when one has not within `waitMs`).
qint64 bytesFromServer(const FaultProxy &proxy, int waitMs)
{
    QDeadlineTimer deadline(waitMs);
    for (;;) {
        const qsizetype accepted = proxy.events(QStringLiteral(": accepted")).size();
        const qsizetype ended = proxy.endedConnections() +
                                proxy.events(QStringLiteral(": cannot reach the target")).size();
        if (ended >= accepted)
            return proxy.bytesFromServer();
        if (deadline.hasExpired())
            return -1;
        QThread::msleep(20);
    }
}

struct Run
{
    bool ended = false;
    int exitCode = -1; // -1: killed by a signal
    QByteArray err;
    QString tail() const { return toolTail(err, 8); }
};

// Every run ends by itself well within this: a download of the programme
// at the server's pace, which a tool that no longer believes the index
// keeps to, takes a fraction of it.
constexpr int runBoundMs = 120000;

Run runTool(const QString &workDir, const QStringList &args)
{
    QProcess process;
    process.setWorkingDirectory(workDir);
    const QString other = qEnvironmentVariable("RIVU_DISTORTED_TOOL");
    process.setProgram(other.isEmpty() ? QStringLiteral(RTMPDUMP_RIVU) : other);
    process.setArguments(args);
    process.start();
    Run run;
    if (!process.waitForStarted(10000)) {
        run.err =
            "cannot start " + process.program().toUtf8() + ": " + process.errorString().toUtf8();
        return run;
    }
    run.ended = process.waitForFinished(runBoundMs);
    if (!run.ended) {
        process.kill();
        process.waitForFinished(5000);
    }
    run.err = process.readAllStandardError();
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

} // namespace

Q_DECLARE_METATYPE(Distortion)

class TestRtmpDistorted : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void distortedMetadata_data();
    void distortedMetadata();
    void roomNotKnown();

private:
    // The served programme `id` with `distortion`, into the media folder.
    bool serve(const QString &id, Distortion distortion, qsizetype entry, QByteArray *served);
    QStringList args(const QString &id, const QString &rtmpHost,
                     int autoResume = programResumes) const
    {
        return toolArguments(*server, QStringLiteral("video"), id, timeoutSeconds, autoResume,
                             rtmpHost);
    }
    // Checks one run: it ended, the server sent at most `programmes` times
    // the programme and 10 MB, exit 0 with the served file exact, or (unless
    // `mustComplete`) exit 2 with why.
    void checkRun(const Run &run, const FaultProxy &proxy, const QString &workDir,
                  const QByteArray &served, bool mustComplete, int programmes);

    QTemporaryDir mediaDir;
    QTemporaryDir htmlDir;
    std::unique_ptr<RtmpServer> server;
    QRandomGenerator64 random;
    QByteArray sound; // the programme as made
    FlvIndex index;   // what its metadata states
};

void TestRtmpDistorted::initTestCase()
{
    QVERIFY(mediaDir.isValid() && htmlDir.isValid());
    QVERIFY(QDir(mediaDir.path()).mkpath(QStringLiteral("video")));
    QVERIFY(QDir().mkpath(QStringLiteral(RIVU_DISTORTED_MEDIA)));
    TestMedia::MediaRecipe recipe;
    recipe.title = QStringLiteral("Vinossa");
    recipe.seconds = programmeSeconds;
    recipe.broadcast = true;
    const QString made = QStringLiteral(RIVU_DISTORTED_MEDIA "/sound.flv");
    QString error;
    QVERIFY2(TestMedia::makeCachedFlv(made, recipe, &error), qPrintable(error));
    sound = fileBytes(made);
    QVERIFY2(sound.size() > leastSplitBytes,
             qPrintable(QStringLiteral("%1 bytes, not above the split size").arg(sound.size())));
    QVERIFY(readFlvIndex(sound, &index));
    QVERIFY2(index.times.size() > 20 && qint64(index.fileSize) == sound.size(),
             qPrintable(QStringLiteral("%1 entries, size %2 of %3")
                            .arg(index.times.size())
                            .arg(index.fileSize)
                            .arg(sound.size())));
    server = std::make_unique<RtmpServer>(mediaDir.path(), htmlDir.path());
    QVERIFY2(server->start(), qPrintable(server->errorString()));
    bool ok = false;
    quint64 seed = qEnvironmentVariable("RIVU_DISTORTED_SEED").toULongLong(&ok);
    if (!ok)
        seed = QRandomGenerator::system()->generate64();
    qInfo("seed %llu (RIVU_DISTORTED_SEED=%llu replays the shifts)", seed, seed);
    random.seed(seed);
}

bool TestRtmpDistorted::serve(const QString &id, Distortion distortion, qsizetype entry,
                              QByteArray *served)
{
    *served = withFlvIndex(sound, distorted(index, distortion, entry));
    return !served->isEmpty() &&
           writeFileBytes(mediaDir.filePath(QStringLiteral("video/%1.flv").arg(id)), *served);
}

void TestRtmpDistorted::checkRun(const Run &run, const FaultProxy &proxy, const QString &workDir,
                                 const QByteArray &served, bool mustComplete, int programmes)
{
    QVERIFY2(run.ended, qPrintable(QStringLiteral("did not end: ") + run.tail()));
    QVERIFY2(!run.err.contains("AddressSanitizer") && !run.err.contains("runtime error:"),
             qPrintable(run.tail()));
    const qint64 sent = bytesFromServer(proxy, 10000);
    // Fetching again drops a connection with what the server had sent ahead
    // on it (up to the tool's ring and the sockets' room on both sides of
    // the proxy), so each refetch may cost that on top; nginx drops a frame
    // now and then on any row, most often when the tool is slow.
    const qint64 refetches = run.err.count("; fetching again from ");
    const qint64 bound = programmes * served.size() + 10'000'000 * std::max<qint64>(1, refetches);
    qInfo("exit code %d, %lld bytes from the server for %lld, %lld fetched again, %lld "
          "connections",
          run.exitCode, sent, qint64(served.size()), refetches,
          qint64(proxy.events(QStringLiteral("accepted")).size()));
    QVERIFY2(sent >= 0, qPrintable(proxy.log().join(QStringLiteral(" | "))));
    QVERIFY2(sent <= bound, qPrintable(QStringLiteral("the server sent %1 bytes, more than %2: %3")
                                           .arg(sent)
                                           .arg(bound)
                                           .arg(run.tail())));
    if (run.exitCode == 2 && !mustComplete) {
        QVERIFY2(run.err.contains("\nERROR: Download incomplete: "), qPrintable(run.tail()));
        return;
    }
    QVERIFY2(run.exitCode == 0,
             qPrintable(QStringLiteral("exit code %1: %2").arg(run.exitCode).arg(run.tail())));
    QVERIFY2(!run.err.contains("ERROR"), qPrintable(run.tail()));
    const QStringList saved = QDir(workDir).entryList({QStringLiteral("*.flv")});
    QCOMPARE(saved.size(), 1);
    QVERIFY2(fileBytes(QDir(workDir).filePath(saved.front())) == served,
             qPrintable(QStringLiteral("%1 is not the served file").arg(saved.front())));
    QVERIFY(QDir(workDir).entryList({QStringLiteral("*.part")}).isEmpty());
}

void TestRtmpDistorted::distortedMetadata_data()
{
    QTest::addColumn<Distortion>("distortion");
    // The served stream is sound, as nginx sends it from the start: the
    // download completes. An index shifted from an entry on makes nginx
    // itself start a stream at the wrong byte when asked from after it,
    // so there the tool may end incomplete, if it says why.
    QTest::addColumn<bool>("mustComplete");
    // The most the server may send, in programmes, besides 10 MB for each
    // refetch (at least one; see checkRun). Where
    // the index holds or is taken for none, the stretches overlap a little
    // and a stated size found wrong costs one refetch of the last keyframe's
    // frames: about the programme once. An index wrong in places, frames
    // dropped or connections cut cost stretches fetched again or resumed:
    // at most twice.
    QTest::addColumn<int>("programmes");
    // Over a link slower than the server (see distortedMetadata).
    QTest::addColumn<bool>("drops");
    QTest::addColumn<int>("autoResume");
    // What an incomplete end must name as its reason (empty: anything).
    QTest::addColumn<QByteArray>("why");
    // How many connections are cut, each at a random byte of its third of
    // the programme: one in each stretch, the resumes' aside.
    QTest::addColumn<int>("cuts");

    QTest::newRow("sound metadata")
        << Distortion::None << true << 1 << false << programResumes << QByteArray() << 0;
    // Fetching again is off: the first loss ends the download.
    QTest::newRow("sound metadata, frames dropped on a slow link, --autoResume 0")
        << Distortion::None << false << 1 << true << 0
        << QByteArray("fetching again is off (--autoResume 0)") << 0;
    QTest::newRow("sound metadata, frames dropped on a slow link")
        << Distortion::None << true << 2 << true << programResumes << QByteArray() << 0;
    QTest::newRow("positions shifted by 100 bytes from the 15th entry on")
        << Distortion::ShiftedFrom15th << false << 2 << false << programResumes << QByteArray()
        << 0;
    QTest::newRow("positions shifted by 100 bytes from an entry at random on")
        << Distortion::ShiftedFromAny << false << 2 << false << programResumes << QByteArray() << 0;
    QTest::newRow("index times all zero")
        << Distortion::TimesAllZero << true << 1 << false << programResumes << QByteArray() << 0;
    QTest::newRow("stated size 1,000 bytes short")
        << Distortion::SizeShort << true << 1 << false << programResumes << QByteArray() << 0;
    QTest::newRow("stated size 1,000 bytes over")
        << Distortion::SizeOver << true << 1 << false << programResumes << QByteArray() << 0;
    QTest::newRow("stated size off, frames dropped on a slow link")
        << Distortion::SizeOver << true << 2 << true << programResumes << QByteArray() << 0;
    QTest::newRow("every other keyframe missing from the index")
        << Distortion::EveryOtherMissing << true << 1 << false << programResumes << QByteArray()
        << 0;
    QTest::newRow("the last positions beyond the stated size")
        << Distortion::PositionsPastSize << true << 1 << false << programResumes << QByteArray()
        << 0;
    QTest::newRow("index times decreasing")
        << Distortion::TimesDecreasing << true << 1 << false << programResumes << QByteArray() << 0;
    QTest::newRow("positions shifted from an entry at random on, every stretch cut")
        << Distortion::ShiftedFromAny << false << 2 << false << programResumes << QByteArray() << 3;
    QTest::newRow("stated size off, every stretch cut")
        << Distortion::SizeShort << true << 2 << false << programResumes << QByteArray() << 3;
    QTest::newRow("every other keyframe missing from the index, every stretch cut")
        << Distortion::EveryOtherMissing << true << 2 << false << programResumes << QByteArray()
        << 3;
}

void TestRtmpDistorted::distortedMetadata()
{
    QFETCH(Distortion, distortion);
    QFETCH(bool, mustComplete);
    QFETCH(int, programmes);
    QFETCH(bool, drops);
    QFETCH(int, autoResume);
    QFETCH(QByteArray, why);
    QFETCH(int, cuts);

    for (int round = 1; round <= rounds; ++round) {
        const qsizetype entry = distortion == Distortion::ShiftedFromAny
                                    ? 1 + qsizetype(random.bounded(quint64(index.times.size() - 1)))
                                    : 14;
        const QString id = QStringLiteral("77%1%2").arg(int(distortion)).arg(drops ? 1 : 0);
        QByteArray served;
        QVERIFY(serve(id, distortion, entry, &served));
        FaultProxy proxy;
        // A link slower than the server, holding little on the way: what
        // nginx sends ahead waits in its output queue, which overflows
        // whenever the tool lets it run ahead too far, and frames are lost.
        FaultLink link;
        if (drops) {
            link.rate = 20'000'000;
            link.holdBytes = 64 * 1024;
        }
        QStringList plan;
        for (int i = 0; i < cuts; ++i)
            plan << QStringLiteral("cut@%1").arg(
                64 * 1024 + qint64(random.bounded(quint64(sound.size() * 0.3 - 64 * 1024))));
        QVERIFY2(proxy.start(server->rtmpHost(), plan, QStringLiteral("pass"), link),
                 qPrintable(proxy.errorString()));
        QTemporaryDir work;
        QVERIFY(work.isValid());
        qInfo("round %d%s%s", round,
              distortion == Distortion::ShiftedFromAny
                  ? qPrintable(QStringLiteral(", shifted from entry %1").arg(entry + 1))
                  : "",
              qPrintable(plan.isEmpty() ? QString() : QStringLiteral(", ") + plan.join(u' ')));
        const Run run = runTool(work.path(), args(id, proxy.host(), autoResume));
        checkRun(run, proxy, work.path(), served, mustComplete, programmes);
        if (run.exitCode == 2) {
            const QByteArray error = run.err.mid(run.err.lastIndexOf("\nERROR: "));
            QVERIFY2(error.contains(why), qPrintable(run.tail()));
        }
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(proxy.stop(), qPrintable(proxy.errorString()));
    }
}

// ramfs reports no blocks at all: its room is unknown, not too little, and
// the programme is split as on any disk with room.
void TestRtmpDistorted::roomNotKnown()
{
    const ScratchFs disk(ScratchFs::NoAttributes);
    if (!disk.isMounted())
        QSKIP(qPrintable(QStringLiteral("no ramfs for the test: ") + disk.why));
    const QString id = QStringLiteral("7800");
    QByteArray served;
    QVERIFY(serve(id, Distortion::None, 0, &served));
    // Each connection slower than the server, so that splitting pays: at
    // full speed on an idle machine the programme may be saved before the
    // first split is judged, and the room is then never asked.
    FaultProxy proxy;
    FaultProxy::Link link;
    link.rate = 25'000'000;
    QVERIFY2(proxy.start(server->rtmpHost(), {}, QStringLiteral("pass"), link),
             qPrintable(proxy.errorString()));
    const Run run = runTool(disk.path(), args(id, proxy.host()));
    QVERIFY2(!run.err.contains("too little room"), qPrintable(run.tail()));
    QVERIFY2(run.err.contains("The disk does not tell how much room it has"),
             qPrintable(run.tail()));
    QVERIFY2(run.err.contains("on over another connection"), qPrintable(run.tail()));
    checkRun(run, proxy, disk.path(), served, true, 1);
}

QTEST_GUILESS_MAIN(TestRtmpDistorted)
#include "tst_rtmp_distorted.moc"
