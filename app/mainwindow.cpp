#include "mainwindow.h"

#include "searchwindow.h"
#include "ui_mainwindow.h"

#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QProgressBar>

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent), ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    ui->progressBar->setRange(0, 100);
    ui->progressBar->setValue(0);
    ui->statusbar->setText(QStringLiteral("Valmiina lataamaan!"));
    for (int n = 1; n <= SlotCount; ++n) {
        ui->threadcount->addItem(QString::number(n));
        jobSlots.busy[n - 1] = 0;
    }
    ui->searchTarget->addItem(QStringLiteral("video"));
    ui->searchTarget->addItem(QStringLiteral("audio"));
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

// One folder chooser for the window's whole life: created on first use and
// shown again afterwards, where the user left it.
void MainWindow::DialogOpen()
{
    if (!folderDialog) {
        folderDialog = new QFileDialog(this, QStringLiteral("Tallenna kansioon.."),
                                       QStringLiteral("."), QString());
        connect(folderDialog, &QFileDialog::fileSelected, this, &MainWindow::fileSelected);
    }
    folderDialog->setFileMode(QFileDialog::Directory);
    folderDialog->setOption(QFileDialog::DontConfirmOverwrite, false);
    folderDialog->show();
}

void MainWindow::StartProcessing() {}

void MainWindow::fileSelected(const QString &file)
{
    ui->outputfile->setText(file);
}

// Each search gets a dialog of its own, which keeps the word and target of
// this moment; earlier dialogs stay as they are.
void MainWindow::startSearch()
{
    const QString word = ui->searchword->text();
    const QString target = ui->searchTarget->currentText();
    searchDialog = new searchWindow(this, word, ui->url, target);
    searchDialog->show();
    searchDialog->beginSearch();
}

void MainWindow::valueChanged(int ID, int percent1, int percent2, int err, const QString &errmsg)
{
    Q_UNUSED(ID);
    Q_UNUSED(percent1);
    Q_UNUSED(percent2);
    Q_UNUSED(err);
    Q_UNUSED(errmsg);
}

void MainWindow::startJobs(int refill)
{
    Q_UNUSED(refill);
}

void MainWindow::updateOverallProgress() {}
