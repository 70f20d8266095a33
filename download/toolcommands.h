#pragma once

#include <QString>
#include <QStringList>

// The command lines of the tools a download job runs and the names of the
// files it handles. Every address and file name is exactly one argument.
namespace ToolCommands {

// The RTMP tool: the service's stream and player, and the programme page.
QString rtmpProgram();
QStringList rtmpArguments(const QString &pageUrl);

// The converter copies both streams of the saved FLV into an MP4 file at
// `output`. Both names go through the converter's "file:" protocol, so that a
// name beginning with "-" or holding "name:" is never read as an option or
// another protocol; the format is given because `output` is a temporary name
// whose extension says nothing. `output` must be a file that the job has
// just made for it: the converter writes over it (-y), and only over it.
QString converterProgram();
QStringList converterArguments(const QString &input, const QString &output);

// The saved file of the RTMP tool, from the stem of its name ("abc." for
// "abc.flv"), relative to the job's working directory.
QString savedFile(const QString &stem);

// Where the programme ends up: the output folder, a "/" only when the folder
// is given, and the stem with "mp4". The folder is used as the user typed it.
// A file already under that name is never replaced: the programme takes the
// first free one of "NAME.mp4", "NAME (2).mp4", "NAME (3).mp4"..., and
// `number` picks among them (1 is the plain name).
QString outputFile(const QString &folder, const QString &stem, int number = 1);

// The name the output is written under until it is complete, beside it.
QString partialFile(const QString &output);

} // namespace ToolCommands
