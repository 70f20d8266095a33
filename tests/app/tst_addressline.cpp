// The address line as users fill it: what counts as a programme, which
// address the tool gets for it, and where the rest of the line begins.
#include "addressline.h"
#include "settings.h"

#include <QtTest>

using namespace Qt::Literals::StringLiterals;

// Checks AddressLine::count() and AddressLine::next() against the same table, so that the two
// agree on what a programme is.
class TestAddressLine : public QObject
{
    Q_OBJECT

private slots:
    void line_data();
    void line();
};

void TestAddressLine::line_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("first"); // null: no programme
    QTest::addColumn<QString>("rest");  // null: nothing after the first's ";"

    // Built from the configured host, so the rows below hold whatever host the settings give.
    const QString page = u"http://"_s + Settings::webHost() + u"/video/1001"_s;
    QTest::newRow("one address") << page << 1 << page << QString();
    QTest::newRow("empty line") << QString() << 0 << QString() << QString();
    QTest::newRow("blanks, tabs and a line feed") << u" \t\n "_s << 0 << QString() << QString();
    QTest::newRow("separators alone") << u";;; ;"_s << 0 << QString() << QString();
    QTest::newRow("A ; B ;") << u"A ; B ;"_s << 2 << u"A"_s << u" B ;"_s;
    // The empty pieces before A are skipped and not counted: A is found at index 4, and the rest
    // begins after its separator, at index 6.
    QTest::newRow("empty pieces first") << u" ; ;A;B"_s << 2 << u"A"_s << u"B"_s;
    QTest::newRow("no-break spaces pasted from a page")
        << u"\u00a0"_s + page + u"\u00a0;"_s << 1 << page << QString();
    QTest::newRow("blanks inside an address stay")
        << u"http://x/video/a b"_s << 1 << u"http://x/video/a b"_s << QString();
    QTest::newRow("the service over https")
        << u" https://"_s + Settings::webHost() + u"/audio/2001 "_s << 1
        << u"http://"_s + Settings::webHost() + u"/audio/2001"_s << QString();
    // Scheme and host match in any case, and the result carries the host as the settings spell it.
    QTest::newRow("https in capitals, the host too")
        << u"HTTPS://"_s + Settings::webHost().toUpper() + u"/video/1001"_s << 1 << page
        << QString();
    QTest::newRow("https of another host stays")
        << u"https://muu.example/video/1"_s << 1 << u"https://muu.example/video/1"_s << QString();
    // The whole host has to match; a common beginning is not enough for the change to http.
    QTest::newRow("https of a host that only begins like the service's stays")
        << u"https://"_s + Settings::webHost() + u".muu.example/video/1"_s << 1
        << u"https://"_s + Settings::webHost() + u".muu.example/video/1"_s << QString();
    QTest::newRow("anything else is passed on as it stands")
        << u"ftp://x/1; www.x/video/2"_s << 2 << u"ftp://x/1"_s << u" www.x/video/2"_s;
}

void TestAddressLine::line()
{
    QFETCH(QString, line);
    QFETCH(int, count);
    QFETCH(QString, first);
    QFETCH(QString, rest);

    QCOMPARE(AddressLine::count(line), count);
    const AddressLine::Next next = AddressLine::next(line);
    // A null first means that no programme is expected, so the test is isNull() and not isEmpty().
    QCOMPARE(next.found, !first.isNull());
    QCOMPARE(next.address, first.isNull() ? QString() : first);
    // QString compares null and empty as equal, so a line that ends right after the separator
    // passes with a negative restFrom as well as with one at the line's length.
    QCOMPARE(next.restFrom < 0 ? QString() : line.mid(next.restFrom), rest);
    // What follows the first programme holds the others.
    if (next.found && next.restFrom >= 0)
        QCOMPARE(AddressLine::count(line.mid(next.restFrom)), count - 1);
}

// No application object is created here, so nothing this test calls may depend on one.
QTEST_APPLESS_MAIN(TestAddressLine)
#include "tst_addressline.moc"
