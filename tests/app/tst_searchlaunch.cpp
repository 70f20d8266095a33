// The folder chooser and the search launch of the main window: the "..." and
// "Aloita haku" buttons, what each click creates, and what reaches the output
// folder field and the address line.
#include "fakewget.h"
#include "mainwindow.h"
#include "searchwindow.h"
#include "settings.h"
#include "ui_mainwindow.h"
#include "ui_searchwindow.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include "searchfixtures.h"
#include "searchlist.h"

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// The poll timer runs from the search's start to its end.
bool searchDone(const searchWindow *dialog)
{
    // An empty name matches any timer, and only direct children count, so timers inside the
    // dialog's own widgets are not mistaken for it. A dialog without such a timer counts as not
    // done.
    const QTimer *timer = dialog->findChild<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
    return timer && !timer->isActive();
}

QString address(const QString &rest)
{
    return u"http://"_s + Settings::webHost() + rest;
}

// Reads QObject's protected receiver count of any object.
struct ReceiverCount : QObject
{
    static int of(const QObject *sender, const char *signal)
    {
        // receivers() is protected in QObject; naming it through this subclass makes it reachable
        // for any object.
        return (sender->*(&ReceiverCount::receivers))(signal);
    }
};

} // namespace

// Each test clicks the real buttons of a shown window while FakeWget stands in for the download
// program and serves a fixture page. init() builds the pair anew for every test and data row, and
// cleanup() takes it down. Searches run asynchronously, so the tests wait for the recorded call or
// for searchDone() before they look at a dialog's list. Choosers and dialogs are looked up as
// children of the window, which is also what ties their lifetime to it.
class TestSearchLaunch : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void folderChooserOnFirstUse();
    void folderChooserIsReused();
    void folderChoice_data();
    void folderChoice();
    void searchLaunch_data();
    void searchLaunch();
    void twoSearchesAreIndependent();
    void dialogKeepsItsTarget();
    void dialogsAndChooserDieWithTheWindow();
    void longAddressLineIsNeverCut();

private:
    // Null until the first click on "...", so tests click before they use the result.
    QFileDialog *chooser() const { return window->findChild<QFileDialog *>(); }
    QList<searchWindow *> dialogs() const { return window->findChildren<searchWindow *>(); }

    std::unique_ptr<FakeWget> fake;
    std::unique_ptr<MainWindow> window;
};

void TestSearchLaunch::init()
{
    // The fake comes before the window, so it is in place before any click can start a search.
    fake = std::make_unique<FakeWget>();
    QVERIFY(fake->isValid());
    // The default page, with two video programmes; a test that needs another one replaces it
    // later. If a check fails here, Qt Test does not run the test function.
    QVERIFY(fake->setPage(fixture(u"page-worked-example.html"_s)));
    window = std::make_unique<MainWindow>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
}

void TestSearchLaunch::cleanup()
{
    // The window goes first, and its dialogs with it, so they are destroyed while the fake still
    // exists.
    window.reset();
    fake.reset();
}

void TestSearchLaunch::folderChooserOnFirstUse()
{
    QVERIFY(!chooser());
    QTest::mouseClick(window->ui->toolButton, Qt::LeftButton);

    QCOMPARE(window->findChildren<QFileDialog *>().size(), 1);
    QFileDialog *dialog = chooser();
    QCOMPARE(dialog->parentWidget(), window.get());
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->windowTitle(), u"Tallenna kansioon.."_s);
    QCOMPARE(dialog->fileMode(), QFileDialog::Directory);
    // On first use the chooser starts in the working directory; folderChooserIsReused() relies on
    // this to tell a kept folder from a fresh start.
    QCOMPARE(dialog->directory().absolutePath(), QDir::currentPath());
    QVERIFY(!dialog->testOption(QFileDialog::DontConfirmOverwrite));
    // Modeless: the main window stays usable.
    QVERIFY(!dialog->isModal());
    QCOMPARE(dialog->windowModality(), Qt::NonModal);
    // Also catches a modal widget other than the chooser that would block the window.
    QVERIFY(!QApplication::activeModalWidget());
    QVERIFY(window->isEnabled());
    // Nothing but the chooser came of the click.
    QVERIFY(dialogs().isEmpty());
    QCOMPARE(window->ui->outputfile->text(), QString());
}

void TestSearchLaunch::folderChooserIsReused()
{
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    QTest::mouseClick(window->ui->toolButton, Qt::LeftButton);
    QFileDialog *first = chooser();
    // Moves the chooser away from its starting folder, so that the check after reopening shows
    // that the folder was kept.
    first->setDirectory(elsewhere.path());

    // Clicked while open: it stays open, and there is still one.
    QTest::mouseClick(window->ui->toolButton, Qt::LeftButton);
    // Comparing the lists checks two things at once: there is one chooser, and it is the same
    // object as before.
    QCOMPARE(window->findChildren<QFileDialog *>(), QList<QFileDialog *>{first});
    QVERIFY(first->isVisible());

    first->reject();
    QVERIFY(first->isHidden());
    QTest::mouseClick(window->ui->toolButton, Qt::LeftButton);
    QCOMPARE(window->findChildren<QFileDialog *>(), QList<QFileDialog *>{first});
    QVERIFY(first->isVisible());
    QCOMPARE(first->directory().absolutePath(), QDir(elsewhere.path()).absolutePath());
    // After three clicks there is still a single connection. Connecting on each click would give
    // 3, and one choice would then be reported three times.
    QCOMPARE(ReceiverCount::of(first, SIGNAL(fileSelected(QString))), 1);
}

void TestSearchLaunch::folderChoice_data()
{
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<bool>("fieldEnabled");
    QTest::newRow("accepted with a folder") << true << true;
    QTest::newRow("cancelled") << false << true;
    // As while a batch runs: the field is disabled, and still takes the folder.
    QTest::newRow("accepted while the field is disabled") << true << false;
}

void TestSearchLaunch::folderChoice()
{
    QFETCH(bool, accepted);
    QFETCH(bool, fieldEnabled);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // Differs from the temporary folder, so a field left alone can be told from one that was
    // overwritten.
    const QString before = u"/jo/valittu"_s;
    window->ui->outputfile->setText(before);
    window->ui->outputfile->setEnabled(fieldEnabled);

    QTest::mouseClick(window->ui->toolButton, Qt::LeftButton);
    QFileDialog *dialog = chooser();
    dialog->setDirectory(folder.path());
    QSignalSpy chosen(dialog, &QFileDialog::fileSelected);
    QDialogButtonBox *buttons = dialog->findChild<QDialogButtonBox *>();
    QVERIFY(buttons);
    // Found by its role and not by its caption, so the test does not depend on the language of
    // Qt's texts. Open is the accepting button in a chooser for folders too.
    QPushButton *button =
        buttons->button(accepted ? QDialogButtonBox::Open : QDialogButtonBox::Cancel);
    QVERIFY(button);
    QTest::mouseClick(button, Qt::LeftButton);

    QVERIFY(dialog->isHidden());
    if (accepted) {
        QCOMPARE(chosen.size(), 1);
        // Nothing is selected inside the folder, so accepting returns the folder that the chooser
        // shows.
        QCOMPARE(chosen.constFirst().constFirst().toString(), folder.path());
        QCOMPARE(window->ui->outputfile->text(), folder.path());
    } else {
        QCOMPARE(chosen.size(), 0);
        QCOMPARE(window->ui->outputfile->text(), before);
    }
}

void TestSearchLaunch::searchLaunch_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<int>("targetIndex");
    QTest::addColumn<QString>("page"); // the address's part after the host
    QTest::addColumn<int>("entries");  // from a page of two video programmes

    QTest::newRow("word, video") << "uutiset" << 0 << "/haku//uusimmat/hakusana/uutiset/media/video"
                                 << 2;
    // An empty word is still searched for and leaves its place in the address empty, hence the two
    // slashes before "media".
    QTest::newRow("empty word") << "" << 0 << "/haku//uusimmat/hakusana//media/video" << 2;
    // The blank becomes %20 and each "ä" its two UTF-8 bytes, %C3%A4. No entries are expected,
    // because the fake still serves the page of video programmes while the search asks for audio.
    QTest::newRow("blanks and umlauts, audio")
        << "aamun sää" << 1 << "/haku//uusimmat/hakusana/aamun%20s%C3%A4%C3%A4/media/audio" << 0;
}

// One click on "Aloita haku" opens one modeless dialog that searches for the
// word and target of the main window.
void TestSearchLaunch::searchLaunch()
{
    QFETCH(QString, word);
    QFETCH(int, targetIndex);
    QFETCH(QString, page);
    QFETCH(int, entries);

    window->ui->searchword->setText(word);
    window->ui->searchTarget->setCurrentIndex(targetIndex);
    QTest::mouseClick(window->ui->pushButton_2, Qt::LeftButton);

    QCOMPARE(dialogs().size(), 1);
    searchWindow *dialog = dialogs().constFirst();
    // The window keeps a pointer to the newest dialog, which the other tests use to get hold of
    // it.
    QCOMPARE(window->searchDialog, dialog);
    QCOMPARE(dialog->parentWidget(), window.get());
    QVERIFY(dialog->isVisible());
    QVERIFY(!dialog->isModal());
    QVERIFY(!QApplication::activeModalWidget());
    QVERIFY(!chooser());

    // The program is started asynchronously, so the call may be recorded only after the click has
    // returned.
    QTRY_COMPARE(fake->calls().size(), 1);
    // The address is the fifth argument. value() returns an empty string when there are fewer, so
    // a short command line fails the comparison instead of reading past the end.
    QCOMPARE(fake->calls().constFirst().arguments.value(4), address(page));
    QTRY_VERIFY_WITH_TIMEOUT(searchDone(dialog), 10000);
    QCOMPARE(dialog->ui->list->count(), entries);
}

void TestSearchLaunch::twoSearchesAreIndependent()
{
    window->ui->searchword->setText(u"sää"_s);
    QTest::mouseClick(window->ui->pushButton_2, Qt::LeftButton);
    QPointer<searchWindow> first = window->searchDialog;
    // The first search must have made its call before the page is replaced; otherwise it could be
    // given the second one's page.
    QTRY_COMPARE(fake->calls().size(), 1);

    // The second search gets another page; the first one keeps its own.
    QVERIFY(fake->setPage(fixture(u"page-audio-results.html"_s)));
    window->ui->searchword->setText(u"aamu"_s);
    window->ui->searchTarget->setCurrentIndex(1);
    QTest::mouseClick(window->ui->pushButton_2, Qt::LeftButton);
    // The window's pointer now names the second dialog, so the first is reachable only through the
    // copy taken above.
    QPointer<searchWindow> second = window->searchDialog;

    QVERIFY(first && second && first != second);
    QCOMPARE(dialogs().size(), 2);
    QVERIFY(first->isVisible() && second->isVisible());
    QTRY_COMPARE(fake->calls().size(), 2);
    QTRY_VERIFY_WITH_TIMEOUT(searchDone(first) && searchDone(second), 10000);
    QCOMPARE(listTexts(first), workedExampleEntries());
    QCOMPARE(listTexts(second), audioResultsEntries());

    // Both extend the same address line.
    second->ui->list->item(1)->setSelected(true);
    // The second dialog is accepted first, so its address comes first in the line: the order
    // follows the clicks on OK, not the start of the searches.
    QTest::mouseClick(second->ui->buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
    first->ui->list->item(0)->setSelected(true);
    QTest::mouseClick(first->ui->buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
    QCOMPARE(window->ui->url->text(), address(u"/audio/a-2208;"_s) + address(u"/video/1001"_s));
    // A QPointer turns null when its object is destroyed, so this shows that accepting a dialog
    // does not delete it at once.
    QVERIFY(first && second);
}

void TestSearchLaunch::dialogKeepsItsTarget()
{
    // An address already in the line must stay, with the picked one added after a semicolon.
    window->ui->url->setText(address(u"/video/5"_s));
    window->ui->searchword->setText(u"sää"_s);
    QTest::mouseClick(window->ui->pushButton_2, Qt::LeftButton);
    searchWindow *dialog = window->searchDialog;
    QTRY_VERIFY_WITH_TIMEOUT(searchDone(dialog), 10000);

    // The window's fields change after the launch. The dialog must still produce a video address,
    // /video/1002, as it was started for video.
    window->ui->searchTarget->setCurrentIndex(1);
    window->ui->searchword->setText(u"muuta"_s);
    dialog->ui->list->item(1)->setSelected(true);
    QTest::mouseClick(dialog->ui->buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
    QCOMPARE(window->ui->url->text(), address(u"/video/5;"_s) + address(u"/video/1002"_s));
    // Neither the changed fields nor the OK button may start another search.
    QCOMPARE(fake->calls().size(), 1);
}

void TestSearchLaunch::dialogsAndChooserDieWithTheWindow()
{
    QTest::mouseClick(window->ui->toolButton, Qt::LeftButton);
    QTest::mouseClick(window->ui->pushButton_2, Qt::LeftButton);
    QPointer<QFileDialog> folders = chooser();
    QPointer<searchWindow> search = window->searchDialog;
    QVERIFY(search && folders);
    QTRY_VERIFY_WITH_TIMEOUT(searchDone(search), 10000);
    search->reject();
    folders->reject();
    // Carries out pending deleteLater() calls at once. A dialog set to delete itself on closing
    // would vanish here, not at some later time.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(search && folders); // hidden, not gone

    // Destroying a QObject destroys its children, so both pointers must be null right after this.
    window.reset();
    QVERIFY(!search);
    QVERIFY(!folders);
}

// A picked programme appended to a line of 995 addresses, far longer than
// QLineEdit's default limit of 32,767 characters: every address stays whole.
void TestSearchLaunch::longAddressLineIsNeverCut()
{
    QStringList line;
    for (int n = 0; n < 995; ++n)
        line << address(u"/video/ohjelma-%1"_s.arg(10000 + n));
    window->ui->url->setText(line.join(u';'));
    // Without the host an address has 27 characters, and a semicolon follows it. With a host of
    // five characters the line has 995 × 33 - 1 = 32,834, just over the limit. The host comes from
    // Settings, so the length is checked here.
    QVERIFY(window->ui->url->text().size() > 32767);
    QTest::mouseClick(window->ui->pushButton_2, Qt::LeftButton);
    searchWindow *dialog = window->searchDialog;
    QVERIFY(dialog);
    QTRY_VERIFY_WITH_TIMEOUT(searchDone(dialog), 10000);
    QListWidget *list = dialog->ui->list;
    // Selects with a real click. visualItemRect() is given in the viewport's coordinates, so the
    // click must go to the viewport and not to the list itself.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(0)).center());
    QTest::mouseClick(dialog->ui->buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);

    line << address(u"/video/1001"_s);
    // Compares the whole line, so an address that is lost, cut or altered anywhere in it fails the
    // test.
    QCOMPARE(window->ui->url->text(), line.join(u';'));
}

QTEST_MAIN(TestSearchLaunch)
#include "tst_searchlaunch.moc"
