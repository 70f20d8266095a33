#pragma once

#include <QString>

namespace Settings {

// Only in the test build of the settings (target rivu_common_testing): points
// webHost() and rtmpHost() at a service that a test started on ports of its
// own choosing. The program's own build has the values compiled in.
void setHostsForTesting(const QString &webHost, const QString &rtmpHost);

} // namespace Settings
