// libFuzzer target for the result page scraper. Every input is a page (the
// fetch tool's raw output) and is scanned for both media kinds. Besides
// crashes, hangs and sanitizer reports it catches any difference from the
// plain form of the scan below, an address made of anything but the entry's
// own programme, and output that grows faster than the page.
#include "childoutput.h"
#include "entryaddress.h"
#include "scraper.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace Qt::Literals::StringLiterals;

namespace {

// The scan in its plain form: it cuts the text's front off after each marker
// and record and searches the rest afresh, which takes time quadratic in the
// page's length but is easy to check against the page's rules. Records whose
// pieces are missing or out of order give no entry. Positions are relative to
// the text that is left; a search that finds nothing gives -1, and cutting off
// a negative count cuts nothing.
QStringList plainScan(QString text, const QString &target)
{
    const QString marker = u"href=\"/"_s + target + u'/';
    const qsizetype step = marker.size();
    QStringList entries;
    qsizetype e = text.indexOf(marker);
    while (e != -1) {
        text.remove(0, e + step);
        qsizetype p = text.indexOf(marker);
        if (p == -1)
            break;
        p = text.indexOf(marker, p + step);
        if (p == -1)
            break;
        p = text.indexOf(marker, p + step);
        if (p == -1)
            break;
        const qsizetype lt = text.indexOf(u'<', p);
        const qsizetype gt = text.indexOf(u'>', p);
        const qsizetype j = text.indexOf(u'>', p + step);
        const qsizetype u = text.indexOf(u"<p>"_s, p + step);
        const qsizetype k = text.indexOf(u"p>"_s, u + 3);
        if (lt != -1 && gt != -1 && j != -1 && u != -1 && k != -1 && lt - gt - 1 >= 0 &&
            j - p - step - 1 >= 0 && k - u - 5 >= 0) {
            QString title = text.mid(gt + 1, lt - gt - 1);
            QString description = text.mid(u + 3, k - u - 5);
            for (QString *piece : {&description, &title}) {
                piece->replace(u"&ouml;"_s, QString(QChar(0x00F6)));
                piece->replace(u"&auml;"_s, QString(QChar(0x00E4)));
                piece->replace(u"&Auml;"_s, QString(QChar(0x00C4)));
                piece->replace(u"&Ouml;"_s, QString(QChar(0x00D6)));
            }
            entries << u'<' + text.mid(p + step, j - p - step - 1) + u"> "_s + title + u": "_s +
                           description;
        }
        text.remove(0, k);
        e = text.indexOf(marker);
    }
    return entries;
}

[[noreturn]] void fail(const char *what, const QString &target, const QStringList &entries)
{
    std::fprintf(stderr, "scraper, target %s: %s\n", qPrintable(target), what);
    for (const QString &entry : entries)
        std::fprintf(stderr, "  entry: %s\n", qPrintable(entry));
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QRegularExpression plainIdentifier(
        QRegularExpression::anchoredPattern(u"[A-Za-z0-9_-]+"_s));
    const QString page = ChildOutput::textOfRead(
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size)));
    for (const QString &target : {u"video"_s, u"audio"_s}) {
        const QStringList entries = Search::scrapeResults(page, target);
        if (entries != plainScan(page, target))
            fail("differs from the plain scan", target, entries);
        qsizetype total = 0;
        for (const QString &entry : entries) {
            total += entry.size();
            // An entry adds the address of its own programme, or nothing when
            // its identifier could smuggle in more (a ";", a line break).
            const QString id = entry.mid(1, entry.indexOf(u'>') - 1);
            const QString address = Search::entryToUrl(entry, target);
            if (plainIdentifier.match(id).hasMatch()
                    ? !address.endsWith(u'/' + target + u'/' + id) || address.contains(u';')
                    : !address.isEmpty())
                fail("an entry adds an address not its own", target, entries);
        }
        // Each entry takes its pieces from a stretch of the page of its own.
        if (total > page.size() + 5 * entries.size())
            fail("the entries are longer than the page", target, entries);
    }
    return 0;
}
