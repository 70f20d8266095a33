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
    // waitForFinished is also false when the program could not be started, and after 60 seconds;
    // the destructor of p then kills what still runs. The exit code means something only after a
    // normal exit, so the status is asked first.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(p.readAllStandardOutput());
}

// The container's length in seconds. The output options strip the key and the section lines, so
// the answer is a bare number; a failed run gives 0.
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
    // Every stream is taken (-map 0) and hashed as stored, one line each, such as "0,v,MD5=..."
    // for the video. A failed run gives an empty text, which finishing keeps from counting as a
    // match by looking for both lines in the source first.
    return run(u"ffmpeg"_s,
               {u"-v"_s, u"error"_s, u"-nostdin"_s, u"-i"_s, file, u"-map"_s, u"0"_s, u"-c"_s,
                u"copy"_s, u"-f"_s, u"streamhash"_s, u"-hash"_s, u"md5"_s, u"-"_s})
        .value_or(QString());
}

void TestRepair::initTestCase()
{
    QVERIFY(media.isValid());
    flv = media.filePath(u"programme.flv"_s);
    // Both FLV and MP4 can hold H.264 and AAC, so the repair is able to copy these streams as they
    // are.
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
    // 1 has ffmpeg repair the FLV into MP4; 0 copies its bytes unchanged to the output name.
    QTest::addColumn<int>("remux");
    QTest::addColumn<QString>("folder");    // {out}: the test's output folder
    QTest::addColumn<QStringList>("there"); // files in the folder before, each kept as it was
    QTest::addColumn<QString>("savedAs");   // the output's name in the folder
    QTest::addColumn<QString>("error");     // empty for success; a trailing "*" matches any end
    QTest::addColumn<bool>("fetched");      // the tool ran: a folder that cannot take it stops it

    // The output folder is made anew for each row, so its path is not known yet; finishing puts it
    // in place of {out} in both the folder and the error.
    const QString out = u"{out}"_s;
    const QString plain = u"abc.mp4"_s, second = u"abc (2).mp4"_s;
    const QStringList none, taken{plain};
    QTest::newRow("repaired into MP4")
        << "programme" << true << 1 << out << none << plain << QString() << true;
    QTest::newRow("existing output kept, the repair saved as NAME (2)")
        << "programme" << true << 1 << out << taken << second << QString() << true;
    QTest::newRow("NAME and NAME (2) taken, the repair saved as NAME (3)")
        << "programme" << true << 1 << out << QStringList{plain, second} << u"abc (3).mp4"_s
        << QString() << true;
    // The repair still gets the plain name: a taken part name does not move the number on, only a
    // taken output name does.
    QTest::newRow("a part file that was there is left alone")
        << "programme" << true << 1 << out << QStringList{u"abc.mp4.part"_s} << plain << QString()
        << true;
    QTest::newRow("existing output kept, the copy saved as NAME (2)")
        << "programme" << true << 0 << out << taken << second << QString() << true;
    QTest::newRow("corrupt FLV") << "corrupt" << true << 1 << out << none << plain
                                 << u"VIRHE: mp4-korjaus epäonnistui (ffmpeg, koodi 1): "
                                    "file:abc.flv: Invalid data found when processing input"_s
                                 << true;
    QTest::newRow("converter missing") << "programme" << false << 1 << out << none << plain
                                       << u"VIRHE: ohjelmaa ffmpeg ei voitu käynnistää"_s << true;
    // Checked before the download: root, too, can make no file in /proc.
    QTest::newRow("unwritable folder")
        << "programme" << true << 1 << u"/proc"_s << none << plain
        << u"VIRHE: tallennuskansioon ei voi kirjoittaa: /proc"_s << false;
    QTest::newRow("missing folder")
        << "programme" << true << 1 << u"{out}/puuttuu"_s << none << plain
        << u"VIRHE: tallennuskansiota ei ole: {out}/puuttuu"_s << false;
    QTest::newRow("folder is a file")
        << "programme" << true << 1 << u"{out}/abc.flv.txt"_s << none << plain
        << u"VIRHE: tallennuskansiota ei ole: {out}/abc.flv.txt"_s << false;
    QTest::newRow("copy into an unwritable folder")
        << "programme" << true << 0 << u"/proc"_s << none << plain
        << u"VIRHE: tallennuskansioon ei voi kirjoittaa: /proc"_s << false;
}

void TestRepair::finishing()
{
    QFETCH(QString, saved);
    QFETCH(bool, converter);
    QFETCH(int, remux);
    QFETCH(QString, folder);
    QFETCH(QStringList, there);
    QFETCH(QString, savedAs);
    QFETCH(QString, error);
    QFETCH(bool, fetched);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString work = root.filePath(u"work"_s), out = root.filePath(u"out"_s);
    QVERIFY(QDir().mkpath(work) && QDir().mkpath(out));
    folder.replace(u"{out}"_s, out);
    error.replace(u"{out}"_s, out);
    {
        // Serves as the folder in the "folder is a file" row, and elsewhere as one more file to be
        // left alone. The block closes it before the job starts.
        QFile notAFolder(out + u"/abc.flv.txt"_s);
        QVERIFY(notAFolder.open(QIODevice::WriteOnly));
    }
    const auto contentOf = [](const QString &name) {
        QFile f(name);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
    };
    for (const QString &name : std::as_const(there)) {
        QFile old(folder + u'/' + name);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("the user's own " + name.toUtf8());
    }

    StandIns tools(root.filePath(u"bin"_s),
                   converter ? StandIns::WithSystemTools : StandIns::StandInsOnly);
    // Blanks in the FLV's path are written as \x20 to keep it one word of the script: "/tmp/a
    // b.flv" becomes "/tmp/a\x20b.flv".
    const QByteArray save =
        saved == u"corrupt" ? QByteArray("write abc.flv 3000\n")
                            : "copy " + QFile::encodeName(flv).replace(' ', "\\x20") + " abc.flv\n";
    QVERIFY(tools.add(u"rtmpdump-rivu"_s,
                      "err Saving to abc.flv\\n(50.0%)\\r\n" + save + "err (100.0%)\\r\nexit 0\n"));

    QList<QStringList> reports;
    // The job is deleted in its own final report, which is an error or 100 and 100, and the
    // pointer is cleared because the wait below watches it. Once that wait succeeds, reports holds
    // at least one entry.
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
    const QString output = folder + u'/' + savedAs;
    for (const QString &name : std::as_const(there))
        QCOMPARE(contentOf(folder + u'/' + name), "the user's own " + name.toUtf8());
    if (!there.contains(savedAs + u".part"_s))
        QVERIFY(!QFileInfo::exists(output + u".part"_s));
    if (error.isEmpty()) {
        const QString note =
            savedAs == u"abc.mp4"_s
                ? QString()
                : u"Tiedosto %1/abc.mp4 oli jo olemassa, tallennettiin nimellä %2"_s.arg(folder,
                                                                                         output);
        QCOMPARE(last, (QStringList{u"100"_s, u"100"_s, u"0"_s, note}));
        QVERIFY(!QFileInfo::exists(savedFile));
        // The output, what was there, and nothing more (no part left).
        QStringList expected = there + QStringList{u"abc.flv.txt"_s, savedAs};
        expected.sort();
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name), expected);
        // The copy is still an FLV under an .mp4 name, so the checks of the MP4 format do not
        // apply to it.
        if (remux == 0) {
            QCOMPARE(contentOf(output), contentOf(flv));
            return;
        }
        const QString probe =
            *run(u"ffprobe"_s, {u"-v"_s, u"error"_s, u"-show_entries"_s,
                                u"stream=codec_type,codec_name:format=format_name"_s, u"-of"_s,
                                u"default=nw=1"_s, output});
        QVERIFY2(probe.contains(u"format_name=mov,mp4"_s), qPrintable(probe));
        // ffprobe prints a stream's codec name right before its type; matching the two lines
        // together ties each codec to its own kind of stream.
        QVERIFY2(probe.contains(u"codec_name=h264\ncodec_type=video"_s), qPrintable(probe));
        QVERIFY2(probe.contains(u"codec_name=aac\ncodec_type=audio"_s), qPrintable(probe));
        // The containers store times in different units, so the lengths may differ a little
        // without anything being lost.
        QVERIFY(qAbs(probedDuration(output) - probedDuration(flv)) < 0.1);
        const QString hashes = streamHashes(flv);
        QVERIFY(hashes.contains(u"0,v,MD5="_s) && hashes.contains(u"1,a,MD5="_s));
        QCOMPARE(streamHashes(output), hashes);
    } else {
        // A failure ends at 100 and 100 too; the third value, the error, tells it from success.
        QCOMPARE(last.mid(0, 3), (QStringList{u"100"_s, u"100"_s, u"1"_s}));
        if (error.endsWith(u'*'))
            QVERIFY2(last[3].startsWith(error.chopped(1)), qPrintable(last[3]));
        else
            QCOMPARE(last[3], error);
        if (fetched) {
            QVERIFY(QFileInfo(savedFile).size() > 0);
        } else {
            // Nothing fetched: the tool never ran, and its one report is the
            // failure.
            QVERIFY(!QFileInfo::exists(savedFile));
            QCOMPARE(reports.size(), 1);
        }
        if (!there.contains(savedAs))
            QVERIFY(!QFileInfo::exists(output));
    }
}

QTEST_GUILESS_MAIN(TestRepair)
#include "tst_repair.moc"
