// What becomes of a programme at the save step, as the user sees it: a file
// already under the programme's name is the user's and stays, the programme
// takes the next free name and the status line says which; an output folder
// that cannot take the programme fails the job before anything is fetched;
// and the address line is read as people paste it.
//
// The downloads run at the pace of real time (the paced rtmpdump-rivu comes
// first on PATH), so that a refusal at once is told apart from one after the
// whole programme.
#include "e2esupport.h"
#include "mainwindow.h"
#include "rtmpserver.h"
#include "toolcommands.h"
#include "ui_mainwindow.h"

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <iterator>

using namespace Qt::Literals::StringLiterals;

namespace {

// The MP4 name with the number that the program gives a taken name.
QString numberedName(const E2e::Programme &p, int number)
{
    QString name = E2e::savedName(p);
    if (number > 1)
        name.insert(name.size() - 4, u" (%1)"_s.arg(number));
    return name;
}

// The RTMP server's record of the sessions it served.
QString rtmpLog(E2e::Session &session)
{
    return session.server().stateDir() + u"/rtmp-access.log"_s;
}

// What the RTMP server sent in its sessions after its record held `before`
// bytes (nginx's log: "... - RECEIVED SENT ...").
qint64 sentSince(E2e::Session &session, qsizetype before)
{
    static const QRegularExpression sent(u" - \\d+ (\\d+) "_s);
    qint64 total = 0;
    const QString log = QString::fromUtf8(E2e::readFile(rtmpLog(session)).mid(before));
    for (auto m = sent.globalMatch(log); m.hasNext();)
        total += m.next().captured(1).toLongLong();
    return total;
}

const QString NothingToStart = u"Ei ladattavaa: osoiterivillä ei ole ohjelman osoitetta"_s;

} // namespace

class TestE2eSaveStep : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void takenNameKept_data();
    void takenNameKept();
    void folderRefusedBeforeTheDownload_data();
    void folderRefusedBeforeTheDownload();
    void addressLineAsPasted_data();
    void addressLineAsPasted();
    void nothingToStart_data();
    void nothingToStart();
    void completeDownloadUsedAgain();

private:
    QHash<QString, E2e::Programme> catalogue;
};

void TestE2eSaveStep::initTestCase()
{
    E2E_PREPARE_WORKING_DIRECTORY();
    catalogue = E2e::demoCatalogue();
    QVERIFY2(!catalogue.isEmpty(), "the demo catalogue cannot be read");
}

void TestE2eSaveStep::cleanup()
{
    E2E_PREPARE_WORKING_DIRECTORY();
}

void TestE2eSaveStep::takenNameKept_data()
{
    QTest::addColumn<bool>("repair");
    QTest::addColumn<int>("taken"); // names "NAME.mp4", "NAME (2).mp4"... that are the user's

    QTest::newRow("repaired") << true << 1;
    QTest::newRow("moved unchanged") << false << 1;
    QTest::newRow("two names taken, repaired") << true << 2;
}

void TestE2eSaveStep::takenNameKept()
{
    QFETCH(bool, repair);
    QFETCH(int, taken);

    E2e::OwnContent content;
    const E2e::Programme p{u"saa-1001"_s, u"video"_s, 2, u"Säätiedote"_s};
    QString why;
    QVERIFY2(content.add(p, &why), qPrintable(why));
    QTemporaryDir out;
    QVERIFY(out.isValid());
    QStringList users;
    for (int n = 1; n <= taken; ++n) {
        users << numberedName(p, n);
        QVERIFY(E2e::writeFile(out.filePath(users.last()), "my own file " + QByteArray::number(n)));
    }

    E2e::Session session(content.media(), content.html());
    QVERIFY2(session.start(), qPrintable(session.error()));
    MainWindow &window = session.window();
    QVERIFY(E2e::setChecked(window.ui->checkBox, repair));
    QVERIFY(session.enterBatch({session.pageAddress(p.kind, p.id)}, out.path()));
    QVERIFY2(session.runBatch(60000), qPrintable(session.statusTexts.join(u" | "_s)));

    const QString saved = numberedName(p, taken + 1);
    const QString note = u"Tiedosto %1 oli jo olemassa, tallennettiin nimellä %2"_s.arg(
        out.filePath(E2e::savedName(p)), out.filePath(saved));
    const QStringList expected{u"Ladataan tiedostoja..1/1"_s, u"Valmiina 1/1. "_s + note,
                               u"Tiedosto(t) onnistuneesti tallennettu! "_s + note};
    QCOMPARE(session.statusTexts, expected);
    QCOMPARE(window.ui->progressBar->value(), 100);

    for (int n = 1; n <= taken; ++n)
        QCOMPARE(E2e::readFile(out.filePath(users[n - 1])), "my own file " + QByteArray::number(n));
    QStringList all = users + QStringList{saved};
    all.sort();
    QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name), all);
    const QString difference = E2e::frameDifference(out.filePath(saved), content.file(p));
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    const E2e::Probe info = E2e::probe(out.filePath(saved));
    QVERIFY2(info.format.startsWith(repair ? u"mov,mp4"_s : u"flv"_s), qPrintable(info.format));
    QCOMPARE(E2e::workingDirectoryEntries(), QStringList());
}

void TestE2eSaveStep::folderRefusedBeforeTheDownload_data()
{
    QTest::addColumn<QString>("folder"); // {out}: a folder of the test's own
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("makeIt"); // made afterwards, and the next press saves there

    QTest::newRow("missing folder")
        << u"{out}/puuttuu"_s << u"VIRHE: tallennuskansiota ei ole: {out}/puuttuu"_s << true;
    QTest::newRow("folder inside a file")
        << u"{out}/tiedosto/alla"_s << u"VIRHE: tallennuskansiota ei ole: {out}/tiedosto/alla"_s
        << false;
    // Not even root can make a file in /proc, whatever its permission bits.
    QTest::newRow("folder that cannot be written")
        << u"/proc"_s << u"VIRHE: tallennuskansioon ei voi kirjoittaa: /proc"_s << false;
}

// The demo's 12-second programme, at the pace of real time: fetching it
// would take that long.
void TestE2eSaveStep::folderRefusedBeforeTheDownload()
{
    QFETCH(QString, folder);
    QFETCH(QString, error);
    QFETCH(bool, makeIt);

    QTemporaryDir out;
    QVERIFY(out.isValid());
    QVERIFY(E2e::writeFile(out.filePath(u"tiedosto"_s), "a file, not a folder"));
    folder.replace(u"{out}"_s, out.path());
    error.replace(u"{out}"_s, out.path());
    if (folder == u"/proc") {
        QFile trial(u"/proc/rivu-kirjoituskoe"_s);
        QVERIFY2(!trial.open(QIODevice::WriteOnly | QIODevice::NewOnly),
                 "this machine lets the test make a file in /proc");
    }
    const E2e::Programme p = catalogue.value(u"1001"_s);
    QCOMPARE(p.seconds, 12);

    E2e::Session session(E2e::demoMedia(), E2e::demoHtml());
    QVERIFY2(session.start(), qPrintable(session.error()));
    MainWindow &window = session.window();
    const QByteArray servedBefore = E2e::readFile(rtmpLog(session));

    E2e::ChildSampler tools("rtmpdump-rivu");
    QElapsedTimer clock;
    clock.start();
    QVERIFY(session.enterBatch({session.pageAddress(p.kind, p.id)}, folder));
    QVERIFY2(session.runBatch(30000), qPrintable(session.statusTexts.join(u" | "_s)));
    const qint64 took = clock.elapsed();
    tools.stop();

    const QStringList expected{u"Ladataan tiedostoja..1/1"_s, error,
                               u"Valmis, epäonnistui 1/1: "_s + error};
    QCOMPARE(session.statusTexts, expected);
    QVERIFY2(took < 5000, qPrintable(u"the refusal took %1 ms"_s.arg(took)));
    // Nothing fetched: no tool ran, the server served no session, and
    // nothing was saved anywhere.
    QVERIFY(tools.samples() > 0);
    QCOMPARE(tools.maximum(), 0);
    QCOMPARE(E2e::readFile(rtmpLog(session)), servedBefore);
    QCOMPARE(E2e::workingDirectoryEntries(), QStringList());
    QCOMPARE(QDir(out.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{u"tiedosto"_s});
    QVERIFY(window.ui->pushButton->isEnabled());
    QVERIFY(window.ui->outputfile->isEnabled());

    if (!makeIt)
        return;
    // With the folder there, the next press fetches and saves as usual, and
    // the server's record shows the session it served.
    QVERIFY(QDir().mkpath(folder));
    window.ui->url->clear();
    window.ui->outputfile->clear();
    QVERIFY(session.enterBatch({session.pageAddress(p.kind, p.id)}, folder));
    QVERIFY2(session.runBatch(60000), qPrintable(session.statusTexts.join(u" | "_s)));
    QCOMPARE(session.statusTexts, E2e::batchTexts(1, 1));
    const QString saved = E2e::savedWholeMp4(folder, p, E2e::demoMedia());
    QVERIFY2(saved.isEmpty(), qPrintable(saved));
    QTRY_VERIFY_WITH_TIMEOUT(E2e::readFile(rtmpLog(session)).size() > servedBefore.size(), 10000);
}

void TestE2eSaveStep::addressLineAsPasted_data()
{
    // "A" and "B" stand for the two programmes' page addresses, "SA" for the
    // first one's over https.
    QTest::addColumn<QString>("line");
    QTest::newRow("A ; B ;") << u"A ; B ;"_s;
    QTest::newRow("blanks and empty pieces around") << u" ; A;;  B  ; ; "_s;
    QTest::newRow("the service's https address") << u"SA;B"_s;
}

// Two programmes, whatever else the line holds: both saved, none failed,
// and the batch counts two.
void TestE2eSaveStep::addressLineAsPasted()
{
    QFETCH(QString, line);

    E2e::OwnContent content;
    const E2e::Programme a{u"uutiset-1"_s, u"video"_s, 2, u"Uutiset"_s};
    const E2e::Programme b{u"saa-2"_s, u"audio"_s, 2, u"Sää"_s};
    QString why;
    QVERIFY2(content.add(a, &why) && content.add(b, &why), qPrintable(why));
    QTemporaryDir out;
    QVERIFY(out.isValid());

    E2e::Session session(content.media(), content.html());
    QVERIFY2(session.start(), qPrintable(session.error()));
    MainWindow &window = session.window();
    const QString pageA = session.pageAddress(a.kind, a.id);
    line.replace(u"SA"_s, u"https"_s + pageA.mid(4))
        .replace(u"A"_s, pageA)
        .replace(u"B"_s, session.pageAddress(b.kind, b.id));
    E2e::typeText(window.ui->url, line);
    E2e::typeText(window.ui->outputfile, out.path());
    session.statusTexts.clear();
    QVERIFY2(session.runBatch(60000), qPrintable(session.statusTexts.join(u" | "_s)));

    QCOMPARE(session.statusTexts, E2e::batchTexts(2, 1));
    const QString saved = E2e::savedAsServed(out.path(), {a, b}, content.media());
    QVERIFY2(saved.isEmpty(), qPrintable(saved));
    QCOMPARE(E2e::workingDirectoryEntries(), QStringList());
}

void TestE2eSaveStep::nothingToStart_data()
{
    QTest::addColumn<QString>("line");
    QTest::newRow("empty line") << QString();
    QTest::newRow("blanks") << u"   "_s;
    QTest::newRow("separators and blanks") << u" ; ;"_s;
}

// A press with no programme on the line starts nothing and says so; the
// window stays ready for the next press.
void TestE2eSaveStep::nothingToStart()
{
    QFETCH(QString, line);

    QTemporaryDir out;
    QVERIFY(out.isValid());
    E2e::Session session(E2e::demoMedia(), E2e::demoHtml());
    QVERIFY2(session.start(), qPrintable(session.error()));
    MainWindow &window = session.window();
    E2e::typeText(window.ui->url, line);
    E2e::typeText(window.ui->outputfile, out.path());
    session.statusTexts.clear();

    E2e::ChildSampler tools("rtmpdump-rivu");
    QVERIFY(!session.startBatch());
    // A job takes a slot and starts its tool as the press makes it, so
    // that the sampler's next looks at the process table would see the
    // tool (a few of them: one between its fork and its exec sees none).
    QVERIFY(std::none_of(std::begin(window.jobSlots.busy), std::end(window.jobSlots.busy),
                         [](int busy) { return busy != 0; }));
    const int looked = tools.samples();
    QTRY_VERIFY_WITH_TIMEOUT(tools.samples() >= looked + 10, 10000);
    tools.stop();
    QCOMPARE(session.statusTexts, QStringList{NothingToStart});
    QCOMPARE(window.ui->statusbar->text(), NothingToStart);
    QCOMPARE(tools.maximum(), 0);
    QCOMPARE(window.fileCount, 0);
    QVERIFY(window.ui->pushButton->isEnabled());
    QVERIFY(window.ui->outputfile->isEnabled());
    QCOMPARE(window.ui->url->text(), line);
    QCOMPARE(QDir(out.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    QCOMPARE(E2e::workingDirectoryEntries(), QStringList());
}

// A programme fetched whole that could not be saved stays in the working
// directory; the next press uses it as it is: the server sends only the
// start of the stream, far from the programme, and the MP4 gets its plain
// name.
void TestE2eSaveStep::completeDownloadUsedAgain()
{
    E2e::OwnContent content;
    // Long enough that fetching it again at the pace of real time would
    // show.
    const E2e::Programme p{u"saa-1001"_s, u"video"_s, 30, u"Säätiedote"_s};
    QString why;
    QVERIFY2(content.add(p, &why), qPrintable(why));
    QString flv = E2e::savedName(p);
    flv.replace(flv.size() - 4, 4, u".flv"_s);
    QFile::remove(flv);
    QTemporaryDir out;
    QVERIFY(out.isValid());

    E2e::Session session(content.media(), content.html());
    QVERIFY2(session.start(), qPrintable(session.error()));
    // As an earlier run's tool left it, with the record that proves it
    // whole: a copy of the served file would have none.
    QProcess earlier;
    earlier.start(ToolCommands::rtmpProgram(),
                  ToolCommands::rtmpArguments(session.pageAddress(p.kind, p.id)));
    QVERIFY2(earlier.waitForFinished(60000) && earlier.exitCode() == 0,
             earlier.readAllStandardError().constData());
    QVERIFY(QFileInfo::exists(flv));
    const qsizetype before = E2e::readFile(rtmpLog(session)).size();
    QElapsedTimer clock;
    clock.start();
    QVERIFY(session.enterBatch({session.pageAddress(p.kind, p.id)}, out.path()));
    QVERIFY2(session.runBatch(60000), qPrintable(session.statusTexts.join(u" | "_s)));
    const qint64 took = clock.elapsed();

    QCOMPARE(session.statusTexts, E2e::batchTexts(1, 1));
    QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{E2e::savedName(p)});
    const QString difference =
        E2e::frameDifference(out.filePath(E2e::savedName(p)), content.file(p));
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    QCOMPARE(E2e::workingDirectoryEntries(), QStringList());
    // At once, not after the programme's 30 s; and the server's sessions
    // sent far less than the programme.
    QVERIFY2(took < 15000, qPrintable(u"took %1 ms"_s.arg(took)));
    QTRY_VERIFY_WITH_TIMEOUT(E2e::readFile(rtmpLog(session)).size() > before, 10000);
    const qint64 sent = sentSince(session, before);
    QVERIFY2(sent > 0 && sent < content.size(p) / 2,
             qPrintable(u"the server sent %1 of %2 bytes"_s.arg(sent).arg(content.size(p))));
}

QTEST_MAIN(TestE2eSaveStep)
#include "tst_e2e_savestep.moc"
