// The finishing phase with the real ffmpeg: a saved FLV (made here with
// ffmpeg's own test sources) is repaired into MP4 with both streams copied, or
// the job fails with its text and keeps the FLV.
#include "downloader.h"
#include "standins.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

using namespace Qt::Literals::StringLiterals;

class TestRepair : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void finishing_data();
    void finishing();

private:
    QTemporaryDir media;
    QString flv;
};

// Runs a system tool to its end; its standard output, or nothing when it
// failed.
static std::optional<QString> run(const QString &program, const QStringList &arguments)
{
    QProcess p;
    p.start(program, arguments);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(p.readAllStandardOutput());
}

static double probedDuration(const QString &file)
{
    const std::optional<QString> out =
        run(u"ffprobe"_s, {u"-v"_s, u"error"_s, u"-show_entries"_s, u"format=duration"_s, u"-of"_s,
                           u"default=nw=1:nk=1"_s, file});
    return out.value_or(QString()).trimmed().toDouble();
}

// A hash of each stream's packets: equal for two files exactly when the
// streams were copied from one into the other, not encoded again.
static QString streamHashes(const QString &file)
{
    return run(u"ffmpeg"_s,
               {u"-v"_s, u"error"_s, u"-nostdin"_s, u"-i"_s, file, u"-map"_s, u"0"_s, u"-c"_s,
                u"copy"_s, u"-f"_s, u"streamhash"_s, u"-hash"_s, u"md5"_s, u"-"_s})
        .value_or(QString());
}

void TestRepair::initTestCase()
{
    QVERIFY(media.isValid());
    flv = media.filePath(u"programme.flv"_s);
    const std::optional<QString> made =
        run(u"ffmpeg"_s, {u"-v"_s, u"error"_s, u"-nostdin"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                          u"testsrc=size=160x120:rate=25:duration=3"_s, u"-f"_s, u"lavfi"_s,
                          u"-i"_s, u"sine=frequency=440:duration=3"_s, u"-c:v"_s, u"libx264"_s,
                          u"-preset"_s, u"ultrafast"_s, u"-c:a"_s, u"aac"_s, u"-shortest"_s, flv});
    QVERIFY2(made && QFileInfo(flv).size() > 0, "ffmpeg could not make the test FLV");
}

void TestRepair::finishing_data()
{
    QTest::addColumn<QString>("saved");  // "programme" for the good FLV, "corrupt", or "none"
    QTest::addColumn<bool>("converter"); // the real ffmpeg can be found
    QTest::addColumn<int>("remux");
    QTest::addColumn<QString>("folder"); // {out}: the test's output folder
    QTest::addColumn<bool>("outputThere");
    QTest::addColumn<QString>("error"); // empty for success; a trailing "*" matches any end

    const QString out = u"{out}"_s;
    QTest::newRow("repaired into MP4") << "programme" << true << 1 << out << false << QString();
    QTest::newRow("existing output replaced by the repair")
        << "programme" << true << 1 << out << true << QString();
    QTest::newRow("corrupt FLV") << "corrupt" << true << 1 << out << false
                                 << u"VIRHE: mp4-korjaus epäonnistui (ffmpeg, koodi 1): "
                                    "file:abc.flv: Invalid data found when processing input"_s;
    QTest::newRow("converter missing") << "programme" << false << 1 << out << false
                                       << u"VIRHE: ohjelmaa ffmpeg ei voitu käynnistää"_s;
    QTest::newRow("unwritable folder")
        << "programme" << true << 1 << u"/proc"_s << false
        << u"VIRHE: mp4-korjaus epäonnistui (ffmpeg, koodi 1): file:/proc/abc.mp4.part: *"_s;
    QTest::newRow("folder is a file") << "programme" << true << 1 << u"{out}/abc.flv.txt"_s << false
                                      << u"VIRHE: mp4-korjaus epäonnistui (ffmpeg, koodi 1): "
                                         "file:{out}/abc.flv.txt/abc.mp4.part: Not a directory"_s;
    QTest::newRow("copy into an unwritable folder")
        << "programme" << true << 0 << u"/proc"_s << false
        << u"VIRHE: tallennus epäonnistui: /proc/abc.mp4"_s;
    QTest::newRow("copy refuses an existing output")
        << "programme" << true << 0 << out << true
        << u"VIRHE: tiedosto on jo olemassa: {out}/abc.mp4"_s;
}

void TestRepair::finishing()
{
    QFETCH(QString, saved);
    QFETCH(bool, converter);
    QFETCH(int, remux);
    QFETCH(QString, folder);
    QFETCH(bool, outputThere);
    QFETCH(QString, error);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString work = root.filePath(u"work"_s), out = root.filePath(u"out"_s);
    QVERIFY(QDir().mkpath(work) && QDir().mkpath(out));
    folder.replace(u"{out}"_s, out);
    error.replace(u"{out}"_s, out);
    {
        QFile notAFolder(out + u"/abc.flv.txt"_s);
        QVERIFY(notAFolder.open(QIODevice::WriteOnly));
    }
    const QString output = folder + u"/abc.mp4"_s;
    if (outputThere) {
        QFile old(output);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("an older file under the same name");
    }

    StandIns tools(root.filePath(u"bin"_s),
                   converter ? StandIns::WithSystemTools : StandIns::StandInsOnly);
    const QByteArray save =
        saved == u"corrupt" ? QByteArray("write abc.flv 3000\n")
                            : "copy " + QFile::encodeName(flv).replace(' ', "\\x20") + " abc.flv\n";
    QVERIFY(tools.add(u"rtmpdump-rivu"_s,
                      "err Saving to abc.flv\\n(50.0%)\\r\n" + save + "err (100.0%)\\r\nexit 0\n"));

    QList<QStringList> reports;
    auto *job = new downloader(0, remux, u"http://x/video/1"_s, folder, work);
    connect(job, &downloader::valueChanged, this,
            [&](int, int p1, int p2, int err, const QString &msg) {
                reports << QStringList{QString::number(p1), QString::number(p2),
                                       QString::number(err), msg};
                if (err != 0 || (p1 == 100 && p2 == 100)) {
                    delete job;
                    job = nullptr;
                }
            });
    QTRY_VERIFY_WITH_TIMEOUT(!job, 30000);

    const QStringList last = reports.last();
    const QString savedFile = work + u"/abc.flv"_s;
    QVERIFY(!QFileInfo::exists(output + u".part"_s));
    if (error.isEmpty()) {
        QCOMPARE(last, (QStringList{u"100"_s, u"100"_s, u"0"_s, QString()}));
        QVERIFY(!QFileInfo::exists(savedFile));
        QVERIFY(QFileInfo(output).size() > 0);
        const QString probe =
            *run(u"ffprobe"_s, {u"-v"_s, u"error"_s, u"-show_entries"_s,
                                u"stream=codec_type,codec_name:format=format_name"_s, u"-of"_s,
                                u"default=nw=1"_s, output});
        QVERIFY2(probe.contains(u"format_name=mov,mp4"_s), qPrintable(probe));
        QVERIFY2(probe.contains(u"codec_name=h264\ncodec_type=video"_s), qPrintable(probe));
        QVERIFY2(probe.contains(u"codec_name=aac\ncodec_type=audio"_s), qPrintable(probe));
        QVERIFY(qAbs(probedDuration(output) - probedDuration(flv)) < 0.1);
        const QString hashes = streamHashes(flv);
        QVERIFY(hashes.contains(u"0,v,MD5="_s) && hashes.contains(u"1,a,MD5="_s));
        QCOMPARE(streamHashes(output), hashes);
    } else {
        QCOMPARE(last.mid(0, 3), (QStringList{u"100"_s, u"100"_s, u"1"_s}));
        if (error.endsWith(u'*'))
            QVERIFY2(last[3].startsWith(error.chopped(1)), qPrintable(last[3]));
        else
            QCOMPARE(last[3], error);
        QVERIFY(QFileInfo(savedFile).size() > 0);
        if (outputThere)
            QCOMPARE(QFileInfo(output).size(), qint64(33));
        else
            QVERIFY(!QFileInfo::exists(output));
    }
}

QTEST_GUILESS_MAIN(TestRepair)
#include "tst_repair.moc"
