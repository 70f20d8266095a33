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

} // namespace Settings
