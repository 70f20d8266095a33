// bench-tick: the cost of each timer tick of one download job over a whole
// run, download and conversion. The job runs exactly as in the program, with
// whatever "rtmpdump-rivu" and "ffmpeg" come first on PATH (a stand-in that
// writes records for minutes makes a long run cheap). The job's own timer
// keeps its intervals; its timeouts are taken over here, so that each tick
// (one call of pollProcess()) is timed on its own.
//
//   bench-tick --url ADDRESS --work DIR --folder DIR [--repair 0|1]
//              [--limit SECONDS]
//
// Prints one JSON object on standard output:
//   ticks     one [phase, at_ms, cost_us, pending] per tick: phase 0 while
//             downloading, 1 while finishing; at_ms since the job started;
//             cost_us the tick's time; pending the unread output it left
//   report    the job's final report [percent1, percent2, err, text]
// Exit code 0 when the job ended without error, 1 otherwise, 2 on bad
// arguments.
#include "downloader.h"
#include "driver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QTimer>
#include <QTimerEvent>

using namespace Qt::Literals::StringLiterals;

namespace {

class TickTimer : public QObject
{
public:
    TickTimer(downloader *job, QTimer *timer) : job(job), timer(timer)
    {
        clock.start();
        QObject::connect(job, &downloader::valueChanged, this, &TickTimer::report);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != timer || event->type() != QEvent::Timer ||
            static_cast<QTimerEvent *>(event)->timerId() != timer->timerId())
            return QObject::eventFilter(watched, event);
        const int phase = finishing ? 1 : 0;
        const qint64 at = clock.elapsed();
        QElapsedTimer cost;
        cost.start();
        job->pollProcess();
        const qint64 ns = cost.nsecsElapsed();
        // After its final report the job may not be touched any more.
        const qint64 pending = ended ? 0 : job->pendingOutputSize();
        ticks.append(QJsonArray{phase, double(at), double(ns) / 1000.0, double(pending)});
        if (ended) {
            job->deleteLater();
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        }
        return true; // the timer's timeout is this call
    }

    void report(int, int percent1, int percent2, int err, const QString &text)
    {
        if (err != 0 || (percent1 == 100 && percent2 == 100)) {
            ended = true;
            final = QJsonArray{percent1, percent2, err, text};
        } else if (percent1 == 100 && percent2 == 0) {
            finishing = true;
        }
    }

    downloader *job;
    QTimer *timer;
    QElapsedTimer clock;
    QJsonArray ticks;
    QJsonArray final;
    bool finishing = false;
    bool ended = false;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QCommandLineOption url(u"url"_s, u"programme page address"_s, u"address"_s);
    const QCommandLineOption work(u"work"_s, u"where the tool saves"_s, u"dir"_s);
    const QCommandLineOption folder = Bench::folderOption();
    const QCommandLineOption repair = Bench::repairOption();
    const QCommandLineOption limit = Bench::limitOption();
    Bench::CommandLine args("bench-tick");
    if (!args.parse(app, {url, work, folder, repair, limit}, {url, work, folder}))
        return 2;

    auto *job = new downloader(0, args.value(repair) == u"1"_s ? 1 : 0, args.value(url),
                               args.value(folder), args.value(work));
    auto *timer = job->findChild<QTimer *>();
    if (!timer)
        return args.refuse("the job has no timer");
    TickTimer ticks(job, timer);
    timer->installEventFilter(&ticks);
    args.quitAfterLimit(limit);
    app.exec();
    if (ticks.ended)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    else
        delete job;

    QJsonObject result;
    result[u"ticks"_s] = ticks.ticks;
    result[u"report"_s] = ticks.final;
    result[u"timed_out"_s] = args.timedOut();
    Bench::printResult(result);
    return ticks.ended && ticks.final.at(2).toInt() == 0 ? 0 : 1;
}
