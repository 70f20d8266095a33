// rtmpdump-rivu at full speed against a real nginx with its RTMP module,
// through rivu-fault-proxy, over large media encoded the way real programmes
// are: many runs, each connection cut at a random byte (also inside a
// message), the server gone for good, signals, a stall longer than the
// tool's timeout and a full disk. Every complete download must be the served
// file byte for byte and frame for frame; every incomplete one must leave a
// .part that is an exact start of the served file ending on a whole tag.
//
// The cuts come from a seed that the test prints; RIVU_SOAK_SEED=N replays
// them. RIVU_SOAK_CUTS=N sets how many cuts in all (default 200; the
// sanitizer build runs about 10), RIVU_SOAK_TOOL=PATH soaks another build of
// the tool.
#include "faultproxy.h"
#include "partrecord.h"
#include "rtmpserver.h"
#include "scratchfs.h"
#include "testmedia.h"
#include "toolarguments.h"
#include "toolrun.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator64>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

struct Programme
{
    const char *name; // for messages
    const char *kind;
    const char *id;
    const char *title;
    double seconds;
    bool video;
    bool keyframeIndex;
};

// The large B-frame programme is the one every case but the kinds' own rows
// uses: at about 0.7 MB a second it is some 98 MB.
const Programme programmes[] = {
    {"B-frame video, 98 MB", "video", "9001", "Iltauutiset", 140, true, true},
    {"long audio-only programme", "audio", "9002", "Radioteatteri", 1200, false, true},
    {"video without a keyframe index", "video", "9003", "Ilman hakemistoa", 40, true, false},
};
constexpr int bigProgramme = 0;
constexpr qint64 bigEnough = 90'000'000;

// A resume attempt is spent on each cut; one is kept spare.
constexpr int resumeBudget = 5;
constexpr int cutsPerRun = resumeBudget - 1;

// The time stamp bytes at the start of a tag, and the tag's whole length
// with its back pointer.
qint64 tagLength(const QByteArray &flv, qint64 at)
{
    const auto *d = reinterpret_cast<const uchar *>(flv.constData()) + at;
    return 11 + ((qint64(d[1]) << 16) | (qint64(d[2]) << 8) | d[3]) + 4;
}

// Empty when `part` is the start of `served` byte for byte and ends where one
// of its tags ends; otherwise what is wrong.
QString prefixProblem(const QByteArray &part, const QByteArray &served)
{
    if (part.size() > served.size())
        return QStringLiteral("%1 bytes, more than the served %2")
            .arg(part.size())
            .arg(served.size());
    const qint64 header = 13;
    if (part.size() < header)
        return QStringLiteral("only %1 bytes").arg(part.size());
    qint64 differs = 0;
    while (differs < part.size() && part.at(differs) == served.at(differs))
        ++differs;
    if (differs < part.size()) {
        qint64 tag = header;
        while (tag + tagLength(served, tag) <= differs)
            tag += tagLength(served, tag);
        const auto *d = reinterpret_cast<const uchar *>(served.constData()) + tag;
        const quint32 ms =
            (quint32(d[7]) << 24) | (quint32(d[4]) << 16) | (quint32(d[5]) << 8) | d[6];
        return QStringLiteral("differs from the served file at byte %1 of %2, in its tag at byte "
                              "%3 (type %4, %5 ms)")
            .arg(differs)
            .arg(part.size())
            .arg(tag)
            .arg(d[0])
            .arg(ms);
    }
    qint64 at = header, last = header;
    while (at < part.size()) {
        last = at;
        at += tagLength(served, at);
    }
    if (at != part.size())
        return QStringLiteral("ends %1 bytes into a tag of %2 bytes")
            .arg(part.size() - last)
            .arg(at - last);
    return {};
}

QByteArray readFile(const QString &path);

// Empty when the part at `path` holds the served file's bytes wherever its
// record says a stretch lies, and its first stretch is a start of the file
// ending where one of its tags ends (see prefixProblem); a part without a
// record must be such a start whole. Otherwise what is wrong.
QString partProblem(const QString &path, const QByteArray &served)
{
    const QByteArray part = readFile(path);
    char value[8192];
    const ssize_t n = getxattr(QFile::encodeName(path).constData(), rtmptool::PartRecord::attribute,
                               value, sizeof value);
    std::vector<rtmptool::PartRecord::Stretch> stretches;
    if (n <= 0 || !rtmptool::PartRecord::decode(std::string(value, std::size_t(n)), stretches) ||
        stretches.empty())
        return prefixProblem(part, served);
    if (stretches.front().start != 0)
        return QStringLiteral("its record has no stretch from the start");
    const QString first = prefixProblem(part.left(qsizetype(stretches.front().end())), served);
    if (!first.isEmpty())
        return first;
    for (const auto &stretch : stretches) {
        const qsizetype from = qsizetype(stretch.start), to = qsizetype(stretch.end());
        if (to > part.size() || to > served.size() ||
            part.mid(from, to - from) != served.mid(from, to - from))
            return QStringLiteral("its stretch from byte %1 to %2 is not the served file's")
                .arg(from)
                .arg(to);
    }
    return {};
}

// Where the first tag that ends at or after byte `at` of the file ends.
qint64 tagEndFrom(const QByteArray &flv, qint64 at)
{
    qint64 end = 13;
    while (end < at && end < flv.size())
        end += tagLength(flv, end);
    return std::min<qint64>(end, flv.size());
}

struct Keyframe
{
    qint64 ms;
    qint64 at; // where its tag starts in the file
};

// The file's video keyframes, as its index lists them: where a resume or
// another connection may start. An H.264 stream's codec setup is no
// picture, though it is marked as a keyframe.
QList<Keyframe> keyframes(const QByteArray &flv)
{
    QList<Keyframe> found;
    for (qint64 at = 13; at + 13 <= flv.size(); at += tagLength(flv, at)) {
        const auto *d = reinterpret_cast<const uchar *>(flv.constData()) + at;
        if (d[0] == 9 && (d[11] >> 4) == 1 && !((d[11] & 0x0f) == 7 && d[12] == 0)) {
            const quint32 ms =
                (quint32(d[7]) << 24) | (quint32(d[4]) << 16) | (quint32(d[5]) << 8) | d[6];
            found.append({qint64(ms), at});
        }
    }
    return found;
}

// The most bytes between two video keyframes of the file: what resuming at
// a keyframe may fetch twice.
qint64 keyframeGap(const QByteArray &flv)
{
    const QList<Keyframe> all = keyframes(flv);
    qint64 gap = 0;
    for (qsizetype i = 1; i < all.size(); ++i)
        gap = std::max(gap, all[i].at - all[i - 1].at);
    return gap;
}

// Where the later stretches of a download over several connections start:
// the keyframes that the tool names in "Fetching from X sec on over another
// connection", in the order it named them. A time that is no keyframe of
// the file gives one at -1.
QList<Keyframe> stretchStarts(const QByteArray &err, const QList<Keyframe> &all)
{
    static const QRegularExpression fetching(
        QStringLiteral("Fetching from ([0-9.]+) sec on over another connection"));
    QList<Keyframe> starts;
    for (auto m = fetching.globalMatch(QString::fromUtf8(err)); m.hasNext();) {
        const qint64 ms = qRound64(m.next().captured(1).toDouble() * 1000);
        const auto near = std::min_element(all.begin(), all.end(), [ms](auto a, auto b) {
            return std::abs(a.ms - ms) < std::abs(b.ms - ms);
        });
        // The tool says the time to the hundredth of a second.
        starts.append(near != all.end() && std::abs(near->ms - ms) <= 10 ? *near
                                                                         : Keyframe{ms, -1});
    }
    return starts;
}

// The stretches' starts in seconds, for messages.
QString secondsOf(const QList<Keyframe> &starts)
{
    QStringList text;
    for (const Keyframe &k : starts)
        text.append(QString::number(k.ms / 1000.0));
    return text.join(QStringLiteral(", "));
}

// Which stretch the programme's second `seconds` lies in (0: the first).
int stretchOf(double seconds, const QList<Keyframe> &starts)
{
    const qint64 ms = qRound64(seconds * 1000);
    return int(std::count_if(starts.begin(), starts.end(),
                             [ms](const Keyframe &k) { return k.ms <= ms; }));
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// What the server sent through the proxy: the bytes over all its
// connections (a cut one's up to the cut, any other's until it closed), and
// how many connections carried any (one that found no server cost it
// nothing).
struct ServerTraffic
{
    qint64 bytes = 0; // -1: a connection had not ended
    int connections = 0;
};

// With `waitMs`, waits that long at most for every accepted connection to
// end first (a stalled one ends only when its stall is over).
ServerTraffic serverTraffic(const FaultProxy &proxy, int waitMs = 0)
{
    static const QRegularExpression line(
        QStringLiteral("^connection (\\d+): (accepted|cut after (\\d+) bytes|closed after (\\d+) "
                       "bytes from the server|cannot reach the target)"));
    QDeadlineTimer deadline(waitMs);
    for (;;) {
        QSet<int> accepted, ended;
        ServerTraffic traffic;
        for (const QString &event : proxy.log()) {
            const QRegularExpressionMatch m = line.match(event);
            if (!m.hasMatch())
                continue;
            const int number = m.captured(1).toInt();
            if (m.captured(2) == QLatin1String("accepted")) {
                accepted.insert(number);
            } else {
                ended.insert(number);
                const qint64 bytes = m.captured(3).toLongLong() + m.captured(4).toLongLong();
                traffic.bytes += bytes;
                traffic.connections += bytes > 0 ? 1 : 0;
            }
        }
        if (waitMs == 0 || ended.contains(accepted))
            return traffic;
        if (deadline.hasExpired())
            return {-1, traffic.connections};
        QThread::msleep(20);
    }
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Whether the file at `path` holds the served file's tag at byte `at`, whole
// and as served. A download over several connections writes each stretch
// into its place in the part, so this tells that a stretch's start is saved
// where the file's size tells nothing.
bool holdsTagAt(const QString &path, const QByteArray &served, qint64 at)
{
    if (at < 13 || at + 11 > served.size())
        return false;
    const qint64 length = tagLength(served, at);
    QFile f(path);
    return f.open(QIODevice::ReadOnly) && f.seek(at) && f.read(length) == served.mid(at, length);
}

// FNV-1a: a hash that is the same in every process, unlike qHash.
quint64 stableHash(const QByteArray &text)
{
    quint64 h = 14695981039346656037ull;
    for (char c : text) {
        h ^= static_cast<uchar>(c);
        h *= 1099511628211ull;
    }
    return h;
}

// One run of the tool in a working directory of its own.
class Tool
{
public:
    Tool(const QString &workDir, const QStringList &args)
    {
        process.setWorkingDirectory(workDir);
        process.setProgram(program());
        process.setArguments(args);
        process.start();
        process.waitForStarted(5000);
        clock.start();
    }
    ~Tool()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    // RIVU_SOAK_TOOL soaks another build of the tool (before and after a
    // change, say).
    static QString program()
    {
        const QString other = qEnvironmentVariable("RIVU_SOAK_TOOL");
        return other.isEmpty() ? QStringLiteral(RTMPDUMP_RIVU) : other;
    }
    // Waits, polling closely, until the part at `path` holds `bytes` or the
    // tool has ended; true while it still runs.
    bool runUntilSaved(const QString &path, qint64 bytes)
    {
        while (savedBytes(path) < bytes && process.state() != QProcess::NotRunning &&
               clock.elapsed() < 60000)
            QThread::usleep(200);
        return process.state() == QProcess::Running;
    }
    // Reads what the tool says while it runs, until `done()` holds (true),
    // the tool has ended or `timeoutMs` have passed (false).
    template <typename Done> bool runUntil(Done done, int timeoutMs)
    {
        process.setReadChannel(QProcess::StandardError);
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            // Once it has ended, what it said last is looked at too.
            const bool ended = process.state() != QProcess::Running;
            err += process.readAllStandardError();
            if (done())
                return true;
            if (ended || deadline.hasExpired())
                return false;
            process.waitForReadyRead(1);
        }
    }
    bool finish(int timeoutMs)
    {
        const bool done =
            process.state() == QProcess::NotRunning || process.waitForFinished(timeoutMs);
        err += process.readAllStandardError();
        return done;
    }
    bool crashed() const
    {
        // The sanitizers end a process with exit code 1 and their report.
        return process.exitStatus() != QProcess::NormalExit || err.contains("AddressSanitizer") ||
               err.contains("runtime error:");
    }
    int exitCode() const
    {
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    // How the run ended, for messages.
    QString outcome() const
    {
        if (process.exitStatus() != QProcess::NormalExit)
            return QStringLiteral("killed by a signal");
        return QStringLiteral("exit code %1").arg(process.exitCode());
    }
    // The tool's last lines, for messages.
    QString tail() const { return toolTail(err, 6); }

    QProcess process;
    QElapsedTimer clock;
    QByteArray err;
};

// Waits a while for every process of the tool's that works in `dir` to
// end after the tool was killed; true when none is left.
bool toolProcessesEnd(const QString &dir)
{
    QDeadlineTimer deadline(5000);
    while (!processesIn(dir).isEmpty() && !deadline.hasExpired())
        QThread::msleep(5);
    return processesIn(dir).isEmpty();
}

enum class Earlier
{
    CutForGood,      // an attempt cut for good at a random point
    CutAt90,         // the same at 90 %, for the figure of the bytes saved
    Truncated,       // a part that ends inside a tag
    GarbageAppended, // whole tags, then bytes that are no tag
    OtherProgramme,  // another programme's part under this one's name
    Damaged,         // broken off inside, with whole tags after the break
    Held             // the part of a tool still running
};

// What an earlier run left for retryFindsAnEarlierPart's second run: its
// part as it was, and for a part still in use, the tool that holds it and
// its slow link.
struct EarlierRun
{
    QByteArray part;
    std::unique_ptr<FaultProxy> slowLink;
    std::unique_ptr<Tool> holder;
};

// Where a run of killedWhileStretchesRun is killed: at a random byte
// between `from` and `to` of what is still to come once each stretch has
// its start saved.
struct KillAt
{
    int run;
    double from;
    double to;
};

// What became of such a run.
struct KilledRun
{
    int run = 0;
    bool landed = false; // killed while the stretches ran
    qint64 at = 0;       // the bytes on disk it was killed at
    QList<Keyframe> starts;
    QString tail;    // the tool's last words
    QString problem; // what was wrong, if anything
};

enum class Gone
{
    CutThenRefused, // each stretch's connection cut, every later one refused
    ServerStopped   // nginx stopped while three stretches run
};

// A short timeout and two resume attempts make the server's absence end a
// run of serverGoneWhileStretchesRun in seconds.
constexpr int goneTimeout = 2, goneAutoResume = 2;

// What a round of serverGoneWhileStretchesRun came to until the server went.
struct GoneRound
{
    QString where;       // the round, for messages
    bool inTime = false; // the server went while three stretches ran
    QList<Keyframe> starts;
    qint64 stoppedAt = 0; // the bytes on disk when nginx was stopped
    qint64 onDisk = 0;    // once the tool had ended
    ServerTraffic before; // what the server sent until then
    QStringList log;      // the proxy's
};

// What the runs of a breaksInEveryStretch row came to.
struct BreaksTally
{
    int runs = 0;
    int landed = 0; // breaks of the plans that came
    int exact = 0;
    int threeStretches = 0;
    int refetches = 0;
    int brokenIn[3] = {0, 0, 0}; // breaks the tool told, by stretch
    double mostOfBound = 0;
    QStringList problems;
};

} // namespace

Q_DECLARE_METATYPE(Earlier)
Q_DECLARE_METATYPE(Gone)

class TestRtmpSoak : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void cutsAtRandomPoints_data();
    void cutsAtRandomPoints();
    void serverGoneForGood_data();
    void serverGoneForGood();
    void signalAtFullSpeed_data();
    void signalAtFullSpeed();
    void killedAtFullSpeed();
    void stallLongerThanTimeout();
    void diskFull();
    void retryFindsAnEarlierPart_data();
    void retryFindsAnEarlierPart();
    void breaksInEveryStretch_data();
    void breaksInEveryStretch();
    void killedWhileStretchesRun_data();
    void killedWhileStretchesRun();
    void serverGoneWhileStretchesRun_data();
    void serverGoneWhileStretchesRun();

private:
    QString mediaFile(int programme) const;
    QString savedName(int programme) const;
    // `sideBySide`: the stretches run side by side however the server's
    // CPU serves them, for rows that break each of them.
    QStringList toolArgs(int programme, const QString &rtmpHost, int timeout, int autoResume,
                         bool sideBySide = false) const;
    // Empty when `saved` holds the programme exactly; otherwise what differs.
    QString completeProblem(const QString &saved, int programme);
    // Empty when `tool` ended as a run must that fetched the whole
    // programme into `workDir`: exit code 0 and no error said, no part left,
    // the programme saved exactly; otherwise what is wrong.
    QString completeRunProblem(const Tool &tool, const QString &workDir, int programme);
    // The same for a run that continued the part an earlier run left.
    QString continuedRunProblem(const Tool &tool, const QString &workDir, int programme);
    // Empty when `tool` ended as a run must that was stopped or gave up
    // before the programme was whole: exit code 2 and "Download incomplete:
    // `why`", no file under the programme's name, and a part in `workDir`
    // that holds only what the server sent (partProblem); otherwise what is
    // wrong.
    QString incompleteRunProblem(const Tool &tool, const QString &workDir, int programme,
                                 const QByteArray &why = QByteArray());
    QRandomGenerator64 rowRandom() const;
    qint64 serverBound(qint64 missing, int breaks, int connections) const;
    // Runs `tool` until three stretches of the large programme are under
    // way, each with its start written, or with `checked` its start kept
    // for good; their starts go to *starts.
    bool untilThreeStretchesRun(Tool &tool, const QString &partPath, QList<Keyframe> *starts,
                                bool checked);
    // Empty when the part at `partPath` holds the start of the programme
    // and of each stretch in `starts`; otherwise what is missing.
    QString stretchesKeptProblem(const QString &partPath, const QList<Keyframe> &starts) const;
    // Empty when the server sent no more than `bound` bytes in `traffic`,
    // over connections that all ended; otherwise what it sent.
    QString sentProblem(const ServerTraffic &traffic, qint64 bound, const FaultProxy &proxy) const;
    // killedWhileStretchesRun's steps: a run killed at a random point once
    // three stretches run, and what the retry after it must have done.
    void killWhileStretchesRun(const KillAt &kill, QRandomGenerator64 &random,
                               const QString &workDir, const FaultProxy &proxy, KilledRun *killed);
    QString retryAfterKillProblem(const QString &workDir, const FaultProxy &proxy,
                                  const KilledRun &killed);
    // serverGoneWhileStretchesRun's steps: the server going once three
    // stretches run, and the retry once it is back.
    void goWhileStretchesRun(Gone gone, QRandomGenerator64 &random, Tool &first,
                             const QString &workDir, GoneRound *went);
    void verifyRetryWithServerBack(int round, const QString &workDir, const GoneRound &went);
    // One run of breaksInEveryStretch with the proxy's `plan`, told in `tally`.
    void runWithBreaks(const QStringList &plan, int timeout, int autoResume, int stallSeconds,
                       BreaksTally *tally);
    // retryFindsAnEarlierPart's steps: the part an earlier run leaves
    // (with what keeps it in use), and what the second run must have done
    // with it.
    void leaveEarlierPart(Earlier earlier, QRandomGenerator64 &random, const QString &workDir,
                          EarlierRun *run);
    void verifyContinued(const Tool &second, const FaultProxy &proxy, const QString &workDir,
                         const QByteArray &before);
    void verifyLeftAlone(Earlier earlier, const Tool &second, const QString &workDir,
                         EarlierRun &run);

    quint64 seed = 0;
    int totalCuts = 200;
    QTemporaryDir htmlDir;
    std::unique_ptr<RtmpServer> server;
    QByteArray served[std::size(programmes)];
    QStringList packets[std::size(programmes)];
    QList<Keyframe> bigKeyframes;
};

void TestRtmpSoak::initTestCase()
{
    bool ok = false;
    seed = qEnvironmentVariable("RIVU_SOAK_SEED").toULongLong(&ok);
    if (!ok)
        seed = QRandomGenerator::system()->generate64();
    qInfo("seed %llu (RIVU_SOAK_SEED=%llu replays these cuts); the tool: %s", seed, seed,
          qPrintable(Tool::program()));
    const int cuts = qEnvironmentVariableIntValue("RIVU_SOAK_CUTS", &ok);
    if (ok && cuts > 0)
        totalCuts = cuts;

    QVERIFY(htmlDir.isValid());
    const QString media = QStringLiteral(RIVU_SOAK_MEDIA);
    for (int i = 0; i < int(std::size(programmes)); ++i) {
        const Programme &p = programmes[i];
        QVERIFY(QDir(media).mkpath(QString::fromLatin1(p.kind)));
        TestMedia::MediaRecipe recipe;
        recipe.title = QString::fromUtf8(p.title);
        recipe.seconds = p.seconds;
        recipe.video = p.video;
        recipe.broadcast = true;
        recipe.keyframeIndex = p.keyframeIndex;
        QString error;
        QVERIFY2(TestMedia::makeCachedFlv(mediaFile(i), recipe, &error), qPrintable(error));
        served[i] = readFile(mediaFile(i));
        packets[i] = TestMedia::packetList(mediaFile(i), &error);
        QVERIFY2(!packets[i].isEmpty(), qPrintable(error));
    }
    QVERIFY2(served[bigProgramme].size() >= bigEnough,
             qPrintable(QStringLiteral("%1 bytes").arg(served[bigProgramme].size())));
    bigKeyframes = keyframes(served[bigProgramme]);
    qInfo("the large programme: %lld bytes, %lld keyframes, at most %lld bytes between two",
          qint64(served[bigProgramme].size()), qint64(bigKeyframes.size()),
          keyframeGap(served[bigProgramme]));
    server = std::make_unique<RtmpServer>(media, htmlDir.path());
    QVERIFY2(server->start(), qPrintable(server->errorString()));
}

void TestRtmpSoak::cleanup()
{
    if (server && !server->isRunning())
        QVERIFY2(server->start(), qPrintable(server->errorString()));
}

QString TestRtmpSoak::mediaFile(int programme) const
{
    const Programme &p = programmes[programme];
    return QStringLiteral(RIVU_SOAK_MEDIA "/%1/%2.flv")
        .arg(QString::fromLatin1(p.kind), QString::fromLatin1(p.id));
}

QString TestRtmpSoak::savedName(int programme) const
{
    const Programme &p = programmes[programme];
    return QString::fromUtf8(p.title) + QLatin1Char('-') + QString::fromLatin1(p.id) +
           QStringLiteral(".flv");
}

QStringList TestRtmpSoak::toolArgs(int programme, const QString &rtmpHost, int timeout,
                                   int autoResume, bool sideBySide) const
{
    const Programme &p = programmes[programme];
    QStringList args = toolArguments(*server, QString::fromLatin1(p.kind),
                                     QString::fromLatin1(p.id), timeout, autoResume, rtmpHost);
    if (sideBySide)
        args << QStringLiteral("--keep-connections");
    return args;
}

QString TestRtmpSoak::completeProblem(const QString &saved, int programme)
{
    const QByteArray got = readFile(saved);
    if (got.isEmpty())
        return QStringLiteral("no file %1").arg(QFileInfo(saved).fileName());
    // nginx passes the file's own tags on as they are stored, so the saved
    // file is the served one byte for byte.
    if (got != served[programme]) {
        const QString prefix = prefixProblem(got.left(served[programme].size()), served[programme]);
        return QStringLiteral("%1 bytes of %2, %3")
            .arg(got.size())
            .arg(served[programme].size())
            .arg(prefix.isEmpty() ? QStringLiteral("a clean start of the file") : prefix);
    }
    QString error;
    const QStringList list = TestMedia::packetList(saved, &error);
    if (list != packets[programme])
        return QStringLiteral("other packets than served: %1 of %2 %3")
            .arg(list.size())
            .arg(packets[programme].size())
            .arg(error);
    return {};
}

QString TestRtmpSoak::completeRunProblem(const Tool &tool, const QString &workDir, int programme)
{
    if (tool.crashed())
        return QStringLiteral("crashed, %1: %2").arg(tool.outcome(), tool.tail());
    if (tool.exitCode() != 0)
        return QStringLiteral("%1: %2").arg(tool.outcome(), tool.tail());
    if (tool.err.contains("ERROR"))
        return QStringLiteral("an error on the way: ") + tool.tail();
    if (!QDir(workDir).entryList({QStringLiteral("*.part")}).isEmpty())
        return QStringLiteral("a .part is left");
    return completeProblem(QDir(workDir).filePath(savedName(programme)), programme);
}

QString TestRtmpSoak::continuedRunProblem(const Tool &tool, const QString &workDir, int programme)
{
    if (!tool.crashed() && tool.exitCode() == 0 &&
        !tool.err.contains("Continuing the part of an earlier run at "))
        return QStringLiteral("the part was not continued: ") + tool.tail();
    return completeRunProblem(tool, workDir, programme);
}

QString TestRtmpSoak::incompleteRunProblem(const Tool &tool, const QString &workDir, int programme,
                                           const QByteArray &why)
{
    if (tool.crashed())
        return QStringLiteral("crashed, %1: %2").arg(tool.outcome(), tool.tail());
    if (tool.exitCode() == 0)
        return QStringLiteral("complete: ") + tool.tail();
    if (tool.exitCode() != 2)
        return QStringLiteral("%1: %2").arg(tool.outcome(), tool.tail());
    if (!tool.err.contains(QByteArray(QByteArray("\nERROR: Download incomplete: ") + why)))
        return QStringLiteral("not \"Download incomplete: %1\": %2")
            .arg(QString::fromUtf8(why), tool.tail());
    const QDir dir(workDir);
    if (dir.exists(savedName(programme)))
        return QStringLiteral("a file under the programme's name");
    return partProblem(dir.filePath(savedName(programme) + QStringLiteral(".part")),
                       served[programme]);
}

QRandomGenerator64 TestRtmpSoak::rowRandom() const
{
    // Each case and row draws from a generator of its own, so that one of
    // them replays alone (-functions, a row name) as it ran in the whole.
    const QByteArray name =
        QByteArray(QTest::currentTestFunction()) + '/' + QByteArray(QTest::currentDataTag());
    return QRandomGenerator64(seed ^ stableHash(name));
}

// The most the server may send for `missing` bytes of the large programme
// with `breaks` breaks on the way (a cut or a stall of a connection, and
// the server gone or the tool killed for each stretch then running) over
// `connections` connections that carried any bytes (every run's, every
// resume's and every stretch's): what is missing once, and for each break
// and each connection up to one keyframe interval and half a second of the
// stream more. A break loses what its stretch got since the last keyframe
// it checked, which it counts as checked only half a second after it; a
// resume starts from a keyframe at or before that; a retry's first
// connection brings about a second of the stream before the tool knows the
// part is its own; a stretch's connection reads on a little past where the
// next one starts. 512 kB cover the sessions' own messages.
qint64 TestRtmpSoak::serverBound(qint64 missing, int breaks, int connections) const
{
    const QByteArray &file = served[bigProgramme];
    const qint64 halfSecond = qint64(file.size() / programmes[bigProgramme].seconds / 2);
    return missing + (breaks + connections) * (keyframeGap(file) + halfSecond) + 512 * 1024;
}

// A stretch that the tool ends without its whole range keeps what it got up
// to the last keyframe that checked out: what came after it at full speed
// may lack frames. Its start is kept for good only once the keyframe after
// it is on disk, which the tool wrote after it found it where the index has
// it. A kill keeps what is on disk.
bool TestRtmpSoak::untilThreeStretchesRun(Tool &tool, const QString &partPath,
                                          QList<Keyframe> *starts, bool checked)
{
    const QByteArray &file = served[bigProgramme];
    const auto kept = [&](const Keyframe &start) {
        if (!holdsTagAt(partPath, file, start.at))
            return false;
        if (!checked)
            return true;
        const auto next = std::find_if(bigKeyframes.begin(), bigKeyframes.end(),
                                       [&](const Keyframe &k) { return k.at > start.at; });
        return next != bigKeyframes.end() && holdsTagAt(partPath, file, next->at);
    };
    return tool.runUntil(
        [&] {
            *starts = stretchStarts(tool.err, bigKeyframes);
            return starts->size() >= 2 && (!checked || kept(bigKeyframes.first())) &&
                   std::all_of(starts->begin(), starts->end(), kept);
        },
        60000);
}

QString TestRtmpSoak::stretchesKeptProblem(const QString &partPath,
                                           const QList<Keyframe> &starts) const
{
    const QByteArray &file = served[bigProgramme];
    if (!QFile::exists(partPath))
        return QStringLiteral("no part");
    QStringList missing;
    if (!holdsTagAt(partPath, file, 13))
        missing.append(QStringLiteral("the programme's start"));
    for (const Keyframe &k : starts) {
        if (k.at < 0 || !holdsTagAt(partPath, file, k.at))
            missing.append(
                QStringLiteral("the stretch from %1 s (byte %2)").arg(k.ms / 1000.0).arg(k.at));
    }
    if (missing.isEmpty())
        return {};
    return QStringLiteral("the part of %1 bytes (%2 on disk) lacks %3")
        .arg(QFileInfo(partPath).size())
        .arg(savedBytes(partPath))
        .arg(missing.join(QStringLiteral(", ")));
}

void TestRtmpSoak::cutsAtRandomPoints_data()
{
    QTest::addColumn<int>("programme");
    QTest::addColumn<int>("cuts");

    // Most of the cuts go to the large programme; each other kind gets at
    // least two.
    const int small = std::max(2, int(totalCuts * 0.15 + 0.5));
    for (int i = 0; i < int(std::size(programmes)); ++i)
        QTest::newRow(programmes[i].name)
            << i << (i == bigProgramme ? std::max(1, totalCuts - 2 * small) : small);
}

void TestRtmpSoak::cutsAtRandomPoints()
{
    QFETCH(int, programme);
    QFETCH(int, cuts);

    QRandomGenerator64 random = rowRandom();
    const qint64 size = served[programme].size();
    int runs = 0, crashes = 0, failed = 0, exact = 0, refetches = 0;
    QStringList problems;
    QElapsedTimer clock;
    clock.start();
    // When the tool fetches a stretch again (nginx dropped a frame), the new
    // connection takes the next rule of the plan, and a cut meant for a later
    // one may then lie past the end; runs go on until enough cuts came.
    int landed = 0;
    const int maxRuns = 3 * ((cuts + cutsPerRun - 1) / cutsPerRun) + 2;
    while (landed < cuts && runs < maxRuns) {
        ++runs;
        const int n = std::min(cuts - landed, cutsPerRun);
        // Each connection is cut after a random count of bytes within a
        // third of the programme. A long programme comes over three
        // connections at once, each carrying a third of it (see
        // --connections), so each cut lands in its own stretch; over one
        // connection a resumed one starts near where the last broke, so the
        // cuts go on further into the programme. The first stays out of the
        // session's start: a break before any media came is a failure to
        // connect, which ends the tool at once.
        QStringList plan;
        for (int i = 0; i < n; ++i)
            plan.append(QStringLiteral("cut@%1").arg(
                64 * 1024 + qint64(random.bounded(quint64(size * 0.32 - 64 * 1024)))));

        FaultProxy proxy;
        QVERIFY2(proxy.start(server->rtmpHost(), plan), qPrintable(proxy.errorString()));
        QTemporaryDir work;
        QVERIFY(work.isValid());
        Tool tool(work.path(), toolArgs(programme, proxy.host(), 60, resumeBudget));
        QVERIFY2(tool.finish(240000), qPrintable(QStringLiteral("run %1 did not end").arg(runs)));

        const QString where =
            QStringLiteral("run %1 (%2): ").arg(runs).arg(plan.join(QLatin1Char(',')));
        const int cutsDone = proxy.events(QStringLiteral("cut after")).size();
        landed += cutsDone;
        refetches += int(tool.err.count("Frames went missing"));
        crashes += tool.crashed() ? 1 : 0;
        failed += !tool.crashed() && tool.exitCode() != 0 ? 1 : 0;
        const QString problem = completeRunProblem(tool, work.path(), programme);
        if (problem.isEmpty())
            ++exact;
        else
            problems.append(where + problem);
        QVERIFY2(proxy.stop(), qPrintable(proxy.errorString()));
    }
    qInfo("%s: %d runs, %d cuts, %d crashes, %d other failures, %d exact files, %d stretches "
          "fetched again, %.1f s",
          QTest::currentDataTag(), runs, landed, crashes, failed, exact, refetches,
          clock.elapsed() / 1000.0);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    QVERIFY2(
        landed >= cuts,
        qPrintable(
            QStringLiteral("only %1 of %2 cuts came in %3 runs").arg(landed).arg(cuts).arg(runs)));
}

void TestRtmpSoak::serverGoneForGood_data()
{
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("autoResume");

    QTest::newRow("--timeout 2 --autoResume 2") << 2 << 2;
    QTest::newRow("--timeout 1 --autoResume 4") << 1 << 4;
}

void TestRtmpSoak::serverGoneForGood()
{
    QFETCH(int, timeout);
    QFETCH(int, autoResume);

    // One connection cut somewhere in the programme, and every later one
    // refused: to the tool the server is gone. (When the tool fetches a
    // stretch again before the cut, because nginx dropped a frame, the
    // server is gone from that new connection on instead.)
    QRandomGenerator64 random = rowRandom();
    const qint64 size = served[bigProgramme].size();
    const qint64 cut = size / 10 + qint64(random.bounded(quint64(size * 0.7)));
    FaultProxy proxy;
    QVERIFY2(proxy.start(server->rtmpHost(), {QStringLiteral("cut@%1").arg(cut)},
                         QStringLiteral("refuse")),
             qPrintable(proxy.errorString()));
    QTemporaryDir work;
    Tool tool(work.path(), toolArgs(bigProgramme, proxy.host(), timeout, autoResume));
    // Gone from the cut on; the connections of later stretches (see
    // --connections) are refused before it, and only send the first
    // connection on alone.
    QElapsedTimer sinceGone;
    bool clockedFromCut = false;
    while (!tool.finish(5) && tool.clock.elapsed() < 120000) {
        if (!clockedFromCut && !proxy.events(QStringLiteral("cut after")).isEmpty()) {
            sinceGone.start();
            clockedFromCut = true;
        } else if (!sinceGone.isValid() && !proxy.events(QStringLiteral("refused")).isEmpty()) {
            sinceGone.start();
        }
    }
    QVERIFY2(tool.process.state() == QProcess::NotRunning, "the tool did not end");
    QVERIFY2(sinceGone.isValid(), qPrintable(QStringLiteral("never went to the server again: ") +
                                             tool.outcome() + QStringLiteral(": ") + tool.tail()));
    const qint64 gaveUpMs = sinceGone.elapsed();
    const bool cutCame = !proxy.events(QStringLiteral("cut after")).isEmpty();
    // After a break each resume attempt waits its timeout for the server. A
    // fetch again is no break: its own connection has a timeout of its
    // own before the resume attempts begin. The tool may also find the
    // loss in what came before the cut and fetch again after it.
    const bool fetchedAgain = !cutCame || tool.err.contains("fetching again from");
    const int bound = timeout * (autoResume + (fetchedAgain ? 1 : 0)) * 1000;
    qInfo("%s; gave up %lld ms after the server went (bound %d ms)",
          cutCame ? qPrintable(QStringLiteral("cut at byte %1").arg(cut))
                  : "gone during a fetch again, before the cut",
          gaveUpMs, bound);
    const QString problem = incompleteRunProblem(tool, work.path(), bigProgramme);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // Not before the attempts' timeouts, and not after one more: how long
    // after them is a figure of the benchmarks'.
    QVERIFY2(gaveUpMs >= bound - 1000 && gaveUpMs < bound + timeout * 1000 + 2000,
             qPrintable(QStringLiteral("gave up after %1 ms").arg(gaveUpMs)));
}

void TestRtmpSoak::signalAtFullSpeed_data()
{
    QTest::addColumn<int>("signal");

    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

void TestRtmpSoak::signalAtFullSpeed()
{
    QFETCH(int, signal);

    QRandomGenerator64 random = rowRandom();
    const qint64 size = served[bigProgramme].size();
    const QString part = savedName(bigProgramme) + QStringLiteral(".part");
    QStringList problems;
    // At full speed over several connections the last stretches end within
    // a few milliseconds of each other, and a signal sent near the end may
    // come when the tool has all of the programme: such a run ends complete
    // and tells nothing of the signal, so runs go on until three of them
    // had the signal come while the programme was still being fetched. A
    // tool that ignored the signal would have none.
    constexpr int wanted = 3, maxRuns = 8;
    int landed = 0, run = 0;
    while (landed < wanted && run < maxRuns) {
        ++run;
        // Straight to nginx: nothing between them slows the tool down.
        const qint64 at = 2'000'000 + qint64(random.bounded(quint64(size * 0.8)));
        QTemporaryDir work;
        Tool tool(work.path(), toolArgs(bigProgramme, server->rtmpHost(), 60, resumeBudget));
        const QString partPath = work.filePath(part);
        if (!tool.runUntilSaved(partPath, at)) {
            QVERIFY2(tool.exitCode() == 0,
                     qPrintable(QStringLiteral("run %1: the tool ended before byte %2: %3")
                                    .arg(run)
                                    .arg(at)
                                    .arg(tool.outcome())));
            continue;
        }
        QElapsedTimer sinceSignal;
        ::kill(pid_t(tool.process.processId()), signal);
        sinceSignal.start();
        QVERIFY(tool.finish(10000));
        const qint64 ms = sinceSignal.elapsed();
        const QString where = QStringLiteral("run %1 (at byte %2): ").arg(run).arg(at);
        const bool complete = !tool.crashed() && tool.exitCode() == 0;
        QString problem =
            complete ? completeRunProblem(tool, work.path(), bigProgramme)
                     : incompleteRunProblem(tool, work.path(), bigProgramme, "interrupted");
        if (problem.isEmpty() && !complete && ms >= 2000) // at once, not at a timeout of its own
            problem = QStringLiteral("ended %1 ms after the signal").arg(ms);
        if (!problem.isEmpty()) {
            problems.append(where + problem);
        } else if (tool.exitCode() == 2) {
            ++landed;
            qInfo("run %d: ended %lld ms after the signal at byte %lld", run, ms, at);
        } else {
            qInfo("run %d: complete before the signal at byte %lld came", run, at);
        }
    }
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    QVERIFY2(landed >= wanted,
             qPrintable(QStringLiteral("the signal came during the download in %1 of %2 runs")
                            .arg(landed)
                            .arg(run)));
}

// SIGKILL, as when the program is ended outright, at random points of the
// download, while several connections write into the part: no process of
// the tool's is left, and a retry continues the part to the served file.
void TestRtmpSoak::killedAtFullSpeed()
{
    QRandomGenerator64 random = rowRandom();
    const qint64 size = served[bigProgramme].size();
    const QString part = savedName(bigProgramme) + QStringLiteral(".part");
    QStringList problems;
    // As with the signals: a kill that comes only when the programme is
    // whole and saved leaves nothing to continue, and such a run is not
    // counted.
    constexpr int wanted = 6, maxRuns = 12;
    int landed = 0, run = 0;
    while (landed < wanted && run < maxRuns) {
        ++run;
        const qint64 at = 1'000'000 + qint64(random.bounded(quint64(size * 0.85)));
        QTemporaryDir work;
        const QString partPath = work.filePath(part);
        const QString where = QStringLiteral("run %1 (at byte %2): ").arg(run).arg(at);
        {
            Tool tool(work.path(), toolArgs(bigProgramme, server->rtmpHost(), 60, resumeBudget));
            const bool running = tool.runUntilSaved(partPath, at);
            if (running)
                ::kill(pid_t(tool.process.processId()), SIGKILL);
            QVERIFY(tool.finish(10000));
            if (!running || !QFile::exists(partPath)) {
                const QString problem =
                    completeProblem(work.filePath(savedName(bigProgramme)), bigProgramme);
                if (!problem.isEmpty())
                    problems.append(where + tool.outcome() + QStringLiteral(": ") + problem);
                continue;
            }
        }
        ++landed;
        if (!toolProcessesEnd(work.path())) {
            problems.append(where + QStringLiteral("processes of the tool's are left"));
            continue;
        }
        const qint64 kept = QFileInfo(partPath).size();
        Tool retry(work.path(), toolArgs(bigProgramme, server->rtmpHost(), 60, resumeBudget));
        QVERIFY2(retry.finish(120000), qPrintable(where + QStringLiteral("the retry did not end")));
        const QString problem = continuedRunProblem(retry, work.path(), bigProgramme);
        if (!problem.isEmpty())
            problems.append(where + problem);
        else
            qInfo("run %d: killed at byte %lld, a part of %lld bytes continued", run, at, kept);
    }
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    QVERIFY2(landed >= wanted,
             qPrintable(QStringLiteral("the kill came during the download in %1 of %2 runs")
                            .arg(landed)
                            .arg(run)));
}

void TestRtmpSoak::stallLongerThanTimeout()
{
    // The connection goes silent for longer than --timeout somewhere in the
    // programme; the tool gives it up and resumes on a new one.
    QRandomGenerator64 random = rowRandom();
    const int timeout = 2;
    const qint64 size = served[bigProgramme].size();
    // Within the first third: the first connection carries only that much
    // of the programme when the others fetch the rest (see --connections).
    // Twice: the second connection is another stretch's, which gives up on
    // a stall and leaves its stretch to the first; or, over one connection,
    // when nginx drops a frame before the stall, the tool fetches that
    // stretch again on a new connection, which then gets the stall.
    const qint64 at = size / 20 + qint64(random.bounded(quint64(size * 0.25)));
    const QString stall = QStringLiteral("stall@%1:%2").arg(at).arg(timeout + 2);
    FaultProxy proxy;
    QVERIFY2(proxy.start(server->rtmpHost(), {stall, stall}), qPrintable(proxy.errorString()));
    QTemporaryDir work;
    Tool tool(work.path(), toolArgs(bigProgramme, proxy.host(), timeout, resumeBudget));
    QVERIFY(tool.finish(120000));
    QVERIFY2(!tool.crashed(), qPrintable(tool.outcome() + QStringLiteral(": ") + tool.tail()));
    QVERIFY2(tool.exitCode() == 0, qPrintable(tool.outcome() + QStringLiteral(": ") + tool.tail()));
    QVERIFY2(!proxy.events(QStringLiteral("stalled after")).isEmpty(),
             qPrintable(proxy.log().join(QLatin1Char('\n'))));
    QVERIFY2(tool.err.contains("Connection lost at "), qPrintable(tool.tail()));
    const QString problem = completeProblem(work.filePath(savedName(bigProgramme)), bigProgramme);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void TestRtmpSoak::diskFull()
{
    // A quarter of the programme fits.
    const qint64 megabytes = served[bigProgramme].size() / 4 / 1000000;
    ScratchFs disk(ScratchFs::SmallTmpfs, megabytes);
    if (!disk.isMounted())
        QSKIP(qPrintable(QStringLiteral("a full disk needs a small file system of the test's own "
                                        "(a %1 MB tmpfs): %2")
                             .arg(megabytes)
                             .arg(disk.why)));
    Tool tool(disk.path(), toolArgs(bigProgramme, server->rtmpHost(), 60, resumeBudget));
    QVERIFY(tool.finish(60000));
    const QString problem = incompleteRunProblem(tool, disk.path(), bigProgramme);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const qint64 part =
        QFileInfo(QDir(disk.path()).filePath(savedName(bigProgramme) + QStringLiteral(".part")))
            .size();
    QVERIFY2(part > served[bigProgramme].size() / 8,
             qPrintable(QStringLiteral("%1 bytes").arg(part)));
}

void TestRtmpSoak::retryFindsAnEarlierPart_data()
{
    QTest::addColumn<Earlier>("earlier");
    QTest::addColumn<bool>("continued");

    QTest::newRow("attempt cut for good at a random point") << Earlier::CutForGood << true;
    QTest::newRow("attempt cut for good at 90 %") << Earlier::CutAt90 << true;
    QTest::newRow("part ending inside a tag") << Earlier::Truncated << true;
    QTest::newRow("part with garbage after its last whole tag") << Earlier::GarbageAppended << true;
    QTest::newRow("part of another programme under the same name")
        << Earlier::OtherProgramme << false;
    QTest::newRow("part damaged inside") << Earlier::Damaged << false;
    QTest::newRow("part held by a running tool") << Earlier::Held << false;
}

// The same arguments for every run of retryFindsAnEarlierPart (but the
// proxy's port): a short timeout and one resume attempt make a cut for good
// end a first run soon.
constexpr int earlierTimeout = 2, earlierAutoResume = 1;

void TestRtmpSoak::leaveEarlierPart(Earlier earlier, QRandomGenerator64 &random,
                                    const QString &workDir, EarlierRun *run)
{
    const QByteArray &file = served[bigProgramme];
    const qint64 size = file.size();
    const qint64 share = size / 20 + qint64(random.bounded(quint64(size * 0.9)));
    const QString partPath =
        QDir(workDir).filePath(savedName(bigProgramme) + QStringLiteral(".part"));
    switch (earlier) {
    case Earlier::CutForGood:
    case Earlier::CutAt90: {
        const qint64 cut = earlier == Earlier::CutAt90 ? size * 9 / 10 : share;
        qInfo("first attempt cut for good at byte %lld of %lld", cut, size);
        FaultProxy proxy;
        QVERIFY2(proxy.start(server->rtmpHost(), {QStringLiteral("cut@%1").arg(cut)},
                             QStringLiteral("refuse")),
                 qPrintable(proxy.errorString()));
        Tool first(workDir,
                   toolArgs(bigProgramme, proxy.host(), earlierTimeout, earlierAutoResume));
        QVERIFY(first.finish(60000));
        QVERIFY2(first.exitCode() == 2,
                 qPrintable(first.outcome() + QStringLiteral(": ") + first.tail()));
        break;
    }
    case Earlier::Truncated:
        QVERIFY(writeFile(partPath, file.left(share)));
        break;
    case Earlier::GarbageAppended: {
        QByteArray garbage(1 + int(random.bounded(200000)), Qt::Uninitialized);
        for (char &c : garbage)
            c = char(random.bounded(256));
        QVERIFY(writeFile(partPath, file.left(tagEndFrom(file, share)) + garbage));
        break;
    }
    case Earlier::OtherProgramme: {
        const QByteArray &other = served[2];
        QVERIFY(writeFile(partPath, other.left(tagEndFrom(other, other.size() / 2))));
        break;
    }
    case Earlier::Damaged: {
        QByteArray part = file.left(tagEndFrom(file, std::max<qint64>(share, size / 2)));
        part[tagEndFrom(file, part.size() / 2)] = char(0x55); // no tag type
        QVERIFY(writeFile(partPath, part));
        break;
    }
    case Earlier::Held: {
        // A tool on a slow link is still saving the programme.
        run->slowLink = std::make_unique<FaultProxy>();
        QVERIFY2(
            run->slowLink->start(server->rtmpHost(), {}, QStringLiteral("pass"), {3'000'000, 0}),
            qPrintable(run->slowLink->errorString()));
        run->holder = std::make_unique<Tool>(workDir, toolArgs(bigProgramme, run->slowLink->host(),
                                                               earlierTimeout, earlierAutoResume));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(partPath).size() > 1'000'000, 20000);
        break;
    }
    }
    run->part = readFile(partPath);
    QVERIFY2(run->part.size() > 0, "no part before the second run");
}

void TestRtmpSoak::verifyContinued(const Tool &second, const FaultProxy &proxy,
                                   const QString &workDir, const QByteArray &before)
{
    const QByteArray &file = served[bigProgramme];
    const qint64 size = file.size();
    QVERIFY2(second.err.contains(QByteArray("Saving to " + savedName(bigProgramme).toUtf8() +
                                            "\nContinuing the part of an earlier run at ")),
             qPrintable(second.tail()));
    const QString problem = continuedRunProblem(second, workDir, bigProgramme);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // What the part held up to its last whole tag is not fetched again,
    // but for the overlap a resume asks for (up to one keyframe
    // interval) and what the first connection brings before the tool
    // knows the programme's name from its metadata and closes it (about
    // a second of the stream at full speed, less than an interval); a
    // resume counts a keyframe as reached only half a second after it,
    // which may add that much.
    qint64 kept = 13;
    while (kept < file.size() && kept + tagLength(file, kept) <= before.size() &&
           before.mid(kept, tagLength(file, kept)) == file.mid(kept, tagLength(file, kept)))
        kept += tagLength(file, kept);
    QVERIFY(before.left(kept) == file.left(kept));
    const qint64 missing = size - std::min(kept, size);
    // Continuing takes two connections: the one that brings the
    // metadata, and the resumed one. A long rest is fetched over more
    // (see --connections), each joined to the one before where they
    // meet; and when nginx dropped a frame on the way (more often under
    // the sanitizers' slower reads), the tool fetches that stretch again
    // on a connection of its own. Each connection may cost up to a
    // keyframe interval beyond what was missing, and no more.
    const qint64 sent = serverTraffic(proxy).bytes;
    const int connections = int(proxy.events(QStringLiteral("accepted")).size());
    const qint64 bound = missing + connections * keyframeGap(file) + 512 * 1024;
    qInfo("part of %lld bytes; the second run got %lld bytes from the server for %lld "
          "missing over %d connections (bound %lld; a fresh start: %lld)%s",
          qint64(before.size()), sent, missing, connections, bound, size,
          connections > 2 ? qPrintable(QStringLiteral(": ") + second.tail()) : "");
    QVERIFY2(sent <= bound, qPrintable(QStringLiteral("%1 bytes sent: %2")
                                           .arg(sent)
                                           .arg(proxy.log().join(QStringLiteral(" | ")))));
}

void TestRtmpSoak::verifyLeftAlone(Earlier earlier, const Tool &second, const QString &workDir,
                                   EarlierRun &run)
{
    const QString fresh =
        QString::fromUtf8(programmes[bigProgramme].title) + QStringLiteral("-9001 (2).flv");
    QVERIFY2(second.err.contains(QByteArray("Saving to " + fresh.toUtf8() + "\n")),
             qPrintable(second.tail()));
    QVERIFY2(second.err.contains(earlier == Earlier::Held ? "Not saving into " : "Not continuing "),
             qPrintable(second.tail()));
    const QString problem = completeProblem(QDir(workDir).filePath(fresh), bigProgramme);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const QString partPath =
        QDir(workDir).filePath(savedName(bigProgramme) + QStringLiteral(".part"));
    if (!run.holder) {
        QVERIFY2(readFile(partPath) == run.part, "the earlier part was changed");
        return;
    }
    ::kill(pid_t(run.holder->process.processId()), SIGTERM);
    QVERIFY(run.holder->finish(10000));
    QVERIFY2(run.holder->exitCode() == 2,
             qPrintable(run.holder->outcome() + QStringLiteral(": ") + run.holder->tail()));
    const QString held = partProblem(partPath, served[bigProgramme]);
    QVERIFY2(held.isEmpty(), qPrintable(held));
}

// A second run for a programme finds the .part that an earlier one left:
// one that is the start of the stream is continued (exact, and the server
// sends little more than what was missing); any other is left as it is, and
// the programme is saved anew under a free name.
void TestRtmpSoak::retryFindsAnEarlierPart()
{
    QFETCH(Earlier, earlier);
    QFETCH(bool, continued);

    QRandomGenerator64 random = rowRandom();
    QTemporaryDir work;
    QVERIFY(work.isValid());
    EarlierRun run;
    leaveEarlierPart(earlier, random, work.path(), &run);
    if (QTest::currentTestFailed())
        return;

    FaultProxy proxy;
    QVERIFY2(proxy.start(server->rtmpHost()), qPrintable(proxy.errorString()));
    Tool second(work.path(),
                toolArgs(bigProgramme, proxy.host(), earlierTimeout, earlierAutoResume));
    QVERIFY(second.finish(120000));
    QVERIFY2(proxy.stop(), qPrintable(proxy.errorString()));
    QVERIFY2(!second.crashed() && second.exitCode() == 0,
             qPrintable(second.outcome() + QStringLiteral(": ") + second.tail()));
    if (continued)
        verifyContinued(second, proxy, work.path(), run.part);
    else
        verifyLeftAlone(earlier, second, work.path(), run);
}

void TestRtmpSoak::breaksInEveryStretch_data()
{
    // The rules the proxy gives its connections in the order it accepts
    // them: the first three are the stretches' own (the first stretch's,
    // then those of the two later ones, which start together, in either
    // order), later ones the stretches' resumes.
    QTest::addColumn<QStringList>("pattern");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("rounds");

    const QString cut = QStringLiteral("cut"), stall = QStringLiteral("stall"),
                  pass = QStringLiteral("pass");
    const int cutRounds = std::max(2, totalCuts / 10);
    const int stallRounds = std::max(1, totalCuts / 50);
    QTest::newRow("a cut in each stretch") << QStringList{cut, cut, cut} << 10 << cutRounds;
    QTest::newRow("two cuts in each stretch")
        << QStringList{cut, cut, cut, cut, cut, cut} << 10 << cutRounds;
    QTest::newRow("a stall in a later stretch") << QStringList{pass, stall} << 2 << stallRounds;
    QTest::newRow("a stall in each later stretch")
        << QStringList{pass, stall, stall} << 2 << stallRounds;
    QTest::newRow("a stall in every stretch")
        << QStringList{stall, stall, stall} << 2 << stallRounds;
    QTest::newRow("a stall in a later stretch, cuts in the others")
        << QStringList{cut, stall, cut, cut} << 2 << stallRounds;
}

// The proxy's rules for one run of breaksInEveryStretch. A stretch's own
// connection carries about a third of the programme, and is broken within
// that; a resume carries what is left of its stretch, and is broken within
// a tenth. A random byte lies inside a message nearly always. None comes
// before 64 kB: a break before any media came is a failure to connect.
static QStringList breakPlan(const QStringList &pattern, QRandomGenerator64 &random, qint64 size,
                             int stallSeconds)
{
    QStringList plan;
    for (int i = 0; i < pattern.size(); ++i) {
        const qint64 within = qint64(size * (i < 3 ? 0.3 : 0.1)) - 64 * 1024;
        const qint64 at = 64 * 1024 + qint64(random.bounded(quint64(within)));
        if (pattern[i] == QLatin1String("cut"))
            plan.append(QStringLiteral("cut@%1").arg(at));
        else if (pattern[i] == QLatin1String("stall"))
            plan.append(QStringLiteral("stall@%1:%2").arg(at).arg(stallSeconds));
        else
            plan.append(QStringLiteral("pass"));
    }
    return plan;
}

QString TestRtmpSoak::sentProblem(const ServerTraffic &traffic, qint64 bound,
                                  const FaultProxy &proxy) const
{
    if (traffic.bytes < 0)
        return QStringLiteral("a connection through the proxy did not end: ") +
               proxy.log().join(QStringLiteral(" | "));
    if (traffic.bytes > bound)
        return QStringLiteral("the server sent %1 bytes over %2 connections, more than %3: %4")
            .arg(traffic.bytes)
            .arg(traffic.connections)
            .arg(bound)
            .arg(proxy.log().join(QStringLiteral(" | ")));
    return {};
}

void TestRtmpSoak::runWithBreaks(const QStringList &plan, int timeout, int autoResume,
                                 int stallSeconds, BreaksTally *tally)
{
    const QString where =
        QStringLiteral("run %1 (%2): ").arg(tally->runs).arg(plan.join(QLatin1Char(',')));
    FaultProxy proxy;
    QVERIFY2(proxy.start(server->rtmpHost(), plan), qPrintable(proxy.errorString()));
    QTemporaryDir work;
    QVERIFY(work.isValid());
    Tool tool(work.path(), toolArgs(bigProgramme, proxy.host(), timeout, autoResume, true));
    QVERIFY2(tool.finish(240000),
             qPrintable(where + QStringLiteral("the tool did not end: ") + tool.tail()));
    const ServerTraffic traffic = serverTraffic(proxy, (stallSeconds + 5) * 1000);
    const int landed = int(proxy.events(QStringLiteral("cut after")).size() +
                           proxy.events(QStringLiteral("stalled after")).size());
    tally->landed += landed;
    // Fetching a stretch again after nginx dropped a frame costs as a
    // break does.
    const int fetchedAgain = int(tool.err.count("Frames went missing"));
    tally->refetches += fetchedAgain;

    const QList<Keyframe> starts = stretchStarts(tool.err, bigKeyframes);
    if (starts.size() >= 2)
        ++tally->threeStretches;
    static const QRegularExpression lost(QStringLiteral("Connection lost at ([0-9.]+) sec"));
    for (auto m = lost.globalMatch(QString::fromUtf8(tool.err)); m.hasNext();)
        ++tally->brokenIn[std::min(2, stretchOf(m.next().captured(1).toDouble(), starts))];

    QString problem = completeRunProblem(tool, work.path(), bigProgramme);
    if (problem.isEmpty()) {
        ++tally->exact;
        const int breaks = landed + fetchedAgain;
        const qint64 bound = serverBound(served[bigProgramme].size(), breaks, traffic.connections);
        tally->mostOfBound = std::max(tally->mostOfBound, double(traffic.bytes) / double(bound));
        problem = sentProblem(traffic, bound, proxy);
        if (!problem.isEmpty())
            problem = QStringLiteral("with %1 breaks, ").arg(breaks) + problem;
    }
    if (!problem.isEmpty())
        tally->problems.append(where + problem);
    QVERIFY2(proxy.stop(), qPrintable(proxy.errorString()));
}

// Breaks in every stretch of a download over three connections, at full
// speed: each stretch resumes on its own from its last checked keyframe,
// and the file comes out as served, for no more of the server's bytes than
// the breaks cost.
void TestRtmpSoak::breaksInEveryStretch()
{
    QFETCH(QStringList, pattern);
    QFETCH(int, timeout);
    QFETCH(int, rounds);

    QRandomGenerator64 random = rowRandom();
    // Each stretch has a resume attempt for every break the plan holds.
    const int autoResume = int(pattern.size()) + 2;
    // A stall lasts longer than the tool waits for a silent connection.
    const int stallSeconds = timeout + 2;
    int disturbances = 0, laterDisturbed = 0;
    for (int i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != QLatin1String("pass")) {
            ++disturbances;
            laterDisturbed += i == 1 || i == 2 ? 1 : 0;
        }
    }
    const bool firstDisturbed = pattern[0] != QLatin1String("pass");
    BreaksTally tally;
    QElapsedTimer clock;
    clock.start();
    // A rule meant for a resume finds its stretch done when it lies past the
    // stretch's end, and one meant for a stretch goes to a resume when a
    // break came before that stretch started; rounds go on until enough
    // came.
    const int wanted = rounds * disturbances;
    const int maxRuns = 3 * rounds + 2;
    while ((tally.runs < rounds || tally.landed < wanted) && tally.runs < maxRuns) {
        ++tally.runs;
        runWithBreaks(breakPlan(pattern, random, served[bigProgramme].size(), stallSeconds),
                      timeout, autoResume, stallSeconds, &tally);
        if (QTest::currentTestFailed())
            return;
    }
    qInfo("%s: %d runs (%d over three stretches), %d breaks of %d planned came, breaks told in "
          "the stretches: %d, %d, %d; %d exact files, %d stretches fetched again, at most %.0f %% "
          "of the bound on the server's bytes, %.1f s",
          QTest::currentDataTag(), tally.runs, tally.threeStretches, tally.landed,
          tally.runs * disturbances, tally.brokenIn[0], tally.brokenIn[1], tally.brokenIn[2],
          tally.exact, tally.refetches, tally.mostOfBound * 100, clock.elapsed() / 1000.0);
    QVERIFY2(tally.problems.isEmpty(), qPrintable(tally.problems.join(QLatin1Char('\n'))));
    QVERIFY2(tally.landed >= wanted,
             qPrintable(QStringLiteral("only %1 of %2 breaks came in %3 runs")
                            .arg(tally.landed)
                            .arg(wanted)
                            .arg(tally.runs)));
    // The tool tells each break with the time where its stretch broke off:
    // every stretch that the plan breaks must have been broken and resumed.
    QVERIFY2(!firstDisturbed || tally.brokenIn[0] > 0,
             qPrintable(
                 QStringLiteral("no break told in the first stretch in %1 runs").arg(tally.runs)));
    const int laterBroken = (tally.brokenIn[1] > 0 ? 1 : 0) + (tally.brokenIn[2] > 0 ? 1 : 0);
    QVERIFY2(laterBroken >= laterDisturbed,
             qPrintable(QStringLiteral("breaks told in %1 of the later stretches in %2 runs, "
                                       "for %3 broken")
                            .arg(laterBroken)
                            .arg(tally.runs)
                            .arg(laterDisturbed)));
}

void TestRtmpSoak::killedWhileStretchesRun_data()
{
    // Where the kill comes, in what is still to come once each stretch has
    // its start saved.
    QTest::addColumn<double>("from");
    QTest::addColumn<double>("to");

    QTest::newRow("anywhere but in the last tenth") << 0.0 << 0.9;
    // Where the earlier stretches may have reached the next one's start
    // and wait for it.
    QTest::newRow("in the last fifth") << 0.8 << 0.99;
}

// SIGKILL while three stretches write into the part: the part keeps every
// stretch's start, and a retry in the same folder continues each stretch
// to the served file.
void TestRtmpSoak::killedWhileStretchesRun()
{
    QFETCH(double, from);
    QFETCH(double, to);

    QRandomGenerator64 random = rowRandom();
    QStringList problems;
    // A kill that comes when the programme is whole leaves nothing to
    // continue, and such a run is not counted.
    const int wanted = std::max(4, totalCuts / 20), maxRuns = 2 * wanted + 2;
    int landed = 0, run = 0;
    QString lastTail;
    while (landed < wanted && run < maxRuns) {
        ++run;
        FaultProxy proxy;
        QVERIFY2(proxy.start(server->rtmpHost()), qPrintable(proxy.errorString()));
        QTemporaryDir work;
        QVERIFY(work.isValid());
        const KillAt kill{run, from, to};
        KilledRun killed;
        killWhileStretchesRun(kill, random, work.path(), proxy, &killed);
        if (QTest::currentTestFailed())
            return;
        lastTail = killed.tail;
        landed += killed.landed ? 1 : 0;
        if (!killed.problem.isEmpty()) {
            problems.append(killed.problem);
            continue;
        }
        if (!killed.landed)
            continue;
        const QString where =
            QStringLiteral("run %1 (killed with %2 bytes on disk): ").arg(run).arg(killed.at);
        const QString problem = retryAfterKillProblem(work.path(), proxy, killed);
        if (!problem.isEmpty())
            problems.append(where + problem);
        QVERIFY2(proxy.stop(), qPrintable(proxy.errorString()));
    }
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    QVERIFY2(landed >= wanted,
             qPrintable(QStringLiteral("the kill came while three stretches ran in %1 of %2 runs; "
                                       "the last run: %3")
                            .arg(landed)
                            .arg(run)
                            .arg(lastTail)));
}

void TestRtmpSoak::killWhileStretchesRun(const KillAt &kill, QRandomGenerator64 &random,
                                         const QString &workDir, const FaultProxy &proxy,
                                         KilledRun *killed)
{
    const qint64 size = served[bigProgramme].size();
    const QString name = savedName(bigProgramme);
    const QString partPath = QDir(workDir).filePath(name + QStringLiteral(".part"));
    killed->run = kill.run;
    Tool tool(workDir, toolArgs(bigProgramme, proxy.host(), 60, resumeBudget));
    bool running = untilThreeStretchesRun(tool, partPath, &killed->starts, false);
    if (running) {
        const qint64 saved = savedBytes(partPath);
        killed->at = saved + qint64((size - saved) * kill.from) +
                     qint64(random.bounded(quint64(
                         std::max<qint64>(1, qint64((size - saved) * (kill.to - kill.from))))));
        running = tool.runUntilSaved(partPath, killed->at);
    }
    if (running)
        ::kill(pid_t(tool.process.processId()), SIGKILL);
    QVERIFY(tool.finish(10000));
    killed->tail = tool.tail();
    // Near the end, the tool may finish between the last look at the part
    // and the kill.
    if (!running || tool.process.exitStatus() == QProcess::NormalExit) {
        const QString problem = tool.exitCode() == 0
                                    ? completeProblem(QDir(workDir).filePath(name), bigProgramme)
                                    : tool.outcome() + QStringLiteral(": ") + tool.tail();
        if (!problem.isEmpty())
            killed->problem = QStringLiteral("run %1, not killed: ").arg(kill.run) + problem;
        return;
    }
    killed->landed = true;
    const QString where =
        QStringLiteral("run %1 (killed with %2 bytes on disk): ").arg(kill.run).arg(killed->at);
    if (!toolProcessesEnd(workDir)) {
        killed->problem = where + QStringLiteral("processes of the tool's are left");
        return;
    }
    const QString kept = stretchesKeptProblem(partPath, killed->starts);
    if (!kept.isEmpty())
        killed->problem = where + kept;
}

QString TestRtmpSoak::retryAfterKillProblem(const QString &workDir, const FaultProxy &proxy,
                                            const KilledRun &killed)
{
    const qint64 size = served[bigProgramme].size();
    const QString partPath =
        QDir(workDir).filePath(savedName(bigProgramme) + QStringLiteral(".part"));
    const qint64 onDisk = savedBytes(partPath);
    const ServerTraffic before = serverTraffic(proxy, 10000);
    Tool retry(workDir, toolArgs(bigProgramme, proxy.host(), 60, resumeBudget));
    if (!retry.finish(120000))
        return QStringLiteral("the retry did not end: ") + retry.tail();
    const ServerTraffic both = serverTraffic(proxy, 10000);
    const QString problem = continuedRunProblem(retry, workDir, bigProgramme);
    if (!problem.isEmpty())
        return problem;
    if (before.bytes < 0)
        return sentProblem(before, 0, proxy);
    // What the tool had received and not yet written when it was killed
    // (in its buffers, and what the system had taken in for its sockets)
    // is lost to any program, and does not count: the retry may fetch
    // what is missing from the part, and what the kill's break of each
    // stretch and the retry's connections cost.
    const ServerTraffic retried{both.bytes < 0 ? -1 : both.bytes - before.bytes,
                                both.connections - before.connections};
    const int breaks = int(killed.starts.size()) + 1;
    const qint64 missing = size - std::min(onDisk, size);
    const qint64 bound = serverBound(missing, breaks, retried.connections);
    const QString sent = sentProblem(retried, bound, proxy);
    if (!sent.isEmpty())
        return QStringLiteral("the retry, for %1 missing: ").arg(missing) + sent;
    qInfo("run %d: killed with %lld bytes on disk, stretches from 0, %s s; %lld bytes "
          "received and not kept at the kill; the retry got %lld bytes for %lld missing "
          "over %d connections (bound %lld)",
          killed.run, onDisk, qPrintable(secondsOf(killed.starts)), before.bytes - onDisk,
          retried.bytes, missing, retried.connections, bound);
    return {};
}

void TestRtmpSoak::serverGoneWhileStretchesRun_data()
{
    QTest::addColumn<Gone>("gone");

    QTest::newRow("each stretch cut, every later connection refused") << Gone::CutThenRefused;
    QTest::newRow("server stopped") << Gone::ServerStopped;
}

// The server gone for good while three stretches run: each stretch gives
// up after its resume attempts, the tool ends incomplete and the part keeps
// every stretch's start; with the server back, a retry continues each
// stretch to the served file.
void TestRtmpSoak::serverGoneWhileStretchesRun()
{
    QFETCH(Gone, gone);

    QRandomGenerator64 random = rowRandom();
    const qint64 size = served[bigProgramme].size();
    // A round in which the programme was whole before the server went (or
    // came whole from what was on its way), or the server went before three
    // stretches ran, tells nothing of this case, and is not counted.
    const int wanted = totalCuts >= 100 ? 3 : 1, maxRounds = 2 * wanted + 2;
    int landed = 0, round = 0;
    QString lastRound;
    while (landed < wanted && round < maxRounds) {
        ++round;
        QTemporaryDir work;
        QVERIFY(work.isValid());
        FaultProxy proxy;
        QStringList plan;
        if (gone == Gone::CutThenRefused) {
            // Past the first tenth, so that the later stretches have
            // started before the first connection breaks.
            for (int i = 0; i < 3; ++i)
                plan.append(QStringLiteral("cut@%1").arg(
                    size / 10 + qint64(random.bounded(quint64(size / 5)))));
            QVERIFY2(proxy.start(server->rtmpHost(), plan, QStringLiteral("refuse")),
                     qPrintable(proxy.errorString()));
        } else {
            QVERIFY2(proxy.start(server->rtmpHost()), qPrintable(proxy.errorString()));
        }
        GoneRound went;
        went.where = QStringLiteral("round %1 (%2): ")
                         .arg(round)
                         .arg(plan.isEmpty() ? QStringLiteral("stop") : plan.join(u','));
        Tool first(work.path(),
                   toolArgs(bigProgramme, proxy.host(), goneTimeout, goneAutoResume, true));
        goWhileStretchesRun(gone, random, first, work.path(), &went);
        if (QTest::currentTestFailed())
            return;
        if (!went.inTime || first.exitCode() == 0) {
            lastRound = went.where + first.outcome() + QStringLiteral(": ") + first.tail();
            if (first.exitCode() == 0) {
                const QString problem = completeRunProblem(first, work.path(), bigProgramme);
                QVERIFY2(problem.isEmpty(), qPrintable(went.where + problem));
            }
            if (!server->isRunning())
                QVERIFY2(server->start(), qPrintable(server->errorString()));
            continue;
        }
        ++landed;
        const QString problem = incompleteRunProblem(first, work.path(), bigProgramme);
        QVERIFY2(problem.isEmpty(), qPrintable(went.where + problem));
        const QString partPath = work.filePath(savedName(bigProgramme) + QStringLiteral(".part"));
        const QString kept = stretchesKeptProblem(partPath, went.starts);
        QVERIFY2(kept.isEmpty(), qPrintable(went.where + kept));
        went.onDisk = savedBytes(partPath);
        went.before = serverTraffic(proxy, 10000);
        QVERIFY2(went.before.bytes >= 0,
                 qPrintable(went.where + proxy.log().join(QStringLiteral(" | "))));
        QVERIFY2(proxy.stop(), qPrintable(proxy.errorString()));
        went.log = proxy.log();

        if (gone == Gone::ServerStopped)
            QVERIFY2(server->start(), qPrintable(server->errorString()));
        verifyRetryWithServerBack(round, work.path(), went);
        if (QTest::currentTestFailed())
            return;
    }
    QVERIFY2(landed >= wanted,
             qPrintable(QStringLiteral("the server went while three stretches ran in %1 of %2 "
                                       "rounds; the last: %3")
                            .arg(landed)
                            .arg(round)
                            .arg(lastRound)));
}

void TestRtmpSoak::goWhileStretchesRun(Gone gone, QRandomGenerator64 &random, Tool &first,
                                       const QString &workDir, GoneRound *went)
{
    const qint64 size = served[bigProgramme].size();
    const QString partPath =
        QDir(workDir).filePath(savedName(bigProgramme) + QStringLiteral(".part"));
    went->inTime = untilThreeStretchesRun(first, partPath, &went->starts, true);
    if (gone == Gone::ServerStopped && went->inTime) {
        // Early in what is still to come: what is on its way to the tool
        // when the server goes (in the proxy, and what the system holds
        // for the sockets on both sides of it) is up to several MB a
        // connection, and a stretch may well come whole from that.
        const qint64 saved = savedBytes(partPath);
        went->stoppedAt =
            saved + qint64(random.bounded(quint64(std::max<qint64>(1, (size - saved) / 4))));
        went->where += QStringLiteral("at %1 bytes on disk: ").arg(went->stoppedAt);
        went->inTime = first.runUntilSaved(partPath, went->stoppedAt);
        if (went->inTime) {
            // Frozen at once, then stopped: the stop takes a while, and
            // at full speed the stretches would end meanwhile.
            QVERIFY(server->signalWorkers(SIGSTOP));
            QVERIFY2(server->stop(), qPrintable(server->errorString()));
        }
    }
    QVERIFY2(first.finish(60000),
             qPrintable(went->where + QStringLiteral("the tool did not end: ") + first.tail()));
    QVERIFY2(!first.crashed(),
             qPrintable(went->where + first.outcome() + QStringLiteral(": ") + first.tail()));
}

void TestRtmpSoak::verifyRetryWithServerBack(int round, const QString &workDir,
                                             const GoneRound &went)
{
    const qint64 size = served[bigProgramme].size();
    FaultProxy back;
    QVERIFY2(back.start(server->rtmpHost()), qPrintable(back.errorString()));
    Tool retry(workDir, toolArgs(bigProgramme, back.host(), goneTimeout, goneAutoResume, true));
    QVERIFY2(retry.finish(120000),
             qPrintable(went.where + QStringLiteral("the retry did not end: ") + retry.tail()));
    const QString problem = continuedRunProblem(retry, workDir, bigProgramme);
    QVERIFY2(problem.isEmpty(), qPrintable(went.where + problem));
    const ServerTraffic after = serverTraffic(back, 10000);
    QVERIFY2(after.bytes >= 0, qPrintable(went.where + back.log().join(QStringLiteral(" | "))));
    const ServerTraffic both{went.before.bytes + after.bytes,
                             went.before.connections + after.connections};
    // Each stretch broke when the server went.
    const int breaks = int(went.starts.size()) + 1;
    const qint64 bound = serverBound(size, breaks, both.connections);
    qInfo("round %d: stretches from 0, %s s; %lld bytes on disk when the server went, %lld "
          "after the tool ended; the retry got %lld bytes for %lld missing; %lld bytes from "
          "the server over %d connections in all (bound %lld)",
          round, qPrintable(secondsOf(went.starts)), went.stoppedAt, went.onDisk, after.bytes,
          size - went.onDisk, both.bytes, both.connections, bound);
    QVERIFY2(both.bytes <= bound,
             qPrintable(went.where + QStringLiteral("%1 bytes sent: %2 | then: %3")
                                         .arg(both.bytes)
                                         .arg(went.log.join(QStringLiteral(" | ")),
                                              back.log().join(QStringLiteral(" | ")))));
}

QTEST_GUILESS_MAIN(TestRtmpSoak)
#include "tst_rtmp_soak.moc"
