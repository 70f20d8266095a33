#include "scraper.h"

#include <QString>
#include <QStringView>

using namespace Qt::Literals::StringLiterals;

// How a result page is read
//
// Each programme on the page is a record that links to the programme's page
// four times with the same kind of link, href="/<target>/<identifier>": twice
// on the picture and the "Katso"/"Tiedot" links, a third time on the picture
// line before them (the first of the four), and the fourth time on the title.
// The scan counts the links in groups of four from the start of the page and
// reads the record from the fourth one:
//
//   <a href="/video/1001">S&auml;&auml;tiedote</a> ... <p>&Ouml;inen s&auml;&auml;</p>
//             ^ title link  ^ title, up to the next tag   ^ description, up to "</p>"
//
// The identifier runs from the end of the link marker to the character before
// the link tag's ">" (the attribute's closing quote). The description is the
// text between the first "<p>" after the title link and the "</" before the
// first "p>" after that. After a record the scan goes on from that "p>".
//
// Only the four character references of the Finnish letters are decoded; any
// other reference, and markup inside the paragraph, stays in the entry.
//
// A record that runs out of page before its title's tags, its identifier's end
// or its description's paragraph is found, or whose pieces come in an order
// that leaves no text between them, gives no entry: those are damaged pages,
// and their "entries" would be arbitrary stretches of the page. The scan then
// goes on from the same place a complete record would have led it to, so the
// records around a damaged one come out as they always do.

namespace Search {

namespace {

// The first occurrence of needle in text at or after a position, with the
// last answer kept. The scan's questions to each needle come from positions
// that move forward, so the page is searched about once per needle and the
// whole scan stays linear in the page's length even on pages where the texts
// that a record needs are missing: there a search from scratch would run to
// the end of the page once per record. A question from further back is
// searched afresh; the scan asks one only of the links, after a record without
// the end of a paragraph, and then from just past that record's first link, so
// no stretch of the page is searched more than a few times.
class NextOccurrence
{
public:
    NextOccurrence(QStringView text, QStringView needle) : text(text), needle(needle) {}

    // The first occurrence at or after from, or -1 when there is none.
    qsizetype atOrAfter(qsizetype from)
    {
        const bool known = askedFrom >= 0 && from >= askedFrom && (hit < 0 || hit >= from);
        if (!known) {
            askedFrom = from;
            hit = text.indexOf(needle, from);
        }
        return hit;
    }

private:
    QStringView text;
    QStringView needle;
    qsizetype askedFrom = -1;
    qsizetype hit = -1;
};

void decodeFinnishLetters(QString &text)
{
    text.replace(u"&ouml;"_s, QString(QChar(0x00F6)));
    text.replace(u"&auml;"_s, QString(QChar(0x00E4)));
    text.replace(u"&Auml;"_s, QString(QChar(0x00C4)));
    text.replace(u"&Ouml;"_s, QString(QChar(0x00D6)));
}

} // namespace

QStringList scrapeResults(const QString &page, const QString &target)
{
    const QString marker = u"href=\"/"_s + target + u'/';
    const qsizetype markerLength = marker.size();

    NextOccurrence links(page, marker);
    NextOccurrence tagStarts(page, u"<");
    NextOccurrence tagEnds(page, u">");
    NextOccurrence paragraphs(page, u"<p>");
    NextOccurrence paragraphEnds(page, u"p>");

    QStringList entries;
    // Everything before start has been read.
    qsizetype start = 0;
    for (qsizetype first = links.atOrAfter(start); first >= 0; first = links.atOrAfter(start)) {
        start = first + markerLength;
        const qsizetype second = links.atOrAfter(start);
        if (second < 0)
            break;
        const qsizetype third = links.atOrAfter(second + markerLength);
        if (third < 0)
            break;
        const qsizetype title = links.atOrAfter(third + markerLength);
        if (title < 0)
            break;

        const qsizetype titleEnd = tagStarts.atOrAfter(title);
        const qsizetype titleStart = tagEnds.atOrAfter(title);
        const qsizetype idStart = title + markerLength;
        const qsizetype idEnd = tagEnds.atOrAfter(idStart);
        const qsizetype paragraph = paragraphs.atOrAfter(idStart);
        // Without a paragraph the end is looked for from two characters into
        // the unread text, where a complete record's search would have begun
        // had its paragraph started there.
        const qsizetype paragraphEnd =
            paragraphEnds.atOrAfter(paragraph >= 0 ? paragraph + 3 : start + 2);

        const qsizetype titleLength = titleEnd - titleStart - 1;
        const qsizetype idLength = idEnd - idStart - 1;
        const qsizetype descriptionLength = paragraphEnd - paragraph - 5;
        const bool complete = titleEnd >= 0 && titleStart >= 0 && idEnd >= 0 && paragraph >= 0 &&
                              paragraphEnd >= 0 && titleLength >= 0 && idLength >= 0 &&
                              descriptionLength >= 0;
        if (complete) {
            QString titleText = page.mid(titleStart + 1, titleLength);
            QString description = page.mid(paragraph + 3, descriptionLength);
            decodeFinnishLetters(description);
            decodeFinnishLetters(titleText);
            entries << u'<' + page.mid(idStart, idLength) + u"> "_s + titleText + u": "_s +
                           description;
        }
        if (paragraphEnd >= 0)
            start = paragraphEnd;
    }
    return entries;
}

} // namespace Search
