#include "mainwindow.h"

#include "addressline.h"
#include "downloader.h"
#include "searchwindow.h"
#include "settings.h"
#include "ui_mainwindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>

#include <algorithm>
#include <limits>

using namespace Qt::Literals::StringLiterals;

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent), ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    fillInWebHost();
    fitCaptionsToFont();
    // Searches append to the address line; QLineEdit's default limit of
    // 32,767 characters would cut a long line in the middle of an address.
    ui->url->setMaxLength(std::numeric_limits<int>::max());
    ui->progressBar->setRange(0, 100);
    ui->progressBar->setValue(0);
    showStatus(u"Valmiina lataamaan!"_s);
    for (int n = 1; n <= SlotCount; ++n) {
        ui->threadcount->addItem(QString::number(n));
        jobSlots.busy[n - 1] = 0;
    }
    ui->searchTarget->addItem(u"video"_s);
    ui->searchTarget->addItem(u"audio"_s);
    doneCount = 0;
    fileCount = 0;
    for (int i = 0; i < SlotCount; ++i) {
        jobSlots.progress[i] = 0;
        jobSlots.job[i] = nullptr;
    }
    searchDialog = nullptr;
    moreUrls = 0;
}

MainWindow::~MainWindow()
{
    delete ui;
}

// The address caption names the web host that this build reaches, which the
// form cannot know: the form's text holds "%1" for it. The form's
// retranslateUi() sets the text back to "%1", so whoever calls it must call
// this right after it; the window itself calls it only through setupUi().
void MainWindow::fillInWebHost()
{
    ui->label->setText(ui->label->text().arg(Settings::webHost()));
}

namespace {

// Room that a caption's text has inside its widget: a check box gives part of
// its width to the indicator.
int textRoom(const QWidget *w)
{
    if (auto *box = qobject_cast<const QCheckBox *>(w)) {
        const QStyle *style = box->style();
        return box->width() - style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box) -
               style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, box);
    }
    return w->contentsRect().width();
}

QString captionText(const QWidget *w)
{
    if (auto *l = qobject_cast<const QLabel *>(w))
        return l->text();
    if (auto *b = qobject_cast<const QAbstractButton *>(w))
        return b->text();
    return QString();
}

} // namespace

// The form's geometry was drawn for the Windows dialog font. Other platforms'
// default fonts are wider (Debian's 9 pt sans cuts the address caption short),
// so there the window falls back to an 8 pt font with the Windows font's
// metrics; the positions and sizes stay as drawn. It measures the texts as
// shown, so it runs after the web host is in the caption.
void MainWindow::fitCaptionsToFont()
{
#ifndef Q_OS_WIN
    const QWidget *captions[] = {ui->label, ui->label_2, ui->checkBox, ui->label_3, ui->label_4};
    bool overflows = false;
    for (const QWidget *caption : captions)
        overflows = overflows || caption->fontMetrics().horizontalAdvance(captionText(caption)) >
                                     textRoom(caption);
    if (!overflows)
        return;
    QFont metricCompatible(u"Liberation Sans"_s);
    metricCompatible.setPointSize(8);
    ui->centralWidget->setFont(metricCompatible);
#endif
}

// One folder chooser for the window's whole life: created on first use and
// shown again afterwards, where the user left it.
void MainWindow::DialogOpen()
{
    if (!folderDialog) {
        folderDialog = new QFileDialog(this, u"Tallenna kansioon.."_s, u"."_s, QString());
        connect(folderDialog, &QFileDialog::fileSelected, this, &MainWindow::fileSelected);
    }
    folderDialog->setFileMode(QFileDialog::Directory);
    folderDialog->setOption(QFileDialog::DontConfirmOverwrite, false);
    folderDialog->show();
}

void MainWindow::StartProcessing()
{
    startJobs(0);
}

void MainWindow::fileSelected(const QString &file)
{
    ui->outputfile->setText(file);
}

// A dialog of its own for each search, so that a later search leaves the
// results, word and target of an earlier one alone.
void MainWindow::startSearch()
{
    const QString word = ui->searchword->text();
    const QString target = ui->searchTarget->currentText();
    searchDialog = new searchWindow(this, word, ui->url, target);
    searchDialog->show();
    searchDialog->beginSearch();
}

// Every report of every job arrives here, as a direct call from within the
// job's tick: a final report (err set, or 100 and 100) deletes the job before
// its emission returns, which the job allows, and may start the next address.
void MainWindow::valueChanged(int ID, int percent1, int percent2, int err, const QString &errmsg)
{
    // Only a job that runs in a slot reports; anything else is no report of
    // this batch and must not count towards its end.
    if (ID < 0 || ID >= SlotCount || jobSlots.busy[ID] == 0)
        return;
    followAddressLine();

    if (err != 0) {
        showStatus(errmsg);
        endJob(ID);
        ++failCount;
        lastError = errmsg;
        updateOverallProgress();
        if (moreUrls == 1)
            startJobs(1);
    } else if (percent1 == 100 && percent2 == 100) {
        endJob(ID);
        jobSlots.progress[ID] = 0;
        // A finished job's text says under which name it saved, when its own
        // was taken.
        if (!errmsg.isEmpty()) {
            ++renamedCount;
            lastRenamed = errmsg;
        }
        QString text =
            u"Valmiina "_s + QString::number(doneCount) + u'/' + QString::number(fileCount);
        if (!errmsg.isEmpty())
            text += u". "_s + errmsg;
        showStatus(text);
        if (moreUrls == 1)
            startJobs(1);
    } else {
        jobSlots.progress[ID] = percent1;
        resumeNotice[ID] = errmsg;
    }
    showResumeNotices();

    // The batch is over when every address it took has ended and the line has
    // none left for it: fileCount counts both.
    if (doneCount == fileCount) {
        ui->pushButton->setEnabled(true);
        ui->outputfile->setEnabled(true);
        if (failCount == 0)
            showStatus(withRenamed(u"Tiedosto(t) onnistuneesti tallennettu!"_s));
        else
            showStatus(withRenamed(u"Valmis, epäonnistui %1/%2: "_s.arg(failCount).arg(fileCount) +
                                   lastError));
        doneCount = 0;
        fileCount = 0;
        ui->progressBar->setValue(100);
        std::fill(std::begin(jobSlots.progress), std::end(jobSlots.progress), 0);
        failCount = 0;
        lastError.clear();
        renamedCount = 0;
        lastRenamed.clear();
        lineAddresses = 0;
    }
    if (fileCount != 0)
        updateOverallProgress();
}

// Addresses leave the line only when a slot takes them, so that what is typed
// or appended there meanwhile still joins the batch (followAddressLine).
// `refill` 0 starts a batch with as many jobs as the user chose; 1 fills the
// one slot that an ended job has freed. What counts as a programme on the line
// is AddressLine's.
void MainWindow::startJobs(int refill)
{
    if (fileCount == 0) {
        const int programmes = AddressLine::count(ui->url->text());
        if (programmes == 0) {
            // Nothing to start: the button stays for the next try.
            showStatus(u"Ei ladattavaa: osoiterivillä ei ole ohjelman osoitetta"_s);
            return;
        }
        fileCount = programmes;
        lineAddresses = fileCount;
        failCount = 0;
        lastError.clear();
        renamedCount = 0;
        lastRenamed.clear();
        showStatus(u"Ladataan tiedostoja.."_s + ui->threadcount->currentText() + u'/' +
                   QString::number(fileCount));
    } else {
        followAddressLine();
    }
    ui->pushButton->setEnabled(false);

    for (int started = 0;; ++started) {
        const int limit = refill == 1 ? 1 : ui->threadcount->currentText().toInt(nullptr, 10);
        if (started >= limit)
            break;
        // An address leaves the line only when a slot is free to run it.
        const int *idle = std::find(std::begin(jobSlots.busy), std::end(jobSlots.busy), 0);
        if (idle == std::end(jobSlots.busy))
            break;
        const int j = int(idle - std::begin(jobSlots.busy));

        const QString line = ui->url->text();
        const AddressLine::Next next = AddressLine::next(line);
        if (!next.found) {
            // The line was emptied while the batch took from it; its count
            // has followed (followAddressLine).
            moreUrls = 0;
            lineAddresses = 0;
            break;
        }
        const QString rest = next.restFrom < 0 ? QString() : line.mid(next.restFrom);
        const int restCount = AddressLine::count(rest);
        if (restCount > 0) {
            moreUrls = 1;
            ui->url->setText(rest);
            lineAddresses = restCount;
        } else {
            // The last address of the batch; it stays on the line.
            moreUrls = 0;
            lineAddresses = 0;
        }

        const int repair = ui->checkBox->checkState() == Qt::Checked ? 1 : 0;
        auto *job = new downloader(j, repair, next.address, ui->outputfile->text());
        jobSlots.job[j] = job;
        jobSlots.busy[j] = 1;
        connect(job, &downloader::valueChanged, this, &MainWindow::valueChanged);

        if (moreUrls == 0)
            break;
    }
    ui->outputfile->setEnabled(false);
}

// The bar in exact integers: each address of the batch is worth the same
// whole share of 100, an ended one all of it, a running one as much of it as
// its last download percentage says.
void MainWindow::updateOverallProgress()
{
    if (fileCount <= 0)
        return;
    const qint64 share = 100 / fileCount;
    qint64 sum = qint64(doneCount) * share;
    for (int i = 0; i < SlotCount; ++i) {
        if (jobSlots.busy[i] == 1)
            sum += qint64(jobSlots.progress[i]) * share / 100;
    }
    ui->progressBar->setValue(int(
        std::clamp<qint64>(sum, std::numeric_limits<int>::min(), std::numeric_limits<int>::max())));
}

// A job's final report: the job goes, from within its own emission, and its
// slot is free again. Its address counts as ended, failed or not.
void MainWindow::endJob(int ID)
{
    delete jobSlots.job[ID];
    jobSlots.job[ID] = nullptr;
    ++doneCount;
    jobSlots.busy[ID] = 0;
    resumeNotice[ID].clear();
}

// The bar tells while a download waits for its connection to come back, so
// that a bar standing still is not taken for a program that hangs; the status
// line keeps the batch's texts. One job's notice is shown as it is; when
// several jobs resume at once, how many do.
void MainWindow::showResumeNotices()
{
    QStringList notices;
    for (int i = 0; i < SlotCount; ++i) {
        if (jobSlots.busy[i] == 1 && !resumeNotice[i].isEmpty())
            notices.append(resumeNotice[i]);
    }
    QString format = u"%p%"_s;
    if (notices.size() == 1)
        format += u" – "_s + notices.first();
    else if (notices.size() > 1)
        format += u" – Yhteys katkesi %1 lataukselta, jatketaan"_s.arg(notices.size());
    ui->progressBar->setFormat(format);
}

// Every status text is shown from its start (the summary of a batch comes
// first, its last error after it), and whole as the line's tooltip.
void MainWindow::showStatus(const QString &text)
{
    ui->statusbar->setText(text);
    ui->statusbar->setCursorPosition(0);
    ui->statusbar->setToolTip(text);
}

// The batch's end text, with the note of the last programme that was saved
// under another name, and how many were.
QString MainWindow::withRenamed(const QString &text) const
{
    if (renamedCount == 0)
        return text;
    QString shown = text + u' ' + lastRenamed;
    if (renamedCount > 1)
        shown += u" (uudella nimellä yhteensä %1 tiedostoa)"_s.arg(renamedCount);
    return shown;
}

// While the batch still takes addresses from the line, whatever the line now
// holds belongs to it: text typed or appended there meanwhile joins the batch
// and its count.
void MainWindow::followAddressLine()
{
    if (fileCount == 0 || moreUrls != 1)
        return;
    const int now = AddressLine::count(ui->url->text());
    fileCount += now - lineAddresses;
    lineAddresses = now;
}
