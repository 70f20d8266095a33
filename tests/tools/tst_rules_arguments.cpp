// The tool's command line: the options the program passes in any order and
// spelling, and what it refuses with a reason; the programme page and RTMP
// addresses it accepts.
#include "arguments.h"
#include "rulesupport.h"

#include <QtTest>

#include <climits>

using namespace rtmptool;

namespace {

// Each list entry becomes one UTF-8 string in the same order. Nothing is split at blanks and no
// empty entry is dropped, so a value such as "a b" or "" reaches the parser as a single argument.
std::vector<std::string> toArgs(const QStringList &list)
{
    std::vector<std::string> out;
    for (const QString &s : list)
        out.push_back(s.toStdString());
    return out;
}

// Used both as the value of --pageUrl and as the page address the accepted rows expect, so the two
// cannot drift apart.
QString programPage()
{
    return QStringLiteral("http://tuvila.rivu.fi/video/1001");
}

// The arguments as the program passes them.
QStringList programArguments()
{
    // The list strictly alternates option and value. The helpers below and the loops that reverse
    // or join the list step through it in twos, so an option without a value added here would
    // shift every pair after it.
    return {QStringLiteral("--rtmp"),
            QStringLiteral("rtmp://rtmp.tuvila.rivu.fi/TuvilaServer"),
            QStringLiteral("--swfUrl"),
            QStringLiteral("http://tuvila.rivu.fi/player/Application.swf?build=1"),
            QStringLiteral("--timeout"),
            QStringLiteral("60"),
            QStringLiteral("--autoResume"),
            QStringLiteral("5"),
            QStringLiteral("--pageUrl"),
            programPage()};
}

// Those with `option` set to `value`, in its place or added at the end.
QStringList withValue(const QString &option, const QString &value)
{
    // The search finds the first entry equal to the option, and its value is the entry after it.
    // An option the program does not pass, such as --buffer or --connections, gives -1 and is
    // appended as a new pair, so the result holds the option once either way.
    QStringList l = programArguments();
    const int i = l.indexOf(option);
    if (i < 0)
        l << option << value;
    else
        l[i + 1] = value;
    return l;
}

// Those without `option` and its value.
QStringList withoutOption(const QString &option)
{
    // The option must be one of those in programArguments(): the index found is used unchecked,
    // and two entries go from there, the name and its value.
    QStringList l = programArguments();
    l.remove(l.indexOf(option), 2);
    return l;
}

// Declared ahead because parseArguments_data() calls it, while its body stands further down in a
// second unnamed namespace block. Within one source file both blocks are the same namespace.
void refusedRows();

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills the table for the slot of
// the same name, which then runs once for each row; testingAids has no table and runs once.
class TestArgumentRules : public QObject
{
    Q_OBJECT

private slots:
    void parseArguments_data();
    void parseArguments();
    void numbers_data();
    void numbers();
    void testingAids();
    void parsePageAddress_data();
    void parsePageAddress();
    void parseRtmpAddress_data();
    void parseRtmpAddress();
};

// Accepted command lines come first, each with the option values expected from it; refusedRows()
// then adds to the same table. The column names and types must match the QFETCH calls in
// parseArguments().
void TestArgumentRules::parseArguments_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error"); // the whole error text; empty: accepted
    QTest::addColumn<bool>("help");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("autoResume");
    QTest::addColumn<int>("bufferMs");
    QTest::addColumn<QString>("pageUrl");

    const QString page = programPage();
    const QStringList program = programArguments();
    // Read from a default-constructed Options, so the rows that give no --buffer expect whatever
    // the default is and need no change when it does.
    const int defaultBuffer = Options().bufferMs;

    QTest::newRow("as the program passes them")
        << program << QString() << false << 60 << 5 << defaultBuffer << page;
    // Walks the pairs from the back, at 8, 6, 4, 2 and 0, so --pageUrl comes first and --rtmp last
    // while each option keeps its value right behind it. The index has to be signed, since the
    // loop ends when it reaches -2.
    QStringList reversed;
    for (int i = program.size() - 2; i >= 0; i -= 2)
        reversed << program[i] << program[i + 1];
    QTest::newRow("any order") << reversed << QString() << false << 60 << 5 << defaultBuffer
                               << page;
    // Five arguments instead of ten, such as "--timeout=60". The value of --swfUrl contains an
    // equals sign itself, so the row also shows that the name ends at the first one: split at the
    // last, the name would be unknown and the line refused.
    QStringList equals;
    for (int i = 0; i < program.size(); i += 2)
        equals << program[i] + QLatin1Char('=') + program[i + 1];
    QTest::newRow("name=value") << equals << QString() << false << 60 << 5 << defaultBuffer << page;
    QTest::newRow("page address with blanks is one argument")
        << withValue(QStringLiteral("--pageUrl"), QStringLiteral("http://h/video/a b")) << QString()
        << false << 60 << 5 << defaultBuffer << QStringLiteral("http://h/video/a b");
    // Zero is a valid count here, unlike for --timeout, whose least is 1.
    QTest::newRow("no resuming") << withValue(QStringLiteral("--autoResume"), QStringLiteral("0"))
                                 << QString() << false << 60 << 0 << defaultBuffer << page;
    QTest::newRow("buffer, the testing aid")
        << (program + QStringList{QStringLiteral("--buffer"), QStringLiteral("1000")}) << QString()
        << false << 60 << 5 << 1000 << page;
    // With --help the options that are otherwise required may be missing without an error. The
    // zeros are compared, as the values of options not given; the buffer and page columns are not
    // looked at in a help row.
    QTest::newRow("help alone") << QStringList{QStringLiteral("--help")} << QString() << true << 0
                                << 0 << defaultBuffer << QString();
    // The 3 given before --help is still expected in the result, so asking for help does not throw
    // away what was parsed.
    QTest::newRow("help among others")
        << (QStringList{QStringLiteral("--timeout"), QStringLiteral("3"), QStringLiteral("--help")})
        << QString() << true << 3 << 0 << defaultBuffer << QString();
    // Has to come after the addColumn calls above, because the rows it adds fill those columns.
    refusedRows();
}

namespace {

// Rows of parseArguments: command lines it refuses, with its words for why.
void refusedRows()
{
    // Every refused row starts from this valid line or a variation of it where it can, so that the
    // one change made is the only reason for the refusal. The numbers and the page in these rows
    // are fillers: the test returns once the error text matches.
    const QStringList program = programArguments();

    // All the required options are missing here, and the message names just one of them, --rtmp.
    QTest::newRow("nothing") << QStringList() << QStringLiteral("option --rtmp is missing") << false
                             << 0 << 0 << 0 << QString();
    // Takes the required options out one at a time and expects the message to name exactly the one
    // taken out. Without --timeout, for example, it reads "option --timeout is missing".
    for (const char *option : {"--rtmp", "--swfUrl", "--timeout", "--autoResume", "--pageUrl"}) {
        const QString name = QString::fromLatin1(option);
        QTest::addRow("%s missing", option)
            << withoutOption(name)
            << QStringLiteral("option ") + name + QStringLiteral(" is missing") << false << 0 << 0
            << 0 << QString();
    }
    QTest::newRow("unknown option")
        << (program + QStringList{QStringLiteral("--resume")})
        << QStringLiteral("unknown argument \"--resume\"") << false << 0 << 0 << 0 << QString();
    // The word stands in front of a complete command line, so it is refused even though everything
    // needed follows it.
    QTest::newRow("stray word") << (QStringList{QStringLiteral("video")} + program)
                                << QStringLiteral("unknown argument \"video\"") << false << 0 << 0
                                << 0 << QString();
    // --buffer is the last argument, so there is nothing after it to take as its value.
    QTest::newRow("value missing at the end")
        << (program + QStringList{QStringLiteral("--buffer")})
        << QStringLiteral("option --buffer needs a value") << false << 0 << 0 << 0 << QString();
    // Both values, 60 and 5, are valid on their own. The repetition is what is refused; the later
    // value does not quietly replace the earlier one.
    QTest::newRow("option twice") << (program +
                                      QStringList{QStringLiteral("--timeout"), QStringLiteral("5")})
                                  << QStringLiteral("option --timeout given more than once")
                                  << false << 0 << 0 << 0 << QString();
    // Each value fails in its own way: zero and -5 lie under the range, "5s" has a letter after
    // the digits, "" has no digits, "1e3" is not plain digits, and the last is too large for a
    // 32-bit integer. The message must quote the value as it was given.
    for (const char *bad : {"0", "-5", "5s", "", "1e3", "99999999999999"}) {
        QTest::addRow("timeout \"%s\"", bad)
            << withValue(QStringLiteral("--timeout"), QString::fromLatin1(bad))
            << QStringLiteral(
                   "--timeout needs a whole number of seconds from 1 to 86400, not \"%1\"")
                   .arg(QString::fromLatin1(bad))
            << false << 0 << 0 << 0 << QString();
    }
    // The value starts with a dash, yet it is taken as the value of --autoResume and refused for
    // its range, not as an unknown option.
    QTest::newRow("autoResume negative")
        << withValue(QStringLiteral("--autoResume"), QStringLiteral("-1"))
        << QStringLiteral("--autoResume needs a whole number from 0 to 1000, not \"-1\"") << false
        << 0 << 0 << 0 << QString();
    // The two spellings count as the same option, so mixing them does not get round the check for
    // repetition.
    QTest::newRow("twice, once as name=value")
        << (program + QStringList{QStringLiteral("--timeout=5")})
        << QStringLiteral("option --timeout given more than once") << false << 0 << 0 << 0
        << QString();
    // A flag is the whole argument: it takes no value.
    QTest::newRow("help with a value")
        << (program + QStringList{QStringLiteral("--help=1")})
        << QStringLiteral("unknown argument \"--help=1\"") << false << 0 << 0 << 0 << QString();
    // The whole argument is quoted in the message, with its "=1": it is not split into a name and
    // a value first.
    QTest::newRow("a single dash is no name=value")
        << (program + QStringList{QStringLiteral("-t=1")})
        << QStringLiteral("unknown argument \"-t=1\"") << false << 0 << 0 << 0 << QString();
    // Both results are expected at once: help is set, and the error tells of the --timeout that
    // has no value after it.
    QTest::newRow("an error among help is still told")
        << QStringList{QStringLiteral("--help"), QStringLiteral("--timeout")}
        << QStringLiteral("option --timeout needs a value") << true << 0 << 0 << 0 << QString();
}

} // namespace

// Checks help in every row, then either the whole error text or the parsed options, never both.
void TestArgumentRules::parseArguments()
{
    QFETCH(QStringList, args);
    QFETCH(QString, error);
    QFETCH(bool, help);

    // The namespace has to be written out: inside this class the plain name means the test slot
    // itself, which hides the function under test. The same goes for the other slots named after
    // what they test.
    const ParsedArguments parsed = rtmptool::parseArguments(toArgs(args));
    // Compared before the error branch returns, because a refused line can still have help set.
    QCOMPARE(parsed.help, help);
    if (!error.isEmpty()) {
        QCOMPARE(QString::fromStdString(parsed.error), error);
        return;
    }
    // Compared with an empty text instead of tested with empty(), so that a failure prints the
    // reason the parser gave.
    QCOMPARE(q(parsed.error), QByteArray());
    QFETCH(int, timeout);
    QFETCH(int, autoResume);
    QCOMPARE(parsed.options.timeoutSeconds, timeout);
    QCOMPARE(parsed.options.autoResume, autoResume);
    // A help row need not carry a page or a buffer, so these two are compared only when the line
    // is a full one.
    if (!help) {
        QFETCH(int, bufferMs);
        QFETCH(QString, pageUrl);
        QCOMPARE(parsed.options.bufferMs, bufferMs);
        QCOMPARE(QString::fromStdString(parsed.options.pageUrl), pageUrl);
    }
}

// Each number option at and past its bounds; a refusal names the option, what
// it takes and the value as given.
void TestArgumentRules::numbers_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("error"); // empty: accepted
    QTest::addColumn<int>("number");

    // Each option's words for what it takes, and its bounds.
    const struct
    {
        // The bounds are 64-bit so that one past the most can be formed for --buffer too: INT_MAX
        // + 1 would overflow an int, whereas here it gives 2147483648.
        const char *option;
        const char *takes;
        qint64 least;
        qint64 most;
    } options[] = {
        {"--timeout", "a whole number of seconds from 1 to 86400", 1, 86400},
        {"--autoResume", "a whole number from 0 to 1000", 0, 1000},
        {"--buffer", "a whole number of milliseconds from 100 on", 100, INT_MAX},
        {"--connections", "a whole number from 1 to 4", 1, 4},
    };
    for (const auto &o : options) {
        const QString option = QString::fromLatin1(o.option);
        // A pattern with a place for the value. For --connections and the value 5 it becomes:
        // --connections needs a whole number from 1 to 4, not "5".
        const QString refused = option + QStringLiteral(" needs ") + QLatin1String(o.takes) +
                                QStringLiteral(", not \"%1\"");
        // Accepted rows get an empty error and the number the text stands for, refused ones the
        // filled-in pattern and a zero that is not compared. The row name starts with the option,
        // which keeps the names distinct across the four options.
        const auto add = [&](const char *row, const QString &value, bool accepted) {
            QTest::addRow("%s %s", o.option, row)
                << option << value << (accepted ? QString() : refused.arg(value))
                << (accepted ? value.toInt() : 0);
        };
        add("at its least", QString::number(o.least), true);
        add("at its most", QString::number(o.most), true);
        // For --autoResume this is -1, for --timeout and --connections it is 0, and for --buffer
        // 99.
        add("under its least", QString::number(o.least - 1), false);
        add("past its most", QString::number(o.most + 1), false);
        // Read as decimal in spite of the zero: "01000" for --autoResume must give 1000, not an
        // octal number.
        add("with a leading zero", QStringLiteral("0") + QString::number(o.most), true);
        add("with a plus sign", QStringLiteral("+") + QString::number(o.most), false);
        add("with a blank", QStringLiteral(" ") + QString::number(o.least), false);
        // The test passes the value in both spellings, so this covers "--timeout=" as well as
        // --timeout followed by an empty argument.
        add("empty after =", QString(), false);
    }
}

void TestArgumentRules::numbers()
{
    QFETCH(QString, option);
    QFETCH(QString, value);
    QFETCH(QString, error);
    QFETCH(int, number);

    // As "--name value" and as "--name=value", the same.
    QStringList joined = withValue(option, value);
    // withValue() has made sure the option is there, so the index is valid. Its pair is taken out
    // and one joined argument is put at the end, such as "--timeout=86400"; leaving the pair in
    // would be refused as a repetition.
    const int at = joined.indexOf(option);
    joined.remove(at, 2);
    joined << option + QLatin1Char('=') + value;
    for (const QStringList &args : {withValue(option, value), joined}) {
        const ParsedArguments parsed = rtmptool::parseArguments(toArgs(args));
        QCOMPARE(QString::fromStdString(parsed.error), error);
        // Goes on to the next spelling instead of returning, so a refusal is checked for both.
        if (!error.isEmpty())
            continue;
        const Options &o = parsed.options;
        // Ties each option name to the field it must set. An option added to numbers_data() needs
        // an entry here as well: without one no name matches, and its accepted rows pass without
        // their number being compared.
        const std::pair<const char *, int> fields[] = {{"--timeout", o.timeoutSeconds},
                                                       {"--autoResume", o.autoResume},
                                                       {"--buffer", o.bufferMs},
                                                       {"--connections", o.connections}};
        for (const auto &[name, field] : fields) {
            if (option == QLatin1String(name))
                QCOMPARE(field, number);
        }
    }
}

// The testing aids keep their defaults unless given; a flag may come twice.
void TestArgumentRules::testingAids()
{
    // The program's own line gives none of the testing aids, so these are the defaults. The two
    // addresses are checked here because the table of parseArguments has no columns for them.
    const ParsedArguments plain = rtmptool::parseArguments(toArgs(programArguments()));
    QCOMPARE(q(plain.error), QByteArray());
    QCOMPARE(plain.options.connections, 3);
    QCOMPARE(plain.options.keepConnections, false);
    QCOMPARE(q(plain.options.rtmpUrl), QByteArray("rtmp://rtmp.tuvila.rivu.fi/TuvilaServer"));
    QCOMPARE(q(plain.options.swfUrl),
             QByteArray("http://tuvila.rivu.fi/player/Application.swf?build=1"));

    // The flag stands right before --connections and again at the end. The 2 must still reach
    // --connections, which shows that the flag takes no value, and the repetition is no error,
    // unlike that of an option with a value.
    const ParsedArguments kept = rtmptool::parseArguments(
        toArgs(programArguments() +
               QStringList{QStringLiteral("--keep-connections"), QStringLiteral("--connections"),
                           QStringLiteral("2"), QStringLiteral("--keep-connections")}));
    QCOMPARE(q(kept.error), QByteArray());
    QCOMPARE(kept.options.connections, 2);
    QCOMPARE(kept.options.keepConnections, true);
}

// Accepted addresses give the kind and the ID expected; the refused ones leave the kind empty,
// which is how the test tells them apart.
void TestArgumentRules::parsePageAddress_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<QByteArray>("kind"); // empty: refused
    QTest::addColumn<QByteArray>("id");

    QTest::newRow("video") << QByteArray("http://tuvila.rivu.fi/video/1001") << QByteArray("video")
                           << QByteArray("1001");
    // The ID has a capital, a small letter, a dash, a digit and an underscore, and the port must
    // not end up in the kind or the ID.
    QTest::newRow("audio with port and all ID characters")
        << QByteArray("http://127.0.0.1:8080/audio/Ab-c_9") << QByteArray("audio")
        << QByteArray("Ab-c_9");
    // The colons inside the brackets belong to the host; only the one after the closing bracket
    // starts the port.
    QTest::newRow("IPv6 host") << QByteArray("http://[::1]:80/video/x") << QByteArray("video")
                               << QByteArray("x");

    // Pairs of row name and address. Most differ from a valid address in one point, so that each
    // row tests one rule. The escapes in the non-ASCII row are the UTF-8 bytes of two letters
    // outside ASCII.
    const char *refused[][2] = {
        {"empty", ""},
        {"no scheme", "tuvila.rivu.fi/video/1001"},
        {"https", "https://tuvila.rivu.fi/video/1001"},
        {"upper-case scheme", "HTTP://tuvila.rivu.fi/video/1001"},
        {"no host", "http:///video/1001"},
        {"host with blank", "http://tuvila rivu/video/1001"},
        {"port not a number", "http://tuvila.rivu.fi:x/video/1001"},
        {"other kind", "http://tuvila.rivu.fi/radio/1001"},
        {"kind in capitals", "http://tuvila.rivu.fi/Video/1001"},
        {"no ID", "http://tuvila.rivu.fi/video/"},
        {"no kind", "http://tuvila.rivu.fi/1001"},
        {"trailing slash", "http://tuvila.rivu.fi/video/1001/"},
        {"deeper path", "http://tuvila.rivu.fi/video/10/01"},
        {"query", "http://tuvila.rivu.fi/video/1001?x=1"},
        {"fragment", "http://tuvila.rivu.fi/video/1001#t"},
        {"blank in ID", "http://tuvila.rivu.fi/video/10 01"},
        {"dot dot", "http://tuvila.rivu.fi/video/.."},
        {"non-ASCII letter in ID", "http://tuvila.rivu.fi/video/s\xc3\xa4\xc3\xa4"},
        {"line break in ID", "http://tuvila.rivu.fi/video/1001\nx"},
        {"search page", "http://tuvila.rivu.fi/haku//uusimmat/hakusana/a/media/video"},
    };
    for (const auto &row : refused)
        QTest::newRow(row[0]) << QByteArray(row[1]) << QByteArray() << QByteArray();
}

void TestArgumentRules::parsePageAddress()
{
    QFETCH(QByteArray, address);
    QFETCH(QByteArray, kind);
    QFETCH(QByteArray, id);

    const PageAddress page = rtmptool::parsePageAddress(address.toStdString());
    if (kind.isEmpty()) {
        QVERIFY(!page.error.empty());
        // The reason must show the form that is accepted, whichever rule the address broke. On
        // failure the text actually given is printed.
        QVERIFY2(page.error.find("http://HOST/video/ID") != std::string::npos, page.error.c_str());
        return;
    }
    QCOMPARE(q(page.error), QByteArray());
    QCOMPARE(q(page.kind), kind);
    QCOMPARE(q(page.id), id);
}

// An empty host marks a refused address; its port and application are fillers that the test does
// not fetch.
void TestArgumentRules::parseRtmpAddress_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<QByteArray>("host"); // empty: refused
    QTest::addColumn<int>("port");
    QTest::addColumn<QByteArray>("app");

    // No port is written, so 1935, the usual one for RTMP, is expected.
    QTest::newRow("default port") << QByteArray("rtmp://rtmp.tuvila.rivu.fi/TuvilaServer")
                                  << QByteArray("rtmp.tuvila.rivu.fi") << 1935
                                  << QByteArray("TuvilaServer");
    QTest::newRow("loopback with port")
        << QByteArray("rtmp://127.0.0.1:19350/TuvilaServer") << QByteArray("127.0.0.1") << 19350
        << QByteArray("TuvilaServer");
    // The instance stays part of the application, while the slash at the end is dropped:
    // "app/inst/" gives "app/inst".
    QTest::newRow("application with instance")
        << QByteArray("rtmp://h/app/inst/") << QByteArray("h") << 1935 << QByteArray("app/inst");
    QTest::newRow("rtmpe") << QByteArray("rtmpe://h/app") << QByteArray() << 0 << QByteArray();
    QTest::newRow("http") << QByteArray("http://h/app") << QByteArray() << 0 << QByteArray();
    QTest::newRow("no application") << QByteArray("rtmp://h/") << QByteArray() << 0 << QByteArray();
    QTest::newRow("no path") << QByteArray("rtmp://h") << QByteArray() << 0 << QByteArray();
    // A port written as zero is refused; it does not fall back to 1935 as a port left out does.
    QTest::newRow("port zero") << QByteArray("rtmp://h:0/app") << QByteArray() << 0 << QByteArray();
    QTest::newRow("blank in application")
        << QByteArray("rtmp://h/a b") << QByteArray() << 0 << QByteArray();
}

void TestArgumentRules::parseRtmpAddress()
{
    QFETCH(QByteArray, address);
    QFETCH(QByteArray, host);

    const RtmpAddress server = rtmptool::parseRtmpAddress(address.toStdString());
    if (host.isEmpty()) {
        // If an address is accepted by mistake, the host that was read from it is printed.
        QVERIFY2(!server.error.empty(), server.host.c_str());
        return;
    }
    QFETCH(int, port);
    QFETCH(QByteArray, app);
    QCOMPARE(q(server.error), QByteArray());
    QCOMPARE(q(server.host), host);
    QCOMPARE(server.port, port);
    QCOMPARE(q(server.app), app);
}

// Runs the tests without creating an application object. The moc file is included below because
// the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_APPLESS_MAIN(TestArgumentRules)
#include "tst_rules_arguments.moc"
