// bench-batch: one batch of downloads through the program's own main window,
// as a user runs it: the address line and the output folder filled in, the
// number of simultaneous downloads and the repair chosen, "Tallenna" clicked.
// The window is pointed at a local service; everything else is the program's
// code as it ships. The jobs save into the working directory, so run it in a
// folder of its own.
//
//   bench-batch --web HOST:PORT --rtmp HOST:PORT --urls LINE --folder DIR
//               [--threads N] [--repair 0|1] [--limit SECONDS] [--probe-ms MS]
//
// Prints one JSON object on standard output:
//   wall_s            from the click to the batch's end (the start button
//                     enabled again)
//   gui_cpu_s         CPU time (user + system) of this process, the GUI,
//                     over the same span
//   children_cpu_s    CPU time of its child processes (the tools) that ended
//   gui_max_rss_kb    this process's peak resident memory
//   statuses          the status line's texts in order
//   completed         true when the batch ended with its success text
//   longest_stall_ms  with --probe-ms: the longest time the event loop was
//                     held, as a repeating probe timer of that interval sees
//                     it (the longest gap between two of its ticks, less the
//                     interval); the probe's own wake-ups cost CPU, so the
//                     other figures are taken without it
//   stalls_ms         with --probe-ms: the five longest gaps, longest first
// Exit code 0 when the batch succeeded, 1 when it failed or ran over --limit,
// 2 on bad arguments.
#include "driver.h"
#include "mainwindow.h"
#include "settings_testing.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEvent>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <sys/resource.h>

using namespace Qt::Literals::StringLiterals;

namespace {

double cpuSeconds(const rusage &u)
{
    return double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6 +
           double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6;
}

rusage usage(int who)
{
    rusage u{};
    getrusage(who, &u);
    return u;
}

// The batch has ended when the window enables its start button again: the
// moment the user could start the next one. The window enables it on its way
// to closing the batch, so whether the batch is over (no batch counted any
// more) is looked at once the report that did it has been handled. Watching
// the button's own change adds no polling to the process being measured.
class BatchEnd : public QObject
{
public:
    BatchEnd(MainWindow *window) : window(window) {}

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::EnabledChange && window->ui->pushButton->isEnabled() &&
            !ended) {
            const qint64 at = clock.nsecsElapsed();
            QTimer::singleShot(0, this, [this, at] {
                if (window->fileCount != 0 || ended)
                    return;
                ended = true;
                elapsed = at;
                QCoreApplication::quit();
            });
        }
        return QObject::eventFilter(watched, event);
    }

    MainWindow *window;
    QElapsedTimer clock;
    qint64 elapsed = 0;
    bool ended = false;
};

// Looks at the event loop from a precise timer: every tick that comes late
// shows how long something held the loop.
class StallProbe : public QObject
{
public:
    explicit StallProbe(int intervalMs) : interval(intervalMs)
    {
        timer.setTimerType(Qt::PreciseTimer);
        connect(&timer, &QTimer::timeout, this, [this] {
            const qint64 now = clock.nsecsElapsed();
            gaps.append(double(now - last) / 1e6);
            last = now;
        });
    }

    void start()
    {
        clock.start();
        last = 0;
        timer.start(interval);
    }
    void stop() { timer.stop(); }

    double longestStallMs() const
    {
        return gaps.isEmpty() ? 0.0 : std::max(0.0, longest().constFirst() - interval);
    }
    QList<double> longest(qsizetype count = 5) const
    {
        QList<double> sorted = gaps;
        std::sort(sorted.begin(), sorted.end(), std::greater<double>());
        return sorted.mid(0, count);
    }

private:
    int interval;
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
    QList<double> gaps;
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QCommandLineOption web(u"web"_s, u"web host of the service"_s, u"host"_s);
    const QCommandLineOption rtmp(u"rtmp"_s, u"RTMP host of the service"_s, u"host"_s);
    const QCommandLineOption urls(u"urls"_s, u"the address line"_s, u"line"_s);
    const QCommandLineOption folder = Bench::folderOption();
    const QCommandLineOption threads(u"threads"_s, u"simultaneous downloads"_s, u"n"_s, u"5"_s);
    const QCommandLineOption repair = Bench::repairOption();
    const QCommandLineOption limit = Bench::limitOption();
    const QCommandLineOption probeMs(
        u"probe-ms"_s, u"look for stalls with a timer of this interval"_s, u"ms"_s, u"0"_s);
    Bench::CommandLine args("bench-batch");
    if (!args.parse(app, {web, rtmp, urls, folder, threads, repair, limit, probeMs},
                    {web, rtmp, urls, folder}))
        return 2;

    Settings::setHostsForTesting(args.value(web), args.value(rtmp));
    MainWindow window;
    window.show();
    Ui::MainWindow *ui = window.ui;
    ui->url->setText(args.value(urls));
    ui->outputfile->setText(args.value(folder));
    const int threadIndex = ui->threadcount->findText(args.value(threads));
    if (threadIndex < 0)
        return args.refuse("--threads must be 1 to 5");
    ui->threadcount->setCurrentIndex(threadIndex);
    ui->checkBox->setChecked(args.value(repair) == u"1"_s);

    QJsonArray statuses;
    QObject::connect(ui->statusbar, &QLineEdit::textChanged,
                     [&statuses](const QString &text) { statuses.append(text); });
    BatchEnd end(&window);
    ui->pushButton->installEventFilter(&end);
    args.quitAfterLimit(limit);

    const int probeInterval = args.number(probeMs);
    StallProbe probe(std::max(1, probeInterval));

    const rusage selfBefore = usage(RUSAGE_SELF);
    const rusage childrenBefore = usage(RUSAGE_CHILDREN);
    end.clock.start();
    if (probeInterval > 0)
        probe.start();
    ui->pushButton->click();
    app.exec();
    probe.stop();
    const qint64 wall = end.ended ? end.elapsed : end.clock.nsecsElapsed();
    const rusage selfAfter = usage(RUSAGE_SELF);
    const rusage childrenAfter = usage(RUSAGE_CHILDREN);

    const bool completed =
        end.ended && ui->statusbar->text() == u"Tiedosto(t) onnistuneesti tallennettu!"_s;
    QJsonObject result;
    result[u"wall_s"_s] = double(wall) / 1e9;
    result[u"gui_cpu_s"_s] = cpuSeconds(selfAfter) - cpuSeconds(selfBefore);
    result[u"children_cpu_s"_s] = cpuSeconds(childrenAfter) - cpuSeconds(childrenBefore);
    result[u"gui_max_rss_kb"_s] = double(selfAfter.ru_maxrss);
    result[u"statuses"_s] = statuses;
    result[u"progress"_s] = ui->progressBar->value();
    result[u"completed"_s] = completed;
    result[u"timed_out"_s] = args.timedOut();
    if (probeInterval > 0) {
        result[u"longest_stall_ms"_s] = probe.longestStallMs();
        QJsonArray stalls;
        for (const double gap : probe.longest())
            stalls.append(gap);
        result[u"stalls_ms"_s] = stalls;
    }
    Bench::printResult(result);
    return completed ? 0 : 1;
}
