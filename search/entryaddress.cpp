#include "entryaddress.h"

#include "settings.h"

#include <QString>
#include <QStringView>

using namespace Qt::Literals::StringLiterals;

namespace Search {

namespace {

// A programme's identifier is made of ASCII letters, digits, "-" and "_".
// Anything else came from the page, not from the service's addresses: a ";"
// would add addresses of its own to the address line, a line break or a "/"
// would make an address the RTMP tool refuses.
bool isProgrammeIdentifier(QStringView id)
{
    if (id.isEmpty())
        return false;
    for (const QChar c : id) {
        const char16_t u = c.unicode();
        const bool allowed = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') ||
                             (u >= u'0' && u <= u'9') || u == u'-' || u == u'_';
        if (!allowed)
            return false;
    }
    return true;
}

} // namespace

QString entryToUrl(const QString &entry, const QString &target)
{
    const qsizetype idEnd = entry.indexOf(u'>');
    if (!entry.startsWith(u'<') || idEnd < 0)
        return QString();
    const QStringView id = QStringView(entry).mid(1, idEnd - 1);
    if (!isProgrammeIdentifier(id))
        return QString();
    return Settings::webAddress() + u'/' + target + u'/' + id;
}

} // namespace Search
