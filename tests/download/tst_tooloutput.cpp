// Reading the tools' output and building their command lines: the pure
// functions a download job is made of, fed with single records and with what
// the real ffmpeg wrote (fixtures).
#include "childoutcome.h"
#include "childoutput.h"
#include "toolcommands.h"
#include "tooloutput.h"

#include <QFile>
#include <QtTest>

#include <limits>

using namespace Qt::Literals::StringLiterals;

// Checks the functions that turn a tool's raw output into percentages, names, durations, error
// texts and notices, and those that build the converter's command line and the file names. Qt Test
// runs every private slot here: a slot ending in _data fills a table, and the slot of the same
// name without that ending runs once for each row, fetching the columns by name. A column's name
// and type must therefore agree with the QFETCH that reads it. The tables state the rules as input
// and expected result; the last recorded runs chain several functions together, with values
// carried from one record to the next.
class TestToolOutput : public QObject
{
    Q_OBJECT

private slots:
    void splitRecords_data();
    void splitRecords();
    void downloadPercent_data();
    void downloadPercent();
    void savedNameStem_data();
    void savedNameStem();
    void safeStem_data();
    void safeStem();
    void durationSeconds_data();
    void durationSeconds();
    void progressSeconds_data();
    void progressSeconds();
    void repairPercent_data();
    void repairPercent();
    void errorAndLastLine_data();
    void errorAndLastLine();
    void outcomes_data();
    void outcomes();
    void failureExplained_data();
    void failureExplained();
    void resumeWatch_data();
    void resumeWatch();
    void trimTailKeepsTheLastLine();
    void recordedOutput_data();
    void recordedOutput();
    void converterArguments_data();
    void converterArguments();
    void outputFile_data();
    void outputFile();
};

// Gives a null string when the file cannot be opened, so a missing fixture does not stop a table
// from being built; failureExplained() and recordedOutput() check for empty text before they
// compare. The bytes go through ChildOutput::textOfRead(), so the expected texts hold for that
// function's decoding and not for one made up here.
static QString fixture(const char *name)
{
    // The macro has to expand to a string literal: the compiler joins the three adjacent pieces
    // into one UTF-16 literal, and the _s at the end applies to the whole of it.
    QFile file(u"" RIVU_FIXTURES "/"_s + QString::fromLatin1(name));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return ChildOutput::textOfRead(file.readAll());
}

// A record ends at a carriage return and a line feed does not end one, so text with line feeds
// alone gives no records and a last break of -1. The break is the index of the last carriage
// return: with three four-character records the returns stand at 4, 9 and 14, and the "(4" after
// them is left for later. Empty records are kept in the list, both at the start and between two
// returns.
void TestToolOutput::splitRecords_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("records");
    QTest::addColumn<int>("lastBreak");
    QTest::newRow("no carriage return yet") << u"Saving to a.flv\n(1%"_s << QStringList() << -1;
    QTest::newRow("three records and a rest")
        << u"(1%)\r(2%)\r(3%)\r(4"_s << QStringList{u"(1%)"_s, u"(2%)"_s, u"(3%)"_s} << 14;
    QTest::newRow("carriage return left first by the last tick")
        << u"\r(5%)\r"_s << QStringList{QString(), u"(5%)"_s} << 5;
    QTest::newRow("two in a row") << u"a\r\rb"_s << QStringList{u"a"_s, QString()} << 2;
}

void TestToolOutput::splitRecords()
{
    QFETCH(QString, text);
    QFETCH(QStringList, records);
    QFETCH(int, lastBreak);
    const ToolOutput::Records found = ToolOutput::splitRecords(text);
    QCOMPARE(found.records, records);
    // The table holds a plain int, while the function's index is compared as qsizetype; the
    // conversion gives both sides one type.
    QCOMPARE(found.lastBreak, qsizetype(lastBreak));
}

// "current" is the percentage known so far, which comes back unchanged when the record has no
// percentage in parentheses. Text in parentheses that is no number gives 0 instead, so 7 becomes 0
// for "(abc%)". The fraction is cut, not rounded: 5.6 gives 5 and -5.7 gives -5.
void TestToolOutput::downloadPercent_data()
{
    QTest::addColumn<QString>("record");
    QTest::addColumn<int>("current");
    QTest::addColumn<int>("percent");
    QTest::newRow("progress record") << u"512.000 kB / 10.24 sec (5.6%)"_s << 3 << 5;
    QTest::newRow("no percent sign") << u"Connecting ..."_s << 7 << 7;
    QTest::newRow("percent without parenthesis") << u"done 50%"_s << 7 << 7;
    QTest::newRow("empty record") << QString() << 7 << 7;
    QTest::newRow("not a number") << u"(abc%)"_s << 7 << 0;
    QTest::newRow("not clamped") << u"(150.0%)"_s << 0 << 150;
    // This row and the next fix which number is taken. From the last percent sign the search goes
    // back to the nearest parenthesis, then forward to the first percent sign after it. In
    // "(12%34%)" that leaves 12, and in "(1%) (2.9%)" it leaves 2.9, cut to 2.
    QTest::newRow("first percent after the parenthesis") << u"(12%34%)"_s << 0 << 12;
    QTest::newRow("nearest parenthesis before the last percent") << u"(1%) (2.9%)"_s << 0 << 2;
    // Values outside 0 to 100 pass through, so a caller that needs that range has to hold it
    // itself.
    QTest::newRow("negative truncates toward zero") << u"(-5.7%)"_s << 0 << -5;
    // Converting a double that does not fit an int is undefined in C++, so the value must be
    // bounded before the conversion; 1e30 ends at the largest int.
    QTest::newRow("huge number held in range")
        << u"(1e30%)"_s << 0 << std::numeric_limits<int>::max();
}

void TestToolOutput::downloadPercent()
{
    QFETCH(QString, record);
    QFETCH(int, current);
    QFETCH(int, percent);
    QCOMPARE(ToolOutput::downloadPercent(record, current), percent);
}

// With a line feed present, four characters are cut from the end of the line, the feed included:
// "abc.flv\n" loses "flv\n" and leaves "abc." with its dot. Without a line feed nothing is cut, so
// an unfinished line gives a name that is still incomplete. A line shorter than four characters
// also stays whole, here with its line feed.
void TestToolOutput::savedNameStem_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("stem");
    QTest::newRow("name line") << u"Saving to abc.flv\n0.0 kB"_s << true << u"abc."_s;
    QTest::newRow("marker in any case") << u"x\nsAvInG tO abc.flv\n"_s << true << u"abc."_s;
    QTest::newRow("no line feed yet") << u"Saving to abc.fl"_s << true << u"abc.fl"_s;
    QTest::newRow("line shorter than the cut") << u"Saving to a\n"_s << true << u"a\n"_s;
    QTest::newRow("nothing after the marker") << u"Saving to"_s << true << QString();
    QTest::newRow("no marker") << u"Connecting\n"_s << false << QString();
}

void TestToolOutput::savedNameStem()
{
    QFETCH(QString, text);
    QFETCH(bool, found);
    QFETCH(QString, stem);
    const std::optional<QString> result = ToolOutput::savedNameStem(text);
    // An empty stem and no stem are different answers: "Saving to" with nothing after it is found
    // but empty. The flag is therefore compared first, and the value is read when one is expected,
    // as reading an empty optional is undefined.
    QCOMPARE(result.has_value(), found);
    if (found)
        QCOMPARE(*result, stem);
}

// A raw name may carry folders, and what remains must be one name in the folder the caller chose.
// Everything up to the last separator goes, with the slash and the backslash both counted as
// separators, so "../" leaves an empty stem that a caller has to expect. Dots with no separator
// after them are kept as they are.
void TestToolOutput::safeStem_data()
{
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QString>("stem");
    QTest::newRow("plain name") << u"abc."_s << u"abc."_s;
    // Here each byte of the UTF-8 name has become one character of the string, as Latin-1 reading
    // does. The expected stem has the real letters, so the bytes must be put together again, while
    // plain ASCII names come through unchanged.
    QTest::newRow("UTF-8 name") << QString::fromLatin1("P\xc3\xb6ll\xc3\xb6 \xc3\xa4\xc3\xa4ni.")
                                << u"Pöllö ääni."_s;
    QTest::newRow("folders dropped") << u"../../etc/abc."_s << u"abc."_s;
    QTest::newRow("absolute path") << u"/tmp/abc."_s << u"abc."_s;
    QTest::newRow("backslashes") << u"..\\..\\abc."_s << u"abc."_s;
    QTest::newRow("only a folder") << u"../"_s << QString();
    QTest::newRow("dots alone stay a name") << u".."_s << u".."_s;
}

void TestToolOutput::safeStem()
{
    QFETCH(QString, raw);
    QFETCH(QString, stem);
    QCOMPARE(ToolOutput::safeStem(raw), stem);
}

// Hours, minutes and seconds are summed and the fraction is dropped: 01:02:03.99 is 3600 + 120 + 3
// = 3723. A field that cannot be read counts as 0, so "01:0" still gives 3600 and "N/A" gives 0. A
// record that has the word but no usable time is thus told apart from one without the word.
void TestToolOutput::durationSeconds_data()
{
    QTest::addColumn<QString>("record");
    QTest::addColumn<int>("seconds"); // -1: no duration in the record
    QTest::newRow("ten minutes") << u"  Duration: 00:10:00.52, start: 0.000000"_s << 600;
    QTest::newRow("hours minutes seconds") << u"Duration: 01:02:03.99"_s << 3723;
    QTest::newRow("letters") << u"Duration: ab:cd:ef.gh"_s << 0;
    QTest::newRow("not available") << u"Duration: N/A, bitrate: N/A"_s << 0;
    QTest::newRow("cut short") << u"Duration: 01:0"_s << 3600;
    QTest::newRow("none") << u"Input #0, flv, from 'abc.flv':"_s << -1;
}

void TestToolOutput::durationSeconds()
{
    QFETCH(QString, record);
    QFETCH(int, seconds);
    // The -1 stands for an empty optional, which keeps it distinct from the 0 of an unreadable
    // duration.
    QCOMPARE(ToolOutput::durationSeconds(record).value_or(-1), seconds);
}

// Both notations of the time are accepted: 151.20 and 00:02:31.20 are the same moment, 2 * 60 +
// 31.2. When a record holds more than one time the last is used, since it is the newest. A time
// that is not available counts as 0, which is still a found value.
void TestToolOutput::progressSeconds_data()
{
    QTest::addColumn<QString>("record");
    QTest::addColumn<double>("seconds"); // -1: no "time=" in the record
    QTest::newRow("plain seconds") << u"size= 1kB time=151.20 bitrate=1"_s << 151.2;
    QTest::newRow("hours minutes seconds") << u"size= 1kB time=00:02:31.20 bitrate=1"_s << 151.2;
    QTest::newRow("at the end of the record") << u"time=01:00:00.00"_s << 3600.0;
    // The sign belongs to the whole time. The hours field "-00" is zero as a number, so the minus
    // would be lost if it were left to that field's value; the result has to be -0.02 and not
    // 0.02.
    QTest::newRow("negative") << u"time=-00:00:00.02 bitrate"_s << -0.02;
    QTest::newRow("not available") << u"time=N/A bitrate=N/A"_s << 0.0;
    QTest::newRow("last of two") << u"time=00:00:01.00 x\ntime=00:00:02.00 y"_s << 2.0;
    QTest::newRow("none yet") << u"Stream mapping:"_s << -1.0;
}

void TestToolOutput::progressSeconds()
{
    QFETCH(QString, record);
    QFETCH(double, seconds);
    const double result = ToolOutput::progressSeconds(record).value_or(-1.0);
    // The values are compared within a small margin because decimal fractions such as 151.2 have
    // no exact binary form and the two notations reach them by different sums. The margin is far
    // smaller than the distance between -0.02 and the -1 used for "no time".
    QVERIFY2(qAbs(result - seconds) < 1e-4, qPrintable(QString::number(result)));
}

// The percentage is the time's share of the duration, cut to a whole number and held between 0 and
// 99: 151.2 of 600 is 25.2 and gives 25, while 600 of 600 gives 99. So 100 is never reached from
// progress alone in these rows; a time says how far the converter got, not that it ended well.
void TestToolOutput::repairPercent_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<int>("duration");
    QTest::addColumn<int>("current");
    QTest::addColumn<int>("percent");
    QTest::newRow("quarter, truncated") << double(151.20f) << 600 << 0 << 25;
    QTest::newRow("whole duration held below 100") << 600.0 << 600 << 0 << 99;
    QTest::newRow("past the duration") << 700.0 << 600 << 0 << 99;
    // Without a duration there is nothing to divide by, so the percentage shown so far stays, here
    // 12. A negative time does not do this: it sets the value to 0 even when 40 was shown before.
    QTest::newRow("duration not known") << 10.0 << 0 << 12 << 12;
    QTest::newRow("negative time") << -0.02 << 600 << 40 << 0;
    // The share of so large a time lies far beyond an int, so the upper bound has to be applied
    // before the conversion to a whole number.
    QTest::newRow("huge time") << 1e300 << 1 << 0 << 99;
}

void TestToolOutput::repairPercent()
{
    QFETCH(double, seconds);
    QFETCH(int, duration);
    QFETCH(int, current);
    QFETCH(int, percent);
    QCOMPARE(ToolOutput::repairPercent(seconds, duration, current), percent);
}

// An error record is a line that starts with "ERROR: ", exact in case and with its blank. A line
// may start after a line feed or a carriage return, which is why a record straight after a
// progress record counts and the same word inside a title or file name does not. Several records
// are joined in order, each with its own line feed. The last line is looked for separately,
// whatever it says, and is given without the blanks around it.
void TestToolOutput::errorAndLastLine_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error"); // null: no error record
    QTest::addColumn<QString>("lastLine");
    QTest::newRow("records after a progress record")
        << u"(5%)\rERROR: yhteys katkesi\nERROR: uudelleen\n"_s
        << u"ERROR: yhteys katkesi\nERROR: uudelleen\n"_s << u"ERROR: uudelleen"_s;
    QTest::newRow("only the records, not the lines between them")
        << u"usage: rtmpdump-rivu ...\nERROR: --rtmp puuttuu\nConnecting to x\n"_s
        << u"ERROR: --rtmp puuttuu\n"_s << u"Connecting to x"_s;
    QTest::newRow("lower case is no error") << u"error: x\n"_s << QString() << u"error: x"_s;
    QTest::newRow("title holding ERROR")
        << u"Saving to ERRORI-raportti-1001.flv\n(100.0%)\r"_s << QString() << u"(100.0%)"_s;
    QTest::newRow("name holding ERROR in the converter's header")
        << u"Input #0, flv, from 'file:Uutiset-TERRORI-123.flv':\n  title : ERROR: ei\n"_s
        << QString() << u"title : ERROR: ei"_s;
    QTest::newRow("ERROR without its blank") << u"ERROR:x\n"_s << QString() << u"ERROR:x"_s;
    // The output may end in the middle of a line when a tool stops. The record still counts, and
    // no line feed is added to it.
    QTest::newRow("record without a line feed at the end")
        << u"\nERROR: Download incomplete"_s << u"ERROR: Download incomplete"_s
        << u"ERROR: Download incomplete"_s;
    QTest::newRow("UTF-8 error text")
        << QString::fromLatin1("ERROR: p\xc3\xa4\xc3\xa4sy ev\xc3\xa4tty\n")
        << u"ERROR: pääsy evätty\n"_s << u"ERROR: pääsy evätty"_s;
    QTest::newRow("blank lines and records after the last words")
        << u"Unknown decoder 'copy'\n  \n\r\r"_s << QString() << u"Unknown decoder 'copy'"_s;
    QTest::newRow("nothing") << QString() << QString() << QString();
}

void TestToolOutput::errorAndLastLine()
{
    QFETCH(QString, text);
    QFETCH(QString, error);
    QFETCH(QString, lastLine);
    // Qt treats a null string and an empty one as equal, so the comparison after this one could
    // not tell them apart. A null result is what says that there was no error record.
    QCOMPARE(ToolOutput::errorRecords(text).isNull(), error.isNull());
    QCOMPARE(ToolOutput::errorRecords(text), error);
    QCOMPARE(ToolOutput::lastNonEmptyLine(text), lastLine);
}

// A child's outcome is its exit status and code; its text only explains.
void TestToolOutput::outcomes_data()
{
    QTest::addColumn<int>("kind"); // ChildOutcome::Kind
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("records");     // the RTMP tool's error records
    QTest::addColumn<bool>("outputComplete"); // the converter's output
    QTest::addColumn<QString>("download");    // null: complete
    QTest::addColumn<QString>("repair");      // null: repaired

    // The kind travels through the table as an int and is turned back into the enumeration in
    // outcomes().
    const int exited = ChildOutcome::Exited, crashed = ChildOutcome::Crashed,
              notStarted = ChildOutcome::NotStarted;
    const QString none;
    // The same words are written out again in the call to repairFailure() in outcomes(); a change
    // to one needs the same change to the other.
    const QString lastWords = u"file:abc.flv: Invalid data found when processing input"_s;
    // Each row puts one outcome through both explanations. The error records matter to the
    // download's side and the completeness of the output to the repair's, so one row can expect
    // success from one and a failure from the other. Here code 0 settles both, and the error
    // record in the text changes nothing.
    QTest::newRow("code 0 with an error record is complete")
        << exited << 0 << u"ERROR: hetkellinen katko\n"_s << true << none << none;
    QTest::newRow("code 1: the records say why")
        << exited << 1 << u"ERROR: yhteys katkesi\n"_s << true
        << u"VIRHE: ERROR: yhteys katkesi\n"_s
        << u"VIRHE: mp4-korjaus epäonnistui (ffmpeg, koodi 1): "_s + lastWords;
    QTest::newRow("code 2, incomplete: the records say why")
        << exited << 2 << u"ERROR: Download incomplete: x\n"_s << false
        << u"VIRHE: ERROR: Download incomplete: x\n"_s
        << u"VIRHE: mp4-korjaus epäonnistui (ffmpeg, koodi 2): "_s + lastWords;
    // With no records to quote, the message falls back on the tool's name and its exit code, so
    // the user still gets a reason of some kind.
    QTest::newRow("code without records")
        << exited << 2 << QString() << false
        << u"VIRHE: lataus epäonnistui (rtmpdump-rivu, koodi 2)"_s
        << u"VIRHE: mp4-korjaus epäonnistui (ffmpeg, koodi 2): "_s + lastWords;
    // A repair needs two things, code 0 and a complete output. The download has no such second
    // condition, so the same outcome is a success there.
    QTest::newRow("code 0 without a complete output")
        << exited << 0 << QString() << false << none
        << u"VIRHE: mp4-korjaus epäonnistui (ffmpeg, koodi 0): "_s + lastWords;
    // For a crash the code is the signal's number. The error record is left out of the message, as
    // what was written before a crash need not be its reason.
    QTest::newRow("ended by a signal") << crashed << 11 << u"ERROR: x\n"_s << true
                                       << u"VIRHE: rtmpdump-rivu kaatui (signaali 11)"_s
                                       << u"VIRHE: ffmpeg kaatui (signaali 11)"_s;
    QTest::newRow("never started") << notStarted << 0 << QString() << true
                                   << u"VIRHE: ohjelmaa rtmpdump-rivu ei voitu käynnistää"_s
                                   << u"VIRHE: ohjelmaa ffmpeg ei voitu käynnistää"_s;
}

void TestToolOutput::outcomes()
{
    QFETCH(int, kind);
    QFETCH(int, code);
    QFETCH(QString, records);
    QFETCH(bool, outputComplete);
    QFETCH(QString, download);
    QFETCH(QString, repair);
    const ChildOutcome outcome{ChildOutcome::Kind(kind), code};
    QCOMPARE(outcome.succeeded(), kind == ChildOutcome::Exited && code == 0);
    QCOMPARE(ToolOutput::downloadFailure(outcome, records), download);
    QCOMPARE(ToolOutput::repairFailure(outcome, outputComplete,
                                       u"file:abc.flv: Invalid data found when processing input"_s),
             repair);
}

// Fills the tail with 10000 records of 46 characters, about 460000 in all, and ends it with one
// line of 55. A limit of 256 leaves room for that whole line, so the trimming must take from the
// front: the last line is what explains a failed repair.
void TestToolOutput::trimTailKeepsTheLastLine()
{
    QString tail;
    for (int i = 0; i < 10000; ++i)
        tail += u"frame= 1 fps=0.0 time=00:00:01.00 bitrate=N/A\r"_s;
    tail += u"file:abc.flv: Invalid data found when processing input\n"_s;
    ToolOutput::trimTail(tail, 256);
    QVERIFY(tail.size() <= 256);
    QCOMPARE(ToolOutput::lastNonEmptyLine(tail),
             u"file:abc.flv: Invalid data found when processing input"_s);
}

// What the user reads of a failed download, for each kind of failure, from
// what the real tool wrote in such a run (the fixtures; the exit code is the
// one it ended with): a Finnish sentence, then the tool's own records.
void TestToolOutput::failureExplained_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("sentence"); // empty: a kind that is not known

    QTest::newRow("the host cannot be resolved")
        << fixture("rtmpdump-rivu-fail-unresolvable.txt") << 1
        << u"Palvelimen nimeä ei löydy. Onko verkkoyhteys kunnossa?"_s;
    QTest::newRow("the server refuses the connection")
        << fixture("rtmpdump-rivu-fail-refused.txt") << 1 << u"Palvelin ei ota yhteyttä vastaan."_s;
    QTest::newRow("the server fails the handshake") << fixture("rtmpdump-rivu-fail-handshake.txt")
                                                    << 1 << u"Palvelin ei ota yhteyttä vastaan."_s;
    QTest::newRow("the connection lost for good")
        << fixture("rtmpdump-rivu-fail-lost-for-good.txt") << 2
        << u"Yhteys palvelimeen katkesi eikä palannut. Tähän asti ladattu osa säilyy."_s;
    // Every connection broke when the server went away, and each resume's
    // tries to connect again were refused until the tool gave up.
    QTest::newRow("the server gone for good while resuming")
        << fixture("rtmpdump-rivu-fail-server-gone.txt") << 2
        << u"Yhteys palvelimeen katkesi eikä palannut. Tähän asti ladattu osa säilyy."_s;
    // A resume that gave up names the last connection's failure: what the
    // user needs to know is that the part is kept.
    QTest::newRow("the name stops resolving while resuming")
        << u"ERROR: Download incomplete: cannot connect to rtmp.tuvila.rivu.fi:1935: cannot "
           "resolve rtmp.tuvila.rivu.fi: Name or service not known; no resume attempts left; "
           "the part saved so far (8.00 sec) is kept as Uutiset-1.flv.part\n"_s
        << 2 << u"Yhteys palvelimeen katkesi eikä palannut. Tähän asti ladattu osa säilyy."_s;
    QTest::newRow("no such programme") << fixture("rtmpdump-rivu-fail-no-programme.txt") << 1
                                       << u"Ohjelmaa ei ole palvelimella."_s;
    QTest::newRow("the disk is full")
        << fixture("rtmpdump-rivu-fail-disk-full.txt") << 1 << u"Levy on täynnä."_s;
    QTest::newRow("the working directory cannot be written")
        << fixture("rtmpdump-rivu-fail-read-only.txt") << 1
        << u"Kansioon, johon keskeneräinen lataus tallennetaan, ei voi kirjoittaa."_s;
    QTest::newRow("the stream stops short of its duration")
        << fixture("rtmpdump-rivu-fail-stream-short.txt") << 2
        << u"Palvelimen lähettämä ohjelma ei ole eheä."_s;
    QTest::newRow("the stream is no RTMP, resuming off")
        << fixture("rtmpdump-rivu-fail-not-rtmp.txt") << 2
        << u"Palvelimen lähettämä ohjelma ei ole eheä."_s;
    QTest::newRow("an address that is no programme page")
        << fixture("rtmpdump-rivu-fail-page-address.txt") << 1
        << u"Osoite ei ole ohjelman sivun osoite."_s;
    // The tool's words for this one are new; the kind is told by its core.
    QTest::newRow("the server's stream no longer matches what was saved")
        << u"Saving to Uutiset-1.flv\nERROR: Download incomplete: the server's stream no longer "
           "matches the part saved so far; the part saved so far (8.00 sec) is kept as "
           "Uutiset-1.flv.part\n"_s
        << 2
        << u"Palvelimen ohjelma ei enää vastaa tallennettua osaa, joten latausta ei voi "
           "jatkaa."_s;
    // A reason that fits no known kind must not be hidden. The empty sentence makes
    // failureExplained() expect the plain error prefix in its place, followed by the same records.
    QTest::newRow("a kind not known")
        << u"ERROR: Download incomplete: interrupted; the part saved so far (1.00 sec) is kept "
           "as Uutiset-1.flv.part\n"_s
        << 2 << QString();
}

void TestToolOutput::failureExplained()
{
    QFETCH(QString, output);
    QFETCH(int, code);
    QFETCH(QString, sentence);
    QVERIFY2(!output.isEmpty(), "the fixture cannot be read");
    const QString records = ToolOutput::errorRecords(output);
    // With no records downloadFailure() would answer with the exit code's message, and the
    // comparison below would fail without showing that the records were what was missing.
    QVERIFY(!records.isEmpty());
    const QString shown =
        ToolOutput::downloadFailure(ChildOutcome{ChildOutcome::Exited, code}, records);
    // The records keep their own line feeds, so the expected text is the sentence, one blank and
    // the records unchanged.
    QCOMPARE(shown, (sentence.isEmpty() ? u"VIRHE:"_s : sentence) + u' ' + records);
    // The text explains; only the exit code tells a failure.
    QCOMPARE(ToolOutput::downloadFailure(ChildOutcome{ChildOutcome::Exited, 0}, records),
             QString());
}

// Each look is the text that arrived between two readings, and the notice at the same place in the
// other list is what the user should see after it. Both lists must be equally long. An empty
// notice means that there is nothing to tell.
void TestToolOutput::resumeWatch_data()
{
    QTest::addColumn<QStringList>("looks"); // what the tool wrote between two looks
    QTest::addColumn<QStringList>("notices");

    const QString lost2 = u"Connection lost at 8.23 sec (the server closed the connection); "
                          "resuming, attempt 2 of 5\n"_s;
    const QString notice2 = u"Yhteys katkesi, jatketaan 2/5"_s;
    // The real tool's run: a cut, a resume, the rest of the programme.
    const QString run = fixture("rtmpdump-rivu-resumed.txt");
    // The run is cut where the loss and the resume are written. The three pieces together are the
    // whole text, so the watch misses nothing and the notice should stand after the middle piece
    // alone.
    const qsizetype lost = run.indexOf(u"Connection lost"_s);
    const qsizetype resumed = run.indexOf(u"Resumed after"_s);
    QTest::newRow("a real run, looked at before and after the loss and the resume")
        << QStringList{run.left(lost), run.mid(lost, resumed - lost), run.mid(resumed)}
        << QStringList{QString(), u"Yhteys katkesi, jatketaan 1/2"_s, QString()};
    // The real tool's run that gave up: its first record after each loss
    // shows more than the last one before it, yet nothing came.
    QStringList gaveUp;
    // Empty pieces are dropped here, so each remaining line is a look of its own and the notice is
    // checked after every one of them.
    for (const QString &line : fixture("rtmpdump-rivu-fail-lost-for-good.txt")
                                   .split(QRegularExpression(u"[\r\n]"_s), Qt::SkipEmptyParts))
        gaveUp.append(line);
    // Searching a string list with a regular expression needs a match of the whole element, hence
    // the ".*" after the words.
    const qsizetype firstLoss = gaveUp.indexOf(QRegularExpression(u"Connection lost .*"_s));
    // One notice for each look from the first loss to the end. The looks before it get empty ones
    // when the lists are joined below.
    QStringList standing(gaveUp.size() - firstLoss, u"Yhteys katkesi, jatketaan 1/2"_s);
    const qsizetype secondLoss =
        gaveUp.indexOf(QRegularExpression(u"Connection lost .*"_s), firstLoss + 1);
    // Positions in this list count from the first loss, so the second is shifted by it. With
    // losses at looks 3 and 6, for example, the entries from 3 onwards change to the second
    // attempt.
    for (qsizetype i = secondLoss - firstLoss; i < standing.size(); ++i)
        standing[i] = u"Yhteys katkesi, jatketaan 2/2"_s;
    QTest::newRow("a real run that gave up, looked at after each line")
        << gaveUp << QStringList(firstLoss, QString()) + standing;
    // A progress record that shows the same amount as before the loss is no sign of new data, and
    // neither is a look with no text. The notice has to stand through both.
    QTest::newRow("no data while the tool connects again")
        << QStringList{u"100.000 kB / 2.00 sec (10.0%)\r"_s, lost2,
                       u"100.000 kB / 2.00 sec (10.0%)\r"_s, QString()}
        << QStringList{QString(), notice2, notice2, notice2};
    // Growth after the loss is enough to end the notice: the record still at 2.00 sec leaves it
    // standing, and the one at 2.01 sec clears it.
    QTest::newRow("data flowing again without a resumed line")
        << QStringList{u"100.000 kB / 2.00 sec (10.0%)\r"_s + lost2 +
                           u"100.000 kB / 2.00 sec (10.0%)\r"_s,
                       u"100.500 kB / 2.01 sec (10.1%)\r"_s}
        << QStringList{notice2, QString()};
    // The connection is already back when the first look ends, yet the loss is told once so that
    // it does not pass unseen. The next look, though empty, must not repeat it.
    QTest::newRow("lost and back between two looks: told once")
        << QStringList{u"100.000 kB / 2.00 sec (10.0%)\r"_s + lost2 + u"Resumed after 8.23 sec\n"_s,
                       QString()}
        << QStringList{notice2, QString()};
    QTest::newRow("told, then back between two looks: not told again")
        << QStringList{u"100.000 kB / 2.00 sec (10.0%)\r"_s + lost2,
                       u"100.000 kB / 2.00 sec (10.0%)\rResumed after 8.23 sec\n"
                       "150.000 kB / 3.00 sec (15.0%)\r"_s}
        << QStringList{notice2, QString()};
    // Completion clears the notice by itself, with neither a resumed line nor a progress record
    // before it.
    QTest::newRow("the download completes")
        << QStringList{lost2, u"Download complete\n"_s} << QStringList{notice2, QString()};
}

void TestToolOutput::resumeWatch()
{
    QFETCH(QStringList, looks);
    QFETCH(QStringList, notices);
    // One watch serves all the looks of a row, as a loss in one look decides the notices of later
    // ones.
    ToolOutput::ResumeWatch watch;
    QStringList taken;
    for (const QString &look : looks) {
        // Lines are passed on one by one and in order, empty ones included. The notice is taken
        // once after the last line of the look; taking it also affects what the next look gives,
        // so a second call here would change the results.
        for (const QString &line : look.split(QRegularExpression(u"[\r\n]"_s)))
            watch.follow(line);
        taken.append(watch.take());
    }
    QCOMPARE(taken, notices);
}

// What the job reads from whole recorded outputs, record by record as it
// does: the last complete record counts, the unfinished text after it not
// (a converter that fails before its first progress record has none).
void TestToolOutput::recordedOutput_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("percent1");
    QTest::addColumn<QString>("stem");
    QTest::addColumn<int>("duration");
    QTest::addColumn<int>("percent2");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("lastLine");
    QTest::newRow("rtmpdump-rivu complete")
        << fixture("rtmpdump-rivu-complete.txt") << 100 << u"Ohjelma-123."_s << 0 << 0 << QString()
        << u"6046.000 kB / 120.92 sec (100.0%)"_s;
    QTest::newRow("rtmpdump-rivu error")
        << fixture("rtmpdump-rivu-error.txt") << 25 << u"Ohjelma-123."_s << 0 << 0
        << u"ERROR: yhteys palvelimeen katkesi\n"_s << u"ERROR: yhteys palvelimeen katkesi"_s;
    QTest::newRow("ffmpeg remux") << fixture("ffmpeg-remux.txt") << 0 << QString() << 5 << 91
                                  << QString()
                                  << u"video:69kB audio:43kB subtitle:0kB other streams:0kB "
                                     "global headers:0kB muxing overhead: 4.081829%"_s;
    QTest::newRow("ffmpeg with codec options before the input")
        << fixture("ffmpeg-unknown-decoder.txt") << 0 << QString() << 0 << 0 << QString()
        << u"Unknown decoder 'copy'"_s;
    QTest::newRow("ffmpeg corrupt input")
        << fixture("ffmpeg-corrupt-input.txt") << 0 << QString() << 0 << 0 << QString()
        << u"file:bad.flv: Invalid data found when processing input"_s;
    QTest::newRow("ffmpeg missing output folder")
        << fixture("ffmpeg-missing-folder.txt") << 0 << QString() << 0 << 0 << QString()
        << u"file:/nonexistent/abc.mp4.part: No such file or directory"_s;
}

void TestToolOutput::recordedOutput()
{
    QFETCH(QString, text);
    QFETCH(int, percent1);
    QFETCH(QString, stem);
    QFETCH(int, duration);
    QFETCH(int, percent2);
    QFETCH(QString, error);
    QFETCH(QString, lastLine);
    QVERIFY(!text.isEmpty());

    // These carry over from record to record, because a record without a value of its own must
    // leave the earlier one in place.
    int download = 0, seconds = 0, repair = 0;
    for (const QString &record : ToolOutput::splitRecords(text).records) {
        download = ToolOutput::downloadPercent(record, download);
        // The first duration above 0 is kept and later ones are ignored. It is read before the
        // progress of the same record, and that order matters: a converter's header ends in line
        // feeds, so it shares a record with the first progress line and its duration is needed for
        // that line's percentage.
        if (seconds <= 0)
            seconds = ToolOutput::durationSeconds(record).value_or(0);
        if (const auto done = ToolOutput::progressSeconds(record))
            repair = ToolOutput::repairPercent(*done, seconds, repair);
    }
    // Taken from the expected stem, not from the text, so a download whose name is not found fails
    // the comparison and is not mistaken for a converter's run.
    const bool isDownload = !stem.isEmpty();
    if (isDownload) {
        QCOMPARE(download, percent1);
        QCOMPARE(ToolOutput::safeStem(ToolOutput::savedNameStem(text).value_or(QString())), stem);
    } else {
        QCOMPARE(seconds, duration);
        QCOMPARE(repair, percent2);
    }
    QCOMPARE(ToolOutput::errorRecords(text), error);
    QCOMPARE(ToolOutput::lastNonEmptyLine(text), lastLine);
}

// The "file:" in front makes ffmpeg take the rest as a file name. Without it a name starting with
// a dash would be read as an option, and one starting with "http:" as an address to open.
void TestToolOutput::converterArguments_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("inputArgument");
    QTest::addColumn<QString>("outputArgument");
    QTest::newRow("plain names") << u"abc.flv"_s << u"C:/video/abc.mp4.part"_s << u"file:abc.flv"_s
                                 << u"file:C:/video/abc.mp4.part"_s;
    QTest::newRow("name that looks like an option")
        << u"-i.flv"_s << u"-i.mp4.part"_s << u"file:-i.flv"_s << u"file:-i.mp4.part"_s;
    QTest::newRow("name that looks like a protocol")
        << u"http:x.flv"_s << u"out/http:x.mp4.part"_s << u"file:http:x.flv"_s
        << u"file:out/http:x.mp4.part"_s;
}

void TestToolOutput::converterArguments()
{
    QFETCH(QString, input);
    QFETCH(QString, output);
    QFETCH(QString, inputArgument);
    QFETCH(QString, outputArgument);
    QCOMPARE(ToolCommands::converterProgram(), u"ffmpeg"_s);
    // The order is part of the command's meaning. The codec options stand after the input and so
    // apply to the output; before it they would choose decoders, which ends in "Unknown decoder
    // 'copy'" as in the recorded run. The format is named because ffmpeg otherwise goes by the
    // extension, and ".part" tells it nothing. "-y" and "-nostdin" keep it from waiting for an
    // answer that nobody will give.
    QCOMPARE(ToolCommands::converterArguments(input, output),
             (QStringList{u"-y"_s, u"-nostdin"_s, u"-i"_s, inputArgument, u"-vcodec"_s, u"copy"_s,
                          u"-acodec"_s, u"copy"_s, u"-f"_s, u"mp4"_s, outputArgument}));
}

// The stem normally ends in its dot, so the extension is added without one: "abc." becomes
// "abc.mp4". From the second name on, a blank and the number in parentheses go before that last
// dot, and dots inside the name stay: "a.b." with 10 gives "a.b (10).mp4". An empty folder must
// add no slash, which would turn a relative name into one at the root. A separator already at the
// folder's end is not removed.
void TestToolOutput::outputFile_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("stem");
    QTest::addColumn<int>("number"); // which free name: 1 is the plain one
    QTest::addColumn<QString>("output");
    QTest::newRow("folder") << u"C:/video"_s << u"abc."_s << 1 << u"C:/video/abc.mp4"_s;
    QTest::newRow("no folder: working directory") << QString() << u"abc."_s << 1 << u"abc.mp4"_s;
    QTest::newRow("folder ending in a separator")
        << u"C:/video/"_s << u"abc."_s << 1 << u"C:/video//abc.mp4"_s;
    QTest::newRow("second name: the number before the extension")
        << u"/k"_s << u"Säätiedote-1001."_s << 2 << u"/k/Säätiedote-1001 (2).mp4"_s;
    QTest::newRow("tenth name, no folder") << QString() << u"a.b."_s << 10 << u"a.b (10).mp4"_s;
    QTest::newRow("a stem without its dot keeps the number at its end")
        << u"/k"_s << u"abc"_s << 3 << u"/k/abc (3)mp4"_s;
}

void TestToolOutput::outputFile()
{
    QFETCH(QString, folder);
    QFETCH(QString, stem);
    QFETCH(int, number);
    QFETCH(QString, output);
    QCOMPARE(ToolCommands::savedFile(u"abc."_s), u"abc.flv"_s);
    QCOMPARE(ToolCommands::outputFile(folder, stem, number), output);
    // The partial name is the full output name with ".part" added, so it lies in the same folder
    // and carries the same number as the file it stands for.
    QCOMPARE(ToolCommands::partialFile(output), output + u".part"_s);
}

// The functions need no window system, so the test runs with a core application and works on a
// machine without a display.
QTEST_GUILESS_MAIN(TestToolOutput)
#include "tst_tooloutput.moc"
