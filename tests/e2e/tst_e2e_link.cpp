// The whole program over links like real ones: rivu-fault-proxy between the
// window's tool and the service, limiting each connection's rate, delaying
// every piece, and breaking connections the way networks break them.
//  - A batch of five at once, each download's connection cut once at a random
//    byte (the seed is printed; RIVU_E2E_LINK_SEED=N replays it): every MP4
//    holds the served packets, the bar only rises and reaches 100 only at the
//    end, the status texts come in order.
//  - A link that goes silent longer than the tool's --timeout and then comes
//    back: the tool connects again and the programme is complete; a silence
//    shorter than the timeout is waited out on the same connection.
//  - The server unreachable for good while the last programme of a batch is
//    downloading: a clear error for that programme, the others saved, the
//    part downloaded so far kept.
//  - A programme long enough to come over three connections at once, one or
//    both of the later connections cut: each cut connection's stretch
//    resumes by itself and the MP4 is complete, with hardly a byte fetched
//    twice.
//  - What the window tells of a programme that the link fails or the server
//    refuses: a notice in the bar at once while the tool resumes, gone when
//    data flows again, and a Finnish failure text before the tool's own.
//
// The program gives the tool --timeout 60; the tool tst_e2e_link runs is the
// real one with that value replaced by RIVU_TOOL_TIMEOUT_S seconds
// (standins/short-timeout), so that the silences and the giving up take
// seconds instead of minutes. The same source built as tst_e2e_link_60s runs
// the real tool with the program's own arguments, and there only the stall
// past the timeout: a minute of silence, once.
#include "e2esupport.h"
#include "faultproxy.h"
#include "mainwindow.h"
#include "rtmpserver.h"
#include "ui_mainwindow.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <csignal>

using namespace Qt::Literals::StringLiterals;

namespace {

#ifdef RIVU_TOOL_TIMEOUT_S
constexpr int toolTimeoutS = RIVU_TOOL_TIMEOUT_S;
constexpr bool programsOwnTimeout = false;
#else
constexpr int toolTimeoutS = 60; // what ToolCommands::rtmpArguments gives the tool
constexpr bool programsOwnTimeout = true;
#endif
#define ONLY_WITH_SHORT_TIMEOUT                                                                    \
    if (programsOwnTimeout)                                                                        \
    QSKIP("with the program's own --timeout 60 only the stall past it runs here; this case "       \
          "runs in tst_e2e_link, with the tool's timeout made short")

// The link of every connection: a few times the programmes' bitrate, so that
// each download takes a second or two and the five of a batch overlap.
FaultLink slowLink()
{
    FaultLink link;
    link.rate = 300000;
    link.delayMs = 20;
    return link;
}

// A link as fast as a good home connection's: a programme of tens of
// megabytes takes seconds over each of the tool's connections.
FaultLink fastLink()
{
    FaultLink link;
    link.rate = 4000000;
    link.delayMs = 20;
    return link;
}

// The cut points come from a seed that the test prints; RIVU_E2E_LINK_SEED=N
// replays them.
QRandomGenerator cutRandom()
{
    bool replayed = false;
    const uint given = qEnvironmentVariable("RIVU_E2E_LINK_SEED").toUInt(&replayed);
    const quint32 seed = replayed ? given : QRandomGenerator::global()->generate();
    qInfo("cut points from seed %u (replay with RIVU_E2E_LINK_SEED=%u)%s", seed, seed,
          replayed ? ", replayed" : "");
    return QRandomGenerator(seed);
}

// Video programmes of the test's own, as long as `seconds` says.
bool makeProgrammes(E2e::OwnContent &content, const QList<int> &seconds, QString *error)
{
    for (int n = 1; n <= seconds.size(); ++n) {
        if (!content.add(
                {u"linkki-%1"_s.arg(n), u"video"_s, seconds.at(n - 1), u"Hidas yhteys %1"_s.arg(n)},
                error))
            return false;
    }
    return true;
}

// The service, the proxy in front of its RTMP port with `plan` (then `rest`)
// on the link, and the window, which reaches the RTMP port through the proxy.
bool startBehindProxy(E2e::Session &session, FaultProxy &proxy, const QStringList &plan,
                      const QString &rest, QString *why, const FaultLink &link = slowLink())
{
    if (!session.startService()) {
        *why = session.error();
        return false;
    }
    if (!proxy.start(session.server().rtmpHost(), plan, rest, link)) {
        *why = proxy.errorString();
        return false;
    }
    if (!session.startWindow(proxy.host())) {
        *why = session.error();
        return false;
    }
    return true;
}

// Starts the batch with nginx's workers stopped until the proxy has accepted
// `count` connections: the kernel accepts them, but no byte comes from the
// service, so no rule of the plan fires before the last of the batch's first
// connections has come and taken its rule, however late the machine starts
// its tool.
bool startBatchTogether(E2e::Session &session, const FaultProxy &proxy, int count, QString *why)
{
    RtmpServer &server = session.server();
    if (!server.signalWorkers(SIGSTOP)) {
        *why = u"no nginx worker to stop: "_s + server.errorLog();
        return false;
    }
    const bool started = session.startBatch();
    const bool came =
        started &&
        QTest::qWaitFor([&] { return proxy.events(u"accepted"_s).size() >= count; }, 20000);
    server.signalWorkers(SIGCONT);
    if (!came) {
        *why = started ? u"the proxy accepted no %1 connections: "_s.arg(count) +
                             proxy.log().join(u" | "_s)
                       : u"the batch did not start"_s;
        return false;
    }
    return true;
}

// nginx notes each play in its access log when the play ends: how many
// connections played the programme's stream.
int plays(E2e::Session &session, const E2e::Programme &p)
{
    QFile log(session.server().stateDir() + u"/rtmp-access.log"_s);
    if (!log.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray needle = "PLAY \"TuvilaServer\" \"" + (p.kind + u'/' + p.id).toUtf8() + '"';
    return int(log.readAll().count(needle));
}

// The most bytes from one video keyframe's tag to the next one's in an FLV
// file: about what the tool fetches twice where a connection breaks (it goes
// on from the last keyframe it saved) or where two connections' stretches
// meet. 0 when the file cannot be read.
qint64 largestKeyframeGap(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray flv = file.readAll();
    const auto *bytes = reinterpret_cast<const uchar *>(flv.constData());
    qint64 gap = 0;
    qint64 last = -1;
    // After the 13 bytes of the file's header, each tag: its type, the size
    // of its body in 3 bytes, 7 more bytes of header, the body, and 4 bytes
    // of its size. A video body's first 4 bits say whether it is a keyframe.
    for (qint64 at = 13; at + 12 <= flv.size();) {
        const uchar *tag = bytes + at;
        if (tag[0] == 9 && (tag[11] >> 4) == 1) {
            if (last >= 0)
                gap = std::max(gap, at - last);
            last = at;
        }
        at += 11 + ((qint64(tag[1]) << 16) | (qint64(tag[2]) << 8) | tag[3]) + 4;
    }
    return gap;
}

// The lines of what the tool said, as RIVU_E2E_TOOL_LOG (standins/realtool.h)
// keeps them, without its progress records.
QStringList toolLines(const QString &path)
{
    QStringList lines;
    // A progress record ends in a carriage return; every other text of the
    // tool starts a line of its own.
    for (const QString &line : QString::fromLocal8Bit(E2e::readFile(path)).split(u'\n')) {
        if (!line.isEmpty() && !line.contains(u'\r'))
            lines.append(line);
    }
    return lines;
}

// The seconds that the lines matching `pattern` give in its first capture.
QList<double> secondsIn(const QStringList &lines, const QRegularExpression &pattern)
{
    QList<double> found;
    for (const QString &line : lines) {
        const QRegularExpressionMatch m = pattern.match(line);
        if (m.hasMatch())
            found.append(m.captured(1).toDouble());
    }
    return found;
}

// The texts the bar showed, in order, each once, looked at more often than
// a job reports.
struct BarTexts
{
    QStringList texts;
    QTimer timer;

    explicit BarTexts(const QProgressBar *bar)
    {
        QObject::connect(&timer, &QTimer::timeout, [this, bar] {
            if (texts.isEmpty() || texts.constLast() != bar->text())
                texts.append(bar->text());
        });
        timer.start(50);
    }
    bool shown(const QString &part) const { return !texts.filter(part).isEmpty(); }
};

// The bar's values as it showed them, each with the number of status texts
// shown by then.
struct BarTrace
{
    QList<QPair<int, qsizetype>> values;

    void watch(QProgressBar *bar, const QStringList *texts)
    {
        QObject::connect(bar, &QProgressBar::valueChanged, [this, texts](int value) {
            values.append({value, texts->size()});
        });
    }
    QString shown() const
    {
        QStringList list;
        for (const auto &[value, at] : values)
            list.append(u"%1 (after %2 texts)"_s.arg(value).arg(at));
        return list.join(u", "_s);
    }
    bool onlyRoseTo100() const
    {
        for (qsizetype i = 1; i < values.size(); ++i) {
            if (values.at(i).first < values.at(i - 1).first)
                return false;
        }
        return !values.isEmpty() && values.constLast().first == 100;
    }
};

} // namespace

class TestE2eLink : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void fiveAtOnceEachCutOnce();
    void stall_data();
    void stall();
    void serverGoneForGoodMidBatch();
    void laterConnectionCut_data();
    void laterConnectionCut();
    void toldInTheWindow_data();
    void toldInTheWindow();
};

void TestE2eLink::initTestCase()
{
    E2E_PREPARE_WORKING_DIRECTORY();
}

void TestE2eLink::cleanup()
{
    E2E_PREPARE_WORKING_DIRECTORY();
}

void TestE2eLink::fiveAtOnceEachCutOnce()
{
    ONLY_WITH_SHORT_TIMEOUT;
    E2e::OwnContent served;
    QString error;
    QVERIFY2(makeProgrammes(served, {6, 6, 6, 6, 6}, &error), qPrintable(error));

    QRandomGenerator random = cutRandom();
    // The first five connections are the five downloads' first ones (see
    // startBatchTogether). A cut lands anywhere in the stream, inside a
    // message or between two, from a tenth of the way in (the tool gives up
    // on a first connection that breaks before the stream starts, which is
    // another case) to well before its end.
    qint64 smallest = std::numeric_limits<qint64>::max();
    for (const E2e::Programme &p : served.programmes)
        smallest = std::min(smallest, served.size(p));
    QStringList plan;
    for (int i = 0; i < 5; ++i)
        plan.append(u"cut@%1"_s.arg(random.bounded(smallest / 10, smallest * 9 / 10)));
    qInfo("plan: %s", qPrintable(plan.join(u',')));

    QTemporaryDir out;
    QVERIFY(out.isValid());
    E2e::Session session(served.media(), served.html());
    FaultProxy proxy;
    QVERIFY2(startBehindProxy(session, proxy, plan, u"pass"_s, &error), qPrintable(error));
    MainWindow &window = session.window();
    QVERIFY(session.enterBatch(session.pageAddresses(served.programmes), out.path(), 5));
    BarTrace bar;
    bar.watch(window.ui->progressBar, &session.statusTexts);

    const QStringList expected = E2e::batchTexts(5, 5);
    QVERIFY2(startBatchTogether(session, proxy, 5, &error), qPrintable(error));
    const bool ended = QTest::qWaitFor([&session] { return !session.batchRunning(); }, 120000);
    QVERIFY2(ended, qPrintable(session.statusTexts.join(u" | "_s)));
    QCOMPARE(session.statusTexts, expected);
    // The bar counts each programme's download: with the repair on it may
    // stand at 100 while the last repairs run, and only the status line tells
    // the batch's end.
    QVERIFY2(bar.onlyRoseTo100(), qPrintable(bar.shown()));

    const QString log = proxy.log().join(u'\n');
    QVERIFY2(proxy.events(u"cut after"_s).size() == 5, qPrintable(log));
    const QString saved = E2e::savedAsServed(out.path(), served.programmes, served.media());
    QVERIFY2(saved.isEmpty(), qPrintable(saved));
    // Each download was cut once and went on over another connection. More
    // than one more is no fault: on a slow enough machine the tool's short
    // timeout may run out on a connection that the proxy let be.
    for (const E2e::Programme &p : served.programmes)
        QTRY_VERIFY2_WITH_TIMEOUT(plays(session, p) >= 2, qPrintable(log), 5000);
    QCOMPARE(E2e::workingDirectoryEntries(), QStringList());
}

void TestE2eLink::stall_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<bool>("reconnects");

    // The tool's timeout is the socket's receive timeout, which the kernel's
    // timers and a busy machine may make run out late (measured: a 20 s
    // timeout ran out after 21.4 s). The stall lasts three times as long, and
    // the test waits for the tool, not for the stall's end: the tool leaves
    // the stalled connection for another.
    QTest::newRow("longer than the tool's timeout: it connects again")
        << toolTimeoutS * 3.0 << true;
    if (!programsOwnTimeout) {
        QTest::newRow("shorter than the timeout: waited out on the same connection")
            << toolTimeoutS / 2.0 << false;
    }
}

void TestE2eLink::stall()
{
    QFETCH(double, seconds);
    QFETCH(bool, reconnects);

    E2e::OwnContent served;
    QString error;
    QVERIFY2(makeProgrammes(served, {6}, &error), qPrintable(error));
    const E2e::Programme &p = served.programmes.first();
    const qint64 at = served.size(p) * 2 / 5;

    QTemporaryDir out;
    QVERIFY(out.isValid());
    E2e::Session session(served.media(), served.html());
    FaultProxy proxy;
    QVERIFY2(startBehindProxy(session, proxy, {u"stall@%1:%2"_s.arg(at).arg(seconds)}, u"pass"_s,
                              &error),
             qPrintable(error));
    MainWindow &window = session.window();
    QVERIFY(session.enterBatch({session.pageAddress(p.kind, p.id)}, out.path()));
    BarTrace bar;
    bar.watch(window.ui->progressBar, &session.statusTexts);

    QElapsedTimer clock;
    clock.start();
    QVERIFY2(session.runBatch(1000 * int(std::min<double>(seconds, toolTimeoutS)) + 60000),
             qPrintable(session.statusTexts.join(u" | "_s)));
    const QStringList expected = E2e::batchTexts(1, 1);
    QCOMPARE(session.statusTexts, expected);
    QVERIFY2(bar.onlyRoseTo100(), qPrintable(bar.shown()));
    const QString log = proxy.log().join(u'\n');
    QVERIFY2(proxy.events(u"connection 1: stalled after %1 bytes"_s.arg(at)).size() == 1,
             qPrintable(log));
    // The silence was really sat through: the tool's timeout, or the stall.
    QVERIFY2(clock.elapsed() >= 1000 * std::min<double>(seconds, toolTimeoutS),
             qPrintable(QString::number(clock.elapsed())));

    const QString saved = E2e::savedAsServed(out.path(), {p}, served.media());
    QVERIFY2(saved.isEmpty(), qPrintable(saved));
    // The proxy counts the tool's connections as they come; nginx would note
    // the stalled play only once it has given up on that connection itself.
    // A connection more than one after the stall is no fault: on a slow enough
    // machine the short timeout may run out on a connection the proxy let be.
    const qsizetype connections = proxy.events(u"accepted"_s).size();
    QVERIFY2(reconnects ? connections >= 2 : connections == 1, qPrintable(log));
    QCOMPARE(E2e::workingDirectoryEntries(), QStringList());
}

void TestE2eLink::serverGoneForGoodMidBatch()
{
    ONLY_WITH_SHORT_TIMEOUT;
    // Four short programmes and a long one, all five at once: the short ones
    // are saved while the long one is still on its way.
    E2e::OwnContent served;
    QString error;
    QVERIFY2(makeProgrammes(served, {2, 2, 2, 2, 16}, &error), qPrintable(error));
    const E2e::Programme &last = served.programmes.last();

    // Each of the five first connections stalls, for good, after three times
    // what a short programme takes: only the long one's ever gets that far.
    // Its next connections stall at once, each until the tool's timeout, so
    // that it gets no further and has resume attempts left when the proxy
    // goes. However slow the machine, the long one is then on its way when
    // the short ones are saved.
    const qint64 stallAt = 3 * served.size(served.programmes.first());
    QVERIFY(stallAt < served.size(last) / 2);
    const QStringList plan =
        QStringList(5, u"stall@%1:600"_s.arg(stallAt)) + QStringList(5, u"stall@0:600"_s);

    QTemporaryDir out;
    QVERIFY(out.isValid());
    E2e::Session session(served.media(), served.html());
    FaultProxy proxy;
    QVERIFY2(startBehindProxy(session, proxy, plan, u"refuse"_s, &error), qPrintable(error));
    MainWindow &window = session.window();
    QVERIFY(session.enterBatch(session.pageAddresses(served.programmes), out.path(), 5));
    QVERIFY2(startBatchTogether(session, proxy, 5, &error), qPrintable(error));

    QTRY_VERIFY_WITH_TIMEOUT(session.statusTexts.contains(u"Valmiina 4/5"_s), 30000);
    QTRY_VERIFY2_WITH_TIMEOUT(proxy.events(u"stalled after %1 bytes"_s.arg(stallAt)).size() == 1,
                              qPrintable(proxy.log().join(u'\n')), 30000);
    const QString saving = E2e::partName(last);
    QCOMPARE(E2e::workingDirectoryEntries(), QStringList{saving});
    QVERIFY(session.batchRunning());
    // The address the program connects to answers no more: every later
    // connection is refused, for good.
    QVERIFY2(proxy.stop(), qPrintable(proxy.errorString()));
    const QString host = proxy.host();

    // The tool tries to connect again after growing waits, then gives up.
    QTRY_VERIFY_WITH_TIMEOUT(!session.batchRunning(), 5 * toolTimeoutS * 1000 + 30000);
    const QStringList &texts = session.statusTexts;
    QCOMPARE(texts.size(), 7);
    QCOMPARE(texts.mid(0, 5), E2e::batchTexts(5, 5).mid(0, 5));
    const QString failure = texts.at(5);
    QVERIFY2(failure.startsWith(u"Yhteys palvelimeen katkesi eikä palannut. Tähän asti ladattu "
                                "osa säilyy. ERROR: Download incomplete: cannot connect to "_s +
                                host) &&
                 failure.contains(u"gave up after"_s),
             qPrintable(failure));
    QCOMPARE(texts.at(6), u"Valmis, epäonnistui 1/5: "_s + failure);
    QCOMPARE(window.ui->progressBar->value(), 100);
    QVERIFY(window.ui->pushButton->isEnabled());

    const QString saved =
        E2e::savedAsServed(out.path(), served.programmes.mid(0, 4), served.media());
    QVERIFY2(saved.isEmpty(), qPrintable(saved));
    // What came of the long one stays where the tool saved it, a clean
    // beginning of the programme, for a later run to go on from.
    QCOMPARE(E2e::workingDirectoryEntries(), QStringList{saving});
    const QString part = QDir::current().filePath(saving);
    QVERIFY2(QFileInfo(part).size() > 0 && QFileInfo(part).size() < served.size(last),
             qPrintable(QString::number(QFileInfo(part).size())));
    const QString difference =
        E2e::frameDifference(part, served.file(last), E2e::FramesMatch::Prefix);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

void TestE2eLink::laterConnectionCut_data()
{
    QTest::addColumn<QList<int>>("cutConnections");

    // The tool's first connection fetches the programme's start and hands
    // the rest on to two more; which of the later stretches the second and
    // the third connection fetch is the tool's choice (both at once, in an
    // order of the machine's), so a row that cuts one of them cuts either,
    // and the last row cuts both.
    QTest::newRow("the second connection cut") << QList<int>{2};
    QTest::newRow("the third connection cut") << QList<int>{3};
    QTest::newRow("both later connections cut") << QList<int>{2, 3};
}

void TestE2eLink::laterConnectionCut()
{
    ONLY_WITH_SHORT_TIMEOUT;
    QFETCH(QList<int>, cutConnections);

    // Long enough for three connections: the tool shares out a programme
    // only while more than 32 MB of it is left, and then in thirds.
    E2e::OwnContent served;
    const E2e::Programme p{u"linkki-pitka"_s, u"video"_s, 90, u"Pitkä ilta"_s};
    QString error;
    QVERIFY2(served.addBroadcast(p, QStringLiteral(RIVU_E2E_MEDIA_CACHE), &error),
             qPrintable(error));
    const qint64 size = served.size(p);
    QVERIFY2(size > 56'000'000, qPrintable(QString::number(size)));
    const qint64 keyframeGap = largestKeyframeGap(served.file(p));
    QVERIFY(keyframeGap > 0);
    QTemporaryDir reference;
    QVERIFY(reference.isValid());
    const QString servedMp4 = reference.filePath(u"served.mp4"_s);
    QVERIFY2(E2e::remuxLikeTheProgram(served.file(p), servedMp4, &error), qPrintable(error));

    // Inside that connection's stretch, a third of the programme, well
    // before its end: in a message or between two.
    QRandomGenerator random = cutRandom();
    QStringList plan(cutConnections.constLast(), u"pass"_s);
    QStringList cutEvents;
    for (const int connection : cutConnections) {
        const qint64 cut = random.bounded(size / 12, size / 6);
        plan[connection - 1] = u"cut@%1"_s.arg(cut);
        cutEvents.append(u"connection %1: cut after %2 bytes"_s.arg(connection).arg(cut));
    }
    qInfo("plan: %s", qPrintable(plan.join(u',')));

    // What the tool says besides its error texts, which alone the window
    // shows.
    QTemporaryDir logs;
    QVERIFY(logs.isValid());
    const QString toolLog = logs.filePath(u"rtmpdump-rivu.log"_s);
    qputenv("RIVU_E2E_TOOL_LOG", toolLog.toLocal8Bit());
    const auto noMoreLog = qScopeGuard([] { qunsetenv("RIVU_E2E_TOOL_LOG"); });

    QTemporaryDir out;
    QVERIFY(out.isValid());
    E2e::Session session(served.media(), served.html());
    FaultProxy proxy;
    QVERIFY2(startBehindProxy(session, proxy, plan, u"pass"_s, &error, fastLink()),
             qPrintable(error));
    MainWindow &window = session.window();
    QVERIFY(E2e::setChecked(window.ui->checkBox, true));
    QVERIFY(session.enterBatch({session.pageAddress(p.kind, p.id)}, out.path()));
    BarTrace bar;
    bar.watch(window.ui->progressBar, &session.statusTexts);

    QVERIFY2(session.runBatch(180000), qPrintable(session.statusTexts.join(u" | "_s)));
    const QStringList said = toolLines(toolLog);
    const QString account = said.join(u'\n');
    qInfo("the tool said:\n%s", qPrintable(account));
    static const QRegularExpression handedOn(
        u"^Fetching from ([0-9.]+) sec on over another connection$"_s);
    static const QRegularExpression lost(u"^Connection lost at ([0-9.]+) sec \\(.*\\); resuming"_s);
    const QList<double> losses = secondsIn(said, lost);
    // The proxy counts a connection's bytes once the connection has ended.
    const qsizetype connections = proxy.events(u"accepted"_s).size();
    QTRY_VERIFY2_WITH_TIMEOUT(proxy.endedConnections() == connections,
                              qPrintable(proxy.log().join(u'\n')), 10000);
    const qint64 sent = proxy.bytesFromServer();
    const qint64 allowed = size + keyframeGap * (connections + losses.size());
    qInfo("the server sent %lld bytes of a programme of %lld over %lld connections with %lld "
          "breaks (allowed: %lld; a keyframe interval takes up to %lld bytes)",
          sent, size, qlonglong(connections), qlonglong(losses.size()), allowed, keyframeGap);

    const QStringList expected = E2e::batchTexts(1, 1);
    QCOMPARE(session.statusTexts, expected);
    QVERIFY2(bar.onlyRoseTo100(), qPrintable(bar.shown()));
    // The programme's frames come with B-frames, as real programmes' do.
    const QString saved = E2e::savedWholeMp4(out.path(), p, served.media(), servedMp4);
    QVERIFY2(saved.isEmpty(), qPrintable(saved + u'\n' + account));
    QCOMPARE(E2e::workingDirectoryEntries(), QStringList());
    for (const QString &cut : cutEvents)
        QVERIFY2(proxy.events(cut).size() == 1, qPrintable(proxy.log().join(u'\n')));
    // Three connections at once: the programme came in three stretches.
    QVERIFY2(proxy.mostOpenAtOnce() >= 3, qPrintable(proxy.log().join(u'\n')));

    // The tool's own account: each cut connection's stretch, which lies
    // past where the first connection handed the rest on, lost and resumed,
    // and not left for another connection to fetch again.
    QVERIFY2(said.contains(u"Download complete"_s), qPrintable(account));
    const QList<double> stretchStarts = secondsIn(said, handedOn);
    QVERIFY2(!stretchStarts.isEmpty(), qPrintable(account));
    const double firstStretchEnd = *std::min_element(stretchStarts.begin(), stretchStarts.end());
    QVERIFY2(std::count_if(losses.begin(), losses.end(),
                           [firstStretchEnd](double at) { return at > firstStretchEnd; }) >=
                 cutConnections.size(),
             qPrintable(account));
    QVERIFY2(said.filter(u"did not fetch the rest"_s).isEmpty(), qPrintable(account));
    QVERIFY2(said.filter(u"going on without it"_s).isEmpty(), qPrintable(account));

    // Each stretch came once: the server sent the programme and, for each
    // connection and each break, at most about a keyframe's interval more,
    // where a connection resumed or two stretches met. More connections
    // than the cut ones' new ones are no fault: on a slow enough machine the
    // tool's short timeout may run out on a connection that the proxy let
    // be, and each counts, with its break.
    QVERIFY2(sent <= allowed, qPrintable(proxy.log().join(u'\n') + u'\n' + account));
}

void TestE2eLink::toldInTheWindow_data()
{
    QTest::addColumn<QString>("plan");     // the first connection's rule; the later ones' after ":"
    QTest::addColumn<bool>("served");      // the programme is on the server
    QTest::addColumn<QString>("sentence"); // the failure's Finnish text; empty: saved
    // How the tool's text that follows it begins, a pattern.
    QTest::addColumn<QString>("toolWords");
    QTest::addColumn<bool>("resumes");

    // The proxy takes the connection and resets it: on a loaded machine
    // the reset can come before the tool has seen its connect complete.
    QTest::newRow("the server refuses")
        << u"refuse:refuse"_s << true << u"Palvelin ei ota yhteyttä vastaan."_s
        << u"ERROR: (no RTMP session with|cannot connect to) "_s << false;
    QTest::newRow("the link lost and back")
        << u"cut@MID:pass"_s << true << QString() << QString() << true;
    QTest::newRow("the link lost for good")
        << u"cut@MID:refuse"_s << true
        << u"Yhteys palvelimeen katkesi eikä palannut. Tähän asti ladattu osa säilyy."_s
        << u"ERROR: Download incomplete: "_s << true;
    QTest::newRow("no such programme")
        << u"pass:pass"_s << false << u"Ohjelmaa ei ole palvelimella."_s
        << u"ERROR: the server refused stream video/"_s << false;
}

void TestE2eLink::toldInTheWindow()
{
    QFETCH(QString, plan);
    QFETCH(bool, served);
    QFETCH(QString, sentence);
    QFETCH(QString, toolWords);
    QFETCH(bool, resumes);
    // Giving up on a server that refuses takes the tool its reconnect waits,
    // about half a minute, with the program's own timeout as well.

    // Long enough that data flows for a few of the job's looks after the
    // resume, however slow the machine.
    E2e::OwnContent content;
    QString error;
    QVERIFY2(makeProgrammes(content, {15}, &error), qPrintable(error));
    const E2e::Programme &p = content.programmes.first();
    const qint64 cut = content.size(p) / 4;
    plan.replace(u"MID"_s, QString::number(cut));

    QTemporaryDir out;
    QVERIFY(out.isValid());
    E2e::Session session(content.media(), content.html());
    FaultProxy proxy;
    QVERIFY2(
        startBehindProxy(session, proxy, {plan.section(u':', 0, 0)}, plan.section(u':', 1), &error),
        qPrintable(error));
    MainWindow &window = session.window();
    const QString id = served ? p.id : u"ei-ole"_s;
    QVERIFY(session.enterBatch({session.pageAddress(p.kind, id)}, out.path()));
    BarTexts bar(window.ui->progressBar);
    QVERIFY(session.startBatch());

    const QString notice = u"Yhteys katkesi, jatketaan 1/5"_s;
    if (resumes) {
        QTRY_VERIFY2_WITH_TIMEOUT(!proxy.events(u"cut after %1 bytes"_s.arg(cut)).isEmpty(),
                                  qPrintable(proxy.log().join(u'\n')), 30000);
        QElapsedTimer sinceCut;
        sinceCut.start();
        // At once: well before the tool's timeout would have run out on a
        // program that waits for it.
        QTRY_VERIFY2_WITH_TIMEOUT(bar.shown(notice), qPrintable(bar.texts.join(u" | "_s)), 3000);
        qInfo("the notice came %lld ms after the proxy told of the cut", sinceCut.elapsed());
    }
    QTRY_VERIFY2_WITH_TIMEOUT(!session.batchRunning(),
                              qPrintable(session.statusTexts.join(u" | "_s)),
                              5 * toolTimeoutS * 1000 + 60000);
    bar.timer.stop();
    const QString account = bar.texts.join(u" | "_s) + u'\n' + session.statusTexts.join(u" | "_s);
    qInfo("the bar showed: %s", qPrintable(bar.texts.join(u" | "_s)));

    // The notice is the bar's alone, and only while the tool resumes.
    QVERIFY2(session.statusTexts.filter(u"Yhteys katkesi,"_s).isEmpty(), qPrintable(account));
    QCOMPARE(bar.shown(u"Yhteys katkesi"_s), resumes);
    QCOMPARE(window.ui->progressBar->text(), u"100%"_s);
    if (sentence.isEmpty()) {
        QCOMPARE(session.statusTexts, E2e::batchTexts(1, 1));
        // Data flowed again before the end: the bar said so while the
        // download went on.
        const qsizetype firstNotice = bar.texts.indexOf(bar.texts.filter(notice).first());
        const QStringList after = bar.texts.mid(firstNotice + 1);
        QVERIFY2(!after.filter(QRegularExpression(u"^[0-9]{1,2}%$"_s)).isEmpty(),
                 qPrintable(account));
        const QString saved = E2e::savedAsServed(out.path(), {p}, content.media());
        QVERIFY2(saved.isEmpty(), qPrintable(saved));
        return;
    }
    if (resumes) {
        // Nothing came again: the notice stood, attempt after attempt,
        // until the tool gave up.
        const qsizetype firstNotice = bar.texts.indexOf(bar.texts.filter(notice).first());
        const QStringList until = bar.texts.mid(firstNotice, bar.texts.size() - firstNotice - 1);
        QCOMPARE(until.filter(u"Yhteys katkesi, jatketaan "_s), until);
    }
    const QStringList &texts = session.statusTexts;
    QCOMPARE(texts.size(), 3);
    const QString failure = texts.at(1);
    QVERIFY2(failure.contains(QRegularExpression(
                 u"^"_s + QRegularExpression::escape(sentence + u' ') + toolWords)),
             qPrintable(failure));
    QCOMPARE(texts.at(2), u"Valmis, epäonnistui 1/1: "_s + failure);
    // The whole text, the tool's included, is the status line's tooltip.
    QCOMPARE(window.ui->statusbar->toolTip(), texts.at(2));
}

QTEST_MAIN(TestE2eLink)
#include "tst_e2e_link.moc"
