#pragma once

#include "tooloutput.h"

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

class FileMove;
class QTimer;

// One download job: runs the RTMP tool for one programme page, follows its
// progress, then repairs the saved FLV into MP4 with the converter (or moves
// it unchanged) into the output folder, and reports all of it through
// valueChanged. The job looks at its child, and at a move that copies, only
// from its timer, on the GUI thread, and never waits for either.
//
// The reports, sent only from pollProcess() and at most once per tick:
//   (ID, percent1, percent2, 0, notice)
//                                    progress, each tick while a child runs
//                                    or the saved file is copied;
//                                    percent2 stays below 100 until the end;
//                                    `notice` is empty, or says that the
//                                    tool is resuming after a lost
//                                    connection (ToolOutput::ResumeWatch)
//   (ID, 100, 0, 0, "")              the download is complete and its file
//                                    found; the finishing phase begins. More
//                                    work follows in the same tick, so the
//                                    receiver must not delete the job here.
//   (ID, 100, 100, 0, note)          final: the output is complete and the
//                                    saved FLV removed; `note` is empty, or
//                                    says under which name the programme was
//                                    saved when its own name was taken
//   (ID, 100, 100, 1, text)          final: the job failed; the saved FLV (if
//                                    any) stays where it is, nothing half
//                                    written is left under the output name.
//                                    An output folder that is missing or
//                                    cannot be written fails the job at its
//                                    first tick, before the tool has fetched
//                                    anything.
// After a final report the job does nothing more and touches none of its own
// state, so the receiver may delete it from within the emission.
class downloader : public QObject
{
    Q_OBJECT

public:
    // `workingDirectory` is where the RTMP tool saves its file and where the
    // job looks for it; empty means the program's own working directory, which
    // the children then inherit. The program itself never passes it.
    downloader(int ID, int remux, const QString &url, const QString &folder,
               const QString &workingDirectory = QString());
    ~downloader() override;

    // Characters of the tools' output read but not yet handled.
    qsizetype pendingOutputSize() const { return buffer.size(); }
    // The arguments the job's current child (the RTMP tool, later the
    // converter) was started with.
    QStringList childArguments() const { return process.arguments(); }

signals:
    void valueChanged(int ID, int percent1, int percent2, int err, const QString &errmsg);

public slots:
    void pollProcess();

private:
    enum Phase
    {
        Downloading,
        Finishing
    };

    void readOutput();
    void followConnection();
    void handleRecords();
    void handleConverterRecord(const QString &record);
    void takeSavedName(qsizetype from);
    void endDownload();
    void endFinishing();
    void startConverter();
    QString moveFailure() const;
    QString completeConversion();
    void fail(QString text);
    QString inWorkDir(const QString &name) const;
    QString folderFailure() const;
    QString savedUnderNote(int number) const;

    QTimer *timer;
    QString folder;
    QString buffer;
    QString baseName;
    QProcess process;
    int percent1;
    int percent2;
    int ID;
    int remux;
    Phase phase;
    int duration;

    QString workDir;
    ToolOutput::ResumeWatch resume;
    qsizetype followedTo = 0;       // where in the buffer the lines not yet followed begin
    QString toolErrors;             // the RTMP tool's error records, already out of the buffer
    std::unique_ptr<FileMove> move; // of the saved file, with the repair off
    QString converterTail;          // the converter's latest output, for its last words
    QString partial;                // the converter's unfinished output, while there is one
    QString startFailure;           // why the download was not even started
    QString note;                   // for the final report, when the output took another name
};
