#pragma once

#include <QStringList>

class QString;

namespace Search {

// The program that fetches the search page, found by the usual program search.
QString fetchProgram();

// Address of the service's page of the newest programmes of one media kind
// ("video" or "audio") that match a search word. The word goes in as one path
// segment, percent-encoded from UTF-8 with only the unreserved characters of
// URLs left as they are, so that no word ("/", "?", "#", "%", "..", blanks)
// can change which page is asked for.
QString searchPageAddress(const QString &webHost, const QString &searchWord, const QString &target);

// Arguments of the fetch program: the browser identification the service is
// asked with, no messages of the tool's own, and the page on standard output.
QStringList fetchArguments(const QString &pageAddress);

} // namespace Search
