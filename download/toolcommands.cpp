/*
 * Builds argument lists and file names from plain strings, keeping no state and touching no file.
 * The two program names are also quoted in the failure texts of ToolOutput. A stem brings its own
 * final dot, so savedFile and outputFile append a bare extension to it.
 */
#include "toolcommands.h"

#include "settings.h"

using namespace Qt::Literals::StringLiterals;

namespace ToolCommands {

QString rtmpProgram()
{
    return u"rtmpdump-rivu"_s;
}

QStringList rtmpArguments(const QString &pageUrl)
{
    return {u"--rtmp"_s,       u"rtmp://"_s + Settings::rtmpHost() + u"/TuvilaServer"_s,
            u"--swfUrl"_s,     Settings::webAddress() + u"/player/Application.swf?build=1"_s,
            u"--timeout"_s,    u"60"_s,
            u"--autoResume"_s, u"5"_s,
            u"--pageUrl"_s,    pageUrl};
}

QString converterProgram()
{
    return u"ffmpeg"_s;
}

QStringList converterArguments(const QString &input, const QString &output)
{
    // The codec and format options stand after the input because ffmpeg applies options to the
    // next file named.
    return {u"-y"_s,      u"-nostdin"_s, u"-i"_s, u"file:"_s + input, u"-vcodec"_s,       u"copy"_s,
            u"-acodec"_s, u"copy"_s,     u"-f"_s, u"mp4"_s,           u"file:"_s + output};
}

QString savedFile(const QString &stem)
{
    return stem + u"flv"_s;
}

QString outputFile(const QString &folder, const QString &stem, int number)
{
    QString name = stem;
    if (number > 1) {
        // The number goes before the extension's dot, where a file manager
        // puts it too.
        const QString mark = u" (%1)"_s.arg(number);
        // Number 2 turns "abc." into "abc (2).", which becomes "abc (2).mp4" below.
        if (name.endsWith(u'.'))
            name.insert(name.size() - 1, mark);
        else
            name += mark;
    }
    name += u"mp4"_s;
    // A "/" put before the name here would point at the root folder instead of the working
    // directory.
    if (folder.isEmpty())
        return name;
    return folder + u'/' + name;
}

QString partialFile(const QString &output)
{
    return output + u".part"_s;
}

} // namespace ToolCommands
