#include "testmedia.h"

#include <QProcess>

namespace {

bool run(const QString &program, const QStringList &args, QByteArray *out, QString *error)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000)) {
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

} // namespace

namespace TestMedia {

bool makeFlv(const QString &path, const Spec &spec, QString *error)
{
    const QString seconds = QString::number(spec.seconds);
    QStringList args = {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-nostdin"),
                        QStringLiteral("-y")};
    if (spec.video) {
        args << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
             << QStringLiteral("testsrc2=size=320x240:rate=25:duration=") + seconds;
    }
    args << QStringLiteral("-f") << QStringLiteral("lavfi") << QStringLiteral("-i")
         << QStringLiteral("sine=frequency=440:sample_rate=44100:duration=") + seconds;
    if (spec.video) {
        args << QStringLiteral("-c:v") << QStringLiteral("libx264") << QStringLiteral("-preset")
             << QStringLiteral("ultrafast") << QStringLiteral("-g") << QStringLiteral("25")
             << QStringLiteral("-pix_fmt") << QStringLiteral("yuv420p");
    }
    args << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-b:a")
         << QStringLiteral("64k");
    if (!spec.title.isEmpty())
        args << QStringLiteral("-metadata") << QStringLiteral("title=") + spec.title;
    args << QStringLiteral("-flvflags") << QStringLiteral("add_keyframe_index")
         << QStringLiteral("-f") << QStringLiteral("flv") << QStringLiteral("file:") + path;
    return run(QStringLiteral("ffmpeg"), args, nullptr, error);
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
