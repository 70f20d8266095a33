// The program's command line of the RTMP tool, read by the tool's own rules:
// the program and the tool are built apart, so what one writes and the other
// reads can drift apart with every test of each still passing.
#include "arguments.h"
#include "settings.h"
#include "toolcommands.h"

#include <QUrl>
#include <QtTest>

#include <string>
#include <vector>

using namespace Qt::Literals::StringLiterals;

class TestToolCommands : public QObject
{
    Q_OBJECT

private slots:
    void theToolIsTheOneBuilt();
    void theToolReadsWhatTheProgramMeans_data();
    void theToolReadsWhatTheProgramMeans();
};

// The program finds the tool by its name on the program search path.
void TestToolCommands::theToolIsTheOneBuilt()
{
    QCOMPARE(ToolCommands::rtmpProgram(), u"" RIVU_RTMP_TOOL_NAME ""_s);
}

void TestToolCommands::theToolReadsWhatTheProgramMeans_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("kind"); // empty: the tool refuses the page before connecting
    QTest::addColumn<QString>("id");

    const QString service = u"http://"_s + Settings::webHost();
    QTest::newRow("video programme") << service + u"/video/1001"_s << u"video"_s << u"1001"_s;
    QTest::newRow("audio programme")
        << service + u"/audio/radio-uutiset_7"_s << u"audio"_s << u"radio-uutiset_7"_s;
    // The address line is not checked by the program, so the tool gets
    // whatever the user typed and must read it as the page, not as more of
    // its command line.
    QTest::newRow("blanks, a semicolon and letters beyond ASCII")
        << service + u"/video/kaksi sanaa;ja ääkköset"_s << QString() << QString();
    QTest::newRow("address that looks like an option")
        << u"--timeout=1"_s << QString() << QString();
    QTest::newRow("empty address") << QString() << QString() << QString();
}

void TestToolCommands::theToolReadsWhatTheProgramMeans()
{
    QFETCH(QString, page);
    QFETCH(QString, kind);
    QFETCH(QString, id);

    const QStringList arguments = ToolCommands::rtmpArguments(page);
    // The scripted stand-in of the job and batch tests picks its script by
    // the last argument.
    QCOMPARE(arguments.constLast(), page);

    // Each argument as the child gets it from QProcess.
    std::vector<std::string> argv;
    for (const QString &argument : arguments)
        argv.push_back(argument.toLocal8Bit().toStdString());
    const rtmptool::ParsedArguments parsed = rtmptool::parseArguments(argv);
    QVERIFY2(parsed.error.empty(), parsed.error.c_str());
    QVERIFY(!parsed.help);
    const rtmptool::Options &options = parsed.options;

    QCOMPARE(QString::fromLocal8Bit(options.pageUrl), page);
    const rtmptool::PageAddress stream = rtmptool::parsePageAddress(options.pageUrl);
    if (kind.isEmpty()) {
        QVERIFY2(!stream.error.empty(), options.pageUrl.c_str());
    } else {
        QVERIFY2(stream.error.empty(), stream.error.c_str());
        QCOMPARE(QString::fromStdString(stream.kind), kind);
        QCOMPARE(QString::fromStdString(stream.id), id);
    }

    // The service's own RTMP server and player, whatever hosts this build
    // has; a host without a port is reached on RTMP's own.
    const QUrl rtmpService(u"rtmp://"_s + Settings::rtmpHost());
    const rtmptool::RtmpAddress server = rtmptool::parseRtmpAddress(options.rtmpUrl);
    QVERIFY2(server.error.empty(), server.error.c_str());
    QCOMPARE(QString::fromStdString(server.host), rtmpService.host());
    QCOMPARE(server.port, rtmpService.port(1935));
    const QUrl player(QString::fromStdString(options.swfUrl));
    QCOMPARE(player.scheme(), u"http"_s);
    QCOMPARE(player.authority(), Settings::webHost());

    // The program never tries a download again itself: a broken connection
    // is the tool's to resume. The tool's lower bound on --timeout already
    // says that a silent server is given up on.
    QVERIFY(options.autoResume > 0);
    // Pacing is a testing aid of the tool; a user's download runs at full
    // speed.
    QCOMPARE(options.bufferMs, rtmptool::Options().bufferMs);
}

QTEST_GUILESS_MAIN(TestToolCommands)
#include "tst_toolcommands.moc"
