#pragma once

#include <QString>

// Where the service lives. Both are fixed when the program is built: the
// program keeps no configuration of its own.
namespace Settings {

// Host (and, for a local service, port) of the web server: programme pages,
// the search pages and the player address.
QString webHost();

// Host (and, for a local service, port) of the RTMP streaming server.
QString rtmpHost();

// The address of the web server at a host, which every address of a page or
// of the player begins with: the service serves its pages over plain HTTP.
// The host is this build's, or one that a test gives to a part that takes it.
inline QString webAddress(const QString &host)
{
    using namespace Qt::Literals::StringLiterals;
    return u"http://"_s + host;
}

inline QString webAddress()
{
    return webAddress(webHost());
}

} // namespace Settings
