#include "mainwindow.h"

#include "ui_mainwindow.h"

#include <QComboBox>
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

void MainWindow::DialogOpen() {}

void MainWindow::StartProcessing() {}

void MainWindow::fileSelected(const QString &file)
{
    Q_UNUSED(file);
}

void MainWindow::startSearch() {}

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
