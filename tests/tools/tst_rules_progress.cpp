// The progress records the program reads from the tool's output, and where
// their share of the programme stops short of 100 %.
#include "progress.h"
#include "rulesupport.h"

#include <QtTest>

using namespace rtmptool;

// Compares the text of progress records, byte for byte, with a table of cases. QtTest fills the
// table from the _data slot, then runs the test slot once for each row, which fetches its columns
// by name and shares no state with other rows.
class TestProgressRules : public QObject
{
    Q_OBJECT

private slots:
    void progressRecord_data();
    void progressRecord();
};

void TestProgressRules::progressRecord_data()
{
    QTest::addColumn<qulonglong>("bytes");
    QTest::addColumn<uint>("lastMs");
    QTest::addColumn<double>("duration");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<QByteArray>("expected");

    // The suffixes matter: QtTest checks each value's type against its column, so a plain 0 would
    // not do.
    QTest::newRow("start") << 0ull << 0u << 6.02 << false
                           << QByteArray("0.000 kB / 0.00 sec (0.0%)\r");
    QTest::newRow("half way, cut not rounded")
        << 1264ull << 3019u << 6.02 << false << QByteArray("1.234 kB / 3.01 sec (50.1%)\r");
    // 6013 of 6020 ms is 99.88 %, which rounding would turn into 99.9.
    QTest::newRow("last frame before the stated end")
        << 631791ull << 6013u << 6.02 << false << QByteArray("616.983 kB / 6.01 sec (99.8%)\r");
    // 7000 of 6020 ms would be 116 %; 100.0 is kept for complete records.
    QTest::newRow("past the stated duration stays below 100")
        << 2048ull << 7000u << 6.02 << false << QByteArray("2.000 kB / 7.00 sec (99.9%)\r");
    QTest::newRow("complete") << 631791ull << 6013u << 6.02 << true
                              << QByteArray("616.983 kB / 6.01 sec (100.0%)\r");
    QTest::newRow("unknown duration")
        << 631791ull << 6013u << 0.0 << false << QByteArray("616.983 kB / 6.01 sec\r");
    QTest::newRow("complete without duration")
        << 1024ull << 10u << 0.0 << true << QByteArray("1.000 kB / 0.01 sec (100.0%)\r");
    // This byte count does not fit in 32 bits.
    QTest::newRow("five gigabytes, three hours")
        << 5368709120ull << 10800000u << 14400.0 << false
        << QByteArray("5242880.000 kB / 10800.00 sec (75.0%)\r");
}

void TestProgressRules::progressRecord()
{
    QFETCH(qulonglong, bytes);
    QFETCH(uint, lastMs);
    QFETCH(double, duration);
    QFETCH(bool, complete);
    QFETCH(QByteArray, expected);

    // Unqualified, the name would find this slot instead of the function under test.
    QCOMPARE(q(rtmptool::progressRecord(bytes, lastMs, duration, complete)), expected);
}

QTEST_APPLESS_MAIN(TestProgressRules)
#include "tst_rules_progress.moc"
