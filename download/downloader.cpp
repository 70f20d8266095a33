#include "downloader.h"

#include "childoutcome.h"
#include "childoutput.h"
#include "filemove.h"
#include "toolcommands.h"
#include "tooloutput.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cerrno>

using namespace Qt::Literals::StringLiterals;

namespace {

// How often a job looks at its child: while the tool has said nothing yet,
// while the download goes on, and while the converter writes.
constexpr int StartInterval = 500;
constexpr int DownloadInterval = 1000;
constexpr int RepairInterval = 200;

} // namespace

downloader::downloader(int jobId, int repair, const QString &url, const QString &outputFolder,
                       const QString &workingDirectory)
    : QObject(nullptr), timer(nullptr), percent1(0), percent2(0), ID(jobId), remux(0),
      phase(Downloading), duration(0), workDir(workingDirectory)
{
    folder = outputFolder;
    if (!workDir.isEmpty())
        process.setWorkingDirectory(workDir);
    // Only the error output is read; what a tool writes on its standard output
    // would otherwise pile up unread for as long as it runs.
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setProgram(ToolCommands::rtmpProgram());
    process.setArguments(ToolCommands::rtmpArguments(url));
    // A programme fetched into a folder that cannot take it would be fetched
    // in vain.
    startFailure = folderFailure();
    if (startFailure.isEmpty())
        process.start(QIODevice::ReadWrite);
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &downloader::pollProcess);
    // A report never comes from within the constructor; a failure comes at
    // the first chance after it.
    timer->start(startFailure.isEmpty() ? StartInterval : 0);
    remux = repair;
}

downloader::~downloader()
{
    // Deleted before its end: the child is stopped, and a converter's
    // unfinished output does not outlive the job. The saved FLV stays.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
    }
    if (!partial.isEmpty())
        removeInBackground(inWorkDir(partial));
}

// One look at the child. Every report goes out from here, and nothing of the
// job is touched after a report that may end it: the receiver may delete the
// job from within the emission.
void downloader::pollProcess()
{
    if (!startFailure.isEmpty())
        return fail(startFailure);
    if (process.state() != QProcess::NotRunning) {
        readOutput();
        if (phase == Downloading)
            followConnection();
        handleRecords();
        const QString notice = phase == Downloading ? resume.take() : QString();
        emit valueChanged(ID, percent1, percent2, 0, notice);
        return;
    }
    readOutput();
    if (phase == Downloading)
        endDownload();
    else
        endFinishing();
}

// Every line and record the tool has ended since the last tick, in order:
// a line that tells of a lost connection may wait a minute for the next
// record while the tool tries to connect again.
void downloader::followConnection()
{
    qsizetype start = followedTo;
    for (qsizetype i = followedTo; i < buffer.size(); ++i) {
        const QChar c = buffer.at(i);
        if (c != u'\r' && c != u'\n')
            continue;
        resume.follow(buffer.mid(start, i - start));
        start = i + 1;
    }
    followedTo = start;
}

void downloader::readOutput()
{
    const QString text = ChildOutput::textOfRead(process.readAllStandardError());
    buffer += text;
    if (phase == Finishing && remux) {
        converterTail += text;
        ToolOutput::trimTail(converterTail);
    }
}

// Only the unfinished record stays in the buffer, so that a tick's work grows
// with what arrived since the last tick, not with how long the tool has run.
void downloader::handleRecords()
{
    const ToolOutput::Records found = ToolOutput::splitRecords(buffer);
    if (found.lastBreak < 0)
        return;
    if (phase == Downloading) {
        for (const QString &record : found.records)
            percent1 = ToolOutput::downloadPercent(record, percent1);
        takeSavedName(found.lastBreak);
        // The reason for a failure, should the exit code tell of one, may
        // have come before the records that follow it.
        toolErrors += ToolOutput::errorRecords(buffer.left(found.lastBreak));
        timer->start(DownloadInterval);
    } else {
        for (const QString &record : found.records)
            handleConverterRecord(record);
        timer->start(RepairInterval);
    }
    buffer.remove(0, found.lastBreak);
    followedTo = std::max<qsizetype>(0, followedTo - found.lastBreak);
}

void downloader::handleConverterRecord(const QString &record)
{
    if (duration <= 0) {
        if (const auto seconds = ToolOutput::durationSeconds(record))
            duration = *seconds;
    }
    if (const auto done = ToolOutput::progressSeconds(record))
        percent2 = ToolOutput::repairPercent(*done, duration, percent2);
}

// The name is read once a tick rather than once for each handled record: each
// reading, from the start of its record on, would replace the one before, so
// only the one that stands is made, for the last handled record that has the
// name line at or after its start.
void downloader::takeSavedName(qsizetype lastBreak)
{
    const qsizetype marker = ToolOutput::lastSavingToMarker(buffer);
    if (marker < 0)
        return;
    qsizetype cr = buffer.lastIndexOf(u'\r', marker);
    if (cr == lastBreak)
        cr = cr > 0 ? buffer.lastIndexOf(u'\r', cr - 1) : -1;
    if (const auto stem = ToolOutput::savedNameStem(buffer, cr + 1))
        baseName = ToolOutput::safeStem(*stem);
}

void downloader::endDownload()
{
    const QString failure = ToolOutput::downloadFailure(
        ChildOutcome::of(process), toolErrors + ToolOutput::errorRecords(buffer));
    if (!failure.isEmpty())
        return fail(failure);
    // A name line that came with the tool's last words, after its last record.
    if (baseName.isEmpty()) {
        if (const auto stem = ToolOutput::savedNameStem(buffer))
            baseName = ToolOutput::safeStem(*stem);
    }
    if (baseName.isEmpty() || !QFileInfo(inWorkDir(ToolCommands::savedFile(baseName))).isFile())
        return fail(u"VIRHE: tallennettua tiedostoa ei löytynyt"_s);
    // What the tool wrote after the last tick has been judged: none of it is
    // the converter's, and a tool that ended between ticks may have left
    // megabytes of records here.
    buffer.clear();
    followedTo = 0;

    const QPointer<downloader> self(this);
    emit valueChanged(ID, 100, 0, 0, QString());
    if (!self)
        return;
    phase = Finishing;
    if (remux) {
        startConverter();
    } else {
        const auto output = [this](int n) {
            return inWorkDir(ToolCommands::outputFile(folder, baseName, n));
        };
        const auto part = [this](int n) {
            return inWorkDir(
                ToolCommands::partialFile(ToolCommands::outputFile(folder, baseName, n)));
        };
        move =
            std::make_unique<FileMove>(inWorkDir(ToolCommands::savedFile(baseName)), output, part);
        // A move within one filesystem is done already; a copy is looked
        // at as often as a repair.
        if (move->result() == FileMove::Running)
            timer->start(RepairInterval);
    }
}

void downloader::startConverter()
{
    // The converter writes into a file that is made here, atomically, under
    // a name nothing else has: its own -n would only look before it opens,
    // and a file that appeared in between would be lost. A part that a
    // crashed run left under the first name stays as it is.
    for (int n = 1;; ++n) {
        partial = ToolCommands::partialFile(ToolCommands::outputFile(folder, baseName, n));
        QFile reserved(inWorkDir(partial));
        if (reserved.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            break;
        const QFileInfo there(reserved.fileName());
        if (!there.exists() && !there.isSymLink()) {
            // Not made for another reason: the converter meets it too and
            // says why, and there is nothing of the job's to take away.
            partial.clear();
            break;
        }
    }
    process.start(ToolCommands::converterProgram(),
                  ToolCommands::converterArguments(
                      ToolCommands::savedFile(baseName),
                      partial.isEmpty()
                          ? ToolCommands::partialFile(ToolCommands::outputFile(folder, baseName))
                          : partial),
                  QIODevice::ReadWrite);
}

// Why the move of the saved FLV to the output name failed, or nothing.
QString downloader::moveFailure() const
{
    const QString output = ToolCommands::outputFile(folder, baseName);
    switch (move->result()) {
    case FileMove::Moved:
    case FileMove::Running:
        break;
    case FileMove::TargetTaken:
        return u"VIRHE: tiedosto on jo olemassa: "_s + output;
    case FileMove::Failed:
        return u"VIRHE: tallennus epäonnistui: "_s + output;
    }
    return QString();
}

// Judges the converter that has ended and, when its output is complete, puts
// the output under the first free output name. Returns why it failed, or
// nothing.
QString downloader::completeConversion()
{
    const QString written = inWorkDir(partial);
    const bool complete = !partial.isEmpty() && QFileInfo(written).size() > 0;
    const QString failure = ToolOutput::repairFailure(ChildOutcome::of(process), complete,
                                                      ToolOutput::lastNonEmptyLine(converterTail));
    if (!failure.isEmpty())
        return failure;

    const QString output = ToolCommands::outputFile(folder, baseName);
    int placed = 0;
    const int renamed = renameToFreeName(
        written, [this](int n) { return inWorkDir(ToolCommands::outputFile(folder, baseName, n)); },
        &placed);
    if (renamed == EEXIST)
        return u"VIRHE: tiedosto on jo olemassa: "_s + output;
    if (renamed != 0)
        return u"VIRHE: tallennus epäonnistui: "_s + output;
    partial.clear();
    note = savedUnderNote(placed);
    return QString();
}

void downloader::endFinishing()
{
    // The saved file is being copied to another filesystem.
    if (!remux && move->result() == FileMove::Running) {
        emit valueChanged(ID, percent1, move->percent(), 0, QString());
        return;
    }
    const QString failure = remux ? completeConversion() : moveFailure();
    if (!failure.isEmpty())
        return fail(failure);
    // Only now, with the output complete, may the saved programme go (a move
    // has taken it already).
    if (remux)
        removeInBackground(inWorkDir(ToolCommands::savedFile(baseName)));
    else
        note = savedUnderNote(move->placedAs());
    timer->stop();
    // A copy, as the receiver may delete the job before it has read the note.
    const QString shown = note;
    emit valueChanged(ID, 100, 100, 0, shown);
}

// The text is the job's own copy: the receiver may delete the job, and with
// it a member the text was taken from, before it has read it.
void downloader::fail(QString text)
{
    timer->stop();
    if (!partial.isEmpty()) {
        removeInBackground(inWorkDir(partial));
        partial.clear();
    }
    emit valueChanged(ID, 100, 100, 1, text);
}

QString downloader::inWorkDir(const QString &name) const
{
    return workDir.isEmpty() ? name : QDir(workDir).filePath(name);
}

// Why the output folder cannot take the programme, or nothing. No folder
// given means the working directory.
QString downloader::folderFailure() const
{
    const QString path = inWorkDir(folder.isEmpty() ? u"."_s : folder);
    const QString shown = folder.isEmpty() ? QDir(path).absolutePath() : folder;
    switch (checkFolder(path)) {
    case FolderCheck::Usable:
        break;
    case FolderCheck::Missing:
        return u"VIRHE: tallennuskansiota ei ole: "_s + shown;
    case FolderCheck::NotWritable:
        return u"VIRHE: tallennuskansioon ei voi kirjoittaa: "_s + shown;
    }
    return QString();
}

// Nothing when the programme got its own name; else which name it got, so
// that the user does not look for it under the one that was taken.
QString downloader::savedUnderNote(int number) const
{
    if (number <= 1)
        return QString();
    return u"Tiedosto %1 oli jo olemassa, tallennettiin nimellä %2"_s.arg(
        ToolCommands::outputFile(folder, baseName),
        ToolCommands::outputFile(folder, baseName, number));
}
