#pragma once

// The arguments with which the program runs rtmpdump-rivu for a programme
// page of `server`, but with the test's own --timeout and --autoResume, and
// the stream from `rtmpHost` (a proxy in front of the server's RTMP port)
// when one is given.
#include "rtmpserver.h"

#include <QString>
#include <QStringList>

inline QStringList toolArguments(const RtmpServer &server, const QString &kind, const QString &id,
                                 int timeout, int autoResume, const QString &rtmpHost = QString())
{
    const QString web = server.webHost();
    return {QStringLiteral("--rtmp"),
            rtmpHost.isEmpty() ? server.rtmpUrl()
                               : QStringLiteral("rtmp://%1/TuvilaServer").arg(rtmpHost),
            QStringLiteral("--swfUrl"),
            QStringLiteral("http://%1/player/Application.swf?build=1").arg(web),
            QStringLiteral("--timeout"),
            QString::number(timeout),
            QStringLiteral("--autoResume"),
            QString::number(autoResume),
            QStringLiteral("--pageUrl"),
            QStringLiteral("http://%1/%2/%3").arg(web, kind, id)};
}
