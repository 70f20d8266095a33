// How a download's connections are shared out over the programme: which
// stretch a free connection goes to, and where a stretch is split.
#include "stretchplan.h"

#include <QtTest>

using namespace rtmptool;

namespace {

constexpr std::uint64_t MB = 1 << 20;

// An index with a keyframe every 4 MB of a 400 MB file.
std::vector<std::uint64_t> everyFourMB()
{
    std::vector<std::uint64_t> positions;
    for (std::uint64_t at = 1000; at < 400 * MB; at += 4 * MB)
        positions.push_back(at);
    return positions;
}

// "END:LIMIT:FLAGS" in MB, LIMIT "max" for none; FLAGS r running, c
// checked, w waiting (an earlier run's).
std::vector<StretchView> views(const QStringList &texts)
{
    std::vector<StretchView> out;
    for (const QString &text : texts) {
        const QStringList f = text.split(QLatin1Char(':'));
        StretchView v;
        v.end = f[0].toULongLong() * MB;
        v.limit = f[1] == QLatin1String("max") ? UINT64_MAX : f[1].toULongLong() * MB;
        v.running = f[2].contains(QLatin1Char('r'));
        v.checked = f[2].contains(QLatin1Char('c'));
        v.waiting = f[2].contains(QLatin1Char('w'));
        out.push_back(v);
    }
    return out;
}

} // namespace

class TestStretchPlanRules : public QObject
{
    Q_OBJECT

private slots:
    void planNext_data();
    void planNext();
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

QTEST_GUILESS_MAIN(TestStretchPlanRules)
#include "tst_rules_stretchplan.moc"
