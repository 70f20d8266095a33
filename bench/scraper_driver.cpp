// bench-scraper: the result page scraper on a page of N records in the
// service's layout (four links to the programme, the title on the fourth,
// the description in the paragraph after it, Finnish letters as character
// references), scraped R times.
//
//   bench-scraper --records N [--runs R]
//
// Prints one JSON object on standard output: records, page_chars, entries
// (found by the last run; must equal records) and times_s (one per run).
// Exit code 0 when every record was found, 1 otherwise, 2 on bad arguments.
#include "childoutput.h"
#include "driver.h"
#include "scraper.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>

using namespace Qt::Literals::StringLiterals;

namespace {

QString resultPage(int records)
{
    QString page = u"<html><head><title>Haku</title></head><body><ul class=\"tulokset\">\n"_s;
    for (int i = 0; i < records; ++i) {
        const QString id = QString::number(100000 + i);
        const QString link = u"<a href=\"/video/"_s + id + u"\">"_s;
        page += u"<li>"_s + link + u"<img src=\"/kuva/"_s + id + u".jpg\"></a>\n"_s + link +
                u"Katso</a> "_s + link + u"Tiedot</a>\n<h3>"_s + link + u"S&auml;&auml;tiedote "_s +
                id + u"</a></h3>\n"_s +
                u"<p>&Ouml;inen s&auml;&auml; ja p&auml;iv&auml;n uutiset, osa "_s + id +
                u"</p></li>\n"_s;
    }
    page += u"</ul></body></html>\n"_s;
    return page;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QCommandLineOption records(u"records"_s, u"records on the page"_s, u"n"_s);
    const QCommandLineOption runs(u"runs"_s, u"how many times to scrape it"_s, u"r"_s, u"5"_s);
    Bench::CommandLine args("bench-scraper");
    if (!args.parse(app, {records, runs}, {records}))
        return 2;
    const int count = args.number(records);
    const int repeat = args.number(runs);
    if (count <= 0 || repeat <= 0)
        return args.refuse("--records and --runs need positive numbers");

    // The page as the dialog has it: the fetch tool's bytes, one character
    // per byte.
    const QString page = ChildOutput::textOfRead(resultPage(count).toLatin1());
    QJsonArray times;
    qsizetype entries = 0;
    for (int r = 0; r < repeat; ++r) {
        QElapsedTimer clock;
        clock.start();
        const QStringList found = Search::scrapeResults(page, u"video"_s);
        times.append(double(clock.nsecsElapsed()) / 1e9);
        entries = found.size();
    }

    QJsonObject result;
    result[u"records"_s] = count;
    result[u"page_chars"_s] = double(page.size());
    result[u"entries"_s] = double(entries);
    result[u"times_s"_s] = times;
    Bench::printResult(result);
    return entries == count ? 0 : 1;
}
