#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <initializer_list>

// A saved page of the service, from tests/search/fixtures.
inline QByteArray fixture(const QString &name)
{
    QFile file(QStringLiteral(RIVU_SEARCH_FIXTURES "/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("fixture %s is missing", qPrintable(name));
    return file.readAll();
}

// Entries as written in a test's source (UTF-8).
inline QStringList strings(std::initializer_list<const char *> texts)
{
    QStringList list;
    for (const char *text : texts)
        list << QString::fromUtf8(text);
    return list;
}

// The entries of page-worked-example.html, searched for video.
inline QStringList workedExampleEntries()
{
    return {QStringLiteral("<1001> Säätiedote: Öinen sää"),
            QStringLiteral("<1002> Uutiset: Iltapäivän uutiset &amp; sää")};
}

// The entries of page-audio-results.html, searched for audio.
inline QStringList audioResultsEntries()
{
    return {QStringLiteral("<a-2207> Aamun Äänet: Linnunlaulua ja <b>höyryä</b> kahvista"),
            QStringLiteral("<a-2208> Öljy &amp; vesi: ")};
}
