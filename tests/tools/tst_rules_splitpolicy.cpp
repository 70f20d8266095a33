// When a download splits its stretches and when it stops: the split policy
// fed what the stretches do over time, as the download tells it, and asked
// what a free connection does, how the first split is judged and whether a
// stretch is held.
#include "splitpolicy.h"
#include "stretchviews.h"

#include <QtTest>

using namespace rtmptool;

namespace {

// "NUMBER:" and a stretch in the form of stretchView(); among its FLAGS
// also l, its server let run, and L, later (it starts past the
// programme's start).
std::vector<StretchSample> stretches(const QStringList &texts)
{
    std::vector<StretchSample> out;
    for (const QString &text : texts) {
        const QStringList f = text.split(QLatin1Char(':'));
        StretchSample s;
        s.number = f[0].toInt();
        s.view = stretchView(f.mid(1));
        s.letRun = f[3].contains(QLatin1Char('l'));
        s.later = f[3].contains(QLatin1Char('L'));
        out.push_back(s);
    }
    return out;
}

// SplitPolicy::Stop's names, in its order.
const QStringList &stopNames()
{
    static const QStringList names{QStringLiteral("NotStarted"), QStringLiteral("NotJoined"),
                                   QStringLiteral("NoRoom"), QStringLiteral("IndexDoubted"),
                                   QStringLiteral("OneAtATime")};
    return names;
}

SplitPolicy::Stop stopNamed(const QString &name)
{
    const qsizetype at = stopNames().indexOf(name);
    if (at < 0)
        qFatal("unknown reason %s", qPrintable(name));
    return SplitPolicy::Stop(at);
}

QString stopName(std::optional<SplitPolicy::Stop> stop)
{
    return stop ? stopNames()[int(*stop)] : QStringLiteral("-");
}

QString answerText(const SplitPolicy::Answer &answer)
{
    QString text;
    switch (answer.step.kind) {
    case PlanStep::None:
        return QStringLiteral("none");
    case PlanStep::Continue:
        return QStringLiteral("continue %1").arg(answer.step.stretch);
    case PlanStep::Split:
        text =
            QStringLiteral("split %1 x%2").arg(answer.step.stretch).arg(answer.step.entries.size());
        break;
    }
    return answer.judging ? text + QStringLiteral(" judged") : text;
}

// Runs `script` on `policy`: steps apart by "; ", each "WHAT MS ARGS":
//   start MS NUMBER        stretch NUMBER gets a connection
//   look MS STRETCH...     what the running stretches do (see stretches())
//   judge MS SAVED STRETCH...  SAVED in MB in all; says "keep N" or "one N"
//                          once the first split is decided
//   next MS STRETCH...     says the answer for a free connection
//   split MS NUMBER...     the last answer carried out, these stretches started
//   room 0|1               the disk's room found
//   stop NAME              splitting stopped for that reason
//   hold RUNNING LEFT      says "held" or "free": a stretch with RUNNING
//                          before it, the one just before LEFT MB short
// and gives what it said, apart by " | ".
QString run(SplitPolicy &policy, const QString &script)
{
    const std::vector<std::uint64_t> positions = everyFourMB();
    QStringList said;
    SplitPolicy::Answer last;
    for (const QString &step : script.split(QStringLiteral("; "))) {
        QStringList f = step.split(QLatin1Char(' '));
        const QString what = f.takeFirst();
        if (what == QLatin1String("room")) {
            policy.roomFound(f[0] == QLatin1String("1"));
            continue;
        }
        if (what == QLatin1String("stop")) {
            policy.stop(stopNamed(f[0]));
            continue;
        }
        if (what == QLatin1String("hold")) {
            said << (policy.holdsBack(f[0].toInt(), f[1].toULongLong() * MB)
                         ? QStringLiteral("held")
                         : QStringLiteral("free"));
            continue;
        }
        const std::int64_t ms = f.takeFirst().toLongLong();
        if (what == QLatin1String("start")) {
            policy.started(f[0].toInt(), ms);
        } else if (what == QLatin1String("look")) {
            policy.look(ms, stretches(f));
        } else if (what == QLatin1String("judge")) {
            const std::uint64_t saved = f.takeFirst().toULongLong() * MB;
            if (const auto judged = policy.judge(ms, saved, stretches(f)))
                said << QStringLiteral("%1 %2")
                            .arg(judged->verdict == SplitJudge::Verdict::Keep
                                     ? QLatin1String("keep")
                                     : QLatin1String("one"))
                            .arg(judged->connections);
        } else if (what == QLatin1String("next")) {
            last = policy.next(ms, positions, 400 * MB, stretches(f));
            said << answerText(last);
        } else if (what == QLatin1String("split")) {
            std::vector<int> numbers;
            for (const QString &n : f)
                numbers.push_back(n.toInt());
            policy.split(ms, last, numbers);
        } else {
            qFatal("unknown step %s", qPrintable(step));
        }
    }
    return said.join(QStringLiteral(" | "));
}

} // namespace

class TestSplitPolicyRules : public QObject
{
    Q_OBJECT

private slots:
    void firstSplit_data();
    void firstSplit();
    void stopping_data();
    void stopping();
    void shares_data();
    void shares();
};

namespace {

// The columns of every table below: the policy made with `connections` and
// `keep`, fed `script` (see run()); what it said, why it stopped splitting
// and whether the stretches go on one at a time.
void addPolicyColumns()
{
    QTest::addColumn<int>("connections");
    QTest::addColumn<bool>("keep"); // --keepConnections
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("said");
    QTest::addColumn<QString>("stopped"); // why splitting stopped, "-": it did not
    QTest::addColumn<bool>("oneAtATime");
}

} // namespace

void TestSplitPolicyRules::firstSplit_data()
{
    addPolicyColumns();
    // One stretch at 100 MB/s from 100 ms on, measured over the judge's
    // 60 ms before the split.
    const QString before = QStringLiteral("start 0 1; look 100 1:10:max:rcl; "
                                          "judge 100 10 1:10:max:rcl; "
                                          "judge 200 20 1:20:max:rcl; ");
    // Split into thirds at 200 ms; from 300 ms all three check out.
    const QString split3 =
        QStringLiteral("next 200 1:20:max:rcl; split 200 2 3; start 200 2; start 200 3; "
                       "judge 300 40 1:30:max:rcl 2:150:280:rclL 3:280:max:rclL; ");

    QTest::newRow("kept connections: split at once, not judged")
        << 3 << true << QStringLiteral("start 0 1; look 100 1:10:max:rc; next 100 1:10:max:rc")
        << QStringLiteral("split 0 x2") << QStringLiteral("-") << false;
    QTest::newRow("the first split waits for the rate of one alone")
        << 3 << false
        << QStringLiteral("start 0 1; look 100 1:10:max:rcl; judge 100 10 1:10:max:rcl; "
                          "next 120 1:12:max:rcl; judge 200 20 1:20:max:rcl; "
                          "next 200 1:20:max:rcl")
        << QStringLiteral("none | split 0 x2 judged") << QStringLiteral("-") << false;
    QTest::newRow("a server held at its first buffer length shows no rate: no split")
        << 3 << false
        << QStringLiteral("start 0 1; look 100 1:10:max:rc; judge 100 10 1:10:max:rc; "
                          "judge 200 20 1:20:max:rc; next 200 1:20:max:rc")
        << QStringLiteral("none") << QStringLiteral("-") << false;
    QTest::newRow("a stretch not checked out yet is not split")
        << 3 << true << QStringLiteral("start 0 1; next 100 1:10:max:rl") << QStringLiteral("none")
        << QStringLiteral("-") << false;
    QTest::newRow("a split that pays is kept, and all connections are in use")
        << 3 << false
        << before + split3 +
               QStringLiteral("judge 450 100 1:50:max:rcl 2:170:280:rclL 3:300:max:rclL; "
                              "next 450 1:50:150:rcl 2:170:280:rclL 3:300:max:rclL")
        << QStringLiteral("split 0 x2 judged | keep 3 | none") << QStringLiteral("-") << false;
    QTest::newRow("a split that does not pay: one at a time, no more splits")
        << 3 << false
        << before + split3 +
               QStringLiteral("judge 450 55 1:35:max:rcl 2:155:280:rclL 3:285:max:rclL; "
                              "next 460 1:36:400:c; "
                              "hold 1 100; hold 1 1; hold 2 1")
        << QStringLiteral("split 0 x2 judged | one 3 | none | held | free | held")
        << QStringLiteral("OneAtATime") << true;
    QTest::newRow("after the split a stretch that is not let run yet holds the judge back")
        << 3 << false
        << before + QStringLiteral("next 200 1:20:max:rcl; split 200 2 3; "
                                   "judge 300 40 1:30:max:rcl 2:150:280:rcL 3:280:max:rclL; "
                                   "judge 450 100 1:50:max:rcl 2:170:280:rcL 3:300:max:rclL")
        << QStringLiteral("split 0 x2 judged") << QStringLiteral("-") << false;
    QTest::newRow("a later split is not judged")
        << 3 << false
        << before + split3 +
               QStringLiteral("judge 450 100 1:50:max:rcl 2:170:280:rclL 3:300:max:rclL; "
                              "next 500 1:150:150:c 2:200:280:rclL 3:330:max:rclL")
        << QStringLiteral("split 0 x2 judged | keep 3 | split 1 x1") << QStringLiteral("-")
        << false;
}

void TestSplitPolicyRules::stopping_data()
{
    addPolicyColumns();
    QTest::newRow("no room on the disk: no split, an earlier run's stretch still continues")
        << 3 << true
        << QStringLiteral("start 0 1; look 100 1:10:max:rc; room 0; next 100 1:10:max:rc; "
                          "next 100 1:10:200:rc 2:210:max:w")
        << QStringLiteral("none | continue 1") << QStringLiteral("NoRoom") << false;
    QTest::newRow("room found: the split goes ahead")
        << 3 << true
        << QStringLiteral("start 0 1; look 100 1:10:max:rc; room 1; next 100 1:10:max:rc")
        << QStringLiteral("split 0 x2") << QStringLiteral("-") << false;
    QTest::newRow("the first reason to stop is kept")
        << 3 << true << QStringLiteral("stop NotJoined; stop IndexDoubted; hold 1 100")
        << QStringLiteral("free") << QStringLiteral("NotJoined") << false;
    QTest::newRow("one at a time even after splitting stopped for another reason")
        << 3 << true << QStringLiteral("stop NoRoom; stop OneAtATime; hold 1 100; hold 0 100")
        << QStringLiteral("held | free") << QStringLiteral("NoRoom") << true;
}

void TestSplitPolicyRules::shares_data()
{
    addPolicyColumns();
    QTest::newRow("a fast stretch is not split once a later connection took long to check out")
        << 3 << true
        << QStringLiteral("start 0 1; look 10 1:10:max:rc; start 100 2; "
                          "look 600 2:300:max:rcL; next 1010 1:210:max:rc")
        << QStringLiteral("none") << QStringLiteral("-") << false;
    QTest::newRow("the same stretch split while no later connection's start is known")
        << 3 << true << QStringLiteral("start 0 1; look 10 1:10:max:rc; next 1010 1:210:max:rc")
        << QStringLiteral("split 0 x2") << QStringLiteral("-") << false;
    QTest::newRow("the first stretch's own start-up does not count as a connection's start")
        << 3 << true << QStringLiteral("start 0 1; look 600 1:10:max:rc; next 1600 1:210:max:rc")
        << QStringLiteral("split 0 x2") << QStringLiteral("-") << false;
    QTest::newRow("a loss times the connection anew: its rate is not known")
        << 3 << true
        << QStringLiteral("start 0 1; look 10 1:10:max:rc; start 100 2; "
                          "look 600 2:300:max:rcL; look 1000 1:200:max:r; "
                          "look 1000 1:200:max:rc; next 1000 1:200:max:rc")
        << QStringLiteral("split 0 x2") << QStringLiteral("-") << false;
}

namespace {

void checkPolicy()
{
    QFETCH(int, connections);
    QFETCH(bool, keep);
    QFETCH(QString, script);
    QFETCH(QString, said);
    QFETCH(QString, stopped);
    QFETCH(bool, oneAtATime);

    SplitPolicy policy(connections, keep);
    QCOMPARE(run(policy, script), said);
    QCOMPARE(stopName(policy.stoppedFor()), stopped);
    QCOMPARE(policy.oneAtATime(), oneAtATime);
    QCOMPARE(policy.splitting(), stopped == QLatin1String("-"));
}

} // namespace

// When the first split waits, and how it is judged.
void TestSplitPolicyRules::firstSplit()
{
    checkPolicy();
}

// What stops splitting, and what one at a time holds.
void TestSplitPolicyRules::stopping()
{
    checkPolicy();
}

// How fast a stretch may be and still be split: by the rate of its
// connection and the time later connections took to check out.
void TestSplitPolicyRules::shares()
{
    checkPolicy();
}

QTEST_APPLESS_MAIN(TestSplitPolicyRules)
#include "tst_rules_splitpolicy.moc"
