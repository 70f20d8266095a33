// The result page scraper: which entries a page gives, for the pages the
// service writes and for damaged ones, and that the work grows in step with
// the page.
#include "childoutput.h"
#include "scraper.h"

#include <QElapsedTimer>
#include <QtTest>

#include "searchfixtures.h"

#include <functional>

using namespace Qt::Literals::StringLiterals;

class TestScraper : public QObject
{
    Q_OBJECT

private slots:
    void workedExample();
    void fixturePages_data();
    void fixturePages();
    void pages_data();
    void pages();
    void workGrowsWithThePage_data();
    void workGrowsWithThePage();
};

namespace {

// A record as the service writes it: the picture link, the "Katso" and
// "Tiedot" links, the title link and the description paragraph.
QString record(const QString &id, const QString &title, const QString &description,
               const QString &target = u"video"_s)
{
    const QString link = u"<a href=\"/%1/%2\">"_s.arg(target, id);
    return u"<li>%1<img src=\"/kuva/%2.jpg\"></a>\n"
           "%1Katso</a> %1Tiedot</a>\n"
           "<h3>%1%3</a></h3>\n"
           "<p>%4</p></li>\n"_s.arg(link, id, title, description);
}

// count programme links, each with its own text.
QString links(int count, const QString &id = u"1"_s)
{
    QString text;
    for (int i = 0; i < count; ++i)
        text += u"<a href=\"/video/%1\">linkki %2</a>\n"_s.arg(id).arg(i + 1);
    return text;
}

} // namespace

void TestScraper::workedExample()
{
    const QString page = ChildOutput::textOfRead(fixture(u"page-worked-example.html"_s));
    QCOMPARE(Search::scrapeResults(page, u"video"_s), workedExampleEntries());
    QCOMPARE(Search::scrapeResults(page, u"audio"_s), QStringList());
}

void TestScraper::fixturePages_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("page without results")
        << u"page-no-results.html"_s << u"video"_s << QStringList();
    QTest::newRow("audio results in a whole page")
        << u"page-audio-results.html"_s << u"audio"_s << audioResultsEntries();
    QTest::newRow("one video link on an audio page")
        << u"page-audio-results.html"_s << u"video"_s << QStringList();
}

void TestScraper::fixturePages()
{
    QFETCH(QString, file);
    QFETCH(QString, target);
    QFETCH(QStringList, expected);
    QCOMPARE(Search::scrapeResults(ChildOutput::textOfRead(fixture(file)), target), expected);
}

void TestScraper::pages_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QStringList>("expected");

    const QString video = u"video"_s;
    const QString minimal = links(3) + u"<a href=\"/video/1\">T</a><p>D</p>"_s;

    QTest::newRow("empty page") << QString() << video << QStringList();
    QTest::newRow("no programme link")
        << u"<html><p>Ei tuloksia</p></html>"_s << video << QStringList();
    QTest::newRow("one link") << links(1) + u"<p>D</p>"_s << video << QStringList();
    QTest::newRow("two links") << links(2) + u"<p>D</p>"_s << video << QStringList();
    QTest::newRow("three links") << links(3) + u"<p>D</p>"_s << video << QStringList();
    QTest::newRow("four links make a record") << minimal << video << strings({"<1> T: D"});
    QTest::newRow("links of the other kind are not counted")
        << record(u"5"_s, u"Uutiset"_s, u"V"_s) + record(u"a1"_s, u"Radio"_s, u"A"_s, u"audio"_s)
        << u"audio"_s << strings({"<a1> Radio: A"});
    QTest::newRow("records are counted in fours")
        << links(3, u"1"_s) + u"<p>D1</p>\n"_s + record(u"2"_s, u"T2"_s, u"D2"_s) << video
        << strings({"<2> : D2"});
    QTest::newRow("other character references stay")
        << record(u"7"_s, u"Tom &amp; Jerry &quot;x&quot;"_s, u"&lt;b&gt; &auml &AUML; &#228;"_s)
        << video << strings({"<7> Tom &amp; Jerry &quot;x&quot;: &lt;b&gt; &auml &AUML; &#228;"});
    QTest::newRow("the four letters")
        << record(u"8"_s, u"&Auml;&Ouml;&auml;&ouml;"_s, u"&ouml;&auml;&Auml;&Ouml;"_s) << video
        << QStringList{u"<8> ÄÖäö: öäÄÖ"_s};
    QTest::newRow("markup stays in the description")
        << record(u"9"_s, u"T"_s, u"Alku <b>lihava</b> <a href=\"/x\">linkki</a> loppu"_s) << video
        << strings({"<9> T: Alku <b>lihava</b> <a href=\"/x\">linkki</a> loppu"});
    QTest::newRow("a tag ending in p> ends the description")
        << record(u"10"_s, u"Fysiikka"_s, u"E = mc<sup>2</sup>"_s) << video
        << strings({"<10> Fysiikka: E = mc<"});
    QTest::newRow("empty title and description")
        << record(u"11"_s, QString(), QString()) << video << strings({"<11> : "});
    QTest::newRow("attributes after the address join the identifier")
        << links(3) + u"<a href=\"/video/12\" class=\"o\">T</a><p>D</p>"_s << video
        << strings({"<12\" class=\"o> T: D"});
    QTest::newRow("record without a paragraph takes the next one's")
        << links(3) + u"<a href=\"/video/1\">T1</a>\n"_s + record(u"2"_s, u"T2"_s, u"D2"_s) << video
        << strings({"<1> T1: D2"});

    // Damaged records give no entry; the scan ends and keeps the records
    // that are whole.
    QTest::newRow("title link without its tag end")
        << links(3) + u"<a href=\"/video/1"_s << video << QStringList();
    QTest::newRow("title without a following tag")
        << links(3) + u"<a href=\"/video/1\">T"_s << video << QStringList();
    QTest::newRow("no paragraph after the title")
        << links(3) + u"<a href=\"/video/1\">T</a>"_s << video << QStringList();
    QTest::newRow("paragraph never closed")
        << links(3) + u"<a href=\"/video/1\">T</a><p>D"_s << video << QStringList();
    QTest::newRow("whole record, then a damaged one")
        << record(u"1"_s, u"T1"_s, u"D1"_s) + links(3) + u"<a href=\"/video/2\">T2</a><p>D2"_s
        << video << strings({"<1> T1: D1"});
    QTest::newRow("tag inside the title link, then a whole record")
        << links(3) + u"<a href=\"/video/1<b>\">T</a><p>D</p>\n"_s +
               record(u"2"_s, u"T2"_s, u"D2"_s)
        << video << strings({"<2> T2: D2"});
    QTest::newRow("link without an identifier, then a whole record")
        << links(3) + u"<a href=\"/video/>T</a><p>D</p>\n"_s + record(u"2"_s, u"T2"_s, u"D2"_s)
        << video << strings({"<2> T2: D2"});
    QTest::newRow("paragraph closed at once, then a whole record")
        << links(3) + u"<a href=\"/video/1\">T</a><p>p>\n"_s + record(u"2"_s, u"T2"_s, u"D2"_s)
        << video << strings({"<2> T2: D2"});
}

void TestScraper::pages()
{
    QFETCH(QString, page);
    QFETCH(QString, target);
    QFETCH(QStringList, expected);
    QCOMPARE(Search::scrapeResults(page, target), expected);
}

void TestScraper::workGrowsWithThePage_data()
{
    QTest::addColumn<QString>("unit");
    QTest::addColumn<int>("expectedEntries");
    QTest::addColumn<int>("units"); // in the smaller page, some 30 000 characters

    QTest::newRow("whole records")
        << record(u"1001"_s, u"S&auml;&auml;tiedote"_s, u"&Ouml;inen s&auml;&auml;"_s) << 1 << 150;
    // Each record lacks everything after its title, so every one of them sends
    // the searches for its tags and paragraph to the end of the page.
    QTest::newRow("links only") << u"href=\"/video/"_s << 0 << 2000;
    QTest::newRow("titles without paragraphs") << links(4) + u"<h3>otsikko</h3>\n"_s << 0 << 200;
}

// A page ten times as long takes about ten times as long to scan. A scan that
// cuts the page's front off again and again, or searches to the end of the page
// once per record, takes a hundred times as long and fails this. The pages are
// small enough for the processor's caches, so that the larger one is not slower
// for its size alone; each time is the fastest of several rounds, and a
// comparison that other work on the machine spoiled is made again: a scan that
// is not linear fails every one.
void TestScraper::workGrowsWithThePage()
{
    QFETCH(QString, unit);
    QFETCH(int, expectedEntries);
    QFETCH(int, units);

    const QString small = unit.repeated(units);
    const QString large = unit.repeated(10 * units);
    const auto fastest = [](const std::function<void()> &work) {
        qint64 best = std::numeric_limits<qint64>::max();
        QElapsedTimer spent;
        spent.start();
        for (int round = 0; round < 3 || (round < 200 && spent.elapsed() < 50); ++round) {
            QElapsedTimer clock;
            clock.start();
            work();
            best = std::min(best, clock.nsecsElapsed());
        }
        return best;
    };
    qsizetype smallCount = -1;
    qsizetype largeCount = -1;
    QStringList ratios;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const qint64 smallTime =
            fastest([&] { smallCount = Search::scrapeResults(small, u"video"_s).size(); });
        const qint64 largeTime =
            fastest([&] { largeCount = Search::scrapeResults(large, u"video"_s).size(); });
        QCOMPARE(smallCount, qsizetype(expectedEntries) * units);
        QCOMPARE(largeCount, qsizetype(expectedEntries) * units * 10);

        const double ratio = double(largeTime) / double(std::max<qint64>(smallTime, 1));
        qInfo("%s: %lld chars in %.3f ms, %lld chars in %.3f ms, ratio %.1f",
              QTest::currentDataTag(), qlonglong(small.size()), smallTime / 1e6,
              qlonglong(large.size()), largeTime / 1e6, ratio);
        if (ratio < 30)
            return;
        ratios << QString::number(ratio, 'f', 1);
    }
    QFAIL(qPrintable(u"ten times the page took %1 times as long"_s.arg(ratios.join(u", "_s))));
}

QTEST_APPLESS_MAIN(TestScraper)
#include "tst_scraper.moc"
