#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <memory>
#include <thread>

class MainWindow;
class QComboBox;
class QCheckBox;
class QListWidget;
class QWidget;
class RtmpServer;
class searchWindow;

// What the end-to-end tests share: the demo service's content and catalogue
// or programmes of a test's own, one session of the real main window against
// a service of its own, the user's gestures on the real widgets, and looks at
// the files and processes that a batch leaves behind.
namespace E2e {

// One row of demo/catalogue.tsv.
struct Programme
{
    QString id;
    QString kind; // "video" or "audio"
    int seconds = 0;
    QString title;
};

// The demo catalogue by identifier; empty when it cannot be read.
QHash<QString, Programme> demoCatalogue();
// The content that the build made from the catalogue with demo/generate:
// MEDIA/KIND/ID.flv and the web pages.
QString demoMedia();
QString demoHtml();
// The file that the RTMP server plays for a programme.
QString servedFile(const QString &mediaDir, const QString &kind, const QString &id);
// The name the program saves a programme under: the tool's "TITLE-ID" with
// the output's extension.
QString savedName(const Programme &p);
// The name the tool saves a programme under in the working directory until
// the programme is complete: "TITLE-ID.flv.part".
QString partName(const Programme &p);

// The jobs of a batch save into the process's working directory. CTest starts
// each end-to-end test in a folder of its own; this checks that the test runs
// there, in `own` (it refuses anywhere else, so that it never clears a folder
// of the user's), and clears what an earlier, broken run left in it.
bool prepareWorkingDirectory(const QString &own, QString *why);
// Every entry of the working directory, hidden ones too.
QStringList workingDirectoryEntries();
// A file of the user's, as a test lays it down and reads it back; reading
// gives "(missing)" for a file that is not there.
bool writeFile(const QString &path, const QByteArray &data);
QByteArray readFile(const QString &path);
// The program finds rtmpdump-rivu on PATH. This puts `folder` (the build's
// real tool, or the stand-in a test wants) first there, so that a test run by
// hand runs the same tool as under CTest, never one the machine has installed;
// it refuses when the tool is then found anywhere else.
bool useToolFrom(const QString &folder, QString *why);

// Programmes of a test's own instead of the demo's, made with ffmpeg into a
// temporary folder laid out as the demo content is, for a Session to serve.
class OwnContent
{
public:
    QString media() const { return root.filePath(QStringLiteral("media")); }
    QString html() const { return root.filePath(QStringLiteral("html")); }
    // Makes the programme's FLV, video with sound or sound alone as its kind
    // says, and adds it to `programmes`.
    bool add(const Programme &p, QString *error);
    // As add, encoded the way real programmes are (about 0.7 MB a second,
    // see TestMedia::MediaRecipe::broadcast) for a programme large enough to
    // be fetched over several connections. That costs seconds of encoding, so
    // the file is kept in `cache` for later runs and served from there.
    bool addBroadcast(const Programme &p, const QString &cache, QString *error);
    QString file(const Programme &p) const { return servedFile(media(), p.kind, p.id); }
    qint64 size(const Programme &p) const;

    QList<Programme> programmes;

private:
    QTemporaryDir root;
};

// Empty when `folder` holds the saved files of these programmes and nothing
// else, each with the frames of its served file (see frameDifference); else
// the first difference.
QString savedAsServed(const QString &folder, const QList<Programme> &programmes,
                      const QString &mediaDir);
// Empty when `folder` holds the programme's MP4 alone, with every frame that
// was served, as long as the programme; else what is wrong. The frames are
// those of `reference`, by default the served file. For a programme with
// B-frames that is the served file as the program's repair makes it
// (remuxLikeTheProgram): the repair moves all time stamps by the same amount,
// so that no frame is decoded before 0, and frameDifference compares times.
QString savedWholeMp4(const QString &folder, const Programme &p, const QString &mediaDir,
                      const QString &reference = QString());
// Makes `mp4` of `flv` with the converter and the arguments of the program's
// repair. False with the converter's message in *error.
bool remuxLikeTheProgram(const QString &flv, const QString &mp4, QString *error);

// The status texts of a batch of `count` programmes, `atOnce` at a time,
// that all save: the start, "Valmiina k/N" for each, the end.
QStringList batchTexts(int count, int atOnce);

// What ffprobe says of a media file.
struct Probe
{
    QString format;      // ffprobe's format_name, such as "flv" or "mov,mp4,m4a,3gp,3g2,mj2"
    double duration = 0; // seconds
    QStringList streams; // "video:h264", "audio:aac", in the file's order
    QString error;       // set when ffprobe failed
};
Probe probe(const QString &path);

// Empty when the file carries the same frames as the served file: in each
// kind of stream ("video", "audio") the same packets in the same order, each
// with the same data (by MD5) and at the same time, to the millisecond that
// FLV keeps (MP4 keeps finer times, which FLV rounds either way), whatever
// their containers and however their packets interleave. Else the first
// difference, or why ffprobe could not tell.
// With FramesMatch::Prefix the file may end early (a download that broke
// off): in each kind of stream its packets are the first ones served.
enum class FramesMatch
{
    Whole,
    Prefix
};
QString frameDifference(const QString &path, const QString &served,
                        FramesMatch match = FramesMatch::Whole);

// Counts, every few milliseconds on a thread of its own, the running child
// processes of this process that have the given command name, and keeps the
// largest count seen.
class ChildSampler
{
public:
    explicit ChildSampler(const QByteArray &name);
    ~ChildSampler();
    ChildSampler(const ChildSampler &) = delete;
    ChildSampler &operator=(const ChildSampler &) = delete;

    void stop();
    int maximum() const { return most.load(); }
    int samples() const { return taken.load(); }

private:
    QByteArray name;
    std::atomic<bool> running{true};
    std::atomic<int> most{0};
    std::atomic<int> taken{0};
    std::thread thread;
};
// The running children of this process with that command name, right now.
int childProcessCount(const QByteArray &name);
QList<qint64> childProcessIds(const QByteArray &name);

// The user's gestures on the real widgets.
// Types the text key by key, letters beyond ASCII (ä, ö) as a keyboard that
// has them sends them.
void typeText(QWidget *widget, const QString &text);
// Picks an item of a combo box with the arrow keys, as from the keyboard.
bool chooseItem(QComboBox *box, const QString &text);
// Clicks the check box's indicator unless it shows the given state already;
// false when it does not show it afterwards.
bool setChecked(QCheckBox *box, bool checked);
// Clicks the list entry that names the programme ("<ID> ..."); false when
// there is none.
bool clickEntry(QListWidget *list, const QString &id);

// A main window of the real program against a demo service of its own on
// free loopback ports, with every text that its status line shows recorded
// from the moment the window exists.
class Session
{
public:
    Session(const QString &mediaDir, const QString &htmlDir);
    ~Session(); // stops jobs still running, closes the window, stops the service

    // Starts the service and, pointed at it, the window. False with the
    // reason in error().
    bool start();
    // The same in two steps, for a test that puts something (a proxy)
    // between the window and the service's RTMP port: the window's RTMP
    // host is then `rtmpHost` instead of the service's own.
    bool startService();
    bool startWindow(const QString &rtmpHost = QString());
    QString error() const { return why; }

    RtmpServer &server() { return *service; }
    MainWindow &window() { return *main; }
    QString pageAddress(const QString &kind, const QString &id) const;
    QStringList pageAddresses(const QList<Programme> &programmes) const;

    // Types the addresses into the address line, ";" between them, and the
    // output folder into its field, chooses how many downloads run at once
    // (0: leaves the window's choice), and forgets the status texts shown so
    // far. False when that number is not offered.
    bool enterBatch(const QStringList &addresses, const QString &folder, int atOnce = 0);

    // Types the search word, chooses the target and presses "Aloita haku";
    // returns the new dialog once its list shows the outcome, or nullptr.
    searchWindow *search(const QString &word, const QString &target, int timeoutMs = 20000);
    // Presses "Tallenna" and waits until the batch has ended. False when the
    // press started no batch or the batch did not end in time.
    bool runBatch(int timeoutMs);
    // Presses "Tallenna" and returns at once; true when a batch started.
    bool startBatch();
    // Starts the batch that saves `p` alone into `folder` and waits until the
    // bar shows it `percent` downloaded, for a test that acts in the middle
    // of a download (the paced tool leaves it the time). False when the batch
    // did not start or got no further in time.
    bool startPartWay(const Programme &p, const QString &folder, int percent,
                      int timeoutMs = 20000);
    bool batchRunning() const;

    QStringList statusTexts;

private:
    std::unique_ptr<RtmpServer> service;
    std::unique_ptr<MainWindow> main;
    QString why;
};

} // namespace E2e

// Fails the test function it stands in unless the test runs in its own
// working directory, RIVU_E2E_WORKDIR, with its own tool, RIVU_E2E_TOOL_DIR
// (rivu_e2e_test gives each test both), and clears that directory of what an
// earlier run left; see prepareWorkingDirectory and useToolFrom.
#define E2E_PREPARE_WORKING_DIRECTORY()                                                            \
    do {                                                                                           \
        QString e2eWhy;                                                                            \
        QVERIFY2(E2e::useToolFrom(QStringLiteral(RIVU_E2E_TOOL_DIR), &e2eWhy),                     \
                 qPrintable(e2eWhy));                                                              \
        QVERIFY2(E2e::prepareWorkingDirectory(QStringLiteral(RIVU_E2E_WORKDIR), &e2eWhy),          \
                 qPrintable(e2eWhy));                                                              \
    } while (false)
