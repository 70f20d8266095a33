/*
 * Turns the raw text of two command-line tools into numbers, file name stems and Finnish messages.
 * Positions are searched and counted in text that holds one character per byte, and the pieces
 * meant for the user or for file names are decoded last. Percentages, durations and stems are read
 * by free functions that keep nothing between calls. ResumeWatch alone carries state, so it must
 * be given the lines in the order they were written. At the end downloadFailure and repairFailure
 * weigh the child's outcome first and use the tool's words only to explain a failure.
 */
#include "tooloutput.h"

#include "childoutcome.h"
#include "toolcommands.h"

#include <QByteArray>
#include <QRegularExpression>

#include <array>
#include <cmath>
#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace ToolOutput {

namespace {

// Truncates toward zero into the range of int; a value that is not a number
// counts 0. Tools can write any digits, and a cast out of range is undefined.
int truncated(double value)
{
    // NaN fails both comparisons below and would reach the cast, so it is caught first.
    if (std::isnan(value))
        return 0;
    if (value >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (value <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return int(value);
}

// toLatin1 gives back the tool's exact bytes, which are then read in the local encoding. Use it
// once per piece: text already decoded can hold characters that Latin-1 lacks, and those would be
// lost.
QString decoded(const QString &latin1)
{
    return QString::fromLocal8Bit(latin1.toLatin1());
}

// Past the end this gives a NUL, so callers can read at fixed offsets from a marker in a record
// that was cut short.
QChar charAt(const QString &text, qsizetype i)
{
    return i < text.size() ? text.at(i) : QChar(u'\0');
}

// Two digits at `at`; 0 when they are not a number or lie past the end.
int pairAt(const QString &text, qsizetype at)
{
    const QChar digits[] = {charAt(text, at), charAt(text, at + 1)};
    const QString pair(digits, 2);
    bool ok = false;
    const int value = pair.toInt(&ok, 10);
    return ok ? value : 0;
}

bool isLineBreak(QChar c)
{
    return c == u'\n' || c == u'\r';
}

} // namespace

// "a\rb\rc" gives the records "a" and "b" and lastBreak 3; "c" is left for the caller to keep.
Records splitRecords(const QString &text)
{
    Records result;
    qsizetype start = 0;
    for (qsizetype cr = text.indexOf(u'\r'); cr >= 0; cr = text.indexOf(u'\r', start)) {
        result.records << text.mid(start, cr - start);
        result.lastBreak = cr;
        start = cr + 1;
    }
    return result;
}

int downloadPercent(const QString &record, int current)
{
    const qsizetype lastPercent = record.lastIndexOf(u'%');
    if (lastPercent < 0)
        return current;
    // Searching backwards from the last "%" finds the bracket of the final figure, so brackets or
    // percent signs earlier in the record do no harm. "(45.6%)" yields "45.6" and then 45.
    const qsizetype open = record.lastIndexOf(u'(', lastPercent);
    if (open < 0)
        return current;
    const qsizetype close = record.indexOf(u'%', open + 1);
    bool ok = false;
    const double value = record.mid(open + 1, close - open - 1).toDouble(&ok);
    return ok ? truncated(value) : 0;
}

std::optional<QString> savedNameStem(const QString &text, qsizetype from)
{
    const qsizetype s = text.indexOf(u"Saving to"_s, from, Qt::CaseInsensitive);
    if (s < 0)
        return std::nullopt;
    const qsizetype n = text.indexOf(u'\n', s);
    // The marker, one separating character, the name and "flv" before the
    // line feed: 13 characters of the line are not part of the stem.
    const qsizetype length = n - s - 13;
    // Without a line feed n is -1, which makes the length negative, and all text after the marker
    // is returned. For "Saving to abc.flv\n" s is 0 and n is 17, so the length is 4 and the stem
    // "abc.".
    if (length < 0)
        return text.mid(s + 10);
    return text.mid(s + 10, length);
}

qsizetype lastSavingToMarker(const QString &text)
{
    return text.lastIndexOf(u"Saving to"_s, -1, Qt::CaseInsensitive);
}

QString safeStem(const QString &rawStem)
{
    const QString stem = decoded(rawStem);
    // The separator is looked for after decoding, in the very characters that will be used. With
    // neither kind present both searches give -1, and the whole stem is kept.
    const qsizetype separator = std::max(stem.lastIndexOf(u'/'), stem.lastIndexOf(u'\\'));
    return stem.mid(separator + 1);
}

std::optional<int> durationSeconds(const QString &record)
{
    const qsizetype d = record.indexOf(u"Duration: "_s);
    if (d < 0)
        return std::nullopt;
    // The offsets count from the marker's start: 10 characters of marker, then two digits and a
    // colon per field. "Duration: 01:02:03.50" gives 3600 + 120 + 3 = 3723.
    return pairAt(record, d + 10) * 3600 + pairAt(record, d + 13) * 60 + pairAt(record, d + 16);
}

std::optional<double> progressSeconds(const QString &record)
{
    const qsizetype t = record.lastIndexOf(u"time="_s);
    if (t < 0)
        return std::nullopt;
    const qsizetype blank = record.indexOf(u' ', t + 5);
    const QString value = record.mid(t + 5, blank < 0 ? -1 : blank - t - 5);

    if (!value.contains(u':')) {
        bool ok = false;
        const float seconds = value.toFloat(&ok);
        return ok ? double(seconds) : 0.0;
    }
    // HH:MM:SS.xx, as ffmpeg writes it; a leading "-" makes all of it negative.
    const QStringList parts = value.split(u':');
    if (parts.size() != 3)
        return 0.0;
    bool okH = false, okM = false, okS = false;
    const double hours = parts[0].toDouble(&okH);
    const double minutes = parts[1].toDouble(&okM);
    const double seconds = parts[2].toDouble(&okS);
    if (!okH || !okM || !okS)
        return 0.0;
    // The sign is taken from the text because "-00" becomes a zero that does not compare as
    // negative. "-00:00:01.50" thus gives -1.5, which repairPercent turns into 0.
    const double sign = parts[0].startsWith(u'-') ? -1.0 : 1.0;
    return hours * 3600.0 + sign * (minutes * 60.0 + seconds);
}

int repairPercent(double seconds, int duration, int current)
{
    if (duration <= 0)
        return current;
    // 151.2 seconds of 200 give 75.6, returned as 75. The bounds are tested before the cast, so a
    // huge value never reaches it.
    const double percent = seconds / duration * 100.0;
    if (std::isnan(percent) || percent < 0.0)
        return 0;
    return percent >= 99.0 ? 99 : int(percent);
}

QString errorRecords(const QString &text)
{
    const QString marker = u"ERROR: "_s;
    QString records;
    for (qsizetype at = text.indexOf(marker); at >= 0; at = text.indexOf(marker, at + 1)) {
        // A marker in the middle of a line is passed over, and the search resumes one character
        // later.
        if (at > 0 && !isLineBreak(text.at(at - 1)))
            continue;
        const qsizetype lineFeed = text.indexOf(u'\n', at);
        const qsizetype carriageReturn = text.indexOf(u'\r', at);
        qsizetype end = text.size();
        if (lineFeed >= 0)
            end = lineFeed + 1;
        // A carriage return that comes first ends the record and is left out, while a line feed is
        // kept. With neither, the record runs to the end of the text.
        if (carriageReturn >= 0 && carriageReturn < end)
            end = carriageReturn;
        records += text.mid(at, end - at);
    }
    return records.isEmpty() ? QString() : decoded(records);
}

namespace {

// The kinds of failure the RTMP tool tells of, each known by words of its
// reason, in the order they are tried: a reason can hold the words of
// another kind, as a resume that gave up quotes the connection that failed
// last, and the kind that says most comes first.
struct FailureKind
{
    std::array<QStringView, 4> marks; // the unused ones empty
    QStringView sentence;
};

const FailureKind failureKinds[] = {
    {{u"no longer matches"},
     u"Palvelimen ohjelma ei enää vastaa tallennettua osaa, joten latausta ei voi jatkaa."},
    {{u"No space left on device", u"too little room on the disk", u"file size limit"},
     u"Levy on täynnä."},
    {{u"Read-only file system", u"Permission denied"},
     u"Kansioon, johon keskeneräinen lataus tallennetaan, ei voi kirjoittaa."},
    {{u"cannot be read as RTMP", u"ended the stream at", u"no audio or video", u"keyframe"},
     u"Palvelimen lähettämä ohjelma ei ole eheä."},
    {{u"no resume attempts left", u"resuming is off", u"tries to connect in"},
     u"Yhteys palvelimeen katkesi eikä palannut. Tähän asti ladattu osa säilyy."},
    {{u"cannot resolve"}, u"Palvelimen nimeä ei löydy. Onko verkkoyhteys kunnossa?"},
    {{u"StreamNotFound"}, u"Ohjelmaa ei ole palvelimella."},
    {{u"cannot connect to", u"no RTMP session with", u"refused"},
     u"Palvelin ei ota yhteyttä vastaan."},
    {{u"programme page address must be"}, u"Osoite ei ole ohjelman sivun osoite."},
};

} // namespace

QString explainedFailure(const QString &errorRecords)
{
    for (const FailureKind &kind : failureKinds) {
        for (const QStringView mark : kind.marks) {
            // An empty mark has to be skipped, since every string contains the empty one and the
            // first kind with an unused slot would match everything. Matching is case-sensitive,
            // and the first hit decides.
            if (!mark.isEmpty() && errorRecords.contains(mark))
                return kind.sentence + u' ' + errorRecords;
        }
    }
    return u"VIRHE: "_s + errorRecords;
}

void ResumeWatch::follow(const QString &line)
{
    static const QRegularExpression lost(
        u"^Connection lost at .*; resuming, attempt ([0-9]+) of ([0-9]+)"_s);
    static const QRegularExpression progress(u"^([0-9]+(?:\\.[0-9]+)?) kB / "_s);
    if (const QRegularExpressionMatch m = lost.match(line); m.hasMatch()) {
        attempt = m.captured(1).toInt();
        attempts = m.captured(2).toInt();
        // The old baseline must go, or the next progress record could exceed it and end the notice
        // before any new data came.
        savedAtLoss.reset();
        // A copy of the notice is stored now, because attempt may be back at 0 before the next
        // take.
        lossSinceTake = current();
    } else if (line.startsWith(u"Resumed after "_s) || line == u"Download complete"_s) {
        attempt = 0;
    } else if (const QRegularExpressionMatch m = progress.match(line); m.hasMatch()) {
        const double saved = m.captured(1).toDouble();
        // The tool writes a record at most every quarter of a second, so the
        // last one before the loss may be behind; the one right after it
        // tells what was saved when the connection went.
        if (!savedAtLoss)
            savedAtLoss = saved;
        else if (saved > *savedAtLoss)
            attempt = 0;
    }
}

QString ResumeWatch::take()
{
    // While attempt is above 0 each take repeats the current notice. If the tool lost the
    // connection at 1/5 and resumed before this call, the stored "1/5" notice is returned once and
    // the next take is empty.
    const QString notice = attempt > 0 ? current() : lossSinceTake;
    lossSinceTake.clear();
    return notice;
}

QString ResumeWatch::current() const
{
    return u"Yhteys katkesi, jatketaan %1/%2"_s.arg(attempt).arg(attempts);
}

QString downloadFailure(const ChildOutcome &outcome, const QString &errorRecords)
{
    const QString program = ToolCommands::rtmpProgram();
    if (outcome.kind != ChildOutcome::Exited)
        return outcome.notExitedText(program);
    // Exit code 0 wins over any error records, so a download that recovered from an error is not
    // reported as failed.
    if (outcome.code == 0)
        return QString();
    if (!errorRecords.isEmpty())
        return explainedFailure(errorRecords);
    return u"VIRHE: lataus epäonnistui (%1, koodi %2)"_s.arg(program).arg(outcome.code);
}

QString repairFailure(const ChildOutcome &outcome, bool outputComplete, const QString &lastWords)
{
    const QString program = ToolCommands::converterProgram();
    if (outcome.kind != ChildOutcome::Exited)
        return outcome.notExitedText(program);
    if (outcome.code == 0 && outputComplete)
        return QString();
    // The tool's words are appended after the arg calls, so a "%1" inside them is not taken for a
    // placeholder.
    return u"VIRHE: mp4-korjaus epäonnistui (%1, koodi %2): "_s.arg(program).arg(outcome.code) +
           lastWords;
}

QString lastNonEmptyLine(const QString &text)
{
    qsizetype end = text.size();
    while (end > 0) {
        qsizetype start = end;
        while (start > 0 && !isLineBreak(text.at(start - 1)))
            --start;
        const QString line = text.mid(start, end - start).trimmed();
        if (!line.isEmpty())
            return decoded(line);
        // Steps over the line break; at the start of the text this gives -1, which ends the loop.
        end = start - 1;
    }
    return QString();
}

void trimTail(QString &tail, qsizetype limit)
{
    // Nothing is cut until the tail exceeds twice the limit, so frequent small appends do not each
    // move the text.
    if (tail.size() <= 2 * limit)
        return;
    qsizetype end = tail.size();
    while (end > 0 && (isLineBreak(tail.at(end - 1)) || tail.at(end - 1).isSpace()))
        --end;
    qsizetype start = end;
    while (start > 0 && !isLineBreak(tail.at(start - 1)))
        --start;
    // The later of the two positions wins, so at most limit characters remain. With 10000
    // characters and a limit of 4096, a last line starting at 9900 leaves 100, and one starting at
    // 2000 leaves 4096.
    tail.remove(0, std::max(start, tail.size() - limit));
}

} // namespace ToolOutput
