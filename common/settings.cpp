/*
 * Serves both hosts from build macros, which must expand to string literals.
 */
#include "settings.h"

namespace Settings {

QString webHost()
{
    return QStringLiteral(RIVU_WEB_HOST);
}

QString rtmpHost()
{
    return QStringLiteral(RIVU_RTMP_HOST);
}

} // namespace Settings
