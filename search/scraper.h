#pragma once

#include <QStringList>

class QByteArray;
class QString;

// The page text of the fetch tool's standard output: one character per byte
// (Latin-1), ending before the first zero byte.
QString resultPageText(const QByteArray &output);

// The result entries of one search result page, in page order, each
// "<identifier> title: description". target is the media kind searched for
// ("video" or "audio"); only links to programmes of that kind are looked at.
QStringList scrapeResults(const QString &page, const QString &target);
