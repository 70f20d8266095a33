/*
 * Cuts the address line at ";" and hands out its programmes one at a time. count() and next() skip
 * blank pieces by the same test, so next() finds a programme exactly when count() is above zero.
 * No position is kept between calls: the caller cuts the line at restFrom and asks again.
 */
#include "addressline.h"

#include "settings.h"

#include <QList>
#include <QStringView>

using namespace Qt::Literals::StringLiterals;

namespace AddressLine {

int count(const QString &line)
{
    int programmes = 0;
    for (const QStringView piece : QStringView(line).split(u';')) {
        if (!piece.trimmed().isEmpty())
            ++programmes;
    }
    return programmes;
}

Next next(const QString &line)
{
    Next found;
    qsizetype from = 0;
    while (from <= line.size()) {
        const qsizetype separator = line.indexOf(u';', from);
        const qsizetype end = separator < 0 ? line.size() : separator;
        const QString piece = line.mid(from, end - from);
        if (!piece.trimmed().isEmpty()) {
            found.found = true;
            found.address = programmeAddress(piece);
            // For ";a;b" the blank first piece is skipped and restFrom is 3, where "b" begins; for
            // "a;" it is 2, the line's size, so the rest is empty although not -1.
            found.restFrom = separator < 0 ? -1 : separator + 1;
            return found;
        }
        if (separator < 0)
            break;
        from = separator + 1;
    }
    return found;
}

QString programmeAddress(const QString &piece)
{
    const QString address = piece.trimmed();
    // The service's pages are the same over https; the tool knows them by
    // their http:// address, which the rest of the program builds too.
    const QString secure = u"https://"_s;
    // The slash closes the host name, so a longer host that merely begins with the same letters is
    // not rewritten.
    const QString page = Settings::webHost() + u'/';
    if (address.startsWith(secure, Qt::CaseInsensitive) &&
        QStringView(address).mid(secure.size()).startsWith(page, Qt::CaseInsensitive))
        return Settings::webAddress() + address.mid(secure.size() + Settings::webHost().size());
    return address;
}

} // namespace AddressLine
