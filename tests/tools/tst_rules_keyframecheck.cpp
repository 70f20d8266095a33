// How the tool checks the saved file against the keyframe index: what it
// makes of each keyframe, where it cuts back to, what it keeps of an
// incomplete end, and when it lets the server run ahead.
#include "keyframecheck.h"

#include <QtTest>

using namespace rtmptool;

class TestKeyframeCheckRules : public QObject
{
    Q_OBJECT

private slots:
    void keyframeCheck_data();
    void keyframeCheck();
};

void TestKeyframeCheckRules::keyframeCheck_data()
{
    // Events, each with the result it gives:
    //   K:TS:OFFSET  a keyframe about to be written there: I in place,
    //                D displaced (no repair), R repair, U unknown, A out of
    //                place again where the repair put it: against the index
    //   F, P         a tag written while the server was let run / paced
    //   cut:SIZE     cut back with the file this size: @OFFSET
    //   keep:SIZE    an incomplete end: @OFFSET, or - to keep it whole
    //   size:SIZE    the stream ended: L the size shows a loss, ok
    //   sizecut:SIZE cut back for the size: @OFFSET
    //   run          whether the server may run ahead: checked, free, paced
    //   doubt:SIZE   the index is no longer believed: @OFFSET to fetch again
    //                from, or - when nothing came unchecked
    QTest::addColumn<bool>("haveIndex");
    QTest::addColumn<QString>("events"); // separated by blanks
    QTest::addColumn<QString>("results");

    QTest::newRow("keyframes in place: the server may run ahead")
        << true << QStringLiteral("K:23:1069 K:1023:102266 run") << QStringLiteral("I I checked");
    QTest::newRow("a keyframe out of place: back to the last one in place")
        << true << QStringLiteral("K:23:1069 K:1023:102266 F K:2023:201000 cut:250000")
        << QStringLiteral("I I - R @102266");
    QTest::newRow("out of place again after the refetch: no longer checked")
        << true
        << QStringLiteral(
               "K:23:1069 K:1023:102266 K:2023:201000 cut:250000 K:1023:102266 K:2023:201000 run")
        << QStringLiteral("I I R @102266 I A paced");
    QTest::newRow("out of place again elsewhere after the refetch: not checked, no proof")
        << true
        << QStringLiteral("K:23:1069 K:1023:102266 K:2023:201000 cut:250000 K:1023:102266 "
                          "K:2023:200000 run")
        << QStringLiteral("I I R @102266 I D paced");
    QTest::newRow("out of place again at the same byte: what came before it is kept")
        << true
        << QStringLiteral("K:23:1069 K:1023:102266 F K:2023:201000 cut:250000 K:1023:102266 F "
                          "K:2023:201000 F keep:250000 doubt:250000")
        << QStringLiteral("I I - R @102266 I - A - @201000 @201000");
    // A programme put together from copies of a clip: its index times fall
    // behind the time stamps by more than a second, a little more with
    // each copy.
    QTest::newRow("index times drifting from the time stamps: in place, entry by entry")
        << true << QStringLiteral("K:623:1069 K:1823:102266 F K:3123:201168 F K:4423:307290 run")
        << QStringLiteral("I I - I - I checked");
    QTest::newRow("index times drifting, and frames lost: a repair")
        << true << QStringLiteral("K:623:1069 K:1823:102266 F K:3123:200000")
        << QStringLiteral("I I - R");
    QTest::newRow("the first keyframe elsewhere: never repaired")
        << true << QStringLiteral("K:23:5000 K:1023:100000 run") << QStringLiteral("D D paced");
    QTest::newRow("a keyframe past the index: nothing learnt")
        << true << QStringLiteral("K:23:1069 K:9023:900000") << QStringLiteral("I U");
    QTest::newRow("cut back when the file ends at the checked keyframe: to the media start")
        << true << QStringLiteral("K:23:1069 K:1023:102266 cut:102266")
        << QStringLiteral("I I @1000");
    QTest::newRow("nothing checked: cut back to the media start")
        << true << QStringLiteral("P cut:50000") << QStringLiteral("- @1000");
    QTest::newRow("tags at full speed since the check: kept up to it")
        << true << QStringLiteral("K:23:1069 K:1023:102266 F keep:150000")
        << QStringLiteral("I I - @102266");
    QTest::newRow("tags paced since the check: kept whole")
        << true << QStringLiteral("K:23:1069 K:1023:102266 P keep:150000")
        << QStringLiteral("I I - -");
    QTest::newRow("a new check after full speed: kept whole")
        << true << QStringLiteral("K:23:1069 F K:1023:102266 keep:102266")
        << QStringLiteral("I - I -");
    QTest::newRow("no index: runs free, the final size shows a loss once")
        << false << QStringLiteral("run F keep:4000 size:4000 sizecut:4000 run size:4000")
        << QStringLiteral("free - - L @1000 paced ok");
    QTest::newRow("the same wrong size after fetching again: the stated size is wrong")
        << true << QStringLiteral("K:23:1069 size:4000 sizecut:4000 size:4000 size:4100")
        << QStringLiteral("I L @1069 ok L");
    QTest::newRow("index not believed after full speed: back to the last keyframe in place")
        << true << QStringLiteral("K:23:1069 K:1023:102266 F doubt:150000 run")
        << QStringLiteral("I I - @102266 paced");
    QTest::newRow("index not believed: nothing checked, repaired or measured by size")
        << true
        << QStringLiteral("K:23:1069 P doubt:150000 K:1023:102266 K:2023:201000 size:4000 run")
        << QStringLiteral("I - - U U ok paced");
    QTest::newRow("no index, the final size right")
        << false << QStringLiteral("size:5000") << QStringLiteral("ok");

    // Every repair uses up one of the allowed; then the file is only paced.
    QStringList events;
    QStringList results;
    for (int i = 0; i < KeyframeCheck::maxRepairs; ++i) {
        events << QStringLiteral("K:%1:102266").arg(1023)
               << QStringLiteral("K:%1:201000").arg(2023 + i * 1000 % 2000)
               << QStringLiteral("cut:250000");
        results << QStringLiteral("I") << QStringLiteral("R") << QStringLiteral("@102266");
    }
    events << QStringLiteral("K:1023:102266") << QStringLiteral("run")
           << QStringLiteral("K:5023:500000");
    results << QStringLiteral("I") << QStringLiteral("paced") << QStringLiteral("D");
    QTest::newRow("repairs used up: paced, no more repairs")
        << true << events.join(QLatin1Char(' ')) << results.join(QLatin1Char(' '));
}

void TestKeyframeCheckRules::keyframeCheck()
{
    QFETCH(bool, haveIndex);
    QFETCH(QString, events);
    QFETCH(QString, results);

    // The served test media's index; the media starts at 1000.
    std::vector<std::uint32_t> times{0, 1000, 2000, 3000, 4000, 5000};
    std::vector<std::uint64_t> positions{1069, 102266, 201168, 307290, 418918, 527143};
    if (!haveIndex) {
        times.clear();
        positions.clear();
    }
    KeyframeCheck check;
    check.start(1000, times, positions, 5000);
    const std::uint8_t keyframe[] = {0x17, 0x01, 0, 0, 0};
    QStringList got;
    auto point = [](const KeyframeCheck::Point &p) {
        return QStringLiteral("@%1").arg(p.offset);
    };
    for (const QString &e : events.split(QLatin1Char(' '))) {
        const QStringList f = e.split(QLatin1Char(':'));
        const QString what = f.value(0);
        const qulonglong n = f.value(1).toULongLong();
        if (what == QLatin1String("K")) {
            KeyframeCheck::Point before;
            before.offset = f.value(2).toULongLong();
            before.haveSaved = true;
            before.lastMs = std::uint32_t(n) - 40;
            const KeyframeCheck::Verdict v =
                check.videoFrame(keyframe, sizeof keyframe, std::uint32_t(n), before);
            got << (v == KeyframeCheck::Verdict::InPlace      ? QStringLiteral("I")
                    : v == KeyframeCheck::Verdict::Displaced  ? QStringLiteral("D")
                    : v == KeyframeCheck::Verdict::Repair     ? QStringLiteral("R")
                    : v == KeyframeCheck::Verdict::Reproduced ? QStringLiteral("A")
                                                              : QStringLiteral("U"));
        } else if (what == QLatin1String("F") || what == QLatin1String("P")) {
            check.written(what == QLatin1String("F"));
            got << QStringLiteral("-");
        } else if (what == QLatin1String("cut")) {
            got << point(check.cutBack(n));
        } else if (what == QLatin1String("sizecut")) {
            got << point(check.cutBackForSize(n));
        } else if (what == QLatin1String("keep")) {
            const auto keep = check.keepPoint(n);
            got << (keep ? point(*keep) : QStringLiteral("-"));
        } else if (what == QLatin1String("size")) {
            got << (check.sizeShowsLoss(n) ? QStringLiteral("L") : QStringLiteral("ok"));
        } else if (what == QLatin1String("doubt")) {
            const auto back = check.doubt(n);
            got << (back ? point(*back) : QStringLiteral("-"));
        } else if (what == QLatin1String("run")) {
            got << (check.freeRun()      ? QStringLiteral("free")
                    : check.checkedOut() ? QStringLiteral("checked")
                                         : QStringLiteral("paced"));
        }
    }
    QCOMPARE(got.join(QLatin1Char(' ')), results);
}

QTEST_APPLESS_MAIN(TestKeyframeCheckRules)
#include "tst_rules_keyframecheck.moc"
