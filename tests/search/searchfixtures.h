#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// A saved page of the service, from tests/search/fixtures.
inline QByteArray fixture(const QString &name)
{
    QFile file(QStringLiteral(RIVU_SEARCH_FIXTURES "/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("fixture %s is missing", qPrintable(name));
    return file.readAll();
}
