#include "searchwindow.h"

#include "childoutcome.h"
#include "childoutput.h"
#include "entryaddress.h"
#include "fetchcommand.h"
#include "scraper.h"
#include "settings.h"
#include "ui_searchwindow.h"
#include "wholeletterrows.h"

#include <QEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QTimer>

using namespace Qt::Literals::StringLiterals;

namespace {

const int pollInterval = 500; // ms

QString runningText()
{
    return u"Haku käynnissä.."_s;
}

QString failedText()
{
    return u"Haku epäonnistui"_s;
}

} // namespace

searchWindow::searchWindow(QWidget *parent, const QString &searchWord, QLineEdit *urlEdit,
                           const QString &target)
    : QDialog(parent), ui(new Ui::searchWindow), word(searchWord), addressLine(urlEdit),
      timer(nullptr), mediaKind(target)
{
    // The form (searchwindow.ui) makes the list's click toggle one entry, so
    // that several programmes can be picked without a modifier key, and ties
    // OK to accept(), which is virtual: this dialog's own accept() runs.
    ui->setupUi(this);
    ui->list->setItemDelegate(new WholeLetterRows(ui->list));
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &searchWindow::pollProcess);
}

searchWindow::~searchWindow()
{
    delete ui;
    delete timer;
    // process is destroyed next, which ends a fetch that still runs.
}

void searchWindow::beginSearch()
{
    beginSearchAt(Search::searchPageAddress(Settings::webHost(), word, mediaKind));
}

void searchWindow::beginSearchAt(const QString &pageAddress)
{
    ui->list->addItem(runningText());
    process.start(Search::fetchProgram(), Search::fetchArguments(pageAddress),
                  QIODevice::ReadWrite);
    timer->start(pollInterval);
}

void searchWindow::pollProcess()
{
    // The timer runs exactly while a fetch is under way; a call at any other
    // time has nothing to look at.
    if (!timer->isActive())
        return;
    if (process.state() != QProcess::NotRunning) {
        timer->start(pollInterval);
        return;
    }
    delete ui->list->takeItem(0);
    // wget ends with a non-zero code when it could not fetch the page (no
    // answer, an error page); what it wrote then is no result page.
    if (!ChildOutcome::of(process).succeeded())
        ui->list->addItem(failedText());
    else
        ui->list->addItems(Search::scrapeResults(
            ChildOutput::textOfRead(process.readAllStandardOutput()), mediaKind));
    timer->stop();
}

void searchWindow::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
}

void searchWindow::accept()
{
    QString addition;
    for (const QListWidgetItem *item : ui->list->selectedItems()) {
        const QString address = Search::entryToUrl(item->text(), mediaKind);
        if (address.isEmpty())
            continue;
        if (!addition.isEmpty())
            addition += u';';
        addition += address;
    }
    if (addressLine) {
        QString text = addressLine->text();
        if (!text.isEmpty() && !addition.isEmpty())
            text += u';';
        addressLine->setText(text + addition);
    }
    close();
}
