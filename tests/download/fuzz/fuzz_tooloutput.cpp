// libFuzzer target for the program's readers of what its tools write: the
// RTMP tool's records ("Saving to", progress, "ERROR: ") and ffmpeg's
// ("Duration: ", "time="). The input is a piece of a tool's error output, kept
// one byte to one character as the job keeps it. Besides crashes, hangs and
// sanitizer reports it catches a negative percentage from a record without a minus sign,
// a file name that leads out of the working directory, records that do not
// put the text back together, a trimmed tail that grows, a failure text that
// loses the tool's records, and a resume notice that outlives the resume.
#include "childoutcome.h"
#include "fuzzrequire.h"
#include "toolcommands.h"
#include "tooloutput.h"

#include <QString>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text =
        QString::fromLatin1(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));

    const ToolOutput::Records records = ToolOutput::splitRecords(text);
    require(records.lastBreak < text.size());
    qsizetype joined = 0;
    for (const QString &record : records.records) {
        joined += record.size() + 1;
        // Not clamped (a record of 150.0% gives 150), but never negative.
        const int percent = ToolOutput::downloadPercent(record, 42);
        require(percent == 42 || percent >= 0 || record.contains(u'-'));
        const int duration = ToolOutput::durationSeconds(record).value_or(0);
        if (const auto done = ToolOutput::progressSeconds(record)) {
            // Any number, negative or infinite among them: the repair's
            // percentage stays within its bounds.
            for (int of : {duration, 0, 1, 3600, 2147483647}) {
                const int repair = ToolOutput::repairPercent(*done, of, 7);
                require(repair == 7 || (repair >= 0 && repair <= 99));
            }
        }
    }
    require(joined == records.lastBreak + 1);

    if (const auto stem = ToolOutput::savedNameStem(text)) {
        const QString safe = ToolOutput::safeStem(*stem);
        // The names made of it stay in the working directory and the output
        // folder.
        require(!safe.contains(u'/') && !safe.contains(u'\\'));
        const QString saved = ToolCommands::savedFile(safe);
        require(saved != QStringLiteral(".") && saved != QStringLiteral("..") && !saved.isEmpty());
    }
    require(ToolOutput::lastSavingToMarker(text) < text.size());

    const QString errors = ToolOutput::errorRecords(text);
    if (!errors.isNull())
        require(errors.startsWith(QStringLiteral("ERROR: ")));
    for (int code : {0, 1, 2}) {
        ChildOutcome outcome;
        outcome.kind = ChildOutcome::Exited;
        outcome.code = code;
        const QString failure = ToolOutput::downloadFailure(outcome, errors);
        require(failure.isNull() == (code == 0));
        // Whatever the kind, the tool's own records stay whole at the end.
        if (code != 0 && !errors.isEmpty())
            require(failure.endsWith(errors) && failure.size() > errors.size());
    }

    // Lines in any order and of any content: a notice names an attempt the
    // tool said, and is gone once the tool says it has resumed.
    ToolOutput::ResumeWatch watch;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        watch.follow(line);
        const QString notice = watch.take();
        require(notice.isEmpty() ||
                notice.startsWith(QStringLiteral("Yhteys katkesi, jatketaan ")));
    }
    watch.follow(QStringLiteral("Resumed after 1.00 sec"));
    watch.take();
    require(watch.take().isEmpty());
    const QString last = ToolOutput::lastNonEmptyLine(text);
    require(last.size() <= text.size());

    QString tail = text;
    ToolOutput::trimTail(tail, 64);
    require(tail.size() <= text.size());
    return 0;
}
