// Searching the demo service and saving what was found, as a user does it:
// a word typed into the main window, the results picked in the search dialog
// with clicks, OK, an output folder typed, "Tallenna". The real wget fetches
// the result page, the real rtmpdump-rivu downloads, the real ffmpeg repairs.
#include "e2esupport.h"
#include "mainwindow.h"
#include "rtmpserver.h"
#include "searchwindow.h"
#include "ui_mainwindow.h"
#include "ui_searchwindow.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// The programme identifier of each result entry "<ID> TITLE: DESCRIPTION".
QStringList listedIds(const QListWidget *list)
{
    QStringList ids;
    for (int row = 0; row < list->count(); ++row) {
        const QString text = list->item(row)->text();
        ids.append(text.startsWith(u'<') ? text.mid(1, text.indexOf(u'>') - 1) : text);
    }
    return ids;
}

} // namespace

class TestE2eSearch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void searchAndSave_data();
    void searchAndSave();
    void sameProgrammeTwiceAtOnce();

private:
    QHash<QString, E2e::Programme> catalogue;
};

void TestE2eSearch::initTestCase()
{
    E2E_PREPARE_WORKING_DIRECTORY();
    catalogue = E2e::demoCatalogue();
    QVERIFY2(!catalogue.isEmpty(), "the demo catalogue cannot be read");
}

// What a failed case left in the working directory must not fail the next.
void TestE2eSearch::cleanup()
{
    E2E_PREPARE_WORKING_DIRECTORY();
}

void TestE2eSearch::searchAndSave_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QStringList>("found"); // as the demo catalogue has it
    QTest::addColumn<QStringList>("picks"); // clicked in this order
    QTest::addColumn<bool>("repair");
    QTest::addColumn<QString>("threads");

    QTest::newRow("repair on: two of five videos, two at once")
        << u"ja"_s << u"video"_s
        << QStringList{u"1001"_s, u"1002"_s, u"aidinkieli_4"_s, u"1005"_s, u"kesakeittio"_s}
        << QStringList{u"1001"_s, u"aidinkieli_4"_s} << true << u"2"_s;
    QTest::newRow("repair off: both audio programmes of a word with ä, one at a time")
        << u"sää"_s << u"audio"_s << QStringList{u"2001"_s, u"saa-2003"_s}
        << QStringList{u"saa-2003"_s, u"2001"_s} << false << u"1"_s;
}

void TestE2eSearch::searchAndSave()
{
    QFETCH(QString, word);
    QFETCH(QString, target);
    QFETCH(QStringList, found);
    QFETCH(QStringList, picks);
    QFETCH(bool, repair);
    QFETCH(QString, threads);

    QTemporaryDir out;
    QVERIFY(out.isValid());
    E2e::Session session(E2e::demoMedia(), E2e::demoHtml());
    QVERIFY2(session.start(), qPrintable(session.error()));
    MainWindow &window = session.window();

    searchWindow *dialog = session.search(word, target);
    QVERIFY2(dialog, "the search dialog did not list its results in time");
    QCOMPARE(listedIds(dialog->ui->list), found);
    QStringList addresses;
    for (const QString &id : picks) {
        QVERIFY(E2e::clickEntry(dialog->ui->list, id));
        addresses.append(session.pageAddress(target, id));
    }
    QTest::mouseClick(dialog->ui->buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
    QVERIFY(!dialog->isVisible());
    QCOMPARE(window.ui->url->text(), addresses.join(u';'));

    E2e::typeText(window.ui->outputfile, out.path());
    QVERIFY(E2e::setChecked(window.ui->checkBox, repair));
    QVERIFY(E2e::chooseItem(window.ui->threadcount, threads));
    session.statusTexts.clear();
    QVERIFY2(session.runBatch(90000), qPrintable(session.statusTexts.join(u" | "_s)));

    QCOMPARE(session.statusTexts, E2e::batchTexts(int(picks.size()), threads.toInt()));
    QCOMPARE(window.ui->progressBar->value(), 100);
    QVERIFY(window.ui->pushButton->isEnabled());
    QVERIFY(window.ui->outputfile->isEnabled());

    QStringList names;
    for (const QString &id : picks)
        names.append(E2e::savedName(catalogue.value(id)));
    names.sort();
    QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name), names);
    // The saved FLV files are gone once their output is complete.
    QCOMPARE(E2e::workingDirectoryEntries(), QStringList());

    for (const QString &id : picks) {
        const E2e::Programme p = catalogue.value(id);
        const QString output = out.filePath(E2e::savedName(p));
        const QString served = E2e::servedFile(E2e::demoMedia(), p.kind, p.id);
        const E2e::Probe info = E2e::probe(output);
        QVERIFY2(info.error.isEmpty(), qPrintable(info.error));
        QStringList streams = info.streams;
        streams.sort();
        const QStringList expectedStreams = p.kind == u"video"_s
                                                ? QStringList{u"audio:aac"_s, u"video:h264"_s}
                                                : QStringList{u"audio:aac"_s};
        QCOMPARE(streams, expectedStreams);
        QVERIFY2(
            qAbs(info.duration - p.seconds) < 0.15,
            qPrintable(u"%1 lasts %2 s, not %3 s"_s.arg(output).arg(info.duration).arg(p.seconds)));
        // Streams copied, not encoded again: every packet as served, at its time.
        const QString difference = E2e::frameDifference(output, served);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
        // With the repair off, the FLV data as the tool saved it.
        if (repair)
            QVERIFY2(info.format.split(u',').contains(u"mp4"_s), qPrintable(info.format));
        else
            QCOMPARE(info.format, u"flv"_s);
    }
}

// Picked twice, say from two searches: both downloads run side by side and
// each keeps a file of its own, neither spoiling the other.
void TestE2eSearch::sameProgrammeTwiceAtOnce()
{
    QTemporaryDir out;
    QVERIFY(out.isValid());
    E2e::Session session(E2e::demoMedia(), E2e::demoHtml());
    QVERIFY2(session.start(), qPrintable(session.error()));
    const E2e::Programme p = catalogue.value(u"1001"_s);
    const QString address = session.pageAddress(p.kind, p.id);
    QVERIFY(session.enterBatch({address, address}, out.path(), 2));
    QVERIFY2(session.runBatch(60000), qPrintable(session.statusTexts.join(u" | "_s)));
    // The tool gives the second download the next free name; or, when the
    // first has ended before the second's tool looks, the second takes the
    // first's complete download as its own and the program gives its MP4
    // the next free name, and says so.
    const QString status = session.statusTexts.constLast();
    QVERIFY2(status == u"Tiedosto(t) onnistuneesti tallennettu!"_s ||
                 (status.startsWith(u"Tiedosto(t) onnistuneesti tallennettu! Tiedosto "_s) &&
                  status.contains(u" oli jo olemassa, tallennettiin nimell\u00e4 "_s) &&
                  status.endsWith(u" (2).mp4"_s)),
             qPrintable(status));
    const QStringList names{p.title + u'-' + p.id + u" (2).mp4"_s, E2e::savedName(p)};
    QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name), names);
    for (const QString &name : names) {
        const QString difference = E2e::frameDifference(
            out.filePath(name), E2e::servedFile(E2e::demoMedia(), p.kind, p.id));
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }
    QCOMPARE(E2e::workingDirectoryEntries(), QStringList());
}

QTEST_MAIN(TestE2eSearch)
#include "tst_e2e_search.moc"
