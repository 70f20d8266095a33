// The content of the local demo service as demo/generate makes it from
// demo/catalogue.tsv: media that the RTMP server can play, the programme pages,
// the player, and search result pages in the record form that the program's
// scraper reads. The pages are read here independently of the scraper: by
// their records and markup, as a maintainer would check them by eye.
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

struct Programme
{
    QString id;
    QString kind;
    int seconds = 0;
    QString title;
    QString description;
};

struct Record
{
    QString id;
    QString title;
    QString description;
};

const QStringList kinds{u"video"_s, u"audio"_s};

QString generator()
{
    return QStringLiteral(RIVU_DEMO_DIR "/generate");
}

QString catalogueFile()
{
    return QStringLiteral(RIVU_DEMO_DIR "/catalogue.tsv");
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

bool writeAll(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// The catalogue's rows: five tab-separated fields; "#" lines are comments.
QList<Programme> readCatalogue(const QByteArray &data)
{
    QList<Programme> rows;
    for (const QString &line : QString::fromUtf8(data).split(u'\n')) {
        if (line.trimmed().isEmpty() || line.startsWith(u'#'))
            continue;
        const QStringList f = line.split(u'\t');
        if (f.size() != 5)
            return {};
        rows.append({f[0], f[1], f[2].toInt(), f[3], f[4]});
    }
    return rows;
}

// What a user would type to find a programme: any blank-separated word of its
// title or description, without the punctuation at its ends.
QStringList wordsOf(const QString &text)
{
    QStringList words;
    for (QString token : text.split(QRegularExpression(u"\\s+"_s), Qt::SkipEmptyParts)) {
        while (!token.isEmpty() && !token.front().isLetterOrNumber())
            token.remove(0, 1);
        while (!token.isEmpty() && !token.back().isLetterOrNumber())
            token.chop(1);
        if (!token.isEmpty())
            words << token;
    }
    return words;
}

QStringList lowerWordsOf(const Programme &p)
{
    QStringList words;
    for (const QString &w : wordsOf(p.title) + wordsOf(p.description))
        words << w.toLower();
    return words;
}

QString decodeReferences(QString text)
{
    return text.replace(u"&auml;"_s, u"ä"_s)
        .replace(u"&ouml;"_s, u"ö"_s)
        .replace(u"&Auml;"_s, u"Ä"_s)
        .replace(u"&Ouml;"_s, u"Ö"_s);
}

bool isAscii(const QByteArray &data)
{
    return std::all_of(data.cbegin(), data.cend(), [](char c) { return uchar(c) < 0x80; });
}

QString marker(const QString &kind)
{
    return u"href=\"/"_s + kind + u'/';
}

// Reads the result records of a page: each <li> holds four links to one
// programme page, the last of them the title inside h3, followed by the
// description paragraph. A record that breaks this form yields an empty id.
QList<Record> readRecords(const QString &page, const QString &kind)
{
    static const QRegularExpression item(u"<li>(.*?)</li>"_s,
                                         QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression link(u"href=\"/(video|audio)/([^\"]*)\""_s);
    static const QRegularExpression heading(
        u"<h3><a href=\"[^\"]*\">([^<]*)</a></h3>\\s*<p>(.*?)</p>"_s,
        QRegularExpression::DotMatchesEverythingOption);
    QList<Record> records;
    for (auto it = item.globalMatch(page); it.hasNext();) {
        const QString body = it.next().captured(1);
        QStringList targets;
        qsizetype lastLink = -1;
        for (auto l = link.globalMatch(body); l.hasNext();) {
            const auto m = l.next();
            targets << m.captured(1) + u'/' + m.captured(2);
            lastLink = m.capturedStart();
        }
        const auto h = heading.match(body);
        Record record;
        const bool wellFormed = targets.size() == 4 && targets.count(targets.front()) == 4 &&
                                targets.front().startsWith(kind + u'/') && h.hasMatch() &&
                                lastLink > h.capturedStart() && lastLink < h.capturedStart(1);
        if (wellFormed) {
            record.id = targets.front().mid(kind.size() + 1);
            record.title = decodeReferences(h.captured(1));
            record.description = decodeReferences(h.captured(2));
        }
        records << record;
    }
    return records;
}

struct Run
{
    bool finished = false;
    int exitCode = -1;
    QString output;
};

Run runGenerator(const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(generator(), arguments);
    Run run;
    run.finished = process.waitForFinished(240000);
    run.exitCode = process.exitCode();
    run.output = QString::fromUtf8(process.readAll());
    if (!run.finished)
        process.kill();
    return run;
}

QJsonObject probe(const QString &path)
{
    QProcess ffprobe;
    ffprobe.start(u"ffprobe"_s, {u"-v"_s, u"error"_s, u"-show_entries"_s,
                                 u"format=duration:format_tags:stream=codec_type,codec_name"_s,
                                 u"-of"_s, u"json"_s, path});
    if (!ffprobe.waitForFinished(30000) || ffprobe.exitCode() != 0)
        return {};
    return QJsonDocument::fromJson(ffprobe.readAllStandardOutput()).object();
}

// Every file below a folder with its modification time, for telling which ones
// a run rewrote.
QMap<QString, QDateTime> fileTimes(const QString &root)
{
    QMap<QString, QDateTime> times;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        times.insert(QDir(root).relativeFilePath(path), it.fileInfo().lastModified());
    }
    return times;
}

void ageAllFiles(const QString &root, const QDateTime &when)
{
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadWrite))
            file.setFileTime(when, QFileDevice::FileModificationTime);
    }
}

} // namespace

Q_DECLARE_METATYPE(Programme)

class TestDemoContent : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void catalogueRows();
    void media_data();
    void media();
    void programmePage_data();
    void programmePage();
    void wordPages_data();
    void wordPages();
    void otherWordsGetTheEmptyPage();
    void playerPlaceholder();
    void rerunRedoesOnlyWhatChanged();
    void refusesABadCatalogue_data();
    void refusesABadCatalogue();

private:
    QTemporaryDir content;
    QList<Programme> catalogue;
    QString html(const QString &relative) const { return content.filePath(u"html/"_s + relative); }
    void addProgrammeRows();
};

void TestDemoContent::initTestCase()
{
    for (const QString &tool : {u"ffmpeg"_s, u"ffprobe"_s})
        QVERIFY2(!QStandardPaths::findExecutable(tool).isEmpty(),
                 qPrintable(tool + u" is not installed: scripts/ensure-packages installs it"_s));
    catalogue = readCatalogue(readAll(catalogueFile()));
    QVERIFY2(!catalogue.isEmpty(), "demo/catalogue.tsv holds no readable rows");
    QVERIFY(content.isValid());

    QElapsedTimer clock;
    clock.start();
    const Run run = runGenerator({content.path()});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.output));
    qInfo("demo/generate made the whole content in %lld ms", qlonglong(clock.elapsed()));
}

void TestDemoContent::catalogueRows()
{
    static const QRegularExpression identifier(u"^[A-Za-z0-9_-]+$"_s);
    QSet<QString> ids;
    QSet<QString> titles;
    QString allText;
    for (const Programme &p : catalogue) {
        QVERIFY2(identifier.match(p.id).hasMatch(), qPrintable(p.id));
        QVERIFY2(!ids.contains(p.id), qPrintable(p.id));
        ids.insert(p.id);
        // The programme's file is named after its title, so two equal titles
        // would overwrite each other in one output folder.
        QVERIFY2(!titles.contains(p.title), qPrintable(p.title));
        titles.insert(p.title);
        QVERIFY2(kinds.contains(p.kind), qPrintable(p.id));
        QVERIFY2(p.seconds >= 10 && p.seconds <= 60, qPrintable(p.id));
        allText += p.title + p.description;
    }
    QVERIFY(catalogue.size() >= 8);
    for (const QString &kind : kinds)
        QVERIFY(std::any_of(catalogue.cbegin(), catalogue.cend(),
                            [&](const Programme &p) { return p.kind == kind; }));
    for (QChar letter : u"äöÄÖ"_s)
        QVERIFY2(allText.contains(letter), qPrintable(QString(letter)));
}

void TestDemoContent::addProgrammeRows()
{
    QTest::addColumn<Programme>("programme");
    for (const Programme &p : catalogue)
        QTest::addRow("%s/%s", qPrintable(p.kind), qPrintable(p.id)) << p;
}

void TestDemoContent::media_data()
{
    addProgrammeRows();
}

void TestDemoContent::media()
{
    QFETCH(Programme, programme);
    const QString path =
        content.filePath(u"media/"_s + programme.kind + u'/' + programme.id + u".flv"_s);
    QVERIFY2(QFileInfo::exists(path), qPrintable(path));
    const QJsonObject info = probe(path);
    QVERIFY2(!info.isEmpty(), "ffprobe could not read the file");

    QStringList codecs;
    for (const QJsonValue &stream : info[u"streams"_s].toArray())
        codecs << stream[u"codec_type"_s].toString() + u':' + stream[u"codec_name"_s].toString();
    codecs.sort();
    const QStringList expected = programme.kind == u"video"_s
                                     ? QStringList{u"audio:aac"_s, u"video:h264"_s}
                                     : QStringList{u"audio:aac"_s};
    QCOMPARE(codecs, expected);

    const QJsonObject format = info[u"format"_s].toObject();
    const double duration = format[u"duration"_s].toString().toDouble();
    QVERIFY2(qAbs(duration - programme.seconds) <= 0.2,
             qPrintable(
                 u"duration %1 s, the catalogue says %2 s"_s.arg(duration).arg(programme.seconds)));

    const QJsonObject tags = format[u"tags"_s].toObject();
    QCOMPARE(tags[u"title"_s].toString(), programme.title);
    // The key frame index in the metadata is what the RTMP server seeks by
    // when the tool resumes a download. ffmpeg indexes video key frames only,
    // so an audio-only file carries the index object without entries.
    QCOMPARE(tags[u"hasKeyframes"_s].toString(), u"true"_s);
    QVERIFY2(tags.contains(u"lastkeyframelocation"_s), "no key frame index");
    if (programme.kind == u"video"_s) {
        QVERIFY(tags[u"lastkeyframelocation"_s].toString().toLongLong() > 0);
        QVERIFY(tags[u"lastkeyframetimestamp"_s].toString().toDouble() >= programme.seconds - 2);
    }
}

void TestDemoContent::programmePage_data()
{
    addProgrammeRows();
}

void TestDemoContent::programmePage()
{
    QFETCH(Programme, programme);
    const QByteArray page = readAll(html(programme.kind + u'/' + programme.id));
    QVERIFY2(!page.isEmpty(), "no programme page");
    QVERIFY(isAscii(page));
    const QString text = decodeReferences(QString::fromLatin1(page));
    QVERIFY(text.contains(programme.title));
    QVERIFY(text.contains(programme.description));
}

void TestDemoContent::wordPages_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("expectedIds");

    // A page for each word as written and lower-cased, in both kinds; it lists,
    // in catalogue order, the programmes of its kind that hold the word.
    QStringList vocabulary;
    for (const Programme &p : catalogue)
        for (const QString &w : wordsOf(p.title) + wordsOf(p.description))
            vocabulary << w << w.toLower();
    vocabulary.removeDuplicates();
    for (const QString &word : std::as_const(vocabulary)) {
        for (const QString &kind : kinds) {
            QStringList ids;
            for (const Programme &p : catalogue)
                if (p.kind == kind && lowerWordsOf(p).contains(word.toLower()))
                    ids << p.id;
            QTest::addRow("%s/%s", qPrintable(word), qPrintable(kind)) << word << kind << ids;
        }
    }
}

void TestDemoContent::wordPages()
{
    QFETCH(QString, word);
    QFETCH(QString, kind);
    QFETCH(QStringList, expectedIds);

    const QString path = html(u"haku/uusimmat/hakusana/"_s + word + u"/media/"_s + kind);
    const QByteArray bytes = readAll(path);
    QVERIFY2(!bytes.isEmpty(), qPrintable(path));
    // The program reads the page one byte per character: anything but ASCII
    // would reach the user as garbage.
    QVERIFY(isAscii(bytes));
    const QString page = QString::fromLatin1(bytes);

    const QList<Record> records = readRecords(page, kind);
    QStringList ids;
    for (const Record &r : records) {
        QVERIFY2(!r.id.isEmpty(), "a record that is not in the four-link form");
        ids << r.id;
        const auto p = std::find_if(catalogue.cbegin(), catalogue.cend(),
                                    [&](const Programme &c) { return c.id == r.id; });
        QVERIFY2(p != catalogue.cend(), qPrintable(r.id));
        QCOMPARE(r.title, p->title);
        QCOMPARE(r.description, p->description);
        QVERIFY2(!r.title.contains(u'&') && !r.description.contains(u'&'),
                 "a character reference that the program does not decode");
    }
    QCOMPARE(ids, expectedIds);

    // The program counts programme links in fours from the top of the page, so
    // no link outside the records may point to a programme page.
    QCOMPARE(page.count(marker(kind)), 4 * records.size());
    for (const QString &other : kinds)
        if (other != kind)
            QCOMPARE(page.count(marker(other)), 0);
}

void TestDemoContent::otherWordsGetTheEmptyPage()
{
    const QByteArray page = readAll(html(u"haku/empty.html"_s));
    QVERIFY2(!page.isEmpty(), "no haku/empty.html");
    QVERIFY(isAscii(page));
    for (const QString &kind : kinds)
        QCOMPARE(QString::fromLatin1(page).count(marker(kind)), 0);
    // Words that no programme holds have no page of their own, so that the
    // server answers them with the empty page.
    QVERIFY(!QFileInfo::exists(html(u"haku/uusimmat/hakusana/kissa"_s)));
    QVERIFY(!QFileInfo::exists(html(u"haku/uusimmat/hakusana/S\u00c4\u00c4/media/video"_s)));
}

void TestDemoContent::playerPlaceholder()
{
    const QByteArray swf = readAll(html(u"player/Application.swf"_s));
    QVERIFY(swf.size() >= 8);
    QCOMPARE(swf.left(3), QByteArray("FWS"));
    // The header's length field covers the whole file.
    const quint32 length = quint32(uchar(swf[4])) | quint32(uchar(swf[5])) << 8 |
                           quint32(uchar(swf[6])) << 16 | quint32(uchar(swf[7])) << 24;
    QCOMPARE(qsizetype(length), swf.size());
}

void TestDemoContent::rerunRedoesOnlyWhatChanged()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString tsv = dir.filePath(u"catalogue.tsv"_s);
    const QString out = dir.filePath(u"out"_s);
    const QByteArray first =
        "# two short programmes\n"
        "v1\tvideo\t2\tLyhyt s\xc3\xa4\xc3\xa4\tS\xc3\xa4\xc3\xa4 ja tuuli.\n"
        "a1\taudio\t3\tTuulen \xc3\xa4\xc3\xa4ni\tPelkk\xc3\xa4\xc3\xa4 tuulta.\n";
    QVERIFY(writeAll(tsv, first));
    Run run = runGenerator({u"--catalogue"_s, tsv, out});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.output));

    const QDateTime old = QDateTime::fromSecsSinceEpoch(946684800); // 2000-01-01
    ageAllFiles(out, old);
    run = runGenerator({u"--catalogue"_s, tsv, out});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.output));
    QMap<QString, QDateTime> times = fileTimes(out);
    times.remove(u".generate-state.json"_s);
    for (auto it = times.cbegin(); it != times.cend(); ++it)
        QVERIFY2(it.value() == old, qPrintable(it.key() + u" was made again"_s));

    // A cut-off media file is made again although its recipe is unchanged.
    QVERIFY(QFile::resize(out + u"/media/audio/a1.flv"_s, 100));
    run = runGenerator({u"--catalogue"_s, tsv, out});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.output));
    QCOMPARE(probe(out + u"/media/audio/a1.flv"_s)[u"format"_s][u"tags"_s][u"title"_s].toString(),
             u"Tuulen ääni"_s);
    QCOMPARE(QFileInfo(out + u"/media/video/v1.flv"_s).lastModified(), old);

    // A new title remakes that programme's media; a removed programme takes its
    // files and the pages of the words only it held with it.
    const QByteArray second = "v1\tvideo\t2\tPitk\xc3\xa4 s\xc3\xa4\xc3\xa4\tS\xc3\xa4\xc3\xa4 ja "
                              "tuuli.\n";
    QVERIFY(writeAll(tsv, second));
    ageAllFiles(out, old);
    run = runGenerator({u"--catalogue"_s, tsv, out});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.output));

    const QJsonObject tags =
        probe(out + u"/media/video/v1.flv"_s)[u"format"_s][u"tags"_s].toObject();
    QCOMPARE(tags[u"title"_s].toString(), u"Pitkä sää"_s);
    QVERIFY(!QFileInfo::exists(out + u"/media/audio/a1.flv"_s));
    QVERIFY(!QFileInfo::exists(out + u"/html/audio/a1"_s));
    QVERIFY(!QFileInfo::exists(out + u"/html/haku/uusimmat/hakusana/tuulta"_s));
    QVERIFY(!QFileInfo::exists(out + u"/html/haku/uusimmat/hakusana/Lyhyt"_s));
    QVERIFY(QFileInfo::exists(out + u"/html/haku/uusimmat/hakusana/Pitkä/media/video"_s));
    // Pages whose text did not change keep their time.
    QCOMPARE(QFileInfo(out + u"/html/haku/uusimmat/hakusana/tuuli/media/audio"_s).lastModified(),
             old);
    QVERIFY(QFileInfo(out + u"/html/video/v1"_s).lastModified() != old);
}

void TestDemoContent::refusesABadCatalogue_data()
{
    QTest::addColumn<QByteArray>("row");
    QTest::addColumn<QString>("complaint");
    QTest::newRow("four fields") << QByteArray("x1\tvideo\t10\tOtsikko\n") << u"5"_s;
    QTest::newRow("unknown kind") << QByteArray("x1\tradio\t10\tOtsikko\tKuvaus.\n") << u"kind"_s;
    QTest::newRow("slash in identifier")
        << QByteArray("../x1\tvideo\t10\tOtsikko\tKuvaus.\n") << u"identifier"_s;
    QTest::newRow("markup in title")
        << QByteArray("x1\tvideo\t10\t<b>Otsikko</b>\tKuvaus.\n") << u"title"_s;
    QTest::newRow("no length") << QByteArray("x1\tvideo\tpitk\xc3\xa4\tOtsikko\tKuvaus.\n")
                               << u"length"_s;
}

void TestDemoContent::refusesABadCatalogue()
{
    QFETCH(QByteArray, row);
    QFETCH(QString, complaint);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString tsv = dir.filePath(u"catalogue.tsv"_s);
    QVERIFY(writeAll(tsv, "ok\tvideo\t10\tHyv\xc3\xa4\tKunnossa.\n" + row));
    const Run run = runGenerator({u"--catalogue"_s, tsv, dir.filePath(u"out"_s)});
    QVERIFY(run.finished);
    QVERIFY2(run.exitCode != 0, qPrintable(run.output));
    QVERIFY2(run.output.contains(u"catalogue.tsv:2"_s) && run.output.contains(complaint),
             qPrintable(run.output));
    QVERIFY(!QFileInfo::exists(dir.filePath(u"out"_s)));
}

QTEST_GUILESS_MAIN(TestDemoContent)
#include "tst_democontent.moc"
