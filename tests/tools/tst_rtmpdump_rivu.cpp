// rtmpdump-rivu against a real nginx with its RTMP module on 127.0.0.1,
// serving media made with ffmpeg: complete downloads frame for frame, the
// names it saves under, its failures and how it resumes after the server's
// worker is killed, stalled or the whole server restarted, paced and at full
// speed, and how it ends on a signal; a long programme over several
// connections at once, and what is left when one of them fails or the tool is
// killed while they run; whether more connections are kept where they do not
// pay; a long audio programme, let run freely, while the tool is not scheduled
// for a moment.
#include "crc.h"
#include "faultproxy.h"
#include "ffmpegrtmp.h"
#include "loopback.h"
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
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

struct Programme
{
    const char *kind;
    const char *id;
    const char *title; // UTF-8
    double seconds;
};

// Short, so that the suite stays fast; the ones that are broken off on
// purpose are played at a slow pace (--buffer), long enough that a break
// made part way lands in the middle however slow the machine is: the test
// sees 40 % and breaks with seconds of the programme still to come.
const Programme programmes[] = {
    {"video", "1001", "S\xc3\xa4\xc3\xa4tiedote", 3},
    {"video", "1002", "Uutiset: \"A/B\" <1|2>?*", 2},
    {"video", "1003", "", 2},
    {"audio", "2001", "\xc3\x84\xc3\xa4ni", 3},
    {"video", "1101", "Pitk\xc3\xa4 l\xc3\xa4hetys", 10},
    {"audio", "2101", "Radio-ohjelma", 10},
};

// A long programme for breaks at full speed: one encoded minute repeated (so
// that making it takes about a second), long enough that even at full speed
// the download lasts about a second, so that a break lands inside it.
const Programme longProgramme = {"video", "1201", "Pitk\xc3\xa4 elokuva", 60};
constexpr int longRepeats = 25;

// A long audio-only programme, two hours of small messages (some 300,000,
// 63 MB): without video it has no keyframe index, so only its stated size
// checks it and the server is let run freely. Made the same way, from two
// encoded minutes.
const Programme longAudio = {"audio", "2201", "Y\xc3\xb6ohjelma", 120};
constexpr int longAudioRepeats = 60;

// The pace of the programmes that a test breaks off: nginx sends a recorded
// stream only this far (plus one second) ahead of real time.
const QString slowBuffer = QStringLiteral("100");

// One run of the tool in a working directory of the test's own.
class Tool
{
public:
    void start(const QString &workDir, const QStringList &args)
    {
        if (fileSizeLimit > 0) {
            // As a full disk would: writes past the limit fail.
            const rlim_t limit = rlim_t(fileSizeLimit);
            process.setChildProcessModifier([limit] {
                rlimit l{limit, limit};
                setrlimit(RLIMIT_FSIZE, &l);
            });
        }
        process.setWorkingDirectory(workDir);
        process.setProgram(QStringLiteral(RTMPDUMP_RIVU));
        process.setArguments(args);
        clock.start();
        process.start();
    }
    // Everything the tool has written on standard error so far.
    QByteArray err()
    {
        stderrText += process.readAllStandardError();
        return stderrText;
    }
    bool finish(int timeoutMs)
    {
        const bool done =
            process.state() == QProcess::NotRunning || process.waitForFinished(timeoutMs);
        elapsedMs = clock.elapsed();
        err();
        return done;
    }
    int exitCode() const
    {
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    // The percentage of the last complete progress record, -1 before one.
    double lastPercent()
    {
        const QByteArray text = err();
        const int end = text.lastIndexOf("%)\r");
        if (end < 0)
            return -1;
        const int open = text.lastIndexOf('(', end);
        return open < 0 ? -1 : text.mid(open + 1, end - open - 1).toDouble();
    }
    ~Tool()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    QProcess process;
    QElapsedTimer clock;
    qint64 fileSizeLimit = 0; // bytes a file of the tool's may grow to; 0: no limit
    qint64 elapsedMs = 0;

private:
    QByteArray stderrText;
};

// A listening socket that never accepts: it tells whether anything tried to
// connect to it.
class Listener
{
public:
    Listener() : fd(listenOnLoopback(8, &port)) {}
    ~Listener()
    {
        if (fd >= 0)
            close(fd);
    }
    bool connectionAttempted()
    {
        const int c = accept(fd, nullptr, nullptr);
        if (c >= 0) {
            close(c);
            return true;
        }
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }

    int port = 0; // before fd, whose making sets it
    int fd = -1;
};

QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

QStringList filesIn(const QString &dir)
{
    return QDir(dir).entryList(QDir::Files, QDir::Name);
}

// Copies the streams of `piece` `repeats` times over into one FLV with a
// keyframe index, as ffmpeg writes it.
bool repeatFlv(const QString &piece, int repeats, const QString &title, const QString &path,
               QString *error)
{
    QProcess p;
    p.start(QStringLiteral("ffmpeg"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-nostdin"),
             QStringLiteral("-y"), QStringLiteral("-stream_loop"), QString::number(repeats - 1),
             QStringLiteral("-i"), QStringLiteral("file:") + piece, QStringLiteral("-c"),
             QStringLiteral("copy"), QStringLiteral("-metadata"), QStringLiteral("title=") + title,
             QStringLiteral("-flvflags"), QStringLiteral("add_keyframe_index"),
             QStringLiteral("-f"), QStringLiteral("flv"), QStringLiteral("file:") + path});
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        p.kill();
        p.waitForFinished(5000);
        *error =
            QStringLiteral("ffmpeg failed: ") + QString::fromLocal8Bit(p.readAllStandardError());
        return false;
    }
    return true;
}

// Where the FLV tags in `data` end: the offset after the last whole tag
// (header, data and size), walking from the file header on.
qsizetype wholeTagsEnd(const QByteArray &data)
{
    qsizetype pos = 13;
    while (pos + 11 <= data.size()) {
        const auto *d = reinterpret_cast<const uchar *>(data.constData() + pos);
        const qsizetype next = pos + 11 + ((d[1] << 16) | (d[2] << 8) | d[3]) + 4;
        if (next > data.size())
            break;
        pos = next;
    }
    return pos;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A file's record (empty: none).
QByteArray recordOf(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const ssize_t size = getxattr(name.constData(), rtmptool::PartRecord::attribute, nullptr, 0);
    if (size <= 0)
        return {};
    QByteArray value(size, Qt::Uninitialized);
    const ssize_t n =
        getxattr(name.constData(), rtmptool::PartRecord::attribute, value.data(), value.size());
    return value.left(std::max<ssize_t>(n, 0));
}

// Where each stretch in a file's record ends, by where it starts.
QMap<quint64, quint64> stretchEnds(const QString &path)
{
    std::vector<rtmptool::PartRecord::Stretch> stretches;
    QMap<quint64, quint64> ends;
    if (rtmptool::PartRecord::decode(recordOf(path).toStdString(), stretches)) {
        for (const auto &stretch : stretches)
            ends.insert(stretch.start, stretch.end());
    }
    return ends;
}

// The stretches of a file's record as "START-END", for messages.
QString recordText(const QString &path)
{
    QStringList text;
    const QMap<quint64, quint64> ends = stretchEnds(path);
    for (auto it = ends.cbegin(); it != ends.cend(); ++it)
        text.append(QStringLiteral("%1-%2").arg(it.key()).arg(it.value()));
    return text.isEmpty() ? QStringLiteral("none") : text.join(QStringLiteral(", "));
}

// A record that says `data` is what was saved from byte 0, in `pieces`
// pieces or so.
QByteArray recordFor(const QByteArray &data, qsizetype pieces)
{
    const qsizetype size = std::max<qsizetype>(1, data.size() / pieces);
    rtmptool::PartRecord::Stretch stretch;
    for (qsizetype at = 0; at < data.size(); at += size) {
        const QByteArray one = data.mid(at, size);
        stretch.pieces.emplace_back(
            one.size(),
            rtmptool::crc32Of(0, reinterpret_cast<const std::uint8_t *>(one.constData()),
                              std::size_t(one.size())));
    }
    return QByteArray::fromStdString(rtmptool::PartRecord::encode({stretch}));
}

// Where the data of the first frame of over 1000 bytes after `from` starts,
// 100 bytes in: a change there leaves every tag's size and every keyframe's
// place as they were.
qsizetype insideAFrame(const QByteArray &data, qsizetype from)
{
    qsizetype pos = 13;
    while (pos + 11 <= data.size()) {
        const auto *d = reinterpret_cast<const uchar *>(data.constData() + pos);
        const qsizetype size = (d[1] << 16) | (d[2] << 8) | d[3];
        if (pos >= from && size > 1000 && pos + 11 + size <= data.size())
            return pos + 11 + 100;
        pos += 11 + size + 4;
    }
    return -1;
}

} // namespace

class TestRtmpdumpRivu : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void completeDownload_data();
    void completeDownload();
    void diskFullBeforeTheEnd_data();
    void diskFullBeforeTheEnd();
    void existingFileNotOverwritten_data();
    void existingFileNotOverwritten();
    void earlierCompleteFile_data();
    void earlierCompleteFile();
    void earlierFilesAndRecords_data();
    void earlierFilesAndRecords();
    void badPageAddressRefusedBeforeConnecting_data();
    void badPageAddressRefusedBeforeConnecting();
    void failsWithinTimeout_data();
    void failsWithinTimeout();
    void brokenOffMidDownload_data();
    void brokenOffMidDownload();
    void brokenOffAtFullSpeed_data();
    void brokenOffAtFullSpeed();
    void severalConnections_data();
    void severalConnections();
    void killedWhileSeveralConnectionsRun_data();
    void killedWhileSeveralConnectionsRun();
    void killedAgainWhileContinuing();
    void firstSplitJudged_data();
    void firstSplitJudged();
    void stoppedWhileRunningFree();
    void stoppedOnASmallExt4_data();
    void stoppedOnASmallExt4();

private:
    QStringList toolArgs(const QString &kind, const QString &id, int timeout, int autoResume,
                         const QStringList &extra = {}) const;
    QString mediaFile(const QString &kind, const QString &id) const;
    void verifyComplete(Tool &tool, const QString &workDir, const QString &name,
                        const QString &source);
    void verifyPrefix(const QString &partFile, const QString &source);
    void verifyExactPart(const QString &partFile, const QString &source);
    void brokenOffAtFullSpeedOnce(const QString &breakBy, double share, int autoResume,
                                  bool lastAttempt, bool *disturbed);
    void severalConnectionsOnce(int connections, const QStringList &plan, int made,
                                const QByteArray &said, int withinMs, bool lastAttempt,
                                QString *disturbed);

    QTemporaryDir mediaDir;
    QTemporaryDir htmlDir;
    std::unique_ptr<RtmpServer> server;
};

void TestRtmpdumpRivu::initTestCase()
{
    QVERIFY(mediaDir.isValid());
    QVERIFY(htmlDir.isValid());
    for (const Programme &p : programmes) {
        QVERIFY(QDir(mediaDir.path()).mkpath(QString::fromLatin1(p.kind)));
        TestMedia::MediaRecipe recipe;
        recipe.title = text(p.title);
        recipe.seconds = p.seconds;
        recipe.video = QLatin1String(p.kind) == QLatin1String("video");
        QString error;
        QVERIFY2(
            TestMedia::makeFlv(mediaFile(QString::fromLatin1(p.kind), QString::fromLatin1(p.id)),
                               recipe, &error),
            qPrintable(error));
    }
    {
        QVERIFY(QDir(mediaDir.path()).mkpath(QStringLiteral("video")));
        TestMedia::MediaRecipe recipe;
        recipe.seconds = longProgramme.seconds;
        QString error;
        const QString piece = mediaDir.filePath(QStringLiteral("piece.flv"));
        QVERIFY2(TestMedia::makeFlv(piece, recipe, &error), qPrintable(error));
        QVERIFY2(
            repeatFlv(piece, longRepeats, text(longProgramme.title),
                      mediaFile(QStringLiteral("video"), QString::fromLatin1(longProgramme.id)),
                      &error),
            qPrintable(error));
        QFile::remove(piece);
    }
    server = std::make_unique<RtmpServer>(mediaDir.path(), htmlDir.path());
    // With nginx's own queue of 256 messages, a tool descheduled for some
    // tens of milliseconds on a busy machine (or forking under the
    // sanitizers) loses frames, fetches again and stops its other
    // connections, and the break a row plans may then never come. The rows
    // here judge breaks, splits and joins; lost frames are the soak's, over
    // nginx's own queue. (Measured under the sanitizers at a load of 24 on
    // 15 cores: losses in most runs with 256, none in three series with
    // 4096.)
    server->setOutQueue(4096);
    QVERIFY2(server->start(), qPrintable(server->errorString()));
}

void TestRtmpdumpRivu::cleanup()
{
    // A test that stalled or stopped the server leaves it serving again.
    if (server) {
        server->signalWorkers(SIGCONT);
        if (!server->isRunning())
            QVERIFY2(server->start(), qPrintable(server->errorString()));
    }
}

QString TestRtmpdumpRivu::mediaFile(const QString &kind, const QString &id) const
{
    return mediaDir.filePath(kind + QLatin1Char('/') + id + QStringLiteral(".flv"));
}

QStringList TestRtmpdumpRivu::toolArgs(const QString &kind, const QString &id, int timeout,
                                       int autoResume, const QStringList &extra) const
{
    return toolArguments(*server, kind, id, timeout, autoResume) + extra;
}

void TestRtmpdumpRivu::verifyComplete(Tool &tool, const QString &workDir, const QString &name,
                                      const QString &source)
{
    const QByteArray err = tool.err();
    QVERIFY2(tool.exitCode() == 0, err.constData());
    QVERIFY2(!err.contains("ERROR"), err.constData());
    // The name comes before the first progress record, on a line of its own.
    const int saving = err.indexOf(QByteArray("Saving to " + name.toUtf8() + '\n'));
    QVERIFY2(saving >= 0, err.constData());
    const int firstRecord = err.indexOf(" kB / ");
    QVERIFY2(firstRecord > saving, err.constData());
    const int lastRecordEnd = err.lastIndexOf('\r');
    QVERIFY(err.mid(0, lastRecordEnd + 1).endsWith(" (100.0%)\r"));

    QCOMPARE(filesIn(workDir).filter(QStringLiteral(".part")), QStringList());
    const QString saved = QDir(workDir).filePath(name);
    QVERIFY2(QFile::exists(saved), qPrintable(filesIn(workDir).join(QLatin1Char(' '))));

    QString error;
    const QStringList expected = TestMedia::packetList(source, &error);
    QVERIFY2(!expected.isEmpty(), qPrintable(error));
    const QStringList got = TestMedia::packetList(saved, &error);
    QCOMPARE(got.size(), expected.size());
    QCOMPARE(got, expected);
    // nginx passes the file's own tags on unchanged, so the saved file is
    // the served one byte for byte, metadata and header included.
    QFile a(saved), b(source);
    QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    QVERIFY(a.readAll() == b.readAll());
    // And it keeps a record that proves so to a later run.
    const rtmptool::RecordCheck record = rtmptool::checkPartRecord(a.handle());
    QVERIFY2(rtmptool::recordProvesWhole(record, std::uint64_t(a.size())),
             qPrintable(QStringLiteral("the record of %1 does not prove it whole").arg(saved)));
}

void TestRtmpdumpRivu::verifyPrefix(const QString &partFile, const QString &source)
{
    QString error;
    const QStringList expected = TestMedia::packetList(source, &error);
    QVERIFY2(!expected.isEmpty(), qPrintable(error));
    const QStringList got = TestMedia::packetList(partFile, &error);
    QVERIFY2(!got.isEmpty(), qPrintable(error));
    QVERIFY(got.size() < expected.size());
    QCOMPARE(got, expected.mid(0, got.size()));
}

void TestRtmpdumpRivu::completeDownload_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("name");

    QTest::newRow("video with a Finnish title") << QStringLiteral("video") << QStringLiteral("1001")
                                                << text("S\xc3\xa4\xc3\xa4tiedote-1001.flv");
    QTest::newRow("title with characters forbidden in file names")
        << QStringLiteral("video") << QStringLiteral("1002")
        << QStringLiteral("Uutiset_ _A_B_ _1_2___-1002.flv");
    QTest::newRow("no title") << QStringLiteral("video") << QStringLiteral("1003")
                              << QStringLiteral("1003.flv");
    QTest::newRow("audio only") << QStringLiteral("audio") << QStringLiteral("2001")
                                << text("\xc3\x84\xc3\xa4ni-2001.flv");
}

void TestRtmpdumpRivu::completeDownload()
{
    QFETCH(QString, kind);
    QFETCH(QString, id);
    QFETCH(QString, name);

    QTemporaryDir work;
    Tool tool;
    tool.start(work.path(), toolArgs(kind, id, 10, 5));
    QVERIFY(tool.finish(30000));
    verifyComplete(tool, work.path(), name, mediaFile(kind, id));
}

void TestRtmpdumpRivu::diskFullBeforeTheEnd_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("id");
    QTest::addColumn<double>("share"); // of the file that fits on the disk

    QTest::newRow("video, half fits") << QStringLiteral("video") << QStringLiteral("1001") << 0.5;
    QTest::newRow("video, all but its last tags fit")
        << QStringLiteral("video") << QStringLiteral("1001") << 0.97;
    QTest::newRow("audio, half fits") << QStringLiteral("audio") << QStringLiteral("2001") << 0.5;
    QTest::newRow("not even the header fits: no part left")
        << QStringLiteral("video") << QStringLiteral("1001") << 0.0001;
}

// A short programme is written out in one go when the server's stream ends:
// a disk that fills up then leaves the file short of its end, and the run
// is incomplete however the server ended the stream.
void TestRtmpdumpRivu::diskFullBeforeTheEnd()
{
    QFETCH(QString, kind);
    QFETCH(QString, id);
    QFETCH(double, share);

    const QString source = mediaFile(kind, id);
    QTemporaryDir work;
    Tool tool;
    tool.fileSizeLimit = qint64(share * double(QFileInfo(source).size()));
    tool.start(work.path(), toolArgs(kind, id, 10, 5));
    QVERIFY(tool.finish(30000));
    // Incomplete with what checked out kept (2), or nothing of it worth
    // keeping (1); never complete.
    QVERIFY2(tool.exitCode() == 2 || tool.exitCode() == 1, tool.err().constData());
    QVERIFY2(tool.err().contains("cannot write "), tool.err().constData());
    QVERIFY2(!tool.err().contains("Download complete"), tool.err().constData());
    QVERIFY(QDir(work.path()).entryList({QStringLiteral("*.flv")}).isEmpty());
    const QStringList parts = QDir(work.path()).entryList({QStringLiteral("*.flv.part")});
    QCOMPARE(parts.size(), tool.exitCode() == 2 ? 1 : 0);
    if (!parts.isEmpty())
        verifyExactPart(work.filePath(parts.front()), source);
}

void TestRtmpdumpRivu::existingFileNotOverwritten_data()
{
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("name");

    const QString base = text("S\xc3\xa4\xc3\xa4tiedote-1001");
    QTest::newRow("the name is taken")
        << QStringList{base + QStringLiteral(".flv")} << base + QStringLiteral(" (2).flv");
    QTest::newRow("the next name is an unfinished download")
        << QStringList{base + QStringLiteral(".flv"), base + QStringLiteral(" (2).flv.part")}
        << base + QStringLiteral(" (3).flv");
    QTest::newRow("only an unfinished download")
        << QStringList{base + QStringLiteral(".flv.part")} << base + QStringLiteral(" (2).flv");
}

void TestRtmpdumpRivu::existingFileNotOverwritten()
{
    QFETCH(QStringList, existing);
    QFETCH(QString, name);

    QTemporaryDir work;
    for (const QString &f : existing) {
        QFile file(work.filePath(f));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("olemassa");
    }
    Tool tool;
    tool.start(work.path(), toolArgs(QStringLiteral("video"), QStringLiteral("1001"), 10, 5));
    QVERIFY(tool.finish(30000));
    QVERIFY2(tool.exitCode() == 0, tool.err().constData());
    QVERIFY2(tool.err().contains(QByteArray("Saving to " + name.toUtf8() + '\n')),
             tool.err().constData());
    for (const QString &f : existing) {
        QFile file(work.filePath(f));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("olemassa"));
    }
    QString error;
    QCOMPARE(
        TestMedia::packetList(work.filePath(name), &error),
        TestMedia::packetList(mediaFile(QStringLiteral("video"), QStringLiteral("1001")), &error));
}

void TestRtmpdumpRivu::earlierCompleteFile_data()
{
    QTest::addColumn<QString>("earlier"); // what lies under the programme's name
    QTest::addColumn<bool>("used");

    QTest::newRow("the whole programme, saved by an earlier run: used")
        << QStringLiteral("saved") << true;
    // A copy does not take the record along: nothing proves it whole.
    QTest::newRow("the whole programme, copied: left") << QStringLiteral("whole") << false;
    QTest::newRow("another programme: left") << QStringLiteral("other") << false;
    QTest::newRow("cut short: left") << QStringLiteral("short") << false;
    QTest::newRow("with garbage after it: left") << QStringLiteral("garbage") << false;
    QTest::newRow("the size the metadata states, zeros from the middle on: left")
        << QStringLiteral("zeros") << false;
}

// A complete file of the programme that an earlier run saved (the program
// could not save it further) is used as it is when its record proves it
// and it checks out against the server's metadata; anything else under the
// name is left alone and the programme is fetched under the next free name.
void TestRtmpdumpRivu::earlierCompleteFile()
{
    QFETCH(QString, earlier);
    QFETCH(bool, used);

    // Long enough that a download would send far more than the start.
    const QString kind = QStringLiteral("video"), id = QString::fromLatin1(longProgramme.id);
    const QString base = text("Pitk\xc3\xa4 elokuva-1201");
    QFile served(mediaFile(kind, id));
    QVERIFY(served.open(QIODevice::ReadOnly));
    const QByteArray whole = served.readAll();
    QByteArray content = whole;
    QTemporaryDir work;
    const QString earlierName = base + QStringLiteral(".flv");
    if (earlier == QLatin1String("saved")) {
        Tool first;
        first.start(work.path(), toolArgs(kind, id, 10, 5));
        QVERIFY(first.finish(60000));
        verifyComplete(first, work.path(), earlierName, mediaFile(kind, id));
    } else if (earlier == QLatin1String("other")) {
        QFile other(mediaFile(QStringLiteral("audio"), QStringLiteral("2001")));
        QVERIFY(other.open(QIODevice::ReadOnly));
        content = other.readAll();
    } else if (earlier == QLatin1String("short")) {
        content.chop(1000);
    } else if (earlier == QLatin1String("garbage")) {
        content += QByteArray(4096, '\x5a');
    } else if (earlier == QLatin1String("zeros")) {
        content.replace(content.size() / 2, content.size() - content.size() / 2,
                        QByteArray(content.size() - content.size() / 2, '\0'));
    }
    if (earlier != QLatin1String("saved")) {
        QFile file(work.filePath(earlierName));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    FaultProxy proxy;
    QVERIFY2(proxy.start(server->rtmpHost()), qPrintable(proxy.errorString()));
    Tool tool;
    tool.start(work.path(), toolArguments(*server, kind, id, 10, 5, proxy.host()));
    QVERIFY(tool.finish(30000));
    QVERIFY2(tool.exitCode() == 0, tool.err().constData());
    {
        QFile file(work.filePath(earlierName));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(file.readAll() == content, "the earlier file was changed");
    }
    if (used) {
        QVERIFY2(tool.err().contains(QByteArray("Saving to " + earlierName.toUtf8() + '\n')),
                 tool.err().constData());
        QVERIFY2(tool.err().contains("it is used as it is"), tool.err().constData());
        QCOMPARE(filesIn(work.path()), QStringList{earlierName});
        // Nothing but the start of the stream came: the metadata, and what
        // the server sends with it before the tool closes the connection.
        QTRY_VERIFY_WITH_TIMEOUT(!proxy.events(QStringLiteral(": closed after")).isEmpty(), 5000);
        const QString closed = proxy.events(QStringLiteral(": closed after")).constFirst();
        const qint64 sent = closed.section(QStringLiteral("closed after "), 1)
                                .section(QLatin1Char(' '), 0, 0)
                                .toLongLong();
        QVERIFY2(sent > 0 && sent < (4 << 20), qPrintable(closed));
    } else {
        verifyComplete(tool, work.path(), base + QStringLiteral(" (2).flv"), mediaFile(kind, id));
    }
}

void TestRtmpdumpRivu::earlierFilesAndRecords_data()
{
    QTest::addColumn<bool>("complete");     // NAME.flv of an earlier run; else the part it left
    QTest::addColumn<bool>("frameChanged"); // 8 bytes inside a frame, after the record
    QTest::addColumn<QString>("record");    // its own, none, or one put in its place
    QTest::addColumn<bool>("taken");        // used or continued; else left as it is
    QTest::addColumn<QByteArray>("said");

    const QByteArray notSaved("is not what was saved into it from byte ");
    const QByteArray undecoded("its record of what was saved into it cannot be decoded");
    QTest::newRow("complete, as saved: used")
        << true << false << QStringLiteral("kept") << true << QByteArray("it is used as it is");
    QTest::newRow("complete, a frame changed: left")
        << true << true << QStringLiteral("kept") << false << notSaved;
    QTest::newRow("complete without a record: left")
        << true << false << QStringLiteral("none") << false
        << QByteArray("it holds no record of what was saved into it");
    QTest::newRow("complete without a record, a frame changed: left")
        << true << true << QStringLiteral("none") << false
        << QByteArray("it holds no record of what was saved into it");
    QTest::newRow("complete, a record of 9 kB that holds: used")
        << true << false << QStringLiteral("large") << true << QByteArray("it is used as it is");
    QTest::newRow("complete, a record of 9 kB, a frame changed: left")
        << true << true << QStringLiteral("large") << false << notSaved;
    QTest::newRow("complete, a random record: left")
        << true << false << QStringLiteral("random") << false << undecoded;
    QTest::newRow("complete, a record with forged counts: left")
        << true << false << QStringLiteral("forged") << false << undecoded;
    QTest::newRow("complete, another programme's record: left")
        << true << false << QStringLiteral("other") << false << notSaved + "0 on";

    QTest::newRow("a part, a frame changed: cut back before it")
        << false << true << QStringLiteral("kept") << true << notSaved;
    QTest::newRow("a part with a record of 9 kB, a frame changed: cut back before it")
        << false << true << QStringLiteral("large") << true << notSaved;
    QTest::newRow("a part, a random record: left")
        << false << false << QStringLiteral("random") << false << undecoded;
    QTest::newRow("a part, a record with forged counts: left")
        << false << false << QStringLiteral("forged") << false << undecoded;
    QTest::newRow("a part, another programme's record: left")
        << false << false << QStringLiteral("other") << false << notSaved + "0 on";
}

// Whatever an earlier run left under the programme's name, and whatever
// record it carries, a file reported complete is the served one, byte for
// byte; what is not taken is left as it was, record and all.
void TestRtmpdumpRivu::earlierFilesAndRecords()
{
    QFETCH(bool, complete);
    QFETCH(bool, frameChanged);
    QFETCH(QString, record);
    QFETCH(bool, taken);
    QFETCH(QByteArray, said);

    const QString kind = QStringLiteral("video"), id = QStringLiteral("1101");
    const QString base = text("Pitk\xc3\xa4 l\xc3\xa4hetys-1101");
    const QString source = mediaFile(kind, id);
    const QByteArray served = readAll(source);
    // tmpfs keeps attributes of up to 64 kB; the ext4 of 4 kB blocks that
    // may hold the temporary folder, 4 kB.
    QTemporaryDir work(QFileInfo::exists(QStringLiteral("/dev/shm"))
                           ? QStringLiteral("/dev/shm/rivu-earlier-XXXXXX")
                           : QString());
    QVERIFY(work.isValid());
    const QString earlier =
        work.filePath(base + (complete ? QStringLiteral(".flv") : QStringLiteral(".flv.part")));
    if (complete) {
        Tool first;
        first.start(work.path(), toolArgs(kind, id, 10, 5));
        QVERIFY(first.finish(60000));
        verifyComplete(first, work.path(), base + QStringLiteral(".flv"), source);
    } else {
        FaultProxy cutting;
        QVERIFY2(cutting.start(server->rtmpHost(),
                               {QStringLiteral("cut@%1").arg(served.size() / 2)},
                               QStringLiteral("refuse")),
                 qPrintable(cutting.errorString()));
        Tool first;
        first.start(work.path(), toolArguments(*server, kind, id, 10, 0, cutting.host()));
        QVERIFY(first.finish(60000));
        QVERIFY2(first.exitCode() == 2, first.err().constData());
    }
    QByteArray content = readAll(earlier);
    QVERIFY2(content.size() > served.size() / 4, qPrintable(QString::number(content.size())));
    QVERIFY(!recordOf(earlier).isEmpty());

    QByteArray put; // the record put in place of its own
    if (record == QLatin1String("large")) {
        put = recordFor(content, 750);
        QVERIFY(put.size() > 9000);
    } else if (record == QLatin1String("random")) {
        QRandomGenerator random(7);
        put.resize(900);
        for (char &c : put)
            c = char(random.bounded(256));
    } else if (record == QLatin1String("forged")) {
        put = QByteArray("RVS2") + QByteArray(8, '\0') + QByteArray("\x40\x42\x0f\x00", 4) +
              QByteArray("\x10\x00\x00\x00\x00\x00\x00\x00", 8) + QByteArray(4, '\0');
    } else if (record == QLatin1String("other")) {
        put = recordFor(readAll(mediaFile(QStringLiteral("audio"), QStringLiteral("2001"))), 20);
    }
    const QByteArray name = QFile::encodeName(earlier);
    if (record == QLatin1String("none"))
        QCOMPARE(removexattr(name.constData(), rtmptool::PartRecord::attribute), 0);
    else if (!put.isEmpty())
        QVERIFY2(setxattr(name.constData(), rtmptool::PartRecord::attribute, put.constData(),
                          std::size_t(put.size()), 0) == 0,
                 qPrintable(QStringLiteral("no room for a record of %1 bytes").arg(put.size())));
    if (frameChanged) {
        const qsizetype at = insideAFrame(content, content.size() * 6 / 10);
        QVERIFY(at > 0);
        QFile file(earlier);
        QVERIFY(file.open(QIODevice::ReadWrite) && file.seek(at));
        QByteArray changed = content.mid(at, 8);
        for (char &c : changed)
            c = char(c ^ 0x55);
        QCOMPARE(file.write(changed), qint64(8));
    }
    const QByteArray before = readAll(earlier);
    const QByteArray recordBefore = recordOf(earlier);

    Tool tool;
    tool.start(work.path(), toolArgs(kind, id, 10, 5));
    QVERIFY(tool.finish(60000));
    const QByteArray err = tool.err();
    const QString savedAs = base + (taken ? QStringLiteral(".flv") : QStringLiteral(" (2).flv"));
    if (tool.exitCode() == 0)
        QVERIFY2(readAll(work.filePath(savedAs)) == served,
                 qPrintable(QStringLiteral("a file reported complete is not the served one\n") +
                            QString::fromUtf8(err)));
    QVERIFY2(tool.exitCode() == 0, err.constData());
    QVERIFY2(err.contains(QByteArray("Saving to " + savedAs.toUtf8() + '\n')), err.constData());
    QVERIFY2(err.contains(said), err.constData());
    if (!taken) {
        QVERIFY2(readAll(earlier) == before, "the earlier file was changed");
        QCOMPARE(recordOf(earlier), recordBefore);
    }
}

void TestRtmpdumpRivu::badPageAddressRefusedBeforeConnecting_data()
{
    QTest::addColumn<QString>("address");

    QTest::newRow("https") << QStringLiteral("https://127.0.0.1/video/1001");
    QTest::newRow("other kind") << QStringLiteral("http://127.0.0.1/radio/1001");
    QTest::newRow("no identifier") << QStringLiteral("http://127.0.0.1/video/");
    QTest::newRow("trailing slash") << QStringLiteral("http://127.0.0.1/video/1001/");
    QTest::newRow("query") << QStringLiteral("http://127.0.0.1/video/1001?t=5");
    QTest::newRow("blank in identifier") << QStringLiteral("http://127.0.0.1/video/10 01");
    QTest::newRow("path in identifier") << QStringLiteral("http://127.0.0.1/video/../../etc");
    QTest::newRow("search page") << QStringLiteral(
        "http://127.0.0.1/haku//uusimmat/hakusana/uutiset/media/video");
}

void TestRtmpdumpRivu::badPageAddressRefusedBeforeConnecting()
{
    QFETCH(QString, address);

    Listener listener;
    QVERIFY(listener.port > 0);
    QTemporaryDir work;
    Tool tool;
    tool.start(work.path(),
               {QStringLiteral("--rtmp"),
                QStringLiteral("rtmp://127.0.0.1:%1/TuvilaServer").arg(listener.port),
                QStringLiteral("--swfUrl"), QStringLiteral("http://127.0.0.1/player/x.swf"),
                QStringLiteral("--timeout"), QStringLiteral("5"), QStringLiteral("--autoResume"),
                QStringLiteral("5"), QStringLiteral("--pageUrl"), address});
    QVERIFY(tool.finish(10000));
    QCOMPARE(tool.exitCode(), 1);
    const QByteArray err = tool.err();
    QVERIFY2(err.startsWith("ERROR: a programme page address must be http://HOST/video/ID"),
             err.constData());
    QVERIFY2(err.contains(address.toUtf8()), err.constData());
    QVERIFY(!listener.connectionAttempted());
    QCOMPARE(filesIn(work.path()), QStringList());
}

void TestRtmpdumpRivu::failsWithinTimeout_data()
{
    QTest::addColumn<QString>("rtmpUrl"); // empty: the test server's
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("stallServer");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("minMs");
    QTest::addColumn<int>("maxMs");

    // A refusal ends the tool at once: well before the timeout of 10 s.
    QTest::newRow("closed port")
        << QStringLiteral("rtmp://127.0.0.1:%1/TuvilaServer").arg(RtmpServer::freePort())
        << QStringLiteral("1001") << false << 10 << QStringLiteral("Connection refused") << 0
        << 5000;
    QTest::newRow("unknown programme")
        << QString() << QStringLiteral("9999") << false << 10
        << QStringLiteral("NetStream.Play.StreamNotFound") << 0 << 5000;
    // The kernel still accepts connections for a stopped worker, so only the
    // timeout ends the wait for the server's answer: not before it, and well
    // before a second one would end.
    QTest::newRow("stalled server") << QString() << QStringLiteral("1001") << true << 4
                                    << QStringLiteral("no answer within 4 s") << 3900 << 7000;
}

void TestRtmpdumpRivu::failsWithinTimeout()
{
    QFETCH(QString, rtmpUrl);
    QFETCH(QString, id);
    QFETCH(bool, stallServer);
    QFETCH(int, timeout);
    QFETCH(QString, reason);
    QFETCH(int, minMs);
    QFETCH(int, maxMs);

    if (stallServer)
        QVERIFY(server->signalWorkers(SIGSTOP));
    QStringList args = toolArgs(QStringLiteral("video"), id, timeout, 5);
    if (!rtmpUrl.isEmpty())
        args[1] = rtmpUrl;
    QTemporaryDir work;
    Tool tool;
    tool.start(work.path(), args);
    QVERIFY(tool.finish(timeout * 1000 + 10000));
    const QByteArray err = tool.err();
    QVERIFY2(tool.exitCode() == 1, err.constData());
    const int error = err.indexOf("ERROR: ");
    QVERIFY2(error >= 0, err.constData());
    QVERIFY2(err.indexOf(reason.toUtf8(), error) > error, err.constData());
    QVERIFY2(tool.elapsedMs >= minMs && tool.elapsedMs <= maxMs,
             qPrintable(QStringLiteral("took %1 ms").arg(tool.elapsedMs)));
    QCOMPARE(filesIn(work.path()), QStringList());
}

void TestRtmpdumpRivu::brokenOffMidDownload_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("breakBy"); // kill, restart or stall
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("autoResume");
    QTest::addColumn<int>("exitCode");

    const QString video = text("Pitk\xc3\xa4 l\xc3\xa4hetys-1101.flv");
    const QString audio = QStringLiteral("Radio-ohjelma-2101.flv");
    QTest::newRow("worker killed: resumed") << QStringLiteral("video") << QStringLiteral("1101")
                                            << video << QStringLiteral("kill") << 5 << 5 << 0;
    // Without a keyframe index the server starts over; the tool drops what
    // it already saved.
    QTest::newRow("worker killed, audio only: resumed")
        << QStringLiteral("audio") << QStringLiteral("2101") << audio << QStringLiteral("kill") << 5
        << 5 << 0;
    QTest::newRow("server restarted: resumed once it is back")
        << QStringLiteral("video") << QStringLiteral("1101") << video << QStringLiteral("restart")
        << 5 << 5 << 0;
    QTest::newRow("worker killed, resuming off: incomplete")
        << QStringLiteral("video") << QStringLiteral("1101") << video << QStringLiteral("kill") << 5
        << 0 << 2;
    QTest::newRow("worker stalled: incomplete after the timeouts")
        << QStringLiteral("video") << QStringLiteral("1101") << video << QStringLiteral("stall")
        << 3 << 1 << 2;
}

void TestRtmpdumpRivu::brokenOffMidDownload()
{
    QFETCH(QString, kind);
    QFETCH(QString, id);
    QFETCH(QString, name);
    QFETCH(QString, breakBy);
    QFETCH(int, timeout);
    QFETCH(int, autoResume);
    QFETCH(int, exitCode);

    QTemporaryDir work;
    Tool tool;
    tool.start(work.path(),
               toolArgs(kind, id, timeout, autoResume, {QStringLiteral("--buffer"), slowBuffer}));
    // Well into the programme, but with most of it still to come.
    QTRY_VERIFY_WITH_TIMEOUT(tool.lastPercent() >= 40, 15000);
    QVERIFY2(tool.lastPercent() < 75, tool.err().constData());

    QElapsedTimer sinceBreak;
    sinceBreak.start();
    if (breakBy == QLatin1String("kill")) {
        const QList<qint64> old = server->workerPids();
        QVERIFY(server->signalWorkers(SIGKILL));
        QVERIFY(server->waitForNewWorker(old));
    } else if (breakBy == QLatin1String("restart")) {
        QVERIFY2(server->stop(), qPrintable(server->errorString()));
        QVERIFY2(server->start(), qPrintable(server->errorString()));
    } else {
        QVERIFY(server->signalWorkers(SIGSTOP));
    }

    QVERIFY(tool.finish((autoResume + 2) * timeout * 1000 + 20000));
    const QByteArray err = tool.err();
    // The break came while the tool was still fetching: what follows judges
    // a broken download, not one that ended before the break.
    QVERIFY2(err.contains(autoResume > 0 ? "Connection lost at " : "ERROR: Download incomplete: "),
             err.constData());
    QVERIFY2(tool.exitCode() == exitCode, err.constData());
    // At most a few records a second.
    QVERIFY2(err.count('\r') <= 4 * (tool.elapsedMs / 1000 + 1) + 2, err.constData());

    if (exitCode == 0) {
        QVERIFY2(err.contains("Resumed after "), err.constData());
        verifyComplete(tool, work.path(), name, mediaFile(kind, id));
        return;
    }
    // Incomplete: the part saved so far stays under the temporary name and
    // holds the programme's first frames, each once.
    QVERIFY2(err.contains("\nERROR: Download incomplete: "), err.constData());
    QVERIFY(!QFile::exists(work.filePath(name)));
    verifyPrefix(work.filePath(name + QStringLiteral(".part")), mediaFile(kind, id));
    if (breakBy == QLatin1String("stall")) {
        // No data for one timeout, then one resume attempt of one timeout:
        // not given up before them, nor waited out for more attempts.
        const qint64 timeouts = (autoResume + 1) * timeout * 1000;
        QVERIFY2(sinceBreak.elapsed() >= timeouts - 1500 &&
                     sinceBreak.elapsed() < timeouts + 2 * timeout * 1000,
                 qPrintable(QStringLiteral("took %1 ms").arg(sinceBreak.elapsed())));
    }
}

void TestRtmpdumpRivu::brokenOffAtFullSpeed_data()
{
    QTest::addColumn<QString>("breakBy"); // kill, full (the disk) or a signal's name
    QTest::addColumn<double>("share");    // of the file saved when it breaks
    QTest::addColumn<int>("autoResume");

    QTest::newRow("worker killed early: resumed, the file exact")
        << QStringLiteral("kill") << 0.1 << 5;
    QTest::newRow("worker killed late: resumed, the file exact")
        << QStringLiteral("kill") << 0.7 << 5;
    QTest::newRow("worker killed, resuming off: an exact prefix")
        << QStringLiteral("kill") << 0.4 << 0;
    QTest::newRow("disk full: an exact prefix") << QStringLiteral("full") << 0.45 << 5;
    QTest::newRow("SIGTERM: incomplete at once, an exact prefix")
        << QStringLiteral("SIGTERM") << 0.3 << 5;
    QTest::newRow("SIGINT: incomplete at once, an exact prefix")
        << QStringLiteral("SIGINT") << 0.6 << 5;
    QTest::newRow("SIGHUP: incomplete at once, an exact prefix")
        << QStringLiteral("SIGHUP") << 0.5 << 5;
}

// No --buffer: the server sends as fast as the tool takes it once the saved
// file checks out, and a break can land anywhere, inside a message too.
void TestRtmpdumpRivu::brokenOffAtFullSpeed()
{
    QFETCH(QString, breakBy);
    QFETCH(double, share);
    QFETCH(int, autoResume);

    // When nginx drops a frame on a loaded machine, the tool fetches again
    // over a new connection, and a kill of the server's worker may then
    // come while that connection is being made instead of on a live stream:
    // such a run must end exact all the same, and the row is run again
    // until the kill broke a connection.
    for (int attempt = 1;; ++attempt) {
        bool disturbed = false;
        brokenOffAtFullSpeedOnce(breakBy, share, autoResume, attempt == 4, &disturbed);
        if (QTest::currentTestFailed() || !disturbed)
            return;
        qInfo("attempt %d: the kill came during a fetch again; once more", attempt);
    }
}

void TestRtmpdumpRivu::brokenOffAtFullSpeedOnce(const QString &breakBy, double share,
                                                int autoResume, bool lastAttempt, bool *disturbed)
{
    const QString kind = QStringLiteral("video"), id = QString::fromLatin1(longProgramme.id);
    const QString source = mediaFile(kind, id);
    const QString name = text("Pitk\xc3\xa4 elokuva-1201.flv");
    const QString part = name + QStringLiteral(".part");
    const qint64 breakAt = qint64(share * double(QFileInfo(source).size()));

    QTemporaryDir work;
    Tool tool;
    if (breakBy == QLatin1String("full"))
        tool.fileSizeLimit = breakAt;
    tool.start(work.path(), toolArgs(kind, id, 10, autoResume));
    QVERIFY(tool.process.waitForStarted(5000));
    if (breakBy == QLatin1String("full")) {
        QVERIFY(tool.finish(30000));
        QVERIFY2(tool.exitCode() == 2, tool.err().constData());
        QVERIFY2(tool.err().contains("\nERROR: Download incomplete: cannot write "),
                 tool.err().constData());
        verifyExactPart(work.filePath(part), source);
        return;
    }
    // Polled closely: the whole download takes about a second.
    QElapsedTimer waited;
    waited.start();
    while (savedBytes(work.filePath(part)) < breakAt && !tool.process.waitForFinished(0) &&
           waited.elapsed() < 30000)
        QThread::usleep(500);
    QVERIFY2(tool.process.state() == QProcess::Running, tool.err().constData());

    if (breakBy == QLatin1String("kill")) {
        QVERIFY(server->signalWorkers(SIGKILL));
        QVERIFY(tool.finish(60000));
        const QByteArray err = tool.err();
        if (!lastAttempt && tool.exitCode() == 0 && !err.contains("Connection lost at ") &&
            err.contains("fetching again from ")) {
            verifyComplete(tool, work.path(), name, source);
            *disturbed = true;
            return;
        }
        if (autoResume > 0) {
            QVERIFY2(err.contains("Connection lost at "), err.constData());
            verifyComplete(tool, work.path(), name, source);
        } else {
            QVERIFY2(tool.exitCode() == 2, err.constData());
            verifyExactPart(work.filePath(part), source);
        }
        return;
    }
    const int signal = breakBy == QLatin1String("SIGTERM")  ? SIGTERM
                       : breakBy == QLatin1String("SIGINT") ? SIGINT
                                                            : SIGHUP;
    QElapsedTimer sinceSignal;
    sinceSignal.start();
    ::kill(pid_t(tool.process.processId()), signal);
    QVERIFY(tool.process.waitForFinished(10000));
    const qint64 tookMs = sinceSignal.elapsed();
    tool.finish(0);
    const QByteArray err = tool.err();
    QVERIFY2(tool.exitCode() == 2, err.constData());
    QVERIFY2(err.contains("\nERROR: Download incomplete: interrupted"), err.constData());
    // At once: a tool that noticed the signal only at its next timeout
    // (10 s) or at the end of the programme would fail the rows above.
    QVERIFY2(tookMs < 2000, qPrintable(QStringLiteral("took %1 ms").arg(tookMs)));
    QVERIFY(!QFile::exists(work.filePath(name)));
    verifyExactPart(work.filePath(part), source);
}

void TestRtmpdumpRivu::severalConnections_data()
{
    QTest::addColumn<int>("connections");  // --connections; 0: the default
    QTest::addColumn<QStringList>("plan"); // the proxy's, one rule per connection
    QTest::addColumn<int>("made");         // connections asked of the proxy, at least
    QTest::addColumn<QByteArray>("said");  // on standard error
    QTest::addColumn<int>("withinMs");     // the download's longest time; 0: any

    const QByteArray split = "Fetching from ";
    const QByteArray alone = "; going on without it\n";
    const QByteArray resumed = "Connection lost at ";
    QTest::newRow("one connection")
        << 1 << QStringList() << 1 << QByteArray("Download complete") << 0;
    QTest::newRow("two connections") << 2 << QStringList() << 2 << split << 0;
    QTest::newRow("three by default") << 0 << QStringList() << 3 << split << 0;
    QTest::newRow("four connections") << 4 << QStringList() << 4 << split << 0;
    // A later stretch whose connection is refused tries again after growing
    // waits: its first seven tries are refused, so that the first stretch
    // reaches its start before it gets in, even as slowly as under the
    // sanitizers (there about 1.2 s for the 79 MB before the cut).
    QStringList refused{QStringLiteral("pass")};
    for (int i = 0; i < 7; ++i)
        refused << QStringLiteral("refuse");
    QTest::newRow("the second refused: the first takes its stretch over")
        << 2 << refused << 2 << alone << 0;
    QTest::newRow("the second cut inside a message: it resumes on its own")
        << 2 << QStringList{QStringLiteral("pass"), QStringLiteral("cut@3000001")} << 3 << resumed
        << 0;
    QTest::newRow("the first cut after the second started: it resumes and they join")
        << 2 << QStringList{QStringLiteral("cut@40000001")} << 3
        << QByteArray("Connection lost at ") << 0;
    QTest::newRow("the last of three cut: it resumes on its own")
        << 3
        << QStringList{QStringLiteral("pass"), QStringLiteral("pass"),
                       QStringLiteral("cut@2000001")}
        << 4 << resumed << 0;
    // The tool's timeout is 8 s here, the stall 60 s: the stalled stretch is
    // cut as soon as the first has gone on without it for a while, and
    // resumes at once, well before its timeout.
    QTest::newRow("the second stalled: it resumes while the first goes on")
        << 2 << QStringList{QStringLiteral("pass"), QStringLiteral("stall@3000001:60")} << 3
        << resumed << 40000;
}

// At full speed, each file the served one byte for byte whatever failed, and
// no process of the tool's left behind.
void TestRtmpdumpRivu::severalConnections()
{
    QFETCH(int, connections);
    QFETCH(QStringList, plan);
    QFETCH(int, made);
    QFETCH(QByteArray, said);
    QFETCH(int, withinMs);

    // nginx drops a frame now and then on a loaded machine, and the first
    // connection then fetches again from before the loss over a new one,
    // which it says; or a connection reaches the next stretch's start
    // before that one has saved anything. The proxy's rules go to its
    // connections in the order they come, so the fault the row plans for a
    // connection may then go to another or never come, and the row's own
    // case is not tried: such a run must still end exact, and the row is
    // run again, saying why, until it was undisturbed; the fourth run
    // judges whatever came.
    constexpr int attempts = 4;
    for (int attempt = 1;; ++attempt) {
        QString disturbed;
        severalConnectionsOnce(connections, plan, made, said, withinMs, attempt == attempts,
                               &disturbed);
        if (QTest::currentTestFailed() || disturbed.isEmpty())
            return;
        qInfo("attempt %d of %d did not try the row's case (%s); running it again", attempt,
              attempts, qPrintable(disturbed));
    }
}

// One run of a severalConnections row; in *disturbed why it did not try
// the row's case, when the row's text did not come because a stretch was
// fetched again or a planned fault did not come (never when `lastAttempt`:
// then the row fails).
void TestRtmpdumpRivu::severalConnectionsOnce(int connections, const QStringList &plan, int made,
                                              const QByteArray &said, int withinMs,
                                              bool lastAttempt, QString *disturbed)
{
    const QString kind = QStringLiteral("video"), id = QString::fromLatin1(longProgramme.id);
    const QString name = text("Pitk\xc3\xa4 elokuva-1201.flv");
    FaultProxy proxy;
    QVERIFY2(proxy.start(server->rtmpHost(), plan), qPrintable(proxy.errorString()));
    QStringList extra;
    if (connections > 0)
        extra << QStringLiteral("--connections") << QString::number(connections);
    QTemporaryDir work;
    Tool tool;
    tool.start(work.path(),
               toolArguments(*server, kind, id, withinMs > 0 ? 8 : 30, 5, proxy.host()) + extra);
    QVERIFY(tool.finish(120000));
    verifyComplete(tool, work.path(), name, mediaFile(kind, id));
    QTRY_VERIFY_WITH_TIMEOUT(processesIn(work.path()).isEmpty(), 5000);
    const QByteArray err = tool.err();
    if (connections == 1)
        QVERIFY2(!err.contains("Fetching from "), err.constData());
    // Every connection beyond the first is said (a stretch started, a
    // resume, or a stretch fetched again), or follows a refused one: a
    // stretch tries to connect again after each refusal.
    const int again = int(err.count("fetching again from ") + err.count("Connection lost at "));
    const int started = 1 + int(err.count("Fetching from "));
    const int refused = int(proxy.events(QStringLiteral(": refused")).size());
    const int asked = int(proxy.events(QStringLiteral(": accepted")).size()) + refused;
    QVERIFY2(asked <= started + again + refused,
             qPrintable(QStringLiteral("%1 connections, %2 stretches, %3 fetched again\n")
                            .arg(asked)
                            .arg(started)
                            .arg(again) +
                        QString::fromUtf8(err)));
    // At full speed a connection before a later one may reach its start
    // before it has saved anything, and go on into its stretch: the fault
    // planned for it then never comes.
    int planned = 0;
    for (const QString &rule : plan)
        planned +=
            rule.startsWith(QLatin1String("cut@")) || rule.startsWith(QLatin1String("stall@"));
    const int landed = int(proxy.events(QStringLiteral(": cut after")).size() +
                           proxy.events(QStringLiteral(": stalled after")).size());
    if ((again > 0 || landed < planned) && !err.contains(said) && !lastAttempt) {
        *disturbed =
            QStringLiteral("%1 of %2 planned faults came; the tool fetched again %3 "
                           "times and lost %4 connections, and did not say \"%5\"; "
                           "the proxy: %6")
                .arg(landed)
                .arg(planned)
                .arg(err.count("fetching again from "))
                .arg(err.count("Connection lost at "))
                .arg(QString::fromUtf8(said).trimmed(), proxy.log().join(QStringLiteral(" | ")));
        return;
    }
    QVERIFY2(err.contains(said), err.constData());
    QVERIFY2(asked >= made,
             qPrintable(QStringLiteral("%1 connections, %2 planned\n").arg(asked).arg(made) +
                        QString::fromUtf8(err)));
    if (withinMs > 0)
        QVERIFY2(tool.elapsedMs <= withinMs,
                 qPrintable(QStringLiteral("took %1 ms").arg(tool.elapsedMs)));
}

void TestRtmpdumpRivu::killedWhileSeveralConnectionsRun_data()
{
    QTest::addColumn<int>("afterMs"); // after the third process is there
    QTest::newRow("at once") << 0;
    QTest::newRow("10 ms later") << 10;
    QTest::newRow("40 ms later") << 40;
}

// SIGKILL, as when the program is ended outright: the other processes end
// with the tool, and what is left is a part that a retry continues.
void TestRtmpdumpRivu::killedWhileSeveralConnectionsRun()
{
    QFETCH(int, afterMs);

    const QString kind = QStringLiteral("video"), id = QString::fromLatin1(longProgramme.id);
    const QString name = text("Pitk\xc3\xa4 elokuva-1201.flv");
    QTemporaryDir work;
    {
        Tool tool;
        tool.start(work.path(), toolArgs(kind, id, 10, 5));
        QVERIFY(tool.process.waitForStarted(5000));
        QElapsedTimer waited;
        waited.start();
        // Three stretches run once the tool has started two more.
        tool.process.setReadChannel(QProcess::StandardError);
        while (tool.process.state() == QProcess::Running && waited.elapsed() < 30000 &&
               tool.err().count("Fetching from ") < 2)
            tool.process.waitForReadyRead(5);
        QVERIFY2(tool.err().count("Fetching from ") >= 2, tool.err().constData());
        QThread::msleep(afterMs);
        QVERIFY2(tool.process.state() == QProcess::Running, tool.err().constData());
        ::kill(pid_t(tool.process.processId()), SIGKILL);
        QVERIFY(tool.process.waitForFinished(5000));
        QTRY_VERIFY_WITH_TIMEOUT(processesIn(work.path()).isEmpty(), 5000);
    }
    QVERIFY2(QFile::exists(work.filePath(name + QStringLiteral(".part"))),
             qPrintable(filesIn(work.path()).join(QLatin1Char(' '))));
    Tool retry;
    retry.start(work.path(), toolArgs(kind, id, 10, 5));
    QVERIFY(retry.finish(120000));
    QVERIFY2(retry.err().contains("Continuing the part of an earlier run at "),
             retry.err().constData());
    verifyComplete(retry, work.path(), name, mediaFile(kind, id));
}

// Killed again while a retry continues three stretches: the next retry
// continues each of them from beyond where the one before it did, so that
// what each run saved of every stretch counts. Paced (--buffer), so that
// each run saves a few seconds of each stretch before it is killed.
void TestRtmpdumpRivu::killedAgainWhileContinuing()
{
    const QString kind = QStringLiteral("video"), id = QString::fromLatin1(longProgramme.id);
    const QString name = text("Pitk\xc3\xa4 elokuva-1201.flv");
    // The server runs 20 s ahead, about 2 MB: more than a writer holds
    // before it writes out (1 MB), which a kill loses.
    const QStringList paced{QStringLiteral("--buffer"), QStringLiteral("20000")};
    static const QRegularExpression continuing(
        QStringLiteral("Continuing its stretch from ([0-9.]+) sec at ([0-9.]+) sec"));
    QTemporaryDir work;
    QMap<QString, double> ends; // stretch start -> where the last retry continued it
    const QString partPath = work.filePath(name + QStringLiteral(".part"));
    for (int run = 1; run <= 3; ++run) {
        // What the part's record held of each stretch before this run.
        const QMap<quint64, quint64> before = stretchEnds(partPath);
        Tool tool;
        tool.start(work.path(), toolArgs(kind, id, 10, 5, paced));
        QVERIFY(tool.process.waitForStarted(5000));
        tool.process.setReadChannel(QProcess::StandardError);
        const QByteArray started = run == 1 ? "Fetching from " : "Continuing its stretch from ";
        QElapsedTimer waited;
        waited.start();
        while (tool.process.state() == QProcess::Running && waited.elapsed() < 30000 &&
               tool.err().count(started) < 2)
            tool.process.waitForReadyRead(5);
        QVERIFY2(tool.err().count(started) >= 2, tool.err().constData());
        const QString err = QString::fromUtf8(tool.err());
        for (auto m = continuing.globalMatch(err); m.hasNext();) {
            const auto match = m.next();
            const double at = match.captured(2).toDouble();
            QVERIFY2(at > ends.value(match.captured(1), 0.0), qPrintable(err));
            ends[match.captured(1)] = at;
        }
        QCOMPARE(ends.size(), run == 1 ? 0 : 2);
        // Until the record shows each of the three stretches grown by what
        // this run wrote out of it: the kill loses what a writer still
        // holds, and a stretch that saved nothing would be continued where
        // it was.
        const auto allGrown = [&] {
            const QMap<quint64, quint64> now = stretchEnds(partPath);
            return now.size() >= 3 && std::all_of(now.keyBegin(), now.keyEnd(), [&](quint64 start) {
                       return now.value(start) > before.value(start, start);
                   });
        };
        QTRY_VERIFY2_WITH_TIMEOUT(allGrown() || tool.process.state() != QProcess::Running,
                                  tool.err().constData(), 30000);
        QVERIFY2(allGrown(), qPrintable(QStringLiteral("run %1: the record of the part: %2\n")
                                            .arg(run)
                                            .arg(recordText(partPath)) +
                                        QString::fromUtf8(tool.err())));
        QVERIFY2(tool.process.state() == QProcess::Running, tool.err().constData());
        ::kill(pid_t(tool.process.processId()), SIGKILL);
        QVERIFY(tool.process.waitForFinished(5000));
    }
    Tool last;
    last.start(work.path(), toolArgs(kind, id, 10, 5));
    QVERIFY(last.finish(120000));
    const QString err = QString::fromUtf8(last.err());
    for (auto m = continuing.globalMatch(err); m.hasNext();) {
        const auto match = m.next();
        QVERIFY2(match.captured(2).toDouble() > ends.value(match.captured(1), 0.0),
                 qPrintable(err));
    }
    verifyComplete(last, work.path(), name, mediaFile(kind, id));
}

// The kept part: the served file's first bytes, ending on a whole tag, and
// every later stretch its record names the served file's bytes there; less
// than the whole programme.
void TestRtmpdumpRivu::firstSplitJudged_data()
{
    QTest::addColumn<QString>("link"); // "each": a rate for each connection, "shared": one for all
    QTest::addColumn<QByteArray>("said");

    QTest::newRow("a link that limits each connection: the split is kept")
        << QStringLiteral("each") << QByteArray("More connections make the download faster (");
    QTest::newRow("a line all connections share: one stretch at a time")
        << QStringLiteral("shared") << QByteArray("; the stretches go on one at a time\n");
    // nginx with its one worker: whichever way it goes, nothing twice.
    QTest::newRow("the server's one worker at full speed") << QString() << QByteArray();
}

// Over a link of about five seconds for the programme, the file exact and
// nothing fetched twice however the split is judged; kept, three links take
// about a third of one's time.
void TestRtmpdumpRivu::firstSplitJudged()
{
    QFETCH(QString, link);
    QFETCH(QByteArray, said);

    const QString kind = QStringLiteral("video"), id = QString::fromLatin1(longProgramme.id);
    const QString source = mediaFile(kind, id);
    const qint64 size = QFileInfo(source).size();
    const double oneLinkSeconds = 5.0;
    FaultProxy::Link rates;
    if (link == QLatin1String("each"))
        rates.rate = qint64(double(size) / oneLinkSeconds);
    else if (link == QLatin1String("shared"))
        rates.sharedRate = qint64(double(size) / oneLinkSeconds);
    FaultProxy proxy;
    QVERIFY2(proxy.start(server->rtmpHost(), {}, QStringLiteral("pass"), rates),
             qPrintable(proxy.errorString()));
    QTemporaryDir work;
    Tool tool;
    tool.start(work.path(), toolArguments(*server, kind, id, 30, 5, proxy.host()));
    QVERIFY(tool.finish(120000));
    verifyComplete(tool, work.path(), text("Pitk\xc3\xa4 elokuva-1201.flv"), source);
    const QByteArray err = tool.err();
    QVERIFY2(err.contains(said), err.constData());
    QVERIFY2(proxy.stop(), qPrintable(proxy.errorString()));
    // Each connection runs up to a little past where the next one starts.
    const qint64 overlap = 3 * (1 << 20);
    QVERIFY2(proxy.bytesFromServer() <= size + overlap,
             qPrintable(QStringLiteral("%1 bytes from the server for %2\n")
                            .arg(proxy.bytesFromServer())
                            .arg(size) +
                        QString::fromUtf8(err)));
    if (link == QLatin1String("each"))
        QVERIFY2(tool.elapsedMs < qint64(0.65 * oneLinkSeconds * 1000),
                 qPrintable(QStringLiteral("took %1 ms").arg(tool.elapsedMs)));
}

void TestRtmpdumpRivu::verifyExactPart(const QString &partFile, const QString &source)
{
    QFile saved(partFile), served(source);
    QVERIFY(saved.open(QIODevice::ReadOnly) && served.open(QIODevice::ReadOnly));
    const QByteArray data = saved.readAll();
    const QByteArray whole = served.readAll();
    const QByteArray record = recordOf(partFile);
    QVERIFY2(!record.isEmpty(), "the part has no record of its stretches");
    std::vector<rtmptool::PartRecord::Stretch> stretches;
    QVERIFY(rtmptool::PartRecord::decode(record.toStdString(), stretches));
    QVERIFY(!stretches.empty() && stretches.front().start == 0);
    const qsizetype firstEnd = qsizetype(stretches.front().end());
    QVERIFY(firstEnd > 13);
    QCOMPARE(wholeTagsEnd(data.left(firstEnd)), firstEnd);
    qint64 kept = 0;
    for (const auto &stretch : stretches) {
        const qsizetype from = qsizetype(stretch.start), to = qsizetype(stretch.end());
        qsizetype differs = from;
        while (differs < to && differs < data.size() && data[differs] == whole[differs])
            ++differs;
        QVERIFY2(to <= data.size() && differs == to,
                 qPrintable(QStringLiteral("the stretch from byte %1 to %2 differs at %3")
                                .arg(from)
                                .arg(to)
                                .arg(differs)));
        kept += to - from;
    }
    QVERIFY(kept < whole.size());
}

// A tool that is not scheduled for a moment while the server is let run
// freely (a loaded machine; stopped here for 0.3 s once a quarter is saved)
// must find the stream whole when it goes on: nginx drops a message when
// its queue fills, and a stream checked by its size alone is then fetched
// again from the start, paced, which takes half a minute for a long one.
// So: one play, the served file. nginx's own queue, as the service has it.
void TestRtmpdumpRivu::stoppedWhileRunningFree()
{
    const QString kind = QString::fromLatin1(longAudio.kind),
                  id = QString::fromLatin1(longAudio.id);
    const QString source = mediaFile(kind, id);
    if (!QFile::exists(source)) {
        TestMedia::MediaRecipe recipe;
        recipe.seconds = longAudio.seconds;
        recipe.video = false;
        QString error;
        const QString piece = mediaDir.filePath(QStringLiteral("audio-piece.flv"));
        QVERIFY2(TestMedia::makeFlv(piece, recipe, &error), qPrintable(error));
        QVERIFY2(repeatFlv(piece, longAudioRepeats, text(longAudio.title), source, &error),
                 qPrintable(error));
        QFile::remove(piece);
    }
    const qint64 size = QFileInfo(source).size();
    const QString name = text(longAudio.title) + QLatin1Char('-') + id + QStringLiteral(".flv");
    RtmpServer service(mediaDir.path(), htmlDir.path());
    QVERIFY2(service.start(), qPrintable(service.errorString()));
    const QStringList args = toolArguments(service, kind, id, 30, 5);
    const QString stream = kind + QLatin1Char('/') + id;

    // The stop must come while most of the programme is still to come, so
    // that the server could fill the socket and its queue meanwhile; on a
    // machine so fast that the download ends first, it is run again.
    for (int attempt = 1;; ++attempt) {
        const int playsBefore = service.playsTaken(stream);
        QTemporaryDir work;
        const QString part = work.filePath(name + QStringLiteral(".part"));
        Tool tool;
        tool.start(work.path(), args);
        QVERIFY(tool.process.waitForStarted(10000));
        const pid_t pid = pid_t(tool.process.processId());
        qint64 stoppedAt = -1;
        QDeadlineTimer deadline(30000);
        while (stoppedAt < 0 && tool.process.state() == QProcess::Running &&
               !deadline.hasExpired()) {
            const qint64 saved = savedBytes(part);
            if (saved >= size / 4) {
                QVERIFY(::kill(pid, SIGSTOP) == 0);
                stoppedAt = saved;
                // The stop lasts its moment, and at least until the server
                // has filled the sockets between them: before that it has
                // nothing to queue, let alone drop.
                QThread::msleep(300);
                QTRY_VERIFY2_WITH_TIMEOUT(FfmpegRtmp::unsentFrom(service.rtmpPort()) > 0,
                                          "the server never filled the stopped tool's socket",
                                          10000);
                QVERIFY(::kill(pid, SIGCONT) == 0);
            } else {
                QThread::usleep(200);
            }
        }
        QVERIFY(tool.finish(60000));
        const bool landed = stoppedAt >= 0 && stoppedAt < size / 2;
        if (!landed && attempt < 3) {
            qInfo("attempt %d: the stop came at byte %lld of %lld; again", attempt, stoppedAt,
                  size);
            continue;
        }
        QVERIFY2(landed, qPrintable(QStringLiteral("the stop came at byte %1 of %2 in %3 attempts")
                                        .arg(stoppedAt)
                                        .arg(size)
                                        .arg(attempt)));
        verifyComplete(tool, work.path(), name, source);
        if (QTest::currentTestFailed())
            return;
        const int plays = service.playsTaken(stream) - playsBefore;
        QVERIFY2(plays == 1, qPrintable(QStringLiteral("%1 plays; the tool said:\n").arg(plays) +
                                        QString::fromUtf8(tool.err())));
        break;
    }
}

void TestRtmpdumpRivu::stoppedOnASmallExt4_data()
{
    QTest::addColumn<double>("share");  // of the programme on disk when it stops
    QTest::addColumn<bool>("diskFull"); // it stops as the disk fills up; else SIGKILL

    QTest::newRow("SIGKILL at a quarter") << 0.25 << false;
    QTest::newRow("SIGKILL at half") << 0.5 << false;
    QTest::newRow("SIGKILL at four fifths") << 0.8 << false;
    QTest::newRow("the disk full at three fifths") << 0.6 << true;
}

// A download over several connections into a part on ext4 with 1 kB
// blocks, where an attribute holds less than a kilobyte, stopped by SIGKILL
// or by a full disk: the record, made coarser to fit, still tells the retry
// all that was on disk, the retry fetches little more than what was
// missing, and the finished file's record, coarse as it is, proves it.
void TestRtmpdumpRivu::stoppedOnASmallExt4()
{
    QFETCH(double, share);
    QFETCH(bool, diskFull);

    const QString kind = QStringLiteral("video"), id = QString::fromLatin1(longProgramme.id);
    const QString name = text("Pitk\xc3\xa4 elokuva-1201.flv");
    const QString source = mediaFile(kind, id);
    const qint64 size = QFileInfo(source).size();
    ScratchFs fs(ScratchFs::SmallExt4, 2 * (size >> 20) + 64);
    if (!fs.isMounted())
        QSKIP(qPrintable(QStringLiteral("no ext4 of 1 kB blocks to test on: ") + fs.why));
    const QString work = fs.path() + QStringLiteral("/work");
    QVERIFY(QDir().mkpath(work));
    const QString part = work + QLatin1Char('/') + name + QStringLiteral(".part");
    const QString filler = fs.path() + QStringLiteral("/filler");
    if (diskFull) {
        // All the room but the share of the programme (the tool runs as
        // root here, and may take the blocks kept for root too).
        struct statvfs st;
        QVERIFY(statvfs(QFile::encodeName(fs.path()).constData(), &st) == 0);
        const qint64 room = qint64(st.f_bfree) * qint64(st.f_frsize);
        const int fd = ::open(QFile::encodeName(filler).constData(), O_WRONLY | O_CREAT, 0644);
        QVERIFY(fd >= 0);
        const int made = posix_fallocate(fd, 0, off_t(room - qint64(share * double(size))));
        ::close(fd);
        QCOMPARE(made, 0);
    }
    {
        Tool tool;
        tool.start(work, toolArgs(kind, id, 10, 5));
        QVERIFY(tool.process.waitForStarted(5000));
        tool.process.setReadChannel(QProcess::StandardError);
        QElapsedTimer waited;
        waited.start();
        // Well into the programme, over more than one connection.
        while (!diskFull && tool.process.state() == QProcess::Running && waited.elapsed() < 60000 &&
               (tool.err().count("Fetching from ") < 1 || savedBytes(part) < share * double(size)))
            tool.process.waitForReadyRead(5);
        if (diskFull) {
            QVERIFY(tool.finish(120000));
            QVERIFY2(tool.exitCode() == 2, tool.err().constData());
        } else {
            QVERIFY2(tool.process.state() == QProcess::Running, tool.err().constData());
            ::kill(pid_t(tool.process.processId()), SIGKILL);
            QVERIFY(tool.process.waitForFinished(5000));
        }
        QTRY_VERIFY_WITH_TIMEOUT(processesIn(work).isEmpty(), 5000);
    }
    if (diskFull)
        QVERIFY(QFile::remove(filler));
    const qint64 onDisk = savedBytes(part);
    const qint64 recordBytes = recordOf(part).size();
    QVERIFY2(recordBytes > 0 && recordBytes < 1024, qPrintable(QString::number(recordBytes)));

    FaultProxy proxy;
    QVERIFY2(proxy.start(server->rtmpHost()), qPrintable(proxy.errorString()));
    Tool retry;
    retry.start(work, toolArguments(*server, kind, id, 10, 5, proxy.host()));
    QVERIFY(retry.finish(120000));
    verifyComplete(retry, work, name, source);
    QVERIFY2(proxy.stop(), qPrintable(proxy.errorString()));
    const qint64 missing = size - onDisk;
    qInfo("%lld of %lld bytes on disk when it stopped (a record of %lld bytes); the retry "
          "fetched %lld bytes",
          onDisk, size, recordBytes, proxy.bytesFromServer());
    QVERIFY2(proxy.bytesFromServer() <= missing + (10 << 20),
             qPrintable(QStringLiteral("%1 bytes from the server, %2 missing\n")
                            .arg(proxy.bytesFromServer())
                            .arg(missing) +
                        QString::fromUtf8(retry.err())));
}

QTEST_GUILESS_MAIN(TestRtmpdumpRivu)
#include "tst_rtmpdump_rivu.moc"
