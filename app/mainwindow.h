#pragma once

#include <QMainWindow>
#include <QString>

class QFileDialog;
class downloader;
class searchWindow;

namespace Ui {
class MainWindow;
}

// The program's one window: the form, and the bookkeeping of the batch of
// downloads that runs from it.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // The slots' order is part of the window's meta-object; keep it.
public slots:
    void DialogOpen();
    void StartProcessing();
    void fileSelected(const QString &file);
    void startSearch();
    void valueChanged(int ID, int percent1, int percent2, int err, const QString &errmsg);

public:
    void startJobs(int refill);
    void updateOverallProgress();

    static constexpr int SlotCount = 5;

    // Batch bookkeeping. fileCount is 0 exactly when no batch runs.
    int fileCount;
    int doneCount;
    Ui::MainWindow *ui;
    struct JobSlots
    {
        int busy[SlotCount];     // 1 while a job runs in the slot
        int progress[SlotCount]; // the job's last reported download percentage
        downloader *job[SlotCount];
    } jobSlots;
    searchWindow *searchDialog;
    int moreUrls; // 1 while the address line still holds addresses for the batch

    // While the batch still takes addresses from the line, the count the line
    // had when last looked at: text added to the line then joins the batch.
    int lineAddresses = 0;
    // Jobs of the batch that failed, and the last one's text, for the batch end.
    int failCount = 0;
    QString lastError;
    // Programmes of the batch saved under another name than their own, since
    // that was taken, and the last one's note, for the batch end.
    int renamedCount = 0;
    QString lastRenamed;
    // What each running job last said of its connection (a resume after a
    // lost one), empty while it has nothing to say.
    QString resumeNotice[SlotCount];

private:
    void fillInWebHost();
    void fitCaptionsToFont();
    void endJob(int ID);
    void followAddressLine();
    void showStatus(const QString &text);
    void showResumeNotices();
    QString withRenamed(const QString &text) const;

    QFileDialog *folderDialog = nullptr; // created on first use
};
