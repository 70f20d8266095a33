// The batch as the main window runs it: how the address line becomes jobs
// in the five slots, how the jobs' reports move the bar and the status line,
// and when the batch ends; last, a whole batch with real jobs and stand-in
// tools.
#include "downloader.h"
#include "mainwindow.h"
#include "settings.h"
#include "standins.h"
#include "ui_mainwindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace Qt::Literals::StringLiterals;

// Qt Test runs the private slots as test functions, and each "_data" slot supplies the rows for
// the function it is named after. Window state is squeezed into short strings, such as "1:40 0:0
// 0:0 0:0 0:0" for the slots, so a row can state the whole expected state and a failure prints it
// at once.
class TestBatch : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each row of a data-driven test too, so no row sees the counters, address line or
    // jobs of the one before it.
    void init();
    void cleanup();

    void dispatch_data();
    void dispatch();
    void reports_data();
    void reports();
    void resumeNotices_data();
    void resumeNotices();
    void clickOnTallennaStartsTheBatch();
    void jobReportsReachTheWindow();
    void noAddressTakenWithoutAnIdleSlot();
    void nothingToStart_data();
    void nothingToStart();
    void statusShownFromItsStart_data();
    void statusShownFromItsStart();
    void wholeBatch();

private:
    // Calls the window's start method directly instead of clicking, so it works without showing
    // the window and does not depend on whether the button is enabled.
    void startBatch(const QString &line, const QString &threads);
    // Sends a report as the slot's job would, or straight to the window when
    // the slot has no job.
    void report(int id, int percent1, int percent2, int err, const QString &msg);
    // Both strings list the slots in index order, separated by blanks, so the position in the
    // string tells the slot's number.
    QString slotStates() const;
    QString slotAddresses() const;

    std::unique_ptr<QTemporaryDir> root;
    std::unique_ptr<StandIns> tools;
    std::unique_ptr<MainWindow> window;
    // The status line's texts in the order they appeared. QLineEdit emits textChanged only when
    // the text differs from the one before, so setting the same text twice running leaves one
    // entry.
    QStringList statuses;
};

void TestBatch::init()
{
    // A fresh temporary directory for each row; it is deleted with its contents when the pointer
    // is reset.
    root = std::make_unique<QTemporaryDir>();
    QVERIFY(root->isValid());
    // No tool can be found unless a test adds one: jobs made here run nothing.
    tools = std::make_unique<StandIns>(root->filePath(u"bin"_s), StandIns::StandInsOnly);
    // The recording below is connected only after the window is built, so the text the status line
    // holds at the start is not in the list, and a test's first entry is what its own first action
    // caused.
    window = std::make_unique<MainWindow>();
    statuses.clear();
    connect(window->ui->statusbar, &QLineEdit::textChanged, this,
            [this](const QString &text) { statuses << text; });
}

void TestBatch::cleanup()
{
    // The window leaves running jobs behind; the test does not.
    if (window) {
        // Slots without a job hold null, and deleting null does nothing. The jobs must go while
        // the window still exists, since the slots that point to them belong to it.
        for (downloader *job : window->jobSlots.job)
            delete job;
    }
    // The reverse of the order in init(): the window first, then the tools, and last the directory
    // that holds them. It also ends the connection that fills statuses, because the status line
    // that sends the signal dies with the window.
    window.reset();
    tools.reset();
    root.reset();
}

void TestBatch::startBatch(const QString &line, const QString &threads)
{
    window->ui->url->setText(line);
    window->ui->threadcount->setCurrentText(threads);
    window->StartProcessing();
}

void TestBatch::report(int id, int percent1, int percent2, int err, const QString &msg)
{
    // With a job present the report travels through the signal connection, so the tests check the
    // wiring as well. A final report deletes the job during the emission, so the pointer must not
    // be used after the emit.
    if (downloader *job = window->jobSlots.job[id])
        emit job->valueChanged(id, percent1, percent2, err, msg);
    else
        window->valueChanged(id, percent1, percent2, err, msg);
}

// Each slot as "busy:stored progress".
QString TestBatch::slotStates() const
{
    // For example "1:40 0:0 0:0 0:0 0:0" means that slot 0 is busy with 40 stored and the other
    // four are idle.
    QStringList states;
    for (int i = 0; i < MainWindow::SlotCount; ++i)
        states << u"%1:%2"_s.arg(window->jobSlots.busy[i]).arg(window->jobSlots.progress[i]);
    return states.join(u' ');
}

// The address each slot's job was given ("-" for no job): the last argument
// of the RTMP tool it started.
QString TestBatch::slotAddresses() const
{
    // The quotes tell a job with an empty address ("") from a slot without a job (-).
    // QStringList::value() gives an empty string when there are fewer than ten arguments, so a
    // change in the tool's arguments shows as a failed comparison and not as a crash.
    QStringList addresses;
    for (const downloader *job : window->jobSlots.job)
        addresses << (job ? u'"' + job->childArguments().value(9) + u'"' : u"-"_s);
    return addresses.join(u' ');
}

void TestBatch::dispatch_data()
{
    // Each row is checked twice: right after the start, and again after the jobs in "ending" have
    // finished and their slots may have been refilled.
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("threads");
    QTest::addColumn<int>("fileCount");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("started");   // the address in each slot after the press
    QTest::addColumn<QString>("lineAfter"); // the address line after the press
    // Expected as 1 while an untaken address is left and 0 once the last is taken. It is no count:
    // the row with seven addresses leaves f and g on the line and still expects 1.
    QTest::addColumn<int>("moreUrls");
    QTest::addColumn<QList<int>>("ending"); // slots whose jobs then end, in order
    QTest::addColumn<QString>("refilled");  // the address in each slot after that

    // Two jobs take a and b, which leaves "c" on the line. When slot 1 ends, c goes into that slot
    // and slot 0 keeps a. The status text shows the chosen number of threads before the slash and
    // the number of addresses after it.
    QTest::newRow("a;b;c with 2") << u"a;b;c"_s << u"2"_s << 3 << u"Ladataan tiedostoja..2/3"_s
                                  << u"\"a\" \"b\" - - -"_s << u"c"_s << 1 << QList<int>{1}
                                  << u"\"a\" \"c\" - - -"_s;
    // The last address taken stays on the line, so the line reads the same after the press
    // although moreUrls is 0.
    QTest::newRow("single address")
        << u"http://x/video/1"_s << u"1"_s << 1 << u"Ladataan tiedostoja..1/1"_s
        << u"\"http://x/video/1\" - - - -"_s << u"http://x/video/1"_s << 0 << QList<int>{}
        << u"\"http://x/video/1\" - - - -"_s;
    // Blanks around an address are no part of it, and a piece that holds
    // nothing else is no programme: not counted, no job.
    QTest::newRow("a;") << u"a;"_s << u"2"_s << 1 << u"Ladataan tiedostoja..2/1"_s
                        << u"\"a\" - - - -"_s << u"a;"_s << 0 << QList<int>{} << u"\"a\" - - - -"_s;
    // The empty piece comes first here, so the only slot must skip it and take a, and must not be
    // spent on nothing.
    QTest::newRow(";a") << u";a"_s << u"1"_s << 1 << u"Ladataan tiedostoja..1/1"_s
                        << u"\"a\" - - - -"_s << u";a"_s << 0 << QList<int>{} << u"\"a\" - - - -"_s;
    // Five threads are chosen for two programmes, and the status still says 5/2: the first number
    // is the choice, not the jobs started. Taking a removes it with its separator, and b, as the
    // last one, stays on the line behind the empty piece.
    QTest::newRow("a;;b") << u"a;;b"_s << u"5"_s << 2 << u"Ladataan tiedostoja..5/2"_s
                          << u"\"a\" \"b\" - - -"_s << u";b"_s << 0 << QList<int>{}
                          << u"\"a\" \"b\" - - -"_s;
    // The blanks include a tab and a no-break space. They are cut from the address the job gets
    // but not from the line, where the last piece stays as it was typed.
    QTest::newRow("blanks around the addresses go")
        << u" a ;\tb\u00a0"_s << u"2"_s << 2 << u"Ladataan tiedostoja..2/2"_s
        << u"\"a\" \"b\" - - -"_s << u"\tb\u00a0"_s << 0 << QList<int>{} << u"\"a\" \"b\" - - -"_s;
    // The separator at the end must not count as a third programme, so the file count is 2. Once B
    // is taken nothing follows, although the line still reads " B ;".
    QTest::newRow("A ; B ; one at a time")
        << u"A ; B ;"_s << u"1"_s << 2 << u"Ladataan tiedostoja..1/2"_s << u"\"A\" - - - -"_s
        << u" B ;"_s << 1 << QList<int>{0} << u"\"B\" - - - -"_s;
    // The host is compared without regard to case: the second address has scheme and host in
    // capitals, and its job gets them in small letters. The third has another host and keeps its
    // https.
    QTest::newRow("the service's https pages as http, another's as they are")
        << u"https://"_s + Settings::webHost() + u"/video/1;HTTPS://"_s +
               Settings::webHost().toUpper() + u"/audio/2 ; https://muu.example/video/3"_s
        << u"3"_s << 3 << u"Ladataan tiedostoja..3/3"_s
        << u"\"http://"_s + Settings::webHost() + u"/video/1\" \"http://"_s + Settings::webHost() +
               u"/audio/2\" \"https://muu.example/video/3\" - -"_s
        << u" https://muu.example/video/3"_s << 0 << QList<int>{}
        << u"\"http://"_s + Settings::webHost() + u"/video/1\" \"http://"_s + Settings::webHost() +
               u"/audio/2\" \"https://muu.example/video/3\" - -"_s;
    // Slots are refilled in the order they end, not by index: slot 2 ends first and gets f, then
    // slot 0 ends and gets g.
    QTest::newRow("5 slots with 7 addresses")
        << u"a;b;c;d;e;f;g"_s << u"5"_s << 7 << u"Ladataan tiedostoja..5/7"_s
        << u"\"a\" \"b\" \"c\" \"d\" \"e\""_s << u"f;g"_s << 1 << QList<int>{2, 0}
        << u"\"g\" \"b\" \"f\" \"d\" \"e\""_s;
}

void TestBatch::dispatch()
{
    QFETCH(QString, line);
    QFETCH(QString, threads);
    QFETCH(int, fileCount);
    QFETCH(QString, status);
    QFETCH(QString, started);
    QFETCH(QString, lineAfter);
    QFETCH(int, moreUrls);
    QFETCH(QList<int>, ending);
    QFETCH(QString, refilled);

    // With a tool directory that is empty, the jobs exist and know their arguments but run
    // nothing, so every report in this test comes from the loop below.
    startBatch(line, threads);
    QCOMPARE(window->fileCount, fileCount);
    QCOMPARE(window->ui->statusbar->text(), status);
    QCOMPARE(slotAddresses(), started);
    QCOMPARE(window->ui->url->text(), lineAfter);
    QCOMPARE(window->moreUrls, moreUrls);
    // While a batch runs, the start button and the output folder are locked, but the address line
    // and the thread number stay open: addresses can still be added to the running batch.
    QVERIFY(!window->ui->pushButton->isEnabled());
    QVERIFY(!window->ui->outputfile->isEnabled());
    QVERIFY(window->ui->url->isEnabled());
    QVERIFY(window->ui->threadcount->isEnabled());

    // Choosing another number meanwhile changes nothing in this batch.
    window->ui->threadcount->setCurrentText(u"5"_s);
    // Two hundreds without an error are a job's final report. It frees the slot, and the window
    // fills it at once if the line has an untaken address, so the result can be compared right
    // after the loop.
    for (int id : ending)
        report(id, 100, 100, 0, QString());
    QCOMPARE(slotAddresses(), refilled);
}

// A status text longer than the line shows its start, where the summary and
// the reason are, and the whole of it in the tooltip.
void TestBatch::statusShownFromItsStart_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("steps"); // "ID:percent1:percent2:err:errmsg"
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("start"); // what the line must show first

    // The text has to be wider than the status line, or the test could not tell the start of the
    // text from its end. It also contains colons, which the step format must carry through
    // unharmed.
    const QString tail = u"; got \"\" (it does not begin with http://), ID made of letters, "_s
                         u"digits, \"-\" and \"_\"\n"_s;
    const QString error = u"ERROR: a programme page address must be http://HOST/video/ID"_s + tail;
    // One thread and two addresses: after a fails, b is still running, so the batch goes on and
    // the error text stays on the status line.
    QTest::newRow("a failure's long text")
        << u"a;b"_s << QStringList{u"0:0:0:1:"_s + error} << error << u"ERROR: a programme"_s;
    // The only job fails with 0 and 0 per cent, and the batch ends all the same: the error number
    // alone makes a report final.
    QTest::newRow("the batch's end after failures")
        << u"a"_s << QStringList{u"0:0:0:1:"_s + error} << u"Valmis, epäonnistui 1/1: "_s + error
        << u"Valmis, epäonnistui 1/1:"_s;
}

void TestBatch::statusShownFromItsStart()
{
    QFETCH(QString, line);
    QFETCH(QStringList, steps);
    QFETCH(QString, status);
    QFETCH(QString, start);

    startBatch(line, u"1"_s);
    for (const QString &step : std::as_const(steps)) {
        // The error text may hold colons of its own, so only the first four pieces are fields and
        // the rest is joined again. "0:0:0:1:ERROR: x" splits into six pieces, and pieces 4 and 5
        // give back "ERROR: x".
        const QStringList v = step.split(u':');
        report(v[0].toInt(), v[1].toInt(), v[2].toInt(), v[3].toInt(), v.mid(4).join(u':'));
    }
    QLineEdit *shownLine = window->ui->statusbar;
    QCOMPARE(shownLine->text(), status);
    QCOMPARE(shownLine->toolTip(), status);
    // QLineEdit scrolls to keep its cursor in view, and setText() puts the cursor at the end, so a
    // long text shows its start only when the cursor is moved back to 0.
    QCOMPARE(shownLine->cursorPosition(), 0);

    // The line as drawn begins as it does when it holds only the start.
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const int width = shownLine->fontMetrics().horizontalAdvance(start);
    // If the text fitted the line, it would be drawn from its start wherever the cursor stood, and
    // the comparison of pictures would prove nothing.
    QVERIFY2(shownLine->fontMetrics().horizontalAdvance(status) > shownLine->width(),
             "the text must be longer than the line");
    // Taken before the line's text is replaced: the first picture shows the long text as the
    // window left it, the second only its expected beginning.
    const QImage shown = shownLine->grab().toImage();
    shownLine->setText(start);
    shownLine->setCursorPosition(0);
    const QImage alone = shownLine->grab().toImage();
    // Only the part where both pictures hold the same letters can be compared, so the width is
    // that of the start text, and at most half the line. The check below keeps the strip from
    // shrinking until it would match anything.
    const QRect beginning(0, 0, std::min(width, shownLine->width() / 2), shown.height());
    QVERIFY(beginning.width() > 40);
    QVERIFY2(shown.copy(beginning) == alone.copy(beginning),
             "the line does not show the text from its start");
}

void TestBatch::reports_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("threads");
    // "ID:percent1:percent2:err:errmsg" is a report; "+text" appends to the
    // address line, "=text" replaces it, "press" presses the start button.
    QTest::addColumn<QStringList>("steps");
    // The expected values follow whole-number shares: each address is worth 100 / fileCount,
    // rounded down, and each running job adds its percentage of that share, rounded down by
    // itself.
    QTest::addColumn<int>("bar");
    QTest::addColumn<QStringList>("statuses"); // status texts shown, in order
    QTest::addColumn<QString>("slotsAfter");
    QTest::addColumn<QString>("counters"); // doneCount/fileCount
    QTest::addColumn<QString>("lineAfter");
    QTest::addColumn<bool>("startEnabled");

    const QString idle = u"0:0 0:0 0:0 0:0 0:0"_s;
    const QString saved = u"Tiedosto(t) onnistuneesti tallennettu!"_s;
    const QString start1 = u"Ladataan tiedostoja..1/1"_s;
    QTest::newRow("one address at 37")
        << u"a"_s << u"1"_s << QStringList{u"0:37:0:0:"_s} << 37 << QStringList{start1}
        << u"1:37 0:0 0:0 0:0 0:0"_s << u"0/1"_s << u"a"_s << false;
    QTest::newRow("one address at 53, exactly")
        << u"a"_s << u"1"_s << QStringList{u"0:53:0:0:"_s} << 53 << QStringList{start1}
        << u"1:53 0:0 0:0 0:0 0:0"_s << u"0/1"_s << u"a"_s << false;
    // Each address is worth 50: the finished one adds 50 and the other 40 % of 50, which is 20, so
    // 70.
    QTest::newRow("two: one finished, the other at 40")
        << u"a;b"_s << u"2"_s << QStringList{u"0:100:100:0:"_s, u"1:40:0:0:"_s} << 70
        << QStringList{u"Ladataan tiedostoja..2/2"_s, u"Valmiina 1/2"_s}
        << u"0:0 1:40 0:0 0:0 0:0"_s << u"1/2"_s << u"b"_s << false;
    // Each address is worth 33: the finished one adds 33, the one at 50 adds 16 and the unreported
    // one 0, so 49 and not the 50 of an exact mean.
    QTest::newRow("three: one finished, one at 50, one not reported")
        << u"a;b;c"_s << u"3"_s << QStringList{u"0:100:100:0:"_s, u"1:50:0:0:"_s} << 49
        << QStringList{u"Ladataan tiedostoja..3/3"_s, u"Valmiina 1/3"_s}
        << u"0:0 1:50 1:0 0:0 0:0"_s << u"1/3"_s << u"c"_s << false;
    // Three shares of 33 make 99, so the bar does not reach 100 while the last job still lacks its
    // final report: its second percentage is 0.
    QTest::newRow("three: two finished, the third finishing")
        << u"a;b;c"_s << u"3"_s
        << QStringList{u"0:100:100:0:"_s, u"1:100:100:0:"_s, u"2:100:0:0:"_s} << 99
        << QStringList{u"Ladataan tiedostoja..3/3"_s, u"Valmiina 1/3"_s, u"Valmiina 2/3"_s}
        << u"0:0 0:0 1:100 0:0 0:0"_s << u"2/3"_s << u"c"_s << false;
    // With more than 100 addresses a share rounds down to 0, and the bar stays at 0 however far
    // the job is.
    QTest::newRow("101 addresses")
        << QStringList(101, u"a"_s).join(u';') << u"1"_s << QStringList{u"0:50:0:0:"_s} << 0
        << QStringList{u"Ladataan tiedostoja..1/101"_s} << u"1:50 0:0 0:0 0:0 0:0"_s << u"0/101"_s
        << QStringList(100, u"a"_s).join(u';') << false;
    // The end of a batch sets both counters back to 0 but leaves the bar at 100, and the last
    // address stays on the line.
    QTest::newRow("batch of one ends")
        << u"a"_s << u"1"_s << QStringList{u"0:37:0:0:"_s, u"0:100:100:0:"_s} << 100
        << QStringList{start1, u"Valmiina 1/1"_s, saved} << idle << u"0/0"_s << u"a"_s << true;
    QTest::newRow("three ending one by one")
        << u"a;b;c"_s << u"1"_s
        << QStringList{u"0:100:100:0:"_s, u"0:20:0:0:"_s, u"0:100:100:0:"_s, u"0:100:100:0:"_s}
        << 100
        << QStringList{u"Ladataan tiedostoja..1/3"_s, u"Valmiina 1/3"_s, u"Valmiina 2/3"_s,
                       u"Valmiina 3/3"_s, saved}
        << idle << u"0/0"_s << u"c"_s << true;
    // A failed job counts as done, so the bar gets its full share of 33. The slot keeps the stored
    // 40 for the next job, which adds 40 % of 33, or 13, before it has reported anything: 46 in
    // all.
    QTest::newRow("error in the middle: the next job counts the failed one's share")
        << u"a;b;c"_s << u"1"_s << QStringList{u"0:40:0:0:"_s, u"0:100:100:1:ERROR: katkesi"_s}
        << 33 + 13 << QStringList{u"Ladataan tiedostoja..1/3"_s, u"ERROR: katkesi"_s}
        << u"1:40 0:0 0:0 0:0 0:0"_s << u"1/3"_s << u"c"_s << false;
    // Unlike after a failure, the slot's stored progress goes back to 0, so the bar shows only the
    // finished share of 50.
    QTest::newRow("after a finished job the next counts from 0")
        << u"a;b"_s << u"1"_s << QStringList{u"0:60:0:0:"_s, u"0:100:100:0:"_s} << 50
        << QStringList{u"Ladataan tiedostoja..1/2"_s, u"Valmiina 1/2"_s} << u"1:0 0:0 0:0 0:0 0:0"_s
        << u"1/2"_s << u"b"_s << false;
    // The failure is shown when it happens, and b's success then replaces it on the line, so the
    // closing text repeats the error. "Valmiina 2/2" counts the failed job too.
    QTest::newRow("batch end after a failure")
        << u"a;b"_s << u"2"_s << QStringList{u"0:100:100:1:ERROR: katkesi"_s, u"1:100:100:0:"_s}
        << 100
        << QStringList{u"Ladataan tiedostoja..2/2"_s, u"ERROR: katkesi"_s, u"Valmiina 2/2"_s,
                       u"Valmis, epäonnistui 1/2: ERROR: katkesi"_s}
        << idle << u"0/0"_s << u"b"_s << true;
    // With several failures the closing text counts them all but repeats only the last one's
    // message.
    QTest::newRow("the last job fails")
        << u"a;b"_s << u"1"_s
        << QStringList{u"0:100:100:1:ERROR: yksi"_s, u"0:100:100:1:ERROR: kaksi"_s} << 100
        << QStringList{u"Ladataan tiedostoja..1/2"_s, u"ERROR: yksi"_s, u"ERROR: kaksi"_s,
                       u"Valmis, epäonnistui 2/2: ERROR: kaksi"_s}
        << idle << u"0/0"_s << u"b"_s << true;
    // Slots 3 and 4 have no job, so report() hands these straight to the window. Neither the final
    // report nor the error may count as a finished file or reach the status line.
    QTest::newRow("report for an idle slot changes nothing")
        << u"a"_s << u"1"_s << QStringList{u"3:100:100:0:"_s, u"4:10:0:1:ERROR"_s} << 0
        << QStringList{start1} << u"1:0 0:0 0:0 0:0 0:0"_s << u"0/1"_s << u"a"_s << false;
    // Once a is taken the line reads "b", and the added text makes it "b;c". The total is counted
    // anew from the line when a job ends, so the first report already says 1/3.
    QTest::newRow("addresses added while the batch takes join it")
        << u"a;b"_s << u"1"_s
        << QStringList{u"+;c"_s, u"0:100:100:0:"_s, u"0:100:100:0:"_s, u"0:100:100:0:"_s} << 100
        << QStringList{u"Ladataan tiedostoja..1/2"_s, u"Valmiina 1/3"_s, u"Valmiina 2/3"_s,
                       u"Valmiina 3/3"_s, saved}
        << idle << u"0/0"_s << u"c"_s << true;
    // With b and c gone from the line, the total drops from 3 to 1 and the first finished job ends
    // the batch. The second report finds no job and must change nothing.
    QTest::newRow("addresses cleared while the batch takes end it")
        << u"a;b;c"_s << u"1"_s << QStringList{u"="_s, u"0:100:100:0:"_s, u"0:100:100:0:"_s} << 100
        << QStringList{u"Ladataan tiedostoja..1/3"_s, u"Valmiina 1/1"_s, saved} << idle << u"0/0"_s
        << QString() << true;
    QTest::newRow("blanks and separators added while the batch takes count nothing")
        << u"a;b"_s << u"1"_s << QStringList{u"+; ;;"_s, u"0:100:100:0:"_s, u"0:100:100:0:"_s}
        << 100
        << QStringList{u"Ladataan tiedostoja..1/2"_s, u"Valmiina 1/2"_s, u"Valmiina 2/2"_s, saved}
        << idle << u"0/0"_s << u"b; ;;"_s << true;
    // A finished job's text tells under which name it saved; the batch's end
    // repeats the last one, and how many there were.
    const QString renamedA =
        u"Tiedosto /k/a.mp4 oli jo olemassa, tallennettiin nimellä /k/a (2).mp4"_s;
    const QString renamedB =
        u"Tiedosto /k/b.mp4 oli jo olemassa, tallennettiin nimellä /k/b (3).mp4"_s;
    // A final report with error 0 may still carry a text. It follows "Valmiina 1/2. " on the
    // status line and is repeated at the end, since b's plain "Valmiina 2/2" has replaced it.
    QTest::newRow("one saved under another name")
        << u"a;b"_s << u"1"_s << QStringList{u"0:100:100:0:"_s + renamedA, u"0:100:100:0:"_s} << 100
        << QStringList{u"Ladataan tiedostoja..1/2"_s, u"Valmiina 1/2. "_s + renamedA,
                       u"Valmiina 2/2"_s, saved + u' ' + renamedA}
        << idle << u"0/0"_s << u"b"_s << true;
    // The closing text joins both kinds of news: the failure first, then the last new name, and
    // the total of 2 in brackets because more than one file was renamed.
    QTest::newRow("two saved under other names, one failed")
        << u"a;b;c"_s << u"1"_s
        << QStringList{u"0:100:100:0:"_s + renamedA, u"0:100:100:1:ERROR: katkesi"_s,
                       u"0:100:100:0:"_s + renamedB}
        << 100
        << QStringList{u"Ladataan tiedostoja..1/3"_s, u"Valmiina 1/3. "_s + renamedA,
                       u"ERROR: katkesi"_s, u"Valmiina 3/3. "_s + renamedB,
                       u"Valmis, epäonnistui 1/3: ERROR: katkesi "_s + renamedB +
                           u" (uudella nimellä yhteensä 2 tiedostoa)"_s}
        << idle << u"0/0"_s << u"c"_s << true;
    // With a single address nothing is left to take after the start, though a is still on the
    // line. From then on the line is not counted again, so z neither joins the batch nor changes
    // 1/1.
    QTest::newRow("text added after the last address waits for the next batch")
        << u"a"_s << u"1"_s << QStringList{u"+;z"_s, u"0:100:100:0:"_s} << 100
        << QStringList{start1, u"Valmiina 1/1"_s, saved} << idle << u"0/0"_s << u"a;z"_s << true;
    // Because the last address stays on the line, a second press without any typing loads a again.
    // The bar still reads 100, which the last batch left there.
    QTest::newRow("next press starts a new batch from the line")
        << u"a"_s << u"1"_s << QStringList{u"0:100:100:0:"_s, u"press"_s} << 100
        << QStringList{start1, u"Valmiina 1/1"_s, saved, start1} << u"1:0 0:0 0:0 0:0 0:0"_s
        << u"0/1"_s << u"a"_s << false;
}

void TestBatch::reports()
{
    QFETCH(QString, line);
    QFETCH(QString, threads);
    QFETCH(QStringList, steps);
    QFETCH(int, bar);
    QFETCH(QStringList, statuses);
    QFETCH(QString, slotsAfter);
    QFETCH(QString, counters);
    QFETCH(QString, lineAfter);
    QFETCH(bool, startEnabled);

    startBatch(line, threads);
    // The steps run in order and without waiting: each report is handled before the next step, so
    // a step that edits the line takes effect before the following report.
    for (const QString &step : steps) {
        QLineEdit *url = window->ui->url;
        if (step.startsWith(u'+')) {
            url->setText(url->text() + step.mid(1));
        } else if (step.startsWith(u'=')) {
            url->setText(step.mid(1));
        } else if (step == u"press") {
            QTest::mouseClick(window->ui->pushButton, Qt::LeftButton);
        } else {
            const QStringList v = step.split(u':');
            report(v[0].toInt(), v[1].toInt(), v[2].toInt(), v[3].toInt(), v.mid(4).join(u':'));
        }
    }
    QCOMPARE(window->ui->progressBar->value(), bar);
    // The fetched column hides the member of the same name, so the recorded texts need "this->".
    QCOMPARE(this->statuses, statuses);
    QCOMPARE(slotStates(), slotsAfter);
    QCOMPARE(u"%1/%2"_s.arg(window->doneCount).arg(window->fileCount), counters);
    QCOMPARE(window->ui->url->text(), lineAfter);
    QCOMPARE(window->ui->pushButton->isEnabled(), startEnabled);
    QCOMPARE(window->ui->outputfile->isEnabled(), startEnabled);
    // A slot's busy mark and its job pointer must change together: a busy slot without a job could
    // never end, and a job in an idle slot could be overwritten.
    for (int i = 0; i < MainWindow::SlotCount; ++i)
        QCOMPARE(window->jobSlots.job[i] != nullptr, window->jobSlots.busy[i] == 1);
}

// A job's notice that its tool resumes goes to the bar, never to the status
// line, and only while the job says so.
void TestBatch::resumeNotices_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("threads");
    QTest::addColumn<QStringList>("steps"); // reports "ID:percent1:percent2:err:errmsg"
    QTest::addColumn<QString>("barText");
    QTest::addColumn<QStringList>("statuses");

    // The notice comes in a report with error 0 and less than 100 per cent. The same field carries
    // the new file name in a final report and the reason in a failure, so the window has to tell
    // them apart by the numbers.
    const QString lost = u"Yhteys katkesi, jatketaan 2/5"_s;
    QTest::newRow("one job resumes")
        << u"a"_s << u"1"_s << QStringList{u"0:69:0:0:"_s, u"0:69:0:0:"_s + lost}
        << u"69% – "_s + lost << QStringList{u"Ladataan tiedostoja..1/1"_s};
    // The same notice twice shows once, and the first report with an empty text removes it.
    QTest::newRow("data flows again")
        << u"a"_s << u"1"_s
        << QStringList{u"0:69:0:0:"_s + lost, u"0:69:0:0:"_s + lost, u"0:70:0:0:"_s} << u"70%"_s
        << QStringList{u"Ladataan tiedostoja..1/1"_s};
    QTest::newRow("one of two resumes: its notice")
        << u"a;b"_s << u"2"_s << QStringList{u"0:40:0:0:"_s, u"1:60:0:0:"_s + lost}
        << u"50% – "_s + lost << QStringList{u"Ladataan tiedostoja..2/2"_s};
    // The notices differ (2/5 and 1/5), so the bar gives their number instead of either text. The
    // shares are 9, 19 and 29, each rounded down from a third of 33-based progress, which makes
    // 57.
    QTest::newRow("two of three resume: how many")
        << u"a;b;c"_s << u"3"_s
        << QStringList{u"0:30:0:0:"_s + lost, u"1:60:0:0:"_s,
                       u"2:90:0:0:Yhteys katkesi, jatketaan 1/5"_s}
        << u"57% – Yhteys katkesi 2 lataukselta, jatketaan"_s
        << QStringList{u"Ladataan tiedostoja..3/3"_s};
    // The failed job adds its full share of 50 and the other 20 % of 50, so 60. Its notice must go
    // with it, or the bar would speak of a job that is gone.
    QTest::newRow("a resuming job that fails leaves no notice")
        << u"a;b"_s << u"2"_s
        << QStringList{u"0:40:0:0:"_s + lost, u"1:20:0:0:"_s, u"0:100:100:1:VIRHE: x"_s} << u"60%"_s
        << QStringList{u"Ladataan tiedostoja..2/2"_s, u"VIRHE: x"_s};
    QTest::newRow("the batch ends while a notice stood")
        << u"a"_s << u"1"_s << QStringList{u"0:99:0:0:"_s + lost, u"0:100:100:0:"_s} << u"100%"_s
        << QStringList{u"Ladataan tiedostoja..1/1"_s, u"Valmiina 1/1"_s,
                       u"Tiedosto(t) onnistuneesti tallennettu!"_s};
}

void TestBatch::resumeNotices()
{
    QFETCH(QString, line);
    QFETCH(QString, threads);
    QFETCH(QStringList, steps);
    QFETCH(QString, barText);
    QFETCH(QStringList, statuses);

    startBatch(line, threads);
    for (const QString &step : steps) {
        const QStringList v = step.split(u':');
        report(v[0].toInt(), v[1].toInt(), v[2].toInt(), v[3].toInt(), v.mid(4).join(u':'));
    }
    QCOMPARE(window->ui->progressBar->text(), barText);
    QCOMPARE(this->statuses, statuses);
}

void TestBatch::clickOnTallennaStartsTheBatch()
{
    // The click goes through the button itself, unlike startBatch(), so this also checks that the
    // button is connected to the start.
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->ui->url->setText(u"a;b;c"_s);
    window->ui->threadcount->setCurrentText(u"2"_s);
    window->ui->checkBox->setChecked(false);
    window->ui->outputfile->setText(u"/tmp/kansio"_s);
    QTest::mouseClick(window->ui->pushButton, Qt::LeftButton);

    QCOMPARE(window->ui->statusbar->text(), u"Ladataan tiedostoja..2/3"_s);
    QCOMPARE(slotAddresses(), u"\"a\" \"b\" - - -"_s);
    QVERIFY(!window->ui->pushButton->isEnabled());
    QVERIFY(!window->ui->outputfile->isEnabled());
    // A second click on the disabled button starts nothing more.
    QTest::mouseClick(window->ui->pushButton, Qt::LeftButton);
    QCOMPARE(slotAddresses(), u"\"a\" \"b\" - - -"_s);
    QCOMPARE(window->fileCount, 3);
}

void TestBatch::jobReportsReachTheWindow()
{
    startBatch(u"a;b"_s, u"2"_s);
    downloader *second = window->jobSlots.job[1];
    QVERIFY(second);
    emit second->valueChanged(1, 42, 0, 0, QString());
    QCOMPARE(window->jobSlots.progress[1], 42);
    // Each of the two addresses is worth 50, and 42 % of that is 21.
    QCOMPARE(window->ui->progressBar->value(), 21);
    // A final report deletes the job from within its own emission.
    QPointer<downloader> watch(second);
    // QPointer turns null when its object is destroyed, so the check right after the emit shows
    // that the job is deleted at once and not later by the event loop. The slot stays empty
    // because b was the last address.
    emit second->valueChanged(1, 100, 100, 0, QString());
    QVERIFY(watch.isNull());
    QCOMPARE(window->jobSlots.job[1], nullptr);
}

void TestBatch::noAddressTakenWithoutAnIdleSlot()
{
    startBatch(u"a;b;c;d;e;f;g"_s, u"5"_s);
    // All five slots are busy, so this request for one more job must leave the line, the counts
    // and the slots as they were. Taking f off the line without a slot for it would lose that
    // programme.
    window->startJobs(1);
    QCOMPARE(window->ui->url->text(), u"f;g"_s);
    QCOMPARE(window->fileCount, 7);
    QCOMPARE(window->moreUrls, 1);
    QCOMPARE(slotAddresses(), u"\"a\" \"b\" \"c\" \"d\" \"e\""_s);
}

// A line without a programme starts no batch and says so; the next press,
// with an address, starts as usual.
void TestBatch::nothingToStart_data()
{
    QTest::addColumn<QString>("line");
    QTest::newRow("empty line") << QString();
    QTest::newRow("blanks") << u" \t "_s;
    QTest::newRow("separators and blanks") << u"; ;;"_s;
}

void TestBatch::nothingToStart()
{
    QFETCH(QString, line);
    startBatch(line, u"2"_s);
    // The whole list is compared, so no "Ladataan" text may have flashed by before the notice.
    QCOMPARE(statuses, QStringList{u"Ei ladattavaa: osoiterivillä ei ole ohjelman osoitetta"_s});
    QCOMPARE(window->fileCount, 0);
    QCOMPARE(slotAddresses(), u"- - - - -"_s);
    QVERIFY(window->ui->pushButton->isEnabled());
    QVERIFY(window->ui->outputfile->isEnabled());
    QCOMPARE(window->ui->url->text(), line);

    // The address is added behind the same blanks and separators, so "; ;;a" must count as one
    // programme, and the refused start must have left nothing behind that blocks this one.
    startBatch(line + u"a"_s, u"2"_s);
    QCOMPARE(window->fileCount, 1);
    QCOMPARE(slotAddresses(), u"\"a\" - - - -"_s);
    QVERIFY(!window->ui->pushButton->isEnabled());
}

// Three programmes through real jobs and stand-in tools, two at a time and
// without the repair: the first is saved, the second fails, the third takes
// the first's slot and is saved. The tool saves into the test's working
// directory, as it does into the program's. The stand-ins go on only once the
// window has shown what comes before them (the N-th status text makes
// status-N there), so the texts come in this order however slow the machine.
void TestBatch::wholeBatch()
{
    QDir here = QDir::current();
    const QStringList names = {u"batch-a"_s, u"batch-b"_s, u"batch-c"_s};
    // Removes what the test leaves in the working directory: the tools' .flv files and the
    // status-N marks.
    const auto clear = [&here, &names] {
        for (const QString &name : names)
            here.remove(name + u".flv"_s);
        for (const QString &gate : here.entryList({u"status-*"_s}, QDir::Files))
            here.remove(gate);
    };
    clear();
    int shown = 0;
    // Opening a file for writing creates it, and the temporary QFile closes it at once: only its
    // existence matters. The connection from init() was made earlier and runs first, so a text is
    // recorded before its mark appears.
    const QMetaObject::Connection gates =
        connect(window->ui->statusbar, &QLineEdit::textChanged, this, [&here, &shown] {
            QFile(here.filePath(u"status-%1"_s.arg(++shown))).open(QIODevice::WriteOnly);
        });
    // A failed check returns from the function early, so the tidying hangs on the scope's end. The
    // lambda above refers to local variables and must be disconnected before they go, or a later
    // status text would write through dead references.
    auto done = qScopeGuard([&] {
        disconnect(gates);
        clear();
    });

    QVERIFY(tools->add(u"rtmpdump-rivu"_s, toolScript(u"rtmpdump-rivu-batch"_s)));
    const QString out = root->filePath(u"out"_s);
    QVERIFY(QDir().mkpath(out));
    window->ui->checkBox->setChecked(false);
    window->ui->outputfile->setText(out);
    window->ui->url->setText(u"http://x/video/a;http://x/video/b;http://x/video/c"_s);
    window->ui->threadcount->setCurrentText(u"2"_s);
    QTest::mouseClick(window->ui->pushButton, Qt::LeftButton);

    // The start button is enabled again only when the batch ends, which makes it the sign to wait
    // for. The macro keeps the event loop running meanwhile, so the jobs' signals can arrive.
    QTRY_VERIFY_WITH_TIMEOUT(window->ui->pushButton->isEnabled(), 20000);
    // A kind of failure that the job does not know: "VIRHE:" before the
    // tool's record.
    const QString failure = u"VIRHE: ERROR: yhteys katkesi\n"_s;
    QCOMPARE(statuses, (QStringList{u"Ladataan tiedostoja..2/3"_s, u"Valmiina 1/3"_s, failure,
                                    u"Valmiina 3/3"_s, u"Valmis, epäonnistui 1/3: "_s + failure}));
    QCOMPARE(window->ui->progressBar->value(), 100);
    QCOMPARE(slotStates(), u"0:0 0:0 0:0 0:0 0:0"_s);
    QCOMPARE(slotAddresses(), u"- - - - -"_s);
    QCOMPARE(u"%1/%2"_s.arg(window->doneCount).arg(window->fileCount), u"0/0"_s);
    QVERIFY(window->ui->outputfile->isEnabled());
    QCOMPARE(window->ui->url->text(), u"http://x/video/c"_s);

    // The failed programme must leave nothing in the output folder, neither a part of a file nor
    // an empty one.
    QCOMPARE(QDir(out).entryList(QDir::Files), (QStringList{u"batch-a.mp4"_s, u"batch-c.mp4"_s}));
    // The two sizes differ, so files saved under each other's names would be noticed.
    QCOMPARE(QFileInfo(out + u"/batch-a.mp4"_s).size(), 1000);
    QCOMPARE(QFileInfo(out + u"/batch-c.mp4"_s).size(), 2000);
    // The tool's .flv files must be gone from the working directory for all three, the failed one
    // included.
    for (const QString &name : names)
        QVERIFY2(!here.exists(name + u".flv"_s), qPrintable(name));
}

// Makes the application object that widgets need and runs the test functions. The moc include
// after it is required because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_MAIN(TestBatch)
#include "tst_batch.moc"
