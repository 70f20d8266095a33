#include "fetchcommand.h"

#include "settings.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

using namespace Qt::Literals::StringLiterals;

namespace Search {

namespace {

QString pathSegment(const QString &word)
{
    QByteArray segment = QUrl::toPercentEncoding(word);
    // "." and ".." are left alone by the encoding, as dots are unreserved, but
    // as whole segments they mean "this" and "the parent" folder, and fetch
    // tools resolve them before asking. Encoded, they stay a word.
    if (segment == "." || segment == "..")
        segment.replace(".", "%2E");
    return QString::fromLatin1(segment);
}

} // namespace

QString fetchProgram()
{
    return u"wget"_s;
}

QString searchPageAddress(const QString &webHost, const QString &searchWord, const QString &target)
{
    return Settings::webAddress(webHost) + u"/haku//uusimmat/hakusana/"_s +
           pathSegment(searchWord) + u"/media/"_s + target;
}

QStringList fetchArguments(const QString &pageAddress)
{
    return {u"--user-agent=Mozilla/5.0 (Windows; U; Windows NT 6.1; en-US) "
            "AppleWebKit/530.5 (KHTML, like Gecko) Chrome/2.0.172.39 "
            "Safari/530.5"_s,
            u"--quiet"_s, u"-O"_s, u"-"_s, pageAddress};
}

} // namespace Search
