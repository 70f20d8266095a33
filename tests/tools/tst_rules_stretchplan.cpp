// How a download's connections are shared out over the programme: which
// stretch a free connection goes to, where a stretch is split, and whether
// the first split pays.
#include "stretchplan.h"
#include "stretchviews.h"

#include <QtTest>

using namespace rtmptool;

namespace {

// Stretches in the form of stretchView().
std::vector<StretchView> views(const QStringList &texts)
{
    std::vector<StretchView> out;
    for (const QString &text : texts)
        out.push_back(stretchView(text.split(QLatin1Char(':'))));
    return out;
}

} // namespace

class TestStretchPlanRules : public QObject
{
    Q_OBJECT

private slots:
    void planNext_data();
    void planNext();
    void fastStretchesNeedLargerShares_data();
    void fastStretchesNeedLargerShares();
    void splitJudge_data();
    void splitJudge();
};

void TestStretchPlanRules::planNext_data()
{
    QTest::addColumn<bool>("indexed");
    QTest::addColumn<int>("free");
    QTest::addColumn<QString>("stretches"); // see views()
    QTest::addColumn<int>("kind");          // PlanStep::Kind
    QTest::addColumn<int>("stretch");
    QTest::addColumn<int>("shares"); // new stretches a split starts

    const int none = PlanStep::None, go = PlanStep::Continue, split = PlanStep::Split;
    QTest::newRow("one connection: never split")
        << true << 0 << QStringLiteral("10:max:rc") << none << 0 << 0;
    QTest::newRow("checked, two more connections: thirds")
        << true << 2 << QStringLiteral("10:max:rc") << split << 0 << 2;
    QTest::newRow("four more: five shares")
        << true << 4 << QStringLiteral("10:max:rc") << split << 0 << 4;
    QTest::newRow("not checked yet: not split")
        << true << 2 << QStringLiteral("10:max:r") << none << 0 << 0;
    QTest::newRow("too little left") << true << 2 << QStringLiteral("370:max:rc") << none << 0 << 0;
    QTest::newRow("no share below the least size")
        << true << 4 << QStringLiteral("360:max:rc") << split << 0 << 3;
    QTest::newRow("a free connection halves the stretch with most left")
        << true << 1 << QStringLiteral("100:200:rc 210:max:rc") << split << 1 << 1;
    QTest::newRow("a stretch that is done is left alone")
        << true << 1 << QStringLiteral("200:200: 210:max:rc") << split << 1 << 1;
    QTest::newRow("an earlier run's stretch goes first")
        << true << 1 << QStringLiteral("10:300:rc 320:max:w") << go << 1 << 0;
    QTest::newRow("of two earlier ones, the one with most left")
        << true << 1 << QStringLiteral("50:100:w 110:200:w 350:max:w") << go << 1 << 0;
    QTest::newRow("an earlier one that is whole waits for nothing")
        << true << 1 << QStringLiteral("10:100:rc 300:max:w") << go << 1 << 0;
    QTest::newRow("without an index nothing is split")
        << false << 2 << QStringLiteral("10:max:rc") << none << 0 << 0;
    QTest::newRow("without an index an earlier one still goes on")
        << false << 1 << QStringLiteral("10:100:rc 120:max:w") << go << 1 << 0;
}

void TestStretchPlanRules::planNext()
{
    QFETCH(bool, indexed);
    QFETCH(int, free);
    QFETCH(QString, stretches);
    QFETCH(int, kind);
    QFETCH(int, stretch);
    QFETCH(int, shares);

    const std::vector<std::uint64_t> positions =
        indexed ? everyFourMB() : std::vector<std::uint64_t>();
    const std::vector<StretchView> v = views(stretches.split(QLatin1Char(' ')));
    const SplitSizes sizes;
    const PlanStep step = rtmptool::planNext(positions, 400 * MB, v, free, sizes);
    QCOMPARE(int(step.kind), kind);
    if (kind == PlanStep::None)
        return;
    QCOMPARE(int(step.stretch), stretch);
    QCOMPARE(int(step.entries.size()), shares);
    // Each new stretch starts at an index keyframe, after the one before
    // it by at least the least share, and leaves the last one as much.
    const StretchView &s = v[std::size_t(stretch)];
    const std::uint64_t limit = s.limit == UINT64_MAX ? 400 * MB : s.limit;
    std::uint64_t last = s.end;
    for (std::size_t entry : step.entries) {
        QVERIFY(entry < positions.size());
        QVERIFY(positions[entry] >= last + sizes.leastShare);
        last = positions[entry];
    }
    QVERIFY(step.entries.empty() || last + sizes.leastShare <= limit);
    // About equal shares: none more than twice another.
    if (!step.entries.empty()) {
        std::uint64_t from = s.end, least = UINT64_MAX, most = 0;
        for (std::size_t entry : step.entries) {
            least = std::min(least, positions[entry] - from);
            most = std::max(most, positions[entry] - from);
            from = positions[entry];
        }
        least = std::min(least, limit - from);
        most = std::max(most, limit - from);
        QVERIFY2(most <= 2 * least, qPrintable(QStringLiteral("%1 %2").arg(least).arg(most)));
    }
}

void TestStretchPlanRules::fastStretchesNeedLargerShares_data()
{
    QTest::addColumn<QString>("stretches"); // see views()
    QTest::addColumn<int>("startMs");       // the longest a connection took to check out
    QTest::addColumn<int>("stretch");       // the one split, -1 none

    // 200 MB/s and 70 ms to start: each share at least 56 MB. The stretch
    // after the one to split is done.
    QTest::newRow("fast and slow to start: 100 MB left is not split")
        << QStringLiteral("100:200:rc:200 400:max:") << 70 << -1;
    QTest::newRow("fast and slow to start: 150 MB left is")
        << QStringLiteral("50:200:rc:200 400:max:") << 70 << 0;
    QTest::newRow("fast and quick to start: 100 MB left is split")
        << QStringLiteral("100:200:rc:200 400:max:") << 20 << 0;
    // 4 MB/s over a link, 300 ms to start: the least sizes hold.
    QTest::newRow("a slow link splits as before")
        << QStringLiteral("100:140:rc:4 400:max:") << 300 << 0;
    QTest::newRow("a rate not known yet: the least sizes")
        << QStringLiteral("100:140:rc 400:max:") << 300 << 0;
    QTest::newRow("no start-up measured yet: the least sizes")
        << QStringLiteral("100:140:rc:200 400:max:") << 0 << 0;
    // The one with most left is too fast to share; the slower one pays.
    QTest::newRow("the stretch whose share pays")
        << QStringLiteral("50:130:rc:20 130:max:rc:800") << 100 << 0;
}

void TestStretchPlanRules::fastStretchesNeedLargerShares()
{
    QFETCH(QString, stretches);
    QFETCH(int, startMs);
    QFETCH(int, stretch);

    const std::vector<std::uint64_t> positions = everyFourMB();
    const std::vector<StretchView> v = views(stretches.split(QLatin1Char(' ')));
    SplitSizes sizes;
    sizes.startSeconds = startMs / 1000.0;
    const PlanStep step = rtmptool::planNext(positions, 400 * MB, v, 1, sizes);
    if (stretch < 0) {
        QCOMPARE(int(step.kind), int(PlanStep::None));
        return;
    }
    QCOMPARE(int(step.kind), int(PlanStep::Split));
    QCOMPARE(int(step.stretch), stretch);
    QCOMPARE(int(step.entries.size()), 1);
    // The stretch ahead of the new one takes at least four start-ups to
    // reach its cut, and the new one has as much to fetch.
    const StretchView &s = v[std::size_t(stretch)];
    const double least = std::max(double(sizes.leastShare),
                                  s.bytesPerSecond * sizes.startSeconds * sizes.startsPerShare);
    const std::uint64_t cut = positions[step.entries.front()];
    const std::uint64_t limit = s.limit == UINT64_MAX ? 400 * MB : s.limit;
    QVERIFY(double(cut - s.end) >= least);
    QVERIFY(double(limit - cut) >= least);
}

void TestStretchPlanRules::splitJudge_data()
{
    // What the coordinator tells the judge, in order: "MS:KB" a sample of
    // what all stretches saved, "MS:KB:f" one taken while they run at full
    // speed (see SplitJudge::sample), "split@MS" the split.
    QTest::addColumn<QString>("events");
    QTest::addColumn<int>("maySplitAt");  // the first sample after which a split may come, -1 none
    QTest::addColumn<QString>("verdict"); // undecided, keep, one at a time

    // 4 MB/s before; three such links after, once the new ones check out.
    QTest::newRow("a link that limits each connection")
        << "0:0:f 30:120:f 60:240:f split@60 100:300 400:1500:f 460:2220:f 520:2940:f" << 60
        << "keep";
    // One nginx worker: three connections share what one got.
    QTest::newRow("one CPU serves all connections")
        << "0:0:f 20:8000:f 40:16000:f 60:24000:f split@60 90:30000:f 150:52000:f 210:76000:f" << 60
        << "one at a time";
    QTest::newRow("a gain under the rule is not enough")
        << "0:0:f 60:24000:f split@60 90:30000:f 210:87600:f" << 60 << "one at a time";
    QTest::newRow("a gain over the rule is kept")
        << "0:0:f 60:24000:f split@60 90:30000:f 210:96000:f" << 60 << "keep";
    // Paced, the server runs only a few seconds ahead: no rate of a link.
    QTest::newRow("the paced start does not count")
        << "0:0 40:100 80:200 100:300:f 140:16300:f 160:24300:f" << 160 << "undecided";
    QTest::newRow("a loss before the split starts the window again")
        << "0:0:f 40:16000:f 50:16200 70:16400:f 110:32400:f 130:40400:f" << 130 << "undecided";
    // New connections that never check out: judged from the settle time.
    QTest::newRow("stretches that do not check out are judged after a while")
        << "0:0:f 60:24000:f split@60 500:200000 1060:424000 1180:544000" << 60 << "keep";
    QTest::newRow("a stretch cut back starts the window again")
        << "0:0:f 60:24000:f split@60 90:30000:f 150:60000:f 160:40000:f 270:84000:f" << 60
        << "one at a time";
    QTest::newRow("not measured long enough")
        << "0:0:f 60:24000:f split@60 90:30000:f 150:60000:f" << 60 << "undecided";
}

void TestStretchPlanRules::splitJudge()
{
    QFETCH(QString, events);
    QFETCH(int, maySplitAt);
    QFETCH(QString, verdict);

    SplitJudge judge;
    int allowedAt = -1;
    for (const QString &event : events.split(QLatin1Char(' '))) {
        if (event.startsWith(QLatin1String("split@"))) {
            QVERIFY2(judge.maySplit(), qPrintable(event));
            judge.split(event.mid(6).toLongLong());
            continue;
        }
        const QStringList f = event.split(QLatin1Char(':'));
        judge.sample(f[0].toLongLong(), f[1].toULongLong() * 1000, f.size() > 2);
        if (allowedAt < 0 && judge.maySplit())
            allowedAt = f[0].toInt();
    }
    QCOMPARE(allowedAt, maySplitAt);
    const QString got = judge.verdict() == SplitJudge::Verdict::Keep ? QStringLiteral("keep")
                        : judge.verdict() == SplitJudge::Verdict::OneAtATime
                            ? QStringLiteral("one at a time")
                            : QStringLiteral("undecided");
    QCOMPARE(got, verdict);
}

QTEST_GUILESS_MAIN(TestStretchPlanRules)
#include "tst_rules_stretchplan.moc"
