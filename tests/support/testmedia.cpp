#include "testmedia.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace {

bool run(const QString &program, const QStringList &args, QByteArray *out, QString *error,
         int timeoutMs = 60000)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        *error = program + QStringLiteral(" did not finish in time");
        return false;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error = program + QStringLiteral(" failed: ") +
                 QString::fromLocal8Bit(p.readAllStandardError());
        return false;
    }
    if (out)
        *out = p.readAllStandardOutput();
    return true;
}

using TestMedia::MediaRecipe;

// ffmpeg's arguments for the recipe, the output file last.
QStringList ffmpegArgs(const QString &path, const MediaRecipe &recipe)
{
    const QString seconds = QString::number(recipe.seconds);
    QStringList args = {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-nostdin"),
                        QStringLiteral("-y")};
    if (recipe.video) {
        // The noise changes every frame, so that each picture costs what a
        // real one does and no two frames are alike.
        args << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
             << (recipe.broadcast
                     ? QStringLiteral("testsrc2=size=640x360:rate=25:duration=%1,"
                                      "noise=alls=12:allf=t")
                           .arg(seconds)
                     : QStringLiteral("testsrc2=size=320x240:rate=25:duration=") + seconds);
    }
    args << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
         << QStringLiteral("sine=frequency=%1:sample_rate=44100:duration=").arg(recipe.toneHz) +
                seconds;
    if (recipe.broadcast) {
        args << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
             << QStringLiteral("anoisesrc=color=pink:amplitude=0.05:seed=7:sample_rate=44100:"
                               "duration=") +
                    seconds;
        const int sine = recipe.video ? 1 : 0;
        args << QStringLiteral("-filter_complex")
             << QStringLiteral("[%1:a][%2:a]amix=inputs=2:duration=shortest[a]")
                    .arg(sine)
                    .arg(sine + 1);
        if (recipe.video)
            args << QStringLiteral("-map") << QStringLiteral("0:v");
        args << QStringLiteral("-map") << QStringLiteral("[a]");
    }
    if (recipe.video && recipe.broadcast) {
        // A fixed keyframe interval of 2 s (no extra keyframes at scene
        // changes) and up to 3 B-frames; "veryfast" keeps the B-frames
        // that "ultrafast" leaves out. A few threads: the machine is shared.
        args << QStringLiteral("-c:v") << QStringLiteral("libx264") << QStringLiteral("-preset")
             << QStringLiteral("veryfast") << QStringLiteral("-bf") << QStringLiteral("3")
             << QStringLiteral("-g") << QStringLiteral("50") << QStringLiteral("-keyint_min")
             << QStringLiteral("50") << QStringLiteral("-sc_threshold") << QStringLiteral("0")
             << QStringLiteral("-threads") << QStringLiteral("4") << QStringLiteral("-pix_fmt")
             << QStringLiteral("yuv420p");
    } else if (recipe.video) {
        args << QStringLiteral("-c:v") << QStringLiteral("libx264") << QStringLiteral("-preset")
             << QStringLiteral("ultrafast") << QStringLiteral("-g") << QStringLiteral("25")
             << QStringLiteral("-pix_fmt") << QStringLiteral("yuv420p");
    }
    args << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-b:a")
         << (!recipe.audioBitrate.isEmpty() ? recipe.audioBitrate
             : recipe.broadcast             ? QStringLiteral("96k")
                                            : QStringLiteral("64k"));
    if (!recipe.title.isEmpty())
        args << QStringLiteral("-metadata") << QStringLiteral("title=") + recipe.title;
    if (recipe.keyframeIndex)
        args << QStringLiteral("-flvflags") << QStringLiteral("add_keyframe_index");
    args << QStringLiteral("-f") << QStringLiteral("flv") << QStringLiteral("file:") + path;
    return args;
}

// Encoding runs at several times real time even for the large media.
int makingTimeoutMs(const MediaRecipe &recipe)
{
    return 60000 + static_cast<int>(recipe.seconds * 1000);
}

} // namespace

namespace TestMedia {

bool makeFlv(const QString &path, const MediaRecipe &recipe, QString *error)
{
    return run(QStringLiteral("ffmpeg"), ffmpegArgs(path, recipe), nullptr, error,
               makingTimeoutMs(recipe));
}

bool makeCachedFlv(const QString &path, const MediaRecipe &recipe, QString *error)
{
    const QString recipePath = path + QStringLiteral(".recipe");
    // The recipe names the file without its folder, so that a moved build
    // folder keeps its media.
    QStringList command = ffmpegArgs(QFileInfo(path).fileName(), recipe);
    command.prepend(QStringLiteral("ffmpeg"));
    const QByteArray wanted = command.join(QLatin1Char('\n')).toUtf8();
    QFile stamp(recipePath);
    if (QFileInfo::exists(path) && stamp.open(QIODevice::ReadOnly) && stamp.readAll() == wanted)
        return true;
    stamp.close();
    QFile::remove(recipePath);
    // Made under another name first: a run that is cut short leaves no
    // half-made file that a later run would take for the programme.
    const QString making = path + QStringLiteral(".making");
    if (!makeFlv(making, recipe, error))
        return false;
    QFile::remove(path);
    if (!QFile::rename(making, path)) {
        *error = QStringLiteral("cannot rename %1 to %2").arg(making, path);
        return false;
    }
    if (!stamp.open(QIODevice::WriteOnly) || stamp.write(wanted) != wanted.size()) {
        *error = QStringLiteral("cannot write %1").arg(recipePath);
        return false;
    }
    return true;
}

QStringList packetList(const QString &path, QString *error)
{
    QByteArray out;
    if (!run(QStringLiteral("ffprobe"),
             {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
              QStringLiteral("packet=stream_index,pts,size"), QStringLiteral("-of"),
              QStringLiteral("csv=p=0"), QStringLiteral("file:") + path},
             &out, error))
        return {};
    return QString::fromLatin1(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace TestMedia
