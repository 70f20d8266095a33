/*
 * Gives the end-to-end tests their inputs, drives the main window with simulated keys and clicks,
 * and checks what is left on disk and in the process table. A Session starts the service first,
 * then a window pointed at it; enterBatch fills in the form, startBatch or runBatch presses the
 * button, and the status line's texts collect in statusTexts on the way. The checks on saved files
 * compare folder names first and then packets read through ffprobe. Most helpers return false or a
 * non-empty text on failure instead of stopping the test, so the caller must look at the result.
 */
#include "e2esupport.h"

#include "downloader.h"
#include "mainwindow.h"
#include "rtmpserver.h"
#include "searchwindow.h"
#include "settings_testing.h"
#include "testmedia.h"
#include "toolcommands.h"
#include "ui_mainwindow.h"
#include "ui_searchwindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>

#include <chrono>
#include <dirent.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace E2e {

// One row without exactly five fields empties the whole result, so a test never works with half a
// catalogue. The description must be present but is not kept. When an identifier occurs twice, the
// later row replaces the earlier one.
QHash<QString, Programme> demoCatalogue()
{
    QHash<QString, Programme> rows;
    QFile file(QStringLiteral(RIVU_DEMO_DIR "/catalogue.tsv"));
    if (!file.open(QIODevice::ReadOnly))
        return rows;
    // Five tab-separated fields: identifier, kind, seconds, title, description.
    for (const QString &line : QString::fromUtf8(file.readAll()).split(u'\n')) {
        // The newline at the end of the file makes split give an empty last line, which would
        // otherwise fail the field count below and discard every row.
        if (line.trimmed().isEmpty() || line.startsWith(u'#'))
            continue;
        const QStringList f = line.split(u'\t');
        if (f.size() != 5)
            return {};
        rows.insert(f[0], {f[0], f[1], f[2].toInt(), f[3]});
    }
    return rows;
}

QString demoMedia()
{
    return QStringLiteral(RIVU_DEMO_CONTENT "/media");
}

QString demoHtml()
{
    return QStringLiteral(RIVU_DEMO_CONTENT "/html");
}

QString servedFile(const QString &mediaDir, const QString &kind, const QString &id)
{
    // Caches use this layout too: addBroadcast passes its cache folder as `mediaDir` to get the
    // path of the kept file.
    return mediaDir + u'/' + kind + u'/' + id + u".flv"_s;
}

QString savedName(const Programme &p)
{
    return p.title + u'-' + p.id + u".mp4"_s;
}

QString partName(const Programme &p)
{
    return p.title + u'-' + p.id + u".flv.part"_s;
}

bool prepareWorkingDirectory(const QString &own, QString *why)
{
    // Canonical paths have symbolic links resolved, so the same folder reached by two routes
    // compares equal. The path is empty for a folder that does not exist, and the test for that
    // refuses to go on to the deletion below.
    const QString expected = QDir(own).canonicalPath();
    const QString current = QDir::current().canonicalPath();
    if (expected.isEmpty() || current != expected) {
        *why =
            u"runs only in its own working directory %1 (CTest starts it there), not in %2"_s.arg(
                own, current);
        return false;
    }
    QDir dir = QDir::current();
    for (const QString &entry : workingDirectoryEntries()) {
        const QString path = dir.filePath(entry);
        // isDir follows symbolic links, so a link to a folder has to be told apart: only the link
        // is removed, and the folder it points to keeps its contents.
        const bool removed = QFileInfo(path).isDir() && !QFileInfo(path).isSymLink()
                                 ? QDir(path).removeRecursively()
                                 : QFile::remove(path);
        if (!removed) {
            *why = u"cannot clear %1 from the working directory"_s.arg(path);
            return false;
        }
    }
    return true;
}

QStringList workingDirectoryEntries()
{
    // QDir::System brings in sockets, pipes and broken symbolic links, which entryList otherwise
    // leaves out. Without it such leftovers would survive the clearing and go unseen by tests that
    // compare the entries.
    return QDir::current().entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // An empty file gives an empty array, which keeps it distinct from a file that cannot be
    // opened.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

// Changes PATH for this whole process, and the processes it starts later inherit that. The change
// stays in place even when the function returns false.
bool useToolFrom(const QString &folder, QString *why)
{
    const QString own = QDir(folder).absolutePath();
    QStringList path = QString::fromLocal8Bit(qgetenv("PATH")).split(u':', Qt::SkipEmptyParts);
    // Removing the folder before putting it in front keeps PATH from growing when this runs before
    // each test function, and moves the folder forward if it stood further back.
    path.removeAll(own);
    path.prepend(own);
    qputenv("PATH", path.join(u':').toLocal8Bit());
    const QString wanted = own + u"/rtmpdump-rivu"_s;
    // The search passes over files that are not executable, so a tool missing from `folder` shows
    // up here as one from a later PATH entry, or as an empty string.
    const QString found = QStandardPaths::findExecutable(u"rtmpdump-rivu"_s);
    if (found != wanted) {
        *why = u"the downloads would run %1, not %2"_s.arg(
            found.isEmpty() ? u"no rtmpdump-rivu"_s : found, wanted);
        return false;
    }
    return true;
}

bool OwnContent::add(const Programme &p, QString *error)
{
    if (!root.isValid() || !QDir().mkpath(media() + u'/' + p.kind) || !QDir().mkpath(html())) {
        *error = u"cannot make the service's folders"_s;
        return false;
    }
    if (!TestMedia::makeFlv(file(p), {p.title, double(p.seconds), p.kind == u"video"_s}, error))
        return false;
    // Appended only once the file exists, so `programmes` lists nothing that failed to be made.
    programmes.append(p);
    return true;
}

bool OwnContent::addBroadcast(const Programme &p, const QString &cache, QString *error)
{
    if (!root.isValid() || !QDir().mkpath(media() + u'/' + p.kind) || !QDir().mkpath(html()) ||
        !QDir().mkpath(cache + u'/' + p.kind)) {
        *error = u"cannot make the service's folders"_s;
        return false;
    }
    TestMedia::MediaRecipe recipe{p.title, double(p.seconds), p.kind == u"video"_s};
    recipe.broadcast = true;
    const QString kept = servedFile(cache, p.kind, p.id);
    if (!TestMedia::makeCachedFlv(kept, recipe, error))
        return false;
    // Makes a symbolic link in the served folder that points to the kept file. The link stores the
    // path as given, so `cache` should be absolute to resolve from the temporary folder. Linking
    // fails when the name is taken, so the same programme cannot be added twice to one OwnContent.
    if (!QFile::link(kept, file(p))) {
        *error = u"cannot link %1 to %2"_s.arg(file(p), kept);
        return false;
    }
    programmes.append(p);
    return true;
}

qint64 OwnContent::size(const Programme &p) const
{
    // QFileInfo follows links, so for a programme from addBroadcast this is the size of the kept
    // file, not of the link. A missing file gives 0.
    return QFileInfo(file(p)).size();
}

namespace {

// Empty when `folder` holds the saved files of these programmes and nothing
// else; else what it holds.
QString holdsSavedFiles(const QString &folder, const QList<Programme> &programmes)
{
    QStringList names;
    for (const Programme &p : programmes)
        names.append(savedName(p));
    // Both lists must be in the same order for the comparison, and entryList sorts by name. Hidden
    // files are listed as well, so a hidden leftover counts as a difference. A programme passed
    // twice would be expected twice and never match.
    names.sort();
    const QStringList found = QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    if (found != names)
        return u"%1 holds \"%2\", not \"%3\""_s.arg(folder, found.join(u"\", \""_s),
                                                    names.join(u"\", \""_s));
    return QString();
}

} // namespace

// Names are checked before any frames, so a missing or extra file is reported as such and not as a
// failure of ffprobe.
QString savedAsServed(const QString &folder, const QList<Programme> &programmes,
                      const QString &mediaDir)
{
    if (const QString held = holdsSavedFiles(folder, programmes); !held.isEmpty())
        return held;
    for (const Programme &p : programmes) {
        const QString difference = frameDifference(QDir(folder).filePath(savedName(p)),
                                                   servedFile(mediaDir, p.kind, p.id));
        if (!difference.isEmpty())
            return difference;
    }
    return QString();
}

QString savedWholeMp4(const QString &folder, const Programme &p, const QString &mediaDir,
                      const QString &reference)
{
    if (const QString held = holdsSavedFiles(folder, {p}); !held.isEmpty())
        return held;
    const QString path = QDir(folder).filePath(savedName(p));
    const QString difference =
        frameDifference(path, reference.isEmpty() ? servedFile(mediaDir, p.kind, p.id) : reference);
    if (!difference.isEmpty())
        return difference;
    const Probe info = probe(path);
    if (!info.error.isEmpty())
        return info.error;
    // ffprobe names a family of formats, such as "mov,mp4,m4a", so the list is split and one whole
    // item must equal "mp4".
    if (!info.format.split(u',').contains(u"mp4"_s))
        return u"saved as %1, not MP4"_s.arg(info.format);
    // Containers and frame lengths seldom give a round duration. For a programme of 10 s, 10.1 s
    // passes and 10.2 s does not.
    if (qAbs(info.duration - p.seconds) >= 0.15)
        return u"lasts %1 s, not %2 s"_s.arg(info.duration).arg(p.seconds);
    return QString();
}

bool remuxLikeTheProgram(const QString &flv, const QString &mp4, QString *error)
{
    QProcess converter;
    converter.start(ToolCommands::converterProgram(), ToolCommands::converterArguments(flv, mp4));
    if (!converter.waitForFinished(60000)) {
        converter.kill();
        // Waits for the killed process to be gone, so that the QProcess is not destroyed while its
        // child still runs.
        converter.waitForFinished(5000);
        *error = u"the converter did not finish in time"_s;
        return false;
    }
    // The exit code means something only after a normal exit, so a crash has to be tested for
    // separately.
    if (converter.exitStatus() != QProcess::NormalExit || converter.exitCode() != 0) {
        *error =
            u"the converter failed: "_s + QString::fromLocal8Bit(converter.readAllStandardError());
        return false;
    }
    return true;
}

// The result has count + 2 texts. For count 3 and atOnce 2 they are "Ladataan tiedostoja..2/3",
// "Valmiina 1/3", "Valmiina 2/3", "Valmiina 3/3" and the closing text. The numbers always rise by
// one, whichever programme finishes first.
QStringList batchTexts(int count, int atOnce)
{
    QStringList texts{u"Ladataan tiedostoja..%1/%2"_s.arg(atOnce).arg(count)};
    for (int done = 1; done <= count; ++done)
        texts.append(u"Valmiina %1/%2"_s.arg(done).arg(count));
    texts.append(u"Tiedosto(t) onnistuneesti tallennettu!"_s);
    return texts;
}

namespace {

// Writes *error only on failure, and the callers detect failure by that text being non-empty, so
// it must be empty on entry. An empty return value alone does not mean failure.
QByteArray runProbe(const QStringList &args, QString *error)
{
    QProcess p;
    p.start(u"ffprobe"_s, args);
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(5000);
        *error = u"ffprobe did not finish in time"_s;
        return {};
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error = u"ffprobe failed: "_s + QString::fromLocal8Bit(p.readAllStandardError());
        return {};
    }
    return p.readAllStandardOutput();
}

} // namespace

Probe probe(const QString &path)
{
    Probe result;
    // The "file:" prefix keeps ffprobe from taking a colon in the file name for the end of a
    // protocol name. The same goes for the call in packets.
    const QByteArray out = runProbe({u"-v"_s, u"error"_s, u"-show_entries"_s,
                                     u"format=format_name,duration:stream=codec_type,codec_name"_s,
                                     u"-of"_s, u"json"_s, u"file:"_s + path},
                                    &result.error);
    if (!result.error.isEmpty())
        return result;
    const QJsonObject doc = QJsonDocument::fromJson(out).object();
    const QJsonObject format = doc.value(u"format"_s).toObject();
    result.format = format.value(u"format_name"_s).toString();
    // ffprobe writes the duration as a JSON string, so it is read as text and then converted;
    // reading it directly as a number would give 0. A missing duration also ends up as 0.
    result.duration = format.value(u"duration"_s).toString().toDouble();
    for (const QJsonValue &s : doc.value(u"streams"_s).toArray()) {
        const QJsonObject stream = s.toObject();
        result.streams.append(stream.value(u"codec_type"_s).toString() + u':' +
                              stream.value(u"codec_name"_s).toString());
    }
    return result;
}

namespace {

struct Packet
{
    double ms = 0;
    QByteArray hash;
};

// Groups the packets by kind of stream, which removes the interleaving from the comparison while
// keeping the order inside each kind. Times are presentation times turned into milliseconds:
// "0.040000" becomes 40.
QMap<QString, QList<Packet>> packets(const QString &path, QString *error)
{
    QMap<QString, QList<Packet>> streams;
    const QByteArray out = runProbe({u"-v"_s, u"error"_s, u"-show_data_hash"_s, u"MD5"_s,
                                     u"-show_entries"_s, u"packet=codec_type,pts_time,data_hash"_s,
                                     u"-of"_s, u"csv=p=0"_s, u"file:"_s + path},
                                    error);
    // One "KIND,SECONDS,MD5:HASH" line per packet.
    for (const QByteArray &line : out.split('\n')) {
        const QList<QByteArray> f = line.trimmed().split(',');
        // Skips the empty piece after the last newline. Streams of the same kind share one list.
        if (f.size() == 3)
            streams[QString::fromLatin1(f.at(0))].append({f.at(1).toDouble() * 1000, f.at(2)});
    }
    return streams;
}

} // namespace

QString frameDifference(const QString &path, const QString &served, FramesMatch match)
{
    QString error;
    const QMap<QString, QList<Packet>> got = packets(path, &error);
    // When the first file could not be read, the second is not probed; `got` only fills the place
    // until the error is returned below.
    const QMap<QString, QList<Packet>> want = error.isEmpty() ? packets(served, &error) : got;
    if (!error.isEmpty())
        return error;
    // Holds for FramesMatch::Prefix as well: a file that broke off before its first audio packet
    // lacks that key and is reported as different.
    if (got.keys() != want.keys())
        return u"%1 has the streams %2, the served file %3"_s.arg(path, got.keys().join(u','),
                                                                  want.keys().join(u','));
    for (auto it = want.cbegin(); it != want.cend(); ++it) {
        const QList<Packet> &mine = got.value(it.key());
        const QList<Packet> &theirs = it.value();
        // Also guards the loop below: past this point `mine` is never longer than `theirs`, so
        // indexing both with `i` stays in range. With 60 packets against 100 served, Prefix goes
        // on and Whole reports the difference.
        if (match == FramesMatch::Prefix ? mine.size() > theirs.size()
                                         : mine.size() != theirs.size())
            return u"%1: %2 packets of %3, served %4"_s.arg(
                path, QString::number(mine.size()), it.key(), QString::number(theirs.size()));
        for (qsizetype i = 0; i < mine.size(); ++i) {
            // The data must be identical, while times may differ by less than 1 ms: 33.333 ms
            // against a served 33 ms passes, 34 ms does not.
            if (mine.at(i).hash != theirs.at(i).hash || qAbs(mine.at(i).ms - theirs.at(i).ms) >= 1)
                return u"%1: %2 packet %3 is %4 at %5 ms, served %6 at %7 ms"_s.arg(
                    path, it.key(), QString::number(i), QString::fromLatin1(mine.at(i).hash),
                    QString::number(mine.at(i).ms), QString::fromLatin1(theirs.at(i).hash),
                    QString::number(theirs.at(i).ms));
        }
    }
    return QString();
}

int childProcessCount(const QByteArray &name)
{
    const QList<qint64> ids = childProcessIds(name);
    // The single entry -1 means that /proc could not be opened. It is passed on as -1, so that it
    // is not mistaken for one running child or for none.
    return ids.size() == 1 && ids.first() < 0 ? -1 : int(ids.size());
}

// Looks through /proc for processes whose parent is this one. Children of children are not
// included, and a process may end between being listed and being used by the caller.
QList<qint64> childProcessIds(const QByteArray &name)
{
    const pid_t self = getpid();
    QList<qint64> ids;
    DIR *proc = opendir("/proc");
    if (!proc)
        return {-1};
    while (const dirent *entry = readdir(proc)) {
        // Process folders are named by their number; the other entries of /proc start with a
        // letter or a dot.
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(QString::fromLatin1(entry->d_name)));
        if (!stat.open(QIODevice::ReadOnly))
            continue; // ended meanwhile
        // "PID (COMM) STATE PPID ...": the name may hold blanks and
        // parentheses, so it ends at the last ")".
        const QByteArray text = stat.readAll();
        const int open = text.indexOf('(');
        const int close = text.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        // For "42 (a) b) S 7 1", `open` is 3 and `close` is 8. Skipping ") " leaves "S 7 1", so
        // the state is "S" and the parent 7, and the name taken below is "a) b".
        const QList<QByteArray> rest = text.mid(close + 2).split(' ');
        // State "Z" is a child that has ended but has not been waited for yet; it no longer runs,
        // so it is not counted.
        if (rest.size() < 2 || rest.at(0) == "Z" || rest.at(1).toLongLong() != self)
            continue;
        // Linux cuts this name to 15 characters, so a longer `name` would never match.
        // "rtmpdump-rivu" has 13.
        if (text.mid(open + 1, close - open - 1) == name)
            ids.append(QByteArray(entry->d_name).toLongLong());
    }
    closedir(proc);
    return ids;
}

ChildSampler::ChildSampler(const QByteArray &processName) : name(processName)
{
    // Started in the body, when every member the loop uses is initialised. The thread holds
    // `this`, so the object must stay where it is until stop has joined the thread.
    thread = std::thread([this] {
        while (running.load()) {
            const int now = childProcessCount(name);
            // A separate load and store are enough because only this thread writes `most`. The -1
            // of an unreadable /proc never gets in, as `most` starts at 0.
            if (now > most.load())
                most.store(now);
            // Lets a test tell a maximum of 0 that was measured from one where no sample had been
            // taken yet.
            taken.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
}

ChildSampler::~ChildSampler()
{
    stop();
}

// May be called more than once: after the first join the thread is no longer joinable. Once it
// returns, maximum and samples no longer change. The destructor relies on it, since destroying a
// joinable std::thread ends the program.
void ChildSampler::stop()
{
    running.store(false);
    if (thread.joinable())
        thread.join();
}

// Adds to what the widget already holds, so a caller that wants only the new text clears it first,
// as Session::search does.
void typeText(QWidget *widget, const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x80)
            QTest::keyClick(widget, char(c.unicode()));
        else
            QTest::sendKeyEvent(QTest::Click, widget, Qt::Key(c.toUpper().unicode()), QString(c),
                                Qt::NoModifier);
    }
}

// The match is exact and case-sensitive. Going from index 0 to 2 takes two presses of Down, and
// the item in between is really selected on the way, so the box's change signals fire for it too.
bool chooseItem(QComboBox *box, const QString &text)
{
    const int wanted = box->findText(text);
    if (wanted < 0)
        return false;
    box->setFocus();
    while (box->currentIndex() < wanted)
        QTest::keyClick(box, Qt::Key_Down);
    while (box->currentIndex() > wanted)
        QTest::keyClick(box, Qt::Key_Up);
    return box->currentIndex() == wanted;
}

bool setChecked(QCheckBox *box, bool checked)
{
    QStyleOptionButton option;
    option.initFrom(box);
    // The click is aimed at the indicator because the widget's centre, where QTest clicks by
    // default, can miss the clickable part when a layout stretches the box.
    const QPoint indicator =
        box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box).center();
    if (box->isChecked() != checked)
        QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, indicator);
    return box->isChecked() == checked;
}

bool clickEntry(QListWidget *list, const QString &id)
{
    // The closing ">" is part of the match, so the identifier "1-12" does not pick the entry
    // "<1-123>".
    const QString start = u'<' + id + u'>';
    for (int row = 0; row < list->count(); ++row) {
        QListWidgetItem *item = list->item(row);
        if (!item->text().startsWith(start))
            continue;
        // The item's rectangle is relative to the viewport, so a row scrolled out of sight has to
        // be brought into view before its centre can be clicked. The click goes to the viewport
        // because that is the widget that receives an item view's mouse events.
        list->scrollToItem(item);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                          list->visualItemRect(item).center());
        return true;
    }
    return false;
}

Session::Session(const QString &mediaDir, const QString &htmlDir)
    : service(std::make_unique<RtmpServer>(mediaDir, htmlDir))
{}

// The order matters: jobs first, then the window they belong to, and the service last, so that it
// outlives everything that talks to it. `main` is null when the window was never started.
Session::~Session()
{
    // A test that failed halfway leaves jobs behind; their children must not
    // go on writing into the working directory.
    if (main) {
        for (int i = 0; i < MainWindow::SlotCount; ++i) {
            if (main->jobSlots.busy[i])
                delete main->jobSlots.job[i];
        }
    }
    main.reset();
    service->stop();
}

bool Session::start()
{
    // The window is not created when the service fails, since startWindow takes its hosts from the
    // service.
    return startService() && startWindow();
}

bool Session::startService()
{
    if (!service->start()) {
        why = service->errorString();
        return false;
    }
    return true;
}

bool Session::startWindow(const QString &rtmpHost)
{
    // Read by the window's form and by everything that builds an address, so
    // it is set before the window exists.
    Settings::setHostsForTesting(service->webHost(),
                                 rtmpHost.isEmpty() ? service->rtmpHost() : rtmpHost);
    main = std::make_unique<MainWindow>();
    // textChanged fires only when the text differs, so the same text set twice in a row is
    // recorded once.
    QObject::connect(main->ui->statusbar, &QLineEdit::textChanged,
                     [this](const QString &text) { statusTexts.append(text); });
    main->show();
    if (!QTest::qWaitForWindowExposed(main.get())) {
        why = u"the main window was not shown"_s;
        return false;
    }
    return true;
}

QString Session::pageAddress(const QString &kind, const QString &id) const
{
    return u"http://"_s + service->webHost() + u'/' + kind + u'/' + id;
}

QStringList Session::pageAddresses(const QList<Programme> &programmes) const
{
    QStringList addresses;
    for (const Programme &p : programmes)
        addresses.append(pageAddress(p.kind, p.id));
    return addresses;
}

bool Session::enterBatch(const QStringList &addresses, const QString &folder, int atOnce)
{
    typeText(main->ui->url, addresses.join(u';'));
    typeText(main->ui->outputfile, folder);
    if (atOnce > 0 && !chooseItem(main->ui->threadcount, QString::number(atOnce)))
        return false;
    // Cleared last, so that statusTexts then holds only what the batch itself causes. When the
    // number is not offered, the function returns earlier: the fields are already typed and the
    // old texts remain.
    statusTexts.clear();
    return true;
}

searchWindow *Session::search(const QString &word, const QString &target, int timeoutMs)
{
    main->ui->searchword->clear();
    typeText(main->ui->searchword, word);
    if (!chooseItem(main->ui->searchTarget, target))
        return nullptr;
    // A dialog from an earlier search may still be set, so the pointer is compared with the one
    // from before the click; an unchanged pointer means that this click opened nothing.
    searchWindow *before = main->searchDialog;
    QTest::mouseClick(main->ui->pushButton_2, Qt::LeftButton);
    searchWindow *dialog = main->searchDialog;
    if (!dialog || dialog == before)
        return nullptr;
    // The status entry stands alone in the list while the fetch runs.
    const QString running = u"Haku käynnissä.."_s;
    const bool done = QTest::qWaitFor(
        [dialog, &running] {
            const QListWidget *list = dialog->ui->list;
            // A single row with any other text counts as an outcome, as does an empty list, so the
            // caller still has to read what the list says.
            return !(list->count() == 1 && list->item(0)->text() == running);
        },
        timeoutMs);
    return done && QTest::qWaitForWindowExposed(dialog) ? dialog : nullptr;
}

bool Session::startBatch()
{
    QTest::mouseClick(main->ui->pushButton, Qt::LeftButton);
    // The simulated click is handled before mouseClick returns, so the window's state can be read
    // straight away.
    return batchRunning();
}

bool Session::startPartWay(const Programme &p, const QString &folder, int percent, int timeoutMs)
{
    // Tests for at least `percent` because the bar is only polled: it may go from 28 to 33 between
    // two looks and never be seen at 30.
    return enterBatch({pageAddress(p.kind, p.id)}, folder) && startBatch() &&
           QTest::qWaitFor([this, percent] { return main->ui->progressBar->value() >= percent; },
                           timeoutMs);
}

bool Session::batchRunning() const
{
    // Both conditions must hold, so the batch counts as ended as soon as either the count is 0 or
    // the button is enabled again.
    return main->fileCount != 0 && !main->ui->pushButton->isEnabled();
}

bool Session::runBatch(int timeoutMs)
{
    // startBatch has to succeed first: without a started batch the wait would be satisfied at once
    // and report success. qWaitFor keeps handling events, which lets the batch proceed meanwhile.
    // True means only that the batch ended; whether the files were saved is for statusTexts and
    // the folder checks to tell.
    return startBatch() && QTest::qWaitFor([this] { return !batchRunning(); }, timeoutMs);
}

} // namespace E2e
