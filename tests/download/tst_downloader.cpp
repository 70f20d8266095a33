// One download job against scripted stand-ins for its tools: the reports it
// sends and when, what it makes of the tools' texts and exit codes, and the
// files it leaves behind.
#include "downloader.h"
#include "standins.h"
#include "toolcommands.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>

#include <sys/stat.h>

using namespace Qt::Literals::StringLiterals;

namespace {

struct Report
{
    int id, percent1, percent2, err;
    QString errmsg;
    qint64 at;         // ms since the job was made
    qsizetype pending; // output the job still held after the tick
    int interval;      // ms until the job's next look, as its timer says
    QString text() const { return u"%1/%2/%3/"_s.arg(percent1).arg(percent2).arg(err) + errmsg; }
};

// Whether a report is the job's last one, as the main window judges it.
bool isFinal(const Report &r)
{
    return r.err != 0 || (r.percent1 == 100 && r.percent2 == 100);
}

const QByteArray Saved = "write abc.flv 1000\nexit 0\n";

} // namespace

class TestDownloader : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void metaObject();
    void reportSequences_data();
    void reportSequences();
    void silentAfterItsEnd_data();
    void silentAfterItsEnd();
    void argumentsReachTheTools();
    void tickIntervals();
    void bufferStaysSmallUnderFloodOfRecords_data();
    void bufferStaysSmallUnderFloodOfRecords();
    void deletedWhileConvertingLeavesNoPartialFile();
    void nameTakenWhileConvertingStays();
    void move_data();
    void move();
    void deletedWhileCopyingKeepsTheSavedFile();

private:
    // Makes the job and records its reports; the receiver deletes the job on
    // its final report, from within the emission, as the main window does.
    void start(int remux, const QString &folder, const QString &url = u"http://x/video/1"_s,
               bool deleteAtEnd = true);
    bool finished() const { return !reports.isEmpty() && isFinal(reports.last()); }
    QString path(const QString &relative) const { return root->filePath(relative); }
    // A folder on another filesystem than the test's folders, or nothing (and
    // the test is skipped) when the machine has none.
    QString otherFilesystem();

    QString workDir;
    std::unique_ptr<QTemporaryDir> elsewhere;

    std::unique_ptr<QTemporaryDir> root;
    std::unique_ptr<StandIns> tools;
    downloader *job = nullptr;
    QElapsedTimer clock;
    QList<Report> reports;
    QHash<QString, int> shown;
};

void TestDownloader::init()
{
    root = std::make_unique<QTemporaryDir>();
    QVERIFY(root->isValid());
    QVERIFY(QDir(root->path()).mkpath(u"work"_s));
    QVERIFY(QDir(root->path()).mkpath(u"out"_s));
    tools = std::make_unique<StandIns>(path(u"bin"_s), StandIns::StandInsOnly);
    reports.clear();
    shown.clear();
    workDir = path(u"work"_s);
}

void TestDownloader::cleanup()
{
    delete job;
    job = nullptr;
    tools.reset();
    elsewhere.reset();
    root.reset();
}

QString TestDownloader::otherFilesystem()
{
    struct stat here = {}, there = {};
    if (::stat("/dev/shm", &there) != 0 || ::stat(QFile::encodeName(root->path()), &here) != 0 ||
        here.st_dev == there.st_dev)
        return QString();
    elsewhere = std::make_unique<QTemporaryDir>(u"/dev/shm/tst_downloader-XXXXXX"_s);
    return elsewhere->isValid() ? elsewhere->path() : QString();
}

void TestDownloader::start(int remux, const QString &folder, const QString &url, bool deleteAtEnd)
{
    clock.start();
    job = new downloader(3, remux, url, folder, workDir);
    connect(job, &downloader::valueChanged, this,
            [this, deleteAtEnd](int id, int p1, int p2, int err, const QString &msg) {
                const Report r{id,
                               p1,
                               p2,
                               err,
                               msg,
                               clock.elapsed(),
                               job->pendingOutputSize(),
                               job->findChild<QTimer *>()->interval()};
                reports << r;
                // A stand-in's "await shown-P1-P2.N" goes on once the job has
                // sent its N-th report of those percentages: a script that must
                // be seen at one point never races the job's ticks.
                if (err == 0) {
                    const QString key = u"%1-%2"_s.arg(p1).arg(p2);
                    QFile(QDir(workDir).filePath(u"shown-%1.%2"_s.arg(key).arg(++shown[key])))
                        .open(QIODevice::WriteOnly);
                    // "await noticed": once a progress report has carried a
                    // notice.
                    if (!msg.isEmpty())
                        QFile(QDir(workDir).filePath(u"noticed"_s)).open(QIODevice::WriteOnly);
                }
                if (isFinal(r) && deleteAtEnd) {
                    delete job;
                    job = nullptr;
                }
            });
}

// Other objects reach the job by its meta-object: its report and its tick.
void TestDownloader::metaObject()
{
    const QMetaObject &mo = downloader::staticMetaObject;
    QCOMPARE(mo.className(), "downloader");
    QCOMPARE(mo.superClass(), &QObject::staticMetaObject);
    QCOMPARE(mo.methodCount() - mo.methodOffset(), 2);
    const QMetaMethod report = mo.method(mo.methodOffset());
    QCOMPARE(report.methodSignature(), QByteArray("valueChanged(int,int,int,int,QString)"));
    QCOMPARE(report.methodType(), QMetaMethod::Signal);
    QCOMPARE(report.parameterNames(),
             (QList<QByteArray>{"ID", "percent1", "percent2", "err", "errmsg"}));
    const QMetaMethod tick = mo.method(mo.methodOffset() + 1);
    QCOMPARE(tick.methodSignature(), QByteArray("pollProcess()"));
    QCOMPARE(tick.methodType(), QMetaMethod::Slot);
    QCOMPARE(tick.access(), QMetaMethod::Public);
    QCOMPARE(mo.propertyCount(), mo.propertyOffset());
    QCOMPARE(mo.enumeratorCount(), mo.enumeratorOffset());
    QCOMPARE(mo.classInfoCount(), mo.classInfoOffset());
    QCOMPARE(mo.constructorCount(), 0);
}

// Files after the job: "name" must exist, "name=N" with N bytes, "!name" must not.
static QString checkFiles(const QTemporaryDir &root, const QStringList &expected)
{
    for (const QString &entry : expected) {
        const bool absent = entry.startsWith(u'!');
        const QString wanted = absent ? entry.mid(1) : entry;
        const QString name = wanted.section(u'=', 0, 0);
        const QFileInfo info(root.filePath(name));
        if (absent && (info.exists() || info.isSymLink()))
            return name + u" should not exist"_s;
        if (!absent && !info.exists())
            return name + u" is missing"_s;
        if (!absent && wanted.contains(u'=') && info.size() != wanted.section(u'=', 1).toLongLong())
            return name + u" has %1 bytes"_s.arg(info.size());
    }
    return QString();
}

void TestDownloader::reportSequences_data()
{
    QTest::addColumn<QByteArray>("rtmp");   // null: the tool is not there
    QTest::addColumn<QByteArray>("ffmpeg"); // null: the converter is not there
    QTest::addColumn<int>("remux");
    QTest::addColumn<QString>("folder");       // {out} is the test's output folder
    QTest::addColumn<QStringList>("before");   // files made first: "name=N", "name->target"
    QTest::addColumn<QStringList>("expected"); // reports, repeats of one report shown once
    QTest::addColumn<QStringList>("files");

    const QByteArray none;
    const QByteArray downloading = toolScript(u"rtmpdump-rivu-progress"_s);
    const QString out = u"{out}"_s;
    const QStringList copied = {u"out/abc.mp4=1000"_s, u"!work/abc.flv"_s, u"!out/abc.mp4.part"_s};
    const QStringList kept = {u"work/abc.flv=1000"_s, u"!out/abc.mp4"_s, u"!out/abc.mp4.part"_s};
    const QString progress = u"45/0/0/"_s, downloaded = u"100/0/0/"_s, done = u"100/100/0/"_s;
    const auto failed = [](const QString &text) -> QString {
        return u"100/100/1/"_s + text;
    };

    // Download and copy (repair off).
    QTest::newRow("download then copy")
        << QByteArray(downloading + Saved) << none << 0 << out << QStringList()
        << QStringList{progress, downloaded, done} << copied;
    QTest::newRow("no output folder: the working directory")
        << QByteArray(downloading + Saved) << none << 0 << QString() << QStringList()
        << QStringList{progress, downloaded, done}
        << QStringList{u"work/abc.mp4=1000"_s, u"!work/abc.flv"_s};
    QTest::newRow("name line is the tool's last word")
        << QByteArray(QByteArray("err Saving to abc.flv\\n\n") + Saved) << none << 0 << out
        << QStringList() << QStringList{downloaded, done} << copied;
    QTest::newRow("name with folders stays in the working directory")
        << QByteArray(QByteArray("err Saving to ../abc.flv\\n\\r(10%)\\r\nwrite ../abc.flv "
                                 "7\nawait shown-10-0.1\n") +
                      Saved)
        << none << 0 << out << QStringList() << QStringList{u"10/0/0/"_s, downloaded, done}
        << copied + QStringList{u"abc.flv=7"_s};
    QTest::newRow("UTF-8 name")
        << QByteArray("err Saving to P\\xc3\\xb6ll\\xc3\\xb6 \\xc3\\xa4\\xc3\\xa4ni.flv\\n(1%)\\r\n"
                      "write P\\xc3\\xb6ll\\xc3\\xb6\\x20\\xc3\\xa4\\xc3\\xa4ni.flv 3\nawait "
                      "shown-1-0.1\n")
        << none << 0 << out << QStringList() << QStringList{u"1/0/0/"_s, downloaded, done}
        << QStringList{u"out/Pöllö ääni.mp4=3"_s, u"!work/Pöllö ääni.flv"_s};
    QTest::newRow("texts holding ERROR after code 0")
        << toolScript(u"rtmpdump-rivu-error-in-names"_s) << none << 0 << out << QStringList()
        << QStringList{downloaded, done} << copied;
    QTest::newRow("error text that records follow does not count")
        << QByteArray(
               QByteArray("err Saving to abc.flv\\n(5%)\\rERROR: hetkellinen katko\\n(50%)\\r\n"
                          "await shown-50-0.1\n") +
               Saved)
        << none << 0 << out << QStringList() << QStringList{u"50/0/0/"_s, downloaded, done}
        << copied;

    QTest::newRow("resuming after a lost connection is told while it lasts")
        << QByteArray(QByteArray("err Saving to abc.flv\\n(20%)\\r\nawait shown-20-0.1\n"
                                 "err Connection\\x20lost\\x20at\\x208.23\\x20sec\\x20(the"
                                 "\\x20server\\x20closed\\x20the\\x20connection);\\x20"
                                 "resuming,\\x20attempt\\x201\\x20of\\x205\\n\n"
                                 "await noticed\n"
                                 "err Resumed\\x20after\\x208.23\\x20sec\\n(50%)\\r\n"
                                 "await shown-50-0.1\n") +
                      Saved)
        << none << 0 << out << QStringList()
        << QStringList{u"20/0/0/"_s, u"20/0/0/Yhteys katkesi, jatketaan 1/5"_s, u"50/0/0/"_s,
                       downloaded, done}
        << copied;

    // The download fails: the saved file, if any, stays.
    QTest::newRow("tool error text")
        << toolScript(u"rtmpdump-rivu-error"_s) << none << 0 << out << QStringList()
        << QStringList{u"25/0/0/"_s, failed(u"VIRHE: ERROR: yhteys palvelimeen katkesi\n"_s)}
        << QStringList{u"!out/abc.mp4"_s};
    QTest::newRow("exit code without error text")
        << QByteArray("err Saving to abc.flv\\n(25%)\\r\nwrite abc.flv.part 10\nawait "
                      "shown-25-0.1\nexit 2\n")
        << none << 0 << out << QStringList()
        << QStringList{u"25/0/0/"_s,
                       failed(u"VIRHE: lataus epäonnistui (rtmpdump-rivu, koodi 2)"_s)}
        << QStringList{u"work/abc.flv.part=10"_s, u"!out/abc.mp4"_s};
    QTest::newRow("tool crashes")
        << QByteArray(downloading + "write abc.flv 1000\ncrash\n") << none << 0 << out
        << QStringList()
        << QStringList{progress, failed(u"VIRHE: rtmpdump-rivu kaatui (signaali 9)"_s)} << kept;
    QTest::newRow("error record that records follow is the reason for the exit code")
        << QByteArray("err Saving to abc.flv\\n(5%)\\rERROR: yhteys katkesi\\n(50%)\\r\n"
                      "await shown-50-0.1\nerr (51%)\\r\nexit 1\n")
        << none << 0 << out << QStringList()
        << QStringList{u"50/0/0/"_s, failed(u"VIRHE: ERROR: yhteys katkesi\n"_s)}
        << QStringList{u"!out/abc.mp4"_s};
    QTest::newRow("tool not found")
        << none << none << 1 << out << QStringList()
        << QStringList{failed(u"VIRHE: ohjelmaa rtmpdump-rivu ei voitu käynnistää"_s)}
        << QStringList{u"!out/abc.mp4"_s};
    QTest::newRow("no name line")
        << QByteArray("err (25%)\\r\nwrite abc.flv 1000\nawait shown-25-0.1\nexit 0\n") << none << 0
        << out << QStringList()
        << QStringList{u"25/0/0/"_s, failed(u"VIRHE: tallennettua tiedostoa ei löytynyt"_s)}
        << kept;
    QTest::newRow("named file missing")
        << QByteArray(downloading + "exit 0\n") << none << 0 << out << QStringList()
        << QStringList{progress, failed(u"VIRHE: tallennettua tiedostoa ei löytynyt"_s)}
        << QStringList{u"!out/abc.mp4"_s};

    // A name that is taken stays as it was: the programme takes the first
    // free one, and the final report says which.
    const auto savedUnder = [](const QString &name) -> QString {
        return u"100/100/0/Tiedosto {out}/abc.mp4 oli jo olemassa, tallennettiin nimellä {out}/"_s +
               name;
    };
    QTest::newRow("copy keeps an existing output, saves NAME (2)")
        << QByteArray(downloading + Saved) << none << 0 << out << QStringList{u"out/abc.mp4=5"_s}
        << QStringList{progress, downloaded, savedUnder(u"abc (2).mp4"_s)}
        << QStringList{u"out/abc.mp4=5"_s, u"out/abc (2).mp4=1000"_s, u"!work/abc.flv"_s,
                       u"!out/abc (2).mp4.part"_s};
    QTest::newRow("copy keeps a link under the output name")
        << QByteArray(downloading + Saved) << none << 0 << out
        << QStringList{u"out/abc.mp4->nowhere"_s}
        << QStringList{progress, downloaded, savedUnder(u"abc (2).mp4"_s)}
        << QStringList{u"out/abc (2).mp4=1000"_s, u"!work/abc.flv"_s, u"!out/nowhere"_s};

    // A folder that cannot take the programme fails the job before the tool
    // runs: nothing is fetched.
    QTest::newRow("missing folder")
        << QByteArray(downloading + Saved) << none << 0 << u"{out}/puuttuu"_s << QStringList()
        << QStringList{failed(u"VIRHE: tallennuskansiota ei ole: {out}/puuttuu"_s)}
        << QStringList{u"!work/abc.flv"_s, u"!out/puuttuu"_s};
    QTest::newRow("folder inside a file")
        << QByteArray(downloading + Saved) << none << 1 << u"{out}/tiedosto/alla"_s
        << QStringList{u"out/tiedosto=3"_s}
        << QStringList{failed(u"VIRHE: tallennuskansiota ei ole: {out}/tiedosto/alla"_s)}
        << QStringList{u"!work/abc.flv"_s, u"out/tiedosto=3"_s};
    QTest::newRow("folder that cannot be written")
        << QByteArray(downloading + Saved) << none << 1 << u"/proc"_s << QStringList()
        << QStringList{failed(u"VIRHE: tallennuskansioon ei voi kirjoittaa: /proc"_s)}
        << QStringList{u"!work/abc.flv"_s};

    // Repair with the converter.
    const QByteArray ffmpegHeader = toolScript(u"ffmpeg-remux-header"_s);
    const QByteArray converted = "outputarg 500\nexit 0\n";
    const QStringList repaired = {u"out/abc.mp4=500"_s, u"!work/abc.flv"_s, u"!out/abc.mp4.part"_s};
    QTest::newRow("repair follows the latest progress record")
        << QByteArray(downloading + Saved)
        << QByteArray(ffmpegHeader +
                      "err frame= 1 time=151.20 bitrate=1\\rframe= 2 time=00:05:00.00 x\\r\n"
                      "await shown-45-50.1\n" +
                      converted)
        << 1 << out << QStringList() << QStringList{progress, downloaded, u"45/50/0/"_s, done}
        << repaired;
    QTest::newRow("repair at the whole duration is no end yet")
        << QByteArray(QByteArray("err Saving to abc.flv\\n(100.0%)\\r\nawait shown-100-0.1\n") +
                      Saved)
        << QByteArray(ffmpegHeader + "err time=00:10:00.52 \\r\nawait shown-100-99.1\n" + converted)
        << 1 << out << QStringList() << QStringList{downloaded, u"100/99/0/"_s, done} << repaired;
    QTest::newRow("repair keeps an existing output, saves NAME (2)")
        << QByteArray(downloading + Saved) << QByteArray(ffmpegHeader + converted) << 1 << out
        << QStringList{u"out/abc.mp4=5"_s}
        << QStringList{progress, downloaded, savedUnder(u"abc (2).mp4"_s)}
        << QStringList{u"out/abc.mp4=5"_s, u"out/abc (2).mp4=500"_s, u"!work/abc.flv"_s,
                       u"!out/abc.mp4.part"_s, u"!out/abc (2).mp4.part"_s};
    QTest::newRow("repair leaves a part file that was there alone")
        << QByteArray(downloading + Saved) << QByteArray(ffmpegHeader + converted) << 1 << out
        << QStringList{u"out/abc.mp4.part=5"_s} << QStringList{progress, downloaded, done}
        << QStringList{u"out/abc.mp4=500"_s, u"out/abc.mp4.part=5"_s, u"!work/abc.flv"_s,
                       u"!out/abc (2).mp4.part"_s};
    QTest::newRow("converter fails")
        << QByteArray(downloading + Saved) << toolScript(u"ffmpeg-unknown-decoder"_s) << 1 << out
        << QStringList()
        << QStringList{progress, downloaded,
                       failed(u"VIRHE: mp4-korjaus epäonnistui (ffmpeg, koodi 1): "
                              "Unknown decoder 'copy'"_s)}
        << kept;
    QTest::newRow("converter ends well without output")
        << QByteArray(downloading + Saved) << QByteArray(ffmpegHeader + "exit 0\n") << 1 << out
        << QStringList()
        << QStringList{progress, downloaded,
                       failed(u"VIRHE: mp4-korjaus epäonnistui (ffmpeg, koodi 0): "
                              "Duration: 00:10:00.52, start: 0.000000"_s)}
        << kept;
    QTest::newRow("converter's text holding ERROR is no failure")
        << QByteArray(downloading + Saved)
        << QByteArray(ffmpegHeader + "err ERROR: levy t\\xc3\\xa4ynn\\xc3\\xa4\\n\n" + converted)
        << 1 << out << QStringList() << QStringList{progress, downloaded, done} << repaired;
    QTest::newRow("converter crashes")
        << QByteArray(downloading + Saved)
        << QByteArray(ffmpegHeader + "outputarg 10\nsleep 300\ncrash\n") << 1 << out
        << QStringList()
        << QStringList{progress, downloaded, failed(u"VIRHE: ffmpeg kaatui (signaali 9)"_s)}
        << kept;
    QTest::newRow("converter not found")
        << QByteArray(downloading + Saved) << none << 1 << out << QStringList()
        << QStringList{progress, downloaded,
                       failed(u"VIRHE: ohjelmaa ffmpeg ei voitu käynnistää"_s)}
        << kept;
}

void TestDownloader::reportSequences()
{
    QFETCH(QByteArray, rtmp);
    QFETCH(QByteArray, ffmpeg);
    QFETCH(int, remux);
    QFETCH(QString, folder);
    QFETCH(QStringList, before);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, files);

    const QString out = path(u"out"_s);
    if (!rtmp.isNull())
        QVERIFY(tools->add(u"rtmpdump-rivu"_s, rtmp));
    if (!ffmpeg.isNull())
        QVERIFY(tools->add(u"ffmpeg"_s, ffmpeg));
    for (const QString &file : before) {
        if (file.contains(u"->"_s)) {
            QVERIFY(QFile::link(file.section(u"->"_s, 1), path(file.section(u"->"_s, 0, 0))));
        } else {
            QFile f(path(file.section(u'=', 0, 0)));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(file.section(u'=', 1).toInt(), 'o'));
        }
    }

    start(remux, folder.replace(u"{out}"_s, out));
    QTRY_VERIFY_WITH_TIMEOUT(finished(), 20000);

    QStringList seen;
    for (const Report &r : std::as_const(reports)) {
        QCOMPARE(r.id, 3);
        if (seen.isEmpty() || seen.last() != r.text())
            seen << r.text();
    }
    for (QString &text : expected)
        text.replace(u"{out}"_s, out);
    QCOMPARE(seen, expected);
    QCOMPARE(job, nullptr);

    const QString missing = checkFiles(*root, files);
    QVERIFY2(missing.isEmpty(), qPrintable(missing));
}

// A job that nobody deletes sends nothing after its final report.
void TestDownloader::silentAfterItsEnd_data()
{
    QTest::addColumn<QByteArray>("rtmp");
    QTest::addColumn<QString>("final");
    QTest::newRow("failed") << QByteArray("exit 1\n") << u"100/100/1/"_s;
    QTest::newRow("saved") << QByteArray("err Saving to abc.flv\\n\n") + Saved << u"100/100/0/"_s;
}

void TestDownloader::silentAfterItsEnd()
{
    QFETCH(QByteArray, rtmp);
    QFETCH(QString, final);
    QVERIFY(tools->add(u"rtmpdump-rivu"_s, rtmp));
    start(0, path(u"out"_s), u"http://x/video/1"_s, false);
    QTRY_VERIFY_WITH_TIMEOUT(finished(), 10000);
    // Its timer stopped, so no tick comes; and none came in two ticks' time,
    // however the machine schedules them.
    QVERIFY(!job->findChild<QTimer *>()->isActive());
    QTest::qWait(1200);
    QVERIFY(reports.last().text().startsWith(final));
    QCOMPARE(std::count_if(reports.cbegin(), reports.cend(), isFinal), 1);
}

void TestDownloader::argumentsReachTheTools()
{
    const QString argsFile = path(u"args"_s);
    const QByteArray record = "args " + QFile::encodeName(argsFile) + "\n";
    QVERIFY(tools->add(u"rtmpdump-rivu"_s,
                       record + "err Saving to -i.flv\\n\nwrite -i.flv 10\nexit 0\n"));
    QVERIFY(tools->add(u"ffmpeg"_s, record + "outputarg 20\nexit 0\n"));
    const QString page = u"http://x/video/kaksi sanaa;ja ääkköset"_s;
    start(1, path(u"out"_s), page);
    QCOMPARE(job->childArguments(), ToolCommands::rtmpArguments(page));
    QTRY_VERIFY_WITH_TIMEOUT(finished(), 10000);
    QCOMPARE(reports.last().text(), u"100/100/0/"_s);

    QFile file(argsFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QList<QByteArray> received = file.readAll().split('\0');
    QCOMPARE(received.takeLast(), QByteArray());
    QStringList expected =
        ToolCommands::rtmpArguments(page) +
        ToolCommands::converterArguments(u"-i.flv"_s, path(u"out"_s) + u"/-i.mp4.part"_s);
    QCOMPARE(received.size(), expected.size());
    for (int i = 0; i < received.size(); ++i)
        QCOMPARE(QString::fromUtf8(received[i]), expected[i]);
    QVERIFY(QFileInfo::exists(path(u"out/-i.mp4"_s)));
}

// The job looks at its tool every 500 ms until the first record, every
// 1000 ms while records come, and every 200 ms while the converter writes.
// The stand-ins wait for the job's reports, so every phase has its ticks
// however slow the machine; what each tick leaves its timer set to is the
// schedule, the measured gaps only a figure (a busy machine stretches them).
void TestDownloader::tickIntervals()
{
    QVERIFY(tools->add(u"rtmpdump-rivu"_s, toolScript(u"rtmpdump-rivu-ticks"_s)));
    QVERIFY(tools->add(u"ffmpeg"_s, toolScript(u"ffmpeg-ticks"_s)));
    start(1, path(u"out"_s));
    QCoreApplication::processEvents();
    QCOMPARE(reports.size(), 0); // never from within the constructor
    QTRY_VERIFY_WITH_TIMEOUT(finished(), 20000);
    QCOMPARE(reports.last().text(), u"100/100/0/"_s);

    // Not at once: after the first interval (a coarse timer may fire a
    // little early).
    QCOMPARE(reports.first().text(), u"0/0/0/"_s);
    QVERIFY2(reports.first().at >= 400, qPrintable(QString::number(reports.first().at)));

    QMap<int, int> counts;
    QMap<int, QStringList> gaps;
    for (qsizetype i = 0; i + 1 < reports.size(); ++i) {
        const Report &r = reports[i];
        // The converter's pace begins with its first records.
        if (r.percent1 == 100 && r.percent2 == 0)
            continue;
        int expected = 0;
        if (r.percent1 == 0)
            expected = 500;
        else if (r.percent1 == 10 && r.percent2 == 0)
            expected = 1000;
        else if (r.percent2 == 10)
            expected = 200;
        QVERIFY2(expected != 0, qPrintable(r.text()));
        QVERIFY2(r.interval == expected,
                 qPrintable(u"after report %1 (%2) the job looks again in %3 ms, not %4 ms"_s.arg(i)
                                .arg(r.text())
                                .arg(r.interval)
                                .arg(expected)));
        ++counts[expected];
        gaps[expected] << QString::number(reports[i + 1].at - r.at);
    }
    QVERIFY2(counts.value(500) >= 2 && counts.value(1000) >= 3 && counts.value(200) >= 3,
             qPrintable(u"%1 silent, %2 downloading, %3 converting"_s.arg(counts.value(500))
                            .arg(counts.value(1000))
                            .arg(counts.value(200))));
    for (auto it = gaps.cbegin(); it != gaps.cend(); ++it)
        qInfo("every %d ms: gaps of %s ms", it.key(), qPrintable(it.value().join(u", "_s)));
}

// However much a tool writes, a tick handles what came since the last one and
// keeps only the unfinished record.
void TestDownloader::bufferStaysSmallUnderFloodOfRecords_data()
{
    QTest::addColumn<QByteArray>("rtmp");
    QTest::addColumn<QByteArray>("ffmpeg");
    QTest::addColumn<QString>("last");
    // About 6.6 MB of download records, then 8 MB of converter records.
    QTest::newRow("download records") << toolScript(u"rtmpdump-rivu-many-records"_s)
                                      << QByteArray("outputarg 10\nexit 0\n") << u"77/0/0/"_s;
    // The same records from a tool that ends before the job's next tick:
    // they are judged when it ends and not held into the repair.
    QTest::newRow("download records, tool ends between ticks")
        << QByteArray("err Saving to abc.flv\\n\nrepeat 200000 1234.567 kB / 12.34 sec (45.6%)\\r\n"
                      "write abc.flv 10\nexit 0\n")
        << QByteArray("sleep 600\noutputarg 10\nexit 0\n") << u"100/0/0/"_s;
    QTest::newRow("converter records")
        << QByteArray(
               "err Saving to abc.flv\\n(77.0%)\\r\nawait shown-77-0.1\nwrite abc.flv 10\nexit 0\n")
        << toolScript(u"ffmpeg-many-records"_s) << u"77/60/0/"_s;
}

void TestDownloader::bufferStaysSmallUnderFloodOfRecords()
{
    QFETCH(QByteArray, rtmp);
    QFETCH(QByteArray, ffmpeg);
    QFETCH(QString, last);
    QVERIFY(tools->add(u"rtmpdump-rivu"_s, rtmp));
    QVERIFY(tools->add(u"ffmpeg"_s, ffmpeg));
    start(1, path(u"out"_s));

    // A tick begins with its timer's event and ends with its report.
    QElapsedTimer tick;
    qint64 longestTick = 0;
    struct TickStart : QObject
    {
        QElapsedTimer *tick;
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::Timer)
                tick->start();
            return false;
        }
    } filter;
    filter.tick = &tick;
    job->findChild<QTimer *>()->installEventFilter(&filter);
    connect(job, &downloader::valueChanged, this,
            [&] { longestTick = std::max(longestTick, tick.elapsed()); });

    QTRY_VERIFY_WITH_TIMEOUT(finished(), 30000);
    QCOMPARE(reports.last().text(), u"100/100/0/"_s);
    qsizetype largest = 0;
    QStringList progress;
    for (const Report &r : std::as_const(reports)) {
        largest = std::max(largest, r.pending);
        progress << r.text();
    }
    QVERIFY2(largest < 200, qPrintable(QString::number(largest)));
    QVERIFY2(progress.contains(last), qPrintable(progress.join(u", ")));
    // A tick takes a few hundred ms for the flood (under the sanitizers);
    // work that grows with the square of it takes minutes.
    QVERIFY2(longestTick < 10000, qPrintable(QString::number(longestTick)));
    qInfo("longest tick %lld ms, largest buffer after a tick %lld characters",
          qlonglong(longestTick), qlonglong(largest));
}

void TestDownloader::deletedWhileConvertingLeavesNoPartialFile()
{
    QVERIFY(tools->add(u"rtmpdump-rivu"_s, "err Saving to abc.flv\\n\nwrite abc.flv 10\nexit 0\n"));
    QVERIFY(tools->add(u"ffmpeg"_s, "outputarg 10\nerr time=1 \\r\nsleep 30000\n"));
    start(1, path(u"out"_s));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(path(u"out/abc.mp4.part"_s)), 10000);
    QElapsedTimer stopping;
    stopping.start();
    delete job;
    job = nullptr;
    QVERIFY(stopping.elapsed() < 5000);
    QVERIFY(!QFileInfo::exists(path(u"out/abc.mp4.part"_s)));
    QVERIFY(!QFileInfo::exists(path(u"out/abc.mp4"_s)));
    QVERIFY(QFileInfo::exists(path(u"work/abc.flv"_s)));
}

// A file that appears under the output name while the converter writes is
// not replaced either: the name is taken only when the output is complete,
// and the output takes the next free one.
void TestDownloader::nameTakenWhileConvertingStays()
{
    QVERIFY(tools->add(u"rtmpdump-rivu"_s, "err Saving to abc.flv\\n\nwrite abc.flv 10\nexit 0\n"));
    QVERIFY(tools->add(u"ffmpeg"_s,
                       "outputarg 10\nerr time=1 \\r\nsleep 1500\noutputarg 500\nexit 0\n"));
    start(1, path(u"out"_s));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(path(u"out/abc.mp4.part"_s)), 10000);
    {
        QFile late(path(u"out/abc.mp4"_s));
        QVERIFY(late.open(QIODevice::WriteOnly | QIODevice::NewOnly));
        late.write("saved meanwhile");
    }
    QTRY_VERIFY_WITH_TIMEOUT(finished(), 20000);
    QCOMPARE(reports.last().text(),
             u"100/100/0/Tiedosto %1 oli jo olemassa, tallennettiin nimellä %2"_s.arg(
                 path(u"out/abc.mp4"_s), path(u"out/abc (2).mp4"_s)));
    const QString files = checkFiles(*root, {u"out/abc.mp4=15"_s, u"out/abc (2).mp4=500"_s,
                                             u"!out/abc.mp4.part"_s, u"!work/abc.flv"_s});
    QVERIFY2(files.isEmpty(), qPrintable(files));
}

// With the repair off the saved file is moved to the output name: renamed
// when both lie on one filesystem, else copied beside it and named once
// complete. Either way nothing is replaced (a name that is taken gives way
// to the next free one), and a failure keeps the saved file.
void TestDownloader::move_data()
{
    QTest::addColumn<bool>("otherFilesystem");
    QTest::addColumn<QString>("before");  // in the output folder: "name=N", kept as it is
    QTest::addColumn<QString>("savedAs"); // the output's name in the folder
    QTest::addColumn<QString>("error");   // empty: moved

    const QString plain = u"abc.mp4"_s, second = u"abc (2).mp4"_s;
    QTest::newRow("one filesystem: renamed") << false << QString() << plain << QString();
    QTest::newRow("another filesystem: copied") << true << QString() << plain << QString();
    QTest::newRow("one filesystem: the output exists")
        << false << u"abc.mp4=5"_s << second << QString();
    QTest::newRow("another filesystem: the output exists")
        << true << u"abc.mp4=5"_s << second << QString();
    QTest::newRow("another filesystem: a part file that was there stays")
        << true << u"abc.mp4.part=5"_s << plain << QString();
    // The copy cannot be written whole: the process may write no file larger
    // than 1 MiB, as a full disk stops it.
    QTest::newRow("another filesystem: the copy cannot be written")
        << true << u"limit"_s << plain << u"VIRHE: tallennus epäonnistui: {out}/abc.mp4"_s;
}

void TestDownloader::move()
{
    QFETCH(bool, otherFilesystem);
    QFETCH(QString, before);
    QFETCH(QString, savedAs);
    QFETCH(QString, error);
    if (otherFilesystem) {
        workDir = this->otherFilesystem();
        if (workDir.isEmpty())
            QSKIP("no other filesystem than the test's folders': /dev/shm is the same or missing");
    }

    const QString out = path(u"out"_s);
    if (!before.isEmpty() && before != u"limit") {
        QFile f(out + u'/' + before.section(u'=', 0, 0));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(before.section(u'=', 1).toInt(), 'o'));
    }
    // Several pieces of a copy, and not a whole number of them.
    QByteArray content;
    for (int i = 0; content.size() < (3 << 20) + 5; ++i)
        content += QByteArray::number(i) + ' ';
    const QString saved = workDir + u"/abc.flv"_s;
    {
        QFile f(saved);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(content), content.size());
    }
    struct stat savedInfo = {};
    QCOMPARE(::stat(QFile::encodeName(saved), &savedInfo), 0);
    QVERIFY(tools->add(u"rtmpdump-rivu"_s, "err Saving to abc.flv\\n(100.0%)\\r\nexit 0\n"));

    struct rlimit unlimited = {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    if (before == u"limit") {
        // A write past the limit then fails instead of ending the process.
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = unlimited;
        small.rlim_cur = 1 << 20;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    start(0, out);
    const bool ended = QTest::qWaitFor([this] { return finished(); }, 20000);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &unlimited), 0);
    QVERIFY(ended);

    const auto contentOf = [](const QString &name) {
        QFile f(name);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
    };
    const QString output = out + u'/' + savedAs;
    if (before.startsWith(u"abc.mp4.part="_s))
        QCOMPARE(contentOf(out + u"/abc.mp4.part"_s), QByteArray("ooooo"));
    else
        QVERIFY(!QFileInfo(out + u"/abc.mp4.part"_s).exists());
    QVERIFY(!QFileInfo(out + u"/abc (2).mp4.part"_s).exists());
    if (before.startsWith(u"abc.mp4="_s))
        QCOMPARE(contentOf(out + u"/abc.mp4"_s), QByteArray("ooooo"));
    if (error.isEmpty()) {
        const QString note =
            savedAs == u"abc.mp4"_s
                ? QString()
                : u"Tiedosto %1/abc.mp4 oli jo olemassa, tallennettiin nimellä %2"_s.arg(out,
                                                                                         output);
        QCOMPARE(reports.last().text(), u"100/100/0/"_s + note);
        QVERIFY(!QFileInfo::exists(saved));
        QVERIFY(contentOf(output) == content);
        struct stat outputInfo = {};
        QCOMPARE(::stat(QFile::encodeName(output), &outputInfo), 0);
        // Renamed, not copied: the very file the tool saved.
        QCOMPARE(outputInfo.st_ino == savedInfo.st_ino && outputInfo.st_dev == savedInfo.st_dev,
                 !otherFilesystem);
    } else {
        QCOMPARE(reports.last().text(), u"100/100/1/"_s + QString(error).replace(u"{out}"_s, out));
        QVERIFY(contentOf(saved) == content);
        QVERIFY(!QFileInfo::exists(output));
    }
}

// A large copy to another filesystem goes on while the job reports its
// progress (the event loop turns meanwhile), and a job deleted in the middle
// of it stops it at once, leaves no part file and keeps the saved file.
void TestDownloader::deletedWhileCopyingKeepsTheSavedFile()
{
    // The output folder in memory, so that the copy costs no disk writes.
    const QString out = otherFilesystem();
    if (out.isEmpty())
        QSKIP("no other filesystem than the test's folders': /dev/shm is the same or missing");
    // Sparse: as large as a long programme without taking the room.
    const qint64 size = qint64(8) << 30;
    const QString saved = workDir + u"/abc.flv"_s;
    {
        QFile f(saved);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.resize(size));
    }
    QVERIFY(tools->add(u"rtmpdump-rivu"_s, "err Saving to abc.flv\\n(100.0%)\\r\nexit 0\n"));
    start(0, out);

    const auto copying = [this] {
        return std::any_of(reports.cbegin(), reports.cend(), [](const Report &r) {
            return r.err == 0 && r.percent2 > 0 && r.percent2 < 100;
        });
    };
    QTRY_VERIFY_WITH_TIMEOUT(copying() || finished(), 30000);
    QVERIFY2(!finished(),
             qPrintable(u"the copy ended before it could be caught: "_s + reports.last().text()));
    QVERIFY(QFileInfo::exists(out + u"/abc.mp4.part"_s));

    QElapsedTimer stopping;
    stopping.start();
    delete job;
    job = nullptr;
    QVERIFY2(stopping.elapsed() < 5000, qPrintable(QString::number(stopping.elapsed())));
    QVERIFY(!QFileInfo::exists(out + u"/abc.mp4.part"_s));
    QVERIFY(!QFileInfo::exists(out + u"/abc.mp4"_s));
    QCOMPARE(QFileInfo(saved).size(), size);
}

QTEST_GUILESS_MAIN(TestDownloader)
#include "tst_downloader.moc"
