// rtmpdump-rivu against input nobody here controls, through a real nginx
// with its RTMP module: a link that turns to garbage on every connection
// (the tool's memory stays bounded, and it says the stream cannot be read),
// parts an earlier run left that were changed since, copied from elsewhere
// or hard-linked to a file elsewhere, served metadata with values no
// programme has, a served file with a second onMetaData tag, and an address
// whose port is wrong.
#include "faultproxy.h"
#include "flvindex.h"
#include "partrecord.h"
#include "rtmpserver.h"
#include "testmedia.h"
#include "toolarguments.h"
#include "toolrun.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

quint32 be24(const QByteArray &d, qsizetype at)
{
    const auto *p = reinterpret_cast<const uchar *>(d.constData() + at);
    return (quint32(p[0]) << 16) | (quint32(p[1]) << 8) | p[2];
}

// Where the number after the AMF0 key `key` of the file's first tag (its
// metadata) stands, -1 without one.
qsizetype numberAfter(const QByteArray &flv, const QByteArray &key)
{
    const qsizetype metaEnd = 13 + 11 + be24(flv, 14);
    QByteArray pattern;
    pattern += char(key.size() >> 8);
    pattern += char(key.size());
    pattern += key;
    pattern += char(0); // a number follows
    const qsizetype at = flv.indexOf(pattern, 13);
    return at < 0 || at > metaEnd ? -1 : at + pattern.size();
}

// The served file with another value for a number of its metadata.
QByteArray withNumber(QByteArray flv, const QByteArray &key, double value)
{
    const qsizetype at = numberAfter(flv, key);
    if (at >= 0)
        flv.replace(at, 8, amfNumberBytes(value));
    return flv;
}

// The served file with a second onMetaData tag (a copy of the first) after
// the tag that ends nearest its middle, and its index moved accordingly: the
// file as a server would serve it.
QByteArray withSecondMetadata(QByteArray flv, qsizetype *insertedAt)
{
    const qsizetype metaLength = be24(flv, 14);
    qsizetype at = 13 + 11 + metaLength + 4;
    quint32 timestamp = 0;
    while (at < flv.size() / 2) {
        timestamp = (quint32(uchar(flv[at + 7])) << 24) | be24(flv, at + 4);
        at += 11 + be24(flv, at + 1) + 4;
    }
    const qsizetype tagLength = 11 + metaLength + 4;
    // The index's positions after it, and the size.
    const QByteArray key("filepositions");
    qsizetype p = flv.indexOf(key);
    if (p < 0 || flv[p + key.size()] != char(0x0a))
        return {};
    p += key.size() + 1;
    const quint32 count = (quint32(uchar(flv[p])) << 24) | be24(flv, p + 1);
    p += 4;
    for (quint32 i = 0; i < count; ++i, p += 9) {
        const double position = amfNumber(flv, p + 1);
        if (position >= at)
            flv.replace(p + 1, 8, amfNumberBytes(position + tagLength));
    }
    const qsizetype size = numberAfter(flv, "filesize");
    if (size >= 0)
        flv.replace(size, 8, amfNumberBytes(amfNumber(flv, size) + tagLength));
    QByteArray tag = flv.mid(13, 11 + metaLength + 4);
    tag[4] = char(timestamp >> 16);
    tag[5] = char(timestamp >> 8);
    tag[6] = char(timestamp);
    tag[7] = char(timestamp >> 24);
    flv.insert(at, tag);
    *insertedAt = at;
    return flv;
}

// The highest resident memory of the process so far (VmHWM), in kB.
qint64 peakKb(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

constexpr bool sanitized =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

// One run of the tool in a working directory of the test's own, watched
// for its peak memory.
struct Run
{
    int exitCode = -2;
    QByteArray err;
    qint64 peakKb = 0;
};

Run runTool(const QString &workDir, const QStringList &args, int timeoutMs = 120000)
{
    QProcess process;
    process.setWorkingDirectory(workDir);
    process.setProgram(QStringLiteral(RTMPDUMP_RIVU));
    process.setArguments(args);
    process.start();
    Run run;
    if (!process.waitForStarted(10000))
        return run;
    const qint64 pid = process.processId();
    QElapsedTimer clock;
    clock.start();
    while (!process.waitForFinished(5) && clock.elapsed() < timeoutMs)
        run.peakKb = std::max(run.peakKb, peakKb(pid));
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    }
    run.err = process.readAllStandardError();
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

} // namespace

class TestRtmpHostile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void garbageOnEveryConnection_data();
    void garbageOnEveryConnection();
    void earlierPart_data();
    void earlierPart();
    void hardLinkedPart();
    void implausibleMetadata_data();
    void implausibleMetadata();
    void secondMetadata();
    void portNamedWhenWrong();

private:
    QString mediaFile(const QString &id) const
    {
        return mediaDir.filePath(QStringLiteral("video/") + id + QStringLiteral(".flv"));
    }
    QStringList args(const QString &id, int autoResume, const QString &host = QString()) const
    {
        return toolArguments(*server, QStringLiteral("video"), id, 10, autoResume, host);
    }
    // A part of the served programme that the tool saved itself: the first
    // run broken off after `bytes`, nothing resumed.
    bool savedPart(const QString &workDir, qint64 bytes, QString *why);

    QTemporaryDir mediaDir;
    QTemporaryDir htmlDir;
    std::unique_ptr<RtmpServer> server;
    QByteArray programme; // video/4001, as served
    QString name;         // what it is saved as
    qint64 peakAtTwo = -1;
    qsizetype secondAt = 0; // where video/4201's second onMetaData tag stands
};

void TestRtmpHostile::initTestCase()
{
    QVERIFY(mediaDir.isValid() && htmlDir.isValid());
    QVERIFY(QDir(mediaDir.path()).mkpath(QStringLiteral("video")));
    TestMedia::MediaRecipe recipe;
    recipe.title = QStringLiteral("Vihamielinen");
    recipe.seconds = 8;
    recipe.broadcast = true;
    QString error;
    QVERIFY2(TestMedia::makeFlv(mediaFile(QStringLiteral("4001")), recipe, &error),
             qPrintable(error));
    programme = fileBytes(mediaFile(QStringLiteral("4001")));
    QVERIFY2(programme.size() > 3000000, qPrintable(QString::number(programme.size())));
    name = QStringLiteral("Vihamielinen-4001.flv");

    const struct
    {
        const char *id;
        const char *key;
        double value;
    } changed[] = {{"4101", "duration", 1e-300},
                   {"4102", "duration", 1e300},
                   {"4103", "duration", 1e-5},
                   {"4104", "filesize", 5e12}};
    for (const auto &c : changed) {
        QVERIFY(numberAfter(programme, c.key) > 0);
        QVERIFY(writeFileBytes(mediaFile(QString::fromLatin1(c.id)),
                               withNumber(programme, c.key, c.value)));
    }
    const QByteArray two = withSecondMetadata(programme, &secondAt);
    QVERIFY(!two.isEmpty());
    QVERIFY(writeFileBytes(mediaFile(QStringLiteral("4201")), two));

    server = std::make_unique<RtmpServer>(mediaDir.path(), htmlDir.path());
    QVERIFY2(server->start(), qPrintable(server->errorString()));
}

bool TestRtmpHostile::savedPart(const QString &workDir, qint64 bytes, QString *why)
{
    FaultProxy proxy;
    if (!proxy.start(server->rtmpHost(), {QStringLiteral("cut@%1").arg(bytes)},
                     QStringLiteral("refuse"))) {
        *why = proxy.errorString();
        return false;
    }
    const Run first = runTool(workDir, args(QStringLiteral("4001"), 0, proxy.host()));
    const QByteArray part = fileBytes(QDir(workDir).filePath(name + QStringLiteral(".part")));
    if (first.exitCode != 2 || part.size() < 600000 || programme.left(part.size()) != part) {
        *why = QStringLiteral("no exact part of %1 bytes (%2): %3")
                   .arg(part.size())
                   .arg(first.exitCode)
                   .arg(QString::fromLocal8Bit(first.err));
        return false;
    }
    return true;
}

void TestRtmpHostile::garbageOnEveryConnection_data()
{
    QTest::addColumn<int>("autoResume");
    QTest::newRow("two resumes") << 2;
    QTest::newRow("forty resumes") << 40;
}

// Each connection passes 200 kB of the stream, then 200 kB of random bytes,
// then ends: each resume begins a new message on a channel whose message has
// not ended, which made librtmp lose that body (up to 16 MB) every time. The
// tool's memory does not grow with the resumes, it ends as failed or
// incomplete, and says why.
void TestRtmpHostile::garbageOnEveryConnection()
{
    QFETCH(int, autoResume);

    QStringList plan;
    for (int i = 0; i <= autoResume; ++i)
        plan << QStringLiteral("garbage@200000:200000");
    FaultProxy proxy;
    QVERIFY2(proxy.start(server->rtmpHost(), plan, QStringLiteral("refuse")),
             qPrintable(proxy.errorString()));
    QTemporaryDir work;
    const Run run = runTool(work.path(), args(QStringLiteral("4001"), autoResume, proxy.host()));
    qInfo("peak resident memory %lld kB after %d resumes", run.peakKb, autoResume);
    // Under the sanitizers freed memory waits in quarantine, so the peak
    // grows with what was freed: there the leak check at the tool's exit
    // (an exit code of its own) tells instead.
    if (!sanitized)
        QVERIFY2(run.peakKb <= 32 * 1024, qPrintable(QString::number(run.peakKb)));
    if (autoResume == 2) {
        peakAtTwo = run.peakKb;
    } else if (peakAtTwo > 0 && !sanitized) {
        // Twenty times the resumes: the same memory, give or take.
        QVERIFY2(run.peakKb <= peakAtTwo + 8 * 1024,
                 qPrintable(QStringLiteral("%1 kB, %2 kB at two").arg(run.peakKb).arg(peakAtTwo)));
    }
    QVERIFY2(run.exitCode == 1 || run.exitCode == 2, run.err.constData());
    QVERIFY2(run.err.contains("the server sent what cannot be read as RTMP ("),
             run.err.constData());
    QCOMPARE(proxy.events(QStringLiteral("garbage after")).size(), autoResume + 1);
}

void TestRtmpHostile::earlierPart_data()
{
    QTest::addColumn<bool>("saved");       // by the tool; else copied from the served file
    QTest::addColumn<qint64>("changedAt"); // 8 bytes overwritten there; -1 none, -2 before its end
    QTest::addColumn<bool>("continued");
    QTest::addColumn<QString>("said");

    QTest::newRow("saved, as it was") << true << qint64(-1) << true << QString();
    QTest::newRow("saved, 8 bytes changed inside")
        << true << qint64(500000) << true
        << QStringLiteral("of an earlier run is not what was saved into it from byte ");
    QTest::newRow("saved, a byte changed in its last stretch")
        << true << qint64(-2) << true
        << QStringLiteral("of an earlier run is not what was saved into it from byte ");
    QTest::newRow("copied, as served")
        << false << qint64(-1) << true
        << QStringLiteral("It holds no record of what was saved into it");
}

// The programme is saved byte for byte: a part the tool saved is checked
// against its record and cut back before a change; a copied one, checked
// against the stream alone, is continued with a word that a change inside
// a frame would not show.
void TestRtmpHostile::earlierPart()
{
    QFETCH(bool, saved);
    QFETCH(qint64, changedAt);
    QFETCH(bool, continued);
    QFETCH(QString, said);

    QTemporaryDir work;
    const QString part = work.filePath(name + QStringLiteral(".part"));
    QString why;
    if (saved)
        QVERIFY2(savedPart(work.path(), 2000000, &why), qPrintable(why));
    else
        QVERIFY(writeFileBytes(part, programme.left(2000000)));
    if (changedAt == -2)
        changedAt = QFileInfo(part).size() - 1000;
    if (changedAt >= 0) {
        QFile f(part);
        QVERIFY(f.open(QIODevice::ReadWrite) && f.seek(changedAt));
        QCOMPARE(f.write(QByteArray(8, '\x55')), qint64(8));
    }
    const QByteArray before = fileBytes(part);

    const Run run = runTool(work.path(), args(QStringLiteral("4001"), 5));
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(run.err.contains("Continuing the part of an earlier run at "), continued);
    if (!said.isEmpty())
        QVERIFY2(run.err.contains(said.toUtf8()), run.err.constData());
    else
        QVERIFY2(!run.err.contains("is not what was saved"), run.err.constData());
    const QString saving = continued ? name : QStringLiteral("Vihamielinen-4001 (2).flv");
    QVERIFY2(fileBytes(work.filePath(saving)) == programme, run.err.constData());
    if (!continued)
        QVERIFY(fileBytes(part) == before);
    // The finished file keeps the record of a part the tool saved, and it
    // proves every byte; a copied part's checks were the stream's alone, and
    // nothing vouches for the file a later run would find.
    const int fd = ::open(QFile::encodeName(work.filePath(saving)).constData(), O_RDONLY);
    QVERIFY(fd >= 0);
    const rtmptool::RecordCheck record = rtmptool::checkPartRecord(fd);
    ::close(fd);
    QCOMPARE(rtmptool::recordProvesWhole(record, std::uint64_t(programme.size())), saved);
    if (!saved)
        QCOMPARE(record.state, rtmptool::RecordCheck::NoRecord);
}

// A part that is a hard link to a file elsewhere is not written through.
void TestRtmpHostile::hardLinkedPart()
{
    QTemporaryDir work, elsewhere;
    QString why;
    QVERIFY2(savedPart(work.path(), 2000000, &why), qPrintable(why));
    const QString part = work.filePath(name + QStringLiteral(".part"));
    const QString other = elsewhere.filePath(QStringLiteral("tallenne.flv"));
    QVERIFY(QFile::rename(part, other));
    QVERIFY(::link(QFile::encodeName(other).constData(), QFile::encodeName(part).constData()) == 0);
    const QByteArray before = fileBytes(other);

    const Run run = runTool(work.path(), args(QStringLiteral("4001"), 5));
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QVERIFY2(run.err.contains(QByteArray("Not saving into " + name.toUtf8() +
                                         ".part: it has 2 names (hard links)")),
             run.err.constData());
    QVERIFY(fileBytes(work.filePath(QStringLiteral("Vihamielinen-4001 (2).flv"))) == programme);
    QVERIFY(fileBytes(other) == before);
}

void TestRtmpHostile::implausibleMetadata_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("percent"); // the records show one

    QTest::newRow("a duration of 1e-300 s") << QStringLiteral("4101") << false;
    QTest::newRow("a duration of 1e300 s") << QStringLiteral("4102") << false;
    QTest::newRow("a duration of 10 µs") << QStringLiteral("4103") << false;
    QTest::newRow("a file size of 5 TB") << QStringLiteral("4104") << true;
}

// Values no programme has count as unknown: the download is complete and
// exact, the duration's records have no percentage, and no message quotes
// a number of dozens of digits.
void TestRtmpHostile::implausibleMetadata()
{
    QFETCH(QString, id);
    QFETCH(bool, percent);

    QTemporaryDir work;
    const Run run = runTool(work.path(), args(id, 5));
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QVERIFY(run.err.contains("Download complete"));
    // The record of the finished download says 100 % in any case.
    static const QRegularExpression share(QStringLiteral("\\((?!100\\.0%)[0-9.]+%\\)\r"));
    QCOMPARE(share.match(QString::fromUtf8(run.err)).hasMatch(), percent);
    QVERIFY2(!run.err.contains("Frames went missing"), run.err.constData());
    QVERIFY2(
        !QRegularExpression(QStringLiteral("\\d{20}")).match(QString::fromUtf8(run.err)).hasMatch(),
        run.err.constData());
    QVERIFY(fileBytes(work.filePath(QStringLiteral("Vihamielinen-") + id +
                                    QStringLiteral(".flv"))) == fileBytes(mediaFile(id)));
}

// nginx sends a file's first onMetaData tag only, before the first frame
// (measured: the stream holds one, whichever tag of the file the other is);
// the tool saves every data message that comes after a frame where it
// came, and so the file nginx sends: the served one without the tags it
// does not send. The keyframes after the missing tag stand off the index
// by its size: the first of them is fetched once more, then taken for an
// index the stream cannot be checked against.
void TestRtmpHostile::secondMetadata()
{
    const QByteArray served = fileBytes(mediaFile(QStringLiteral("4201")));
    QTemporaryDir work;
    const Run run = runTool(work.path(), args(QStringLiteral("4201"), 5));
    QVERIFY2(run.exitCode == 0, run.err.constData());
    const QByteArray saved = fileBytes(work.filePath(QStringLiteral("Vihamielinen-4201.flv")));
    const qsizetype tag = 11 + be24(served, 14) + 4;
    const QByteArray sent = served.left(secondAt) + served.mid(secondAt + tag);
    QCOMPARE(saved.size(), sent.size());
    QVERIFY(saved == sent);
}

void TestRtmpHostile::portNamedWhenWrong()
{
    QTemporaryDir work;
    QStringList a = args(QStringLiteral("4001"), 0);
    a[1] = QStringLiteral("rtmp://127.0.0.1:0/TuvilaServer");
    const Run run = runTool(work.path(), a, 10000);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("(no valid port 0; it is a number from 1 to 65535)"),
             run.err.constData());
}

QTEST_GUILESS_MAIN(TestRtmpHostile)
#include "tst_rtmp_hostile.moc"
