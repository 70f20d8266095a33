// demo/rtmp-server with state, media and web folders whose names hold what
// the shell, a text substitution or nginx's own configuration syntax would
// read as something else. nginx must use exactly those folders: it writes
// its pid and logs into the state folder, serves the web page from the web
// folder and plays the stream from the media folder. Real nginx, wget and
// Debian's rtmpdump.
#include "rtmpserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

struct Run
{
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
    QString err;
};

Run run(const QString &program, const QStringList &args, int timeoutMs = 40000)
{
    QProcess process;
    process.start(program, args);
    Run result;
    result.finished = process.waitForFinished(timeoutMs);
    if (!result.finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

Run script(const QStringList &args)
{
    return run(QStringLiteral(RIVU_DEMO_DIR "/rtmp-server"), args);
}

bool writeAll(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A server's three folders below one folder of a given name; the server is
// stopped when this goes, whatever the test found.
struct Folders
{
    explicit Folders(const QString &name) : root(base.filePath(name)) {}
    ~Folders()
    {
        if (QFileInfo::exists(state() + u"/nginx.pid"_s))
            script({u"stop"_s, u"--state"_s, state()});
    }
    QString state() const { return root + u"/state"_s; }
    QString media() const { return root + u"/media"_s; }
    QString html() const { return root + u"/html"_s; }

    QTemporaryDir base;
    QString root;
};

} // namespace

class TestRtmpServerScript : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void usesFoldersOfAnyName_data();
    void usesFoldersOfAnyName();
    void refusesAFolderNginxCannotName();

private:
    QTemporaryDir stream;
    QString streamFile() const { return stream.filePath(u"x.flv"_s); }
};

void TestRtmpServerScript::initTestCase()
{
    for (const QString &tool : {u"ffmpeg"_s, u"wget"_s, u"rtmpdump"_s})
        QVERIFY2(!QStandardPaths::findExecutable(tool).isEmpty(),
                 qPrintable(tool + u" is not installed: scripts/ensure-packages installs it"_s));
    QVERIFY(stream.isValid());
    const Run made = run(u"ffmpeg"_s, {u"-v"_s, u"error"_s, u"-nostdin"_s, u"-f"_s, u"lavfi"_s,
                                       u"-i"_s, u"sine=duration=1"_s, u"-c:a"_s, u"aac"_s, u"-f"_s,
                                       u"flv"_s, streamFile()});
    QVERIFY2(made.finished && made.exitCode == 0, qPrintable(made.err));
}

void TestRtmpServerScript::usesFoldersOfAnyName_data()
{
    QTest::addColumn<QString>("name");
    // sed's replacement put its match where an "&" stood and swallowed a
    // backslash; nginx splits a value at a blank and reads "\n" as a line
    // break inside quotes.
    QTest::newRow("ampersand") << u"a&b&&c"_s;
    QTest::newRow("backslash") << u"back\\slash\\n\\1"_s;
    QTest::newRow("blank") << u"two  words"_s;
    QTest::newRow("ampersand, backslash and blank") << u"R&D \\ media"_s;
    QTest::newRow("nginx's syntax") << u"\"quoted\" 'single' {braces}; #hash|"_s;
}

void TestRtmpServerScript::usesFoldersOfAnyName()
{
    QFETCH(QString, name);
    Folders folders(name);
    QVERIFY(folders.base.isValid());
    QVERIFY(QDir().mkpath(folders.media() + u"/audio"_s));
    QVERIFY(QDir().mkpath(folders.html()));
    QVERIFY(QFile::copy(streamFile(), folders.media() + u"/audio/x.flv"_s));
    QVERIFY(writeAll(folders.html() + u"/page.html"_s, "the page of " + name.toUtf8()));
    const int rtmpPort = RtmpServer::freePort();
    int httpPort = 0;
    do {
        httpPort = RtmpServer::freePort();
    } while (httpPort == rtmpPort);

    const Run started =
        script({u"start"_s, u"--state"_s, folders.state(), u"--media"_s, folders.media(),
                u"--html"_s, folders.html(), u"--rtmp-port"_s, QString::number(rtmpPort),
                u"--http-port"_s, QString::number(httpPort)});
    QVERIFY2(started.finished && started.exitCode == 0, qPrintable(started.err));
    const QByteArray pid = readAll(folders.state() + u"/nginx.pid"_s).trimmed();
    QVERIFY2(!pid.isEmpty(), "nginx wrote no pid file into the state folder");
    QCOMPARE(started.out, "master " + pid + '\n');
    static const QRegularExpression placeholder(u"@[A-Z_]+@"_s);
    const QString conf = QString::fromUtf8(readAll(folders.state() + u"/nginx.conf"_s));
    QVERIFY2(!placeholder.match(conf).hasMatch(), qPrintable(conf));

    const Run page = run(u"wget"_s, {u"-q"_s, u"--tries=1"_s, u"--timeout=10"_s, u"-O"_s, u"-"_s,
                                     u"http://127.0.0.1:%1/page.html"_s.arg(httpPort)});
    QVERIFY2(page.finished && page.exitCode == 0, qPrintable(page.err));
    QCOMPARE(page.out, "the page of " + name.toUtf8());
    // nginx writes its log line after the response has gone out, so wget can
    // be done before the line is there.
    QTRY_VERIFY_WITH_TIMEOUT(readAll(folders.state() + u"/access.log"_s).contains("GET /page.html"),
                             5000);

    // rtmpdump ends with 2 ("incomplete") on a stream that ends by itself.
    const QString played = folders.base.filePath(u"played.flv"_s);
    const Run play = run(u"rtmpdump"_s, {u"-q"_s, u"-m"_s, u"10"_s, u"-r"_s,
                                         u"rtmp://127.0.0.1:%1/TuvilaServer"_s.arg(rtmpPort),
                                         u"-y"_s, u"audio/x"_s, u"-o"_s, played});
    QVERIFY2(play.finished && (play.exitCode == 0 || play.exitCode == 2), qPrintable(play.err));
    QVERIFY2(readAll(played).startsWith("FLV"), "nothing was played from the media folder");

    const Run stopped = script({u"stop"_s, u"--state"_s, folders.state()});
    QVERIFY2(stopped.finished && stopped.exitCode == 0, qPrintable(stopped.err));
    QVERIFY(!QFileInfo::exists(folders.state() + u"/nginx.pid"_s));
}

// In "root" a "$" starts a variable, and nginx has no escape for it.
void TestRtmpServerScript::refusesAFolderNginxCannotName()
{
    Folders folders(u"cost $5"_s);
    QVERIFY(folders.base.isValid());
    QVERIFY(QDir().mkpath(folders.media()));
    QVERIFY(QDir().mkpath(folders.html()));
    const Run started = script({u"start"_s, u"--state"_s, folders.state(), u"--media"_s,
                                folders.media(), u"--html"_s, folders.html(), u"--rtmp-port"_s,
                                QString::number(RtmpServer::freePort()), u"--http-port"_s,
                                QString::number(RtmpServer::freePort())});
    QVERIFY(started.finished);
    QCOMPARE(started.exitCode, 1);
    QVERIFY2(started.err.contains(folders.state()), qPrintable(started.err));
    QVERIFY(!QFileInfo::exists(folders.state() + u"/nginx.pid"_s));
}

QTEST_GUILESS_MAIN(TestRtmpServerScript)
#include "tst_rtmpserver.moc"
