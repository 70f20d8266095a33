/*
 * Turns a child's raw bytes into text and keeps no state between reads.
 */
#include "childoutput.h"

#include <QByteArray>

namespace ChildOutput {

QString textOfRead(const QByteArray &bytes)
{
    const qsizetype zero = bytes.indexOf('\0');
    // A negative index means no zero byte, so everything is kept.
    return QString::fromLatin1(zero < 0 ? bytes : bytes.left(zero));
}

} // namespace ChildOutput
