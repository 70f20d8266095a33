/*
 * Holds both hosts in function-local statics that the setter overwrites; the getters return
 * copies, so only later calls see a change.
 */
#include "settings_testing.h"
#include "settings.h"

namespace Settings {

namespace {
QString &testWebHost()
{
    // Built on first call, so static initialisation order cannot matter.
    static QString host = QStringLiteral("127.0.0.1");
    return host;
}
QString &testRtmpHost()
{
    static QString host = QStringLiteral("127.0.0.1");
    return host;
}
} // namespace

void setHostsForTesting(const QString &webHost, const QString &rtmpHost)
{
    testWebHost() = webHost;
    testRtmpHost() = rtmpHost;
}

QString webHost()
{
    return testWebHost();
}

QString rtmpHost()
{
    return testRtmpHost();
}

} // namespace Settings
