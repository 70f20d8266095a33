#pragma once

#include <QStringList>

class QString;

namespace Search {

// The result entries of one search result page, in page order, each
// "<identifier> title: description". target is the media kind searched for
// ("video" or "audio"); only links to programmes of that kind are looked at.
QStringList scrapeResults(const QString &page, const QString &target);

} // namespace Search
