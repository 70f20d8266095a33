#pragma once

#include <QString>
#include <QStringList>

#include <optional>

struct ChildOutcome;

// Reading the error output of the two tools a download job runs: the RTMP
// tool rtmpdump-rivu and the converter ffmpeg. Everything here works on one
// piece of text and keeps no state, so that it can be tested line by line
// against what the real tools write.
//
// The job keeps the tools' output one byte to one character (Latin-1), so the
// bytes stay exact; texts meant for the user (file names, error texts) are
// decoded as the local 8-bit encoding only when they are cut out.
namespace ToolOutput {

// Cuts the text into records at carriage returns. `records` are the texts
// ended by a carriage return, in order, without it; `lastBreak` is the position
// of the last carriage return (-1 when there is none), the text after which is
// an unfinished record that waits for a later read.
struct Records
{
    QStringList records;
    qsizetype lastBreak = -1;
};
Records splitRecords(const QString &text);

// The download percentage that a progress record of the RTMP tool ends with,
// "... (45.6%)", cut to a whole number: the tool stays below 100.0 until the
// programme is complete, so the job cannot show 100 for a download that may
// still fail. A record without one (other text, or a stream of unknown
// duration) leaves `current`; one that is not a number counts 0.
int downloadPercent(const QString &record, int current);

// The stem of the file that the RTMP tool saves to, from its line
// "Saving to NAME.flv\n" at or after `from` (the marker in any case): the name
// without its last three characters, so that the saved file and the output
// are both named by putting an extension after the stem's final ".". A line
// still without its line feed gives what has come of it, to be read again
// once more arrives. Nothing without a marker.
std::optional<QString> savedNameStem(const QString &text, qsizetype from = 0);

// Where the last marker of the text lies (-1 without one).
qsizetype lastSavingToMarker(const QString &text);

// The stem as the job may use it: decoded from the local 8-bit encoding, and
// only its last path component, so that a tool's text can never point the job
// at a file outside its working directory and output folder. Empty when
// nothing usable is left.
QString safeStem(const QString &rawStem);

// The converter's input duration in whole seconds from a record holding
// "Duration: HH:MM:SS.xx" (fractions ignored; a pair that is not a number
// counts 0). Nothing when the record has no "Duration: ".
std::optional<int> durationSeconds(const QString &record);

// Seconds done from the converter's last "time=" in the record, written as
// plain seconds ("151.20") or as hours, minutes and seconds ("00:02:31.20").
// 0 when the value is not a number; nothing when the record has no "time=".
std::optional<double> progressSeconds(const QString &record);

// The repair percentage for `seconds` done of `duration`, truncated toward zero
// and held between 0 and 99: 100 is reported only when the converter has ended
// and its output is known to be complete. `current` when the duration is not
// known yet.
int repairPercent(double seconds, int duration, int current);

// The RTMP tool's "ERROR: " records in the text: every line that begins with
// "ERROR: " (at the start of the text or right after a line feed or carriage
// return), each with its line feed, in order, decoded from the local 8-bit
// encoding. Null when there is none. "ERROR" anywhere else (in a title or a
// file name the tool repeats) is no record.
QString errorRecords(const QString &text);

// Why a download failed, or null when it is complete. The RTMP tool's exit
// code says how it went: 0 complete, 1 failed, 2 incomplete (the part saved
// so far is kept). The reason shown is what its "ERROR: " records say, as
// explainedFailure puts it, or, without any, the code.
QString downloadFailure(const ChildOutcome &outcome, const QString &errorRecords);

// The RTMP tool's "ERROR: " records as the user reads them: a Finnish
// sentence for the kind of failure they tell of, then the records themselves,
// so that the tool's own words stay for whoever needs the detail. A kind
// that is not known gets "VIRHE:" before the records. The kind only explains:
// whether the download failed is the exit code's to say.
QString explainedFailure(const QString &errorRecords);

// Whether the RTMP tool is resuming after a lost connection, followed
// through what it says, one line or progress record at a time. The tool says
// "Connection lost at ...; resuming, attempt N of M" before each attempt and
// "Resumed after ..." once the resumed stream joins what is saved; a stretch
// that had saved nothing says no more than its progress, so saved kilobytes
// beyond those at the loss count as data flowing again too. Several
// connections of one download share one notice: data from any of them is
// the download going on.
class ResumeWatch
{
public:
    // One line or record of the tool's output, without its line break.
    void follow(const QString &line);
    // "Yhteys katkesi, jatketaan N/M" while the tool resumes, else empty.
    // A notice stands for at least one take: a connection that was lost and
    // came back between two looks at the tool is still told of once.
    QString take();

private:
    QString current() const;

    int attempt = 0;
    int attempts = 0;
    std::optional<double> savedAtLoss; // kilobytes, once a record after the loss told
    QString lossSinceTake;             // the notice of a loss told since the last take
};

// Why a repair failed, or null when it succeeded: the converter succeeds by a
// normal exit with code 0 and a complete output, whatever it wrote. Its last
// words explain a failure.
QString repairFailure(const ChildOutcome &outcome, bool outputComplete, const QString &lastWords);

// The last line of the text that holds more than blanks, without surrounding
// blanks, decoded from the local 8-bit encoding; lines end at line feeds or
// carriage returns.
QString lastNonEmptyLine(const QString &text);

// Keeps `tail` small while keeping its last non-empty line whole (up to
// `limit` characters of it), so that the converter's last words can be quoted
// however much it wrote.
void trimTail(QString &tail, qsizetype limit = 4096);

} // namespace ToolOutput
