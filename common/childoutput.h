#pragma once

#include <QString>

class QByteArray;

// Reading what a child process writes (the fetch tool's result page, the
// download tools' progress and errors).
namespace ChildOutput {

// The text of one read of a child's output: one character per byte
// (Latin-1), so that the bytes stay exact whatever encoding the tool wrote in,
// ending at the first zero byte of the read.
QString textOfRead(const QByteArray &bytes);

} // namespace ChildOutput
