// The FLV writer, attached to a part as the tool attaches it: the checksum
// its record takes of every byte, the signatures that tell a saved tag from
// another, a stretch cut back and written on, signatures read back from the
// file, whole tags only when writes fail, and what several writers that
// fill one part at once leave in it when they are killed.
#include "crc.h"
#include "earlierpart.h"
#include "flv.h"
#include "metadata.h"
#include "partfile.h"
#include "rulesupport.h"
#include "toolpart.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <random>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

using namespace rtmptool;

class TestFlvRules : public QObject
{
    Q_OBJECT

private slots:
    void recordChecksumIsZlibs_data();
    void recordChecksumIsZlibs();
    void tagSignature_data();
    void tagSignature();
    void writerCutsBackAndGoesOn();
    void writerReadsBackSignatures_data();
    void writerReadsBackSignatures();
    void writerEndsOnAWholeTagWhenWritesFail_data();
    void writerEndsOnAWholeTagWhenWritesFail();
    void twoWritersOnePart_data();
    void twoWritersOnePart();
    void threeWritersOnePart_data();
    void threeWritersOnePart();
};

// A part's record must read the same whichever code computed its
// checksums: an earlier version's, or this one's on another processor.
void TestFlvRules::recordChecksumIsZlibs_data()
{
    QTest::addColumn<int>("offset"); // where the data starts in its buffer
    QTest::addColumn<int>("size");
    QTest::addColumn<uint>("before"); // the checksum of what came before

    // Folded 64 bytes a step, or 256 (the wide step) where the processor
    // has AVX-512, in 16-byte lanes; what is left goes to zlib.
    QTest::newRow("nothing") << 0 << 0 << 0x12345678u;
    QTest::newRow("an audio frame's header, shorter than a block") << 0 << 15 << 0u;
    QTest::newRow("one byte short of the folded length") << 1 << 63 << 0u;
    QTest::newRow("exactly one 64-byte block") << 0 << 64 << 0u;
    QTest::newRow("a block and a 16-byte lane") << 0 << 80 << 0xffffffffu;
    QTest::newRow("a block, a lane and a tail of 15") << 3 << 95 << 0u;
    QTest::newRow("one byte short of the wide step") << 0 << 255 << 0u;
    QTest::newRow("exactly one wide step") << 0 << 256 << 0u;
    QTest::newRow("a wide step, every lane and a tail of 15") << 9 << 511 << 0u;
    QTest::newRow("a small tag, unaligned, going on") << 5 << 731 << 0x9e3779b9u;
    QTest::newRow("a record piece") << 0 << 64 * 1024 << 0u;
    QTest::newRow("a write of the writer's buffer, unaligned") << 7 << (1 << 20) - 7 << 0xdeadbeefu;
}

void TestFlvRules::recordChecksumIsZlibs()
{
    QFETCH(int, offset);
    QFETCH(int, size);
    QFETCH(uint, before);
    std::vector<std::uint8_t> bytes(std::size_t(offset + size) + 1);
    std::mt19937 random(static_cast<unsigned>(size));
    for (std::uint8_t &b : bytes)
        b = static_cast<std::uint8_t>(random());
    const std::uint8_t *data = bytes.data() + offset;
    const auto zlibs = static_cast<std::uint32_t>(crc32(before, data, static_cast<uInt>(size)));
    QCOMPARE(crc32Of(before, data, std::size_t(size)), zlibs);
    // Each code the tool may choose, whichever this processor makes it use.
    const std::pair<CrcCode, const char *> codes[] = {{CrcCode::Zlib, "zlib's"},
                                                      {CrcCode::Fold64, "64-byte folding"},
                                                      {CrcCode::Fold256, "256-byte folding"}};
    for (const auto &[code, name] : codes) {
        if (!crcCodeRuns(code)) {
            qInfo("this processor cannot run the %s code: not compared", name);
            continue;
        }
        QVERIFY2(crc32With(code, before, data, std::size_t(size)) == zlibs, name);
        // In two writes split anywhere, as the record takes them.
        for (const int split : {1, 16, 63, size / 3, size - 1}) {
            if (split <= 0 || split >= size)
                continue;
            const std::uint32_t first = crc32With(code, before, data, std::size_t(split));
            QVERIFY2(crc32With(code, first, data + split, std::size_t(size - split)) == zlibs,
                     name);
        }
    }
    // The byte after the data does not count.
    bytes.back() ^= 0xff;
    QCOMPARE(crc32Of(before, data, std::size_t(size)), zlibs);
    // A single flipped bit anywhere is seen.
    if (size > 0) {
        bytes[std::size_t(offset + size / 2)] ^= 0x10;
        QVERIFY(crc32Of(before, data, std::size_t(size)) != zlibs);
    }
}

void TestFlvRules::tagSignature_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<uint>("otherTimestamp");
    QTest::addColumn<int>("changedByte"); // -1: none
    QTest::addColumn<int>("otherSize");   // -1: the same
    QTest::addColumn<bool>("same");

    QTest::newRow("the same frame again from a new connection")
        << 4000 << 1000u << -1 << -1 << true;
    QTest::newRow("first byte differs") << 4000 << 1000u << 0 << -1 << false;
    QTest::newRow("last byte differs") << 4000 << 1000u << 3999 << -1 << false;
    QTest::newRow("one byte shorter") << 4000 << 1000u << -1 << 3999 << false;
    QTest::newRow("another time stamp") << 4000 << 1040u << -1 << -1 << false;
    QTest::newRow("small frame, any byte counts") << 600 << 1000u << 300 << -1 << false;
}

void TestFlvRules::tagSignature()
{
    QFETCH(int, size);
    QFETCH(uint, otherTimestamp);
    QFETCH(int, changedByte);
    QFETCH(int, otherSize);
    QFETCH(bool, same);

    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 7919) >> 3);
    QByteArray other = data;
    if (changedByte >= 0)
        other[changedByte] = char(other[changedByte] ^ 0x55);
    if (otherSize >= 0)
        other.truncate(otherSize);
    const TagSignature a = signatureOf(VideoTag, 1000, bytes(data), std::uint32_t(data.size()));
    const TagSignature b =
        signatureOf(VideoTag, otherTimestamp, bytes(other), std::uint32_t(other.size()));
    QCOMPARE(a == b, same);
}

// Tags still in the write buffer when the stretch is cut back must not come
// back, and what follows goes right after the cut.
void TestFlvRules::writerCutsBackAndGoesOn()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ToolPart saved(dir.path());
    const Result opened = saved.open();
    QVERIFY2(opened.outcome == Outcome::Continue, opened.reason.c_str());

    const QByteArray first(3000, 'a'), lost(5000, 'b'), again(2000, 'c');
    FlvWriter writer;
    saved.attachFirst(writer);
    QVERIFY(writer.writeTag(VideoTag, 0, bytes(first), std::uint32_t(first.size())));
    const std::uint64_t cut = writer.bytesWritten();
    QVERIFY(writer.writeTag(AudioTag, 40, bytes(lost), std::uint32_t(lost.size())));
    QVERIFY(writer.truncate(cut));
    QVERIFY(writer.writeTag(VideoTag, 40, bytes(again), std::uint32_t(again.size())));
    QVERIFY(writer.flush());
    writer.close();
    bool kept = true;
    QCOMPARE(saved.part.finish(writer.bytesWritten(), FlvHasVideo, kept), std::string());

    QFile file(saved.savedPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytesSaved = file.readAll();
    const qsizetype tag = 11 + 4; // header and size of each tag around its data
    QCOMPARE(bytesSaved.size(), 13 + first.size() + tag + again.size() + tag);
    QCOMPARE(bytesSaved.at(4), char(FlvHasVideo));
    QCOMPARE(bytesSaved.mid(13 + 11, first.size()), first);
    const qsizetype second = 13 + first.size() + tag;
    QCOMPARE(bytesSaved.at(second), char(VideoTag));
    QCOMPARE(bytesSaved.mid(second + 11, again.size()), again);
    QVERIFY(!bytesSaved.contains(lost.left(16)));
}

void TestFlvRules::writerReadsBackSignatures_data()
{
    QTest::addColumn<int>("before");   // tags of 3000 bytes and more before the one asked for
    QTest::addColumn<int>("after");    // and after it
    QTest::addColumn<bool>("big");     // it is larger than the buffer
    QTest::addColumn<bool>("cutBack"); // the file cut back to right after it
    QTest::addColumn<bool>("otherTimestamp"); // asked for with another time stamp

    // 1 MiB is buffered at a time.
    QTest::newRow("still buffered") << 10 << 5 << false << false << false;
    QTest::newRow("buffered after a megabyte on disk") << 200 << 5 << false << false << false;
    QTest::newRow("on disk, later tags buffered") << 10 << 300 << false << false << false;
    QTest::newRow("larger than the buffer") << 50 << 5 << true << false << false;
    QTest::newRow("after a cut back") << 50 << 5 << false << true << false;
    QTest::newRow("not the tag saved there") << 50 << 5 << false << false << true;
}

// A resume takes the signatures of the last saved tags from the file; they
// must be those of the data that went in.
void TestFlvRules::writerReadsBackSignatures()
{
    QFETCH(int, before);
    QFETCH(int, after);
    QFETCH(bool, big);
    QFETCH(bool, cutBack);
    QFETCH(bool, otherTimestamp);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ToolPart saved(dir.path());
    const Result opened = saved.open();
    QVERIFY2(opened.outcome == Outcome::Continue, opened.reason.c_str());
    FlvWriter writer;
    saved.attachFirst(writer);
    SavedTag asked;
    QByteArray askedData;
    for (int i = 0; i <= before + after; ++i) {
        QByteArray d(i == before && big ? 3 << 19 : 3000 + (i * 7919) % 9000, '\0');
        for (int k = 0; k < d.size(); ++k)
            d[k] = char((k * 31 + i * 7) >> 2);
        const SavedTag tag{writer.bytesWritten(), std::uint8_t(i % 3 ? AudioTag : VideoTag),
                           std::uint32_t(i * 23)};
        QVERIFY(writer.writeTag(tag.type, tag.timestamp, bytes(d), std::uint32_t(d.size())));
        if (i == before) {
            asked = tag;
            askedData = d;
            if (cutBack) {
                QVERIFY(writer.truncate(writer.bytesWritten()));
                break;
            }
        }
    }
    const TagSignature expected =
        signatureOf(asked.type, asked.timestamp, bytes(askedData), std::uint32_t(askedData.size()));
    if (otherTimestamp)
        asked.timestamp += 1;
    TagSignature read;
    QCOMPARE(writer.signatureAt(asked, read), !otherTimestamp);
    if (!otherTimestamp)
        QVERIFY(read == expected);
    writer.close();
}

void TestFlvRules::writerEndsOnAWholeTagWhenWritesFail_data()
{
    QTest::addColumn<qint64>("limit"); // bytes the file may grow to
    QTest::addColumn<int>("bigTagAt"); // index of a tag larger than the buffer, -1: none

    // Tags of 3000 bytes and more, 1 MiB buffered at a time.
    QTest::newRow("full inside the header") << qint64(5) << -1;
    QTest::newRow("full inside the first buffer") << qint64(300000) << -1;
    QTest::newRow("full inside a later buffer") << qint64(2500000) << -1;
    QTest::newRow("full inside a tag larger than the buffer") << qint64(1500000) << 100;
    QTest::newRow("full after a tag larger than the buffer") << qint64(3000000) << 100;
}

namespace {

// Where the whole tags of an FLV file end, and the last one's time stamp
// (0 without one).
std::pair<qsizetype, std::uint32_t> wholeTagsEnd(const QByteArray &file)
{
    qsizetype pos = file.isEmpty() ? 0 : 13;
    std::uint32_t lastTs = 0;
    while (pos + 11 <= file.size()) {
        const auto *d = reinterpret_cast<const uchar *>(file.constData() + pos);
        lastTs = (std::uint32_t(d[7]) << 24) | (std::uint32_t(d[4]) << 16) |
                 (std::uint32_t(d[5]) << 8) | d[6];
        pos += 11 + ((d[1] << 16) | (d[2] << 8) | d[3]) + 4;
    }
    return {pos, lastTs};
}

// What a writer was given: the file as it would be without the limit, to
// compare with, and the time stamp of the last tag it took.
struct WrittenTags
{
    QByteArray expected{"FLV\x01\x05\0\0\0\x09\0\0\0\0", 13};
    std::uint32_t lastWritten = 0;
    bool ok = false; // every tag was taken and written out
};

// Tags of 3000 bytes and more, one larger than the buffer at `bigTagAt`
// (-1: none), until a write fails.
WrittenTags writeUntilFull(FlvWriter &writer, int bigTagAt)
{
    WrittenTags written;
    bool ok = true;
    for (int i = 0; ok && i < 400; ++i) {
        const int size = i == bigTagAt ? (3 << 19) : 3000 + (i * 7919) % 9000;
        const QByteArray data(size, char('a' + i % 26));
        const quint8 type = i % 3 ? AudioTag : VideoTag;
        const std::uint32_t ts = std::uint32_t(i * 40);
        ok = writer.writeTag(type, ts, bytes(data), std::uint32_t(size));
        written.expected += flvTag(type, ts, data);
        if (ok)
            written.lastWritten = ts;
    }
    written.ok = ok && writer.flush();
    return written;
}

} // namespace

// A file size limit makes writes fail part-way, as a full disk does. The
// stretch then ends as the tool ends it: what the writer holds, and the
// part kept at the stretch's end.
void TestFlvRules::writerEndsOnAWholeTagWhenWritesFail()
{
    QFETCH(qint64, limit);
    QFETCH(int, bigTagAt);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ToolPart saved(dir.path());
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    QVERIFY(getrlimit(RLIMIT_FSIZE, &old) == 0);
    const auto unlimited = qScopeGuard([&old] {
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, SIG_DFL);
    });
    rlimit limited = old;
    limited.rlim_cur = rlim_t(limit);
    QVERIFY(setrlimit(RLIMIT_FSIZE, &limited) == 0);

    const Result opened = saved.open();
    const bool isOpen = opened.outcome == Outcome::Continue;
    FlvWriter writer;
    WrittenTags written;
    if (isOpen) {
        saved.attachFirst(writer);
        written = writeUntilFull(writer, bigTagAt);
    }
    const bool ok = isOpen && written.ok;
    const QByteArray &expected = written.expected;
    const std::uint32_t lastWritten = written.lastWritten;
    const std::uint64_t kept = writer.bytesWritten();
    const std::uint32_t keptTimestamp = writer.lastTimestamp();
    const std::string why = isOpen ? writer.lastError() : opened.reason;
    writer.close();
    if (isOpen)
        saved.part.keep(kept);

    QVERIFY2(!ok, "the limit was never reached");
    QVERIFY(!why.empty());
    // A part that cannot take even its header holds nothing of the
    // programme: it is not left to take the name from the next run.
    QCOMPARE(QFile::exists(saved.partPath()), isOpen);
    const QByteArray bytesSaved = saved.partBytes();
    QCOMPARE(qint64(bytesSaved.size()), qint64(kept));
    QVERIFY(bytesSaved.size() <= limit);
    QVERIFY(expected.startsWith(bytesSaved));
    // Whole tags only, and the writer knows the last one's time stamp.
    const auto [end, lastTs] = wholeTagsEnd(bytesSaved);
    QCOMPARE(end, bytesSaved.size());
    QCOMPARE(keptTimestamp, lastTs);
    QVERIFY(lastTs <= lastWritten);
}

namespace {

// A media tag of the served file, as a connection gets it.
struct ServedTag
{
    qint64 offset = 0;
    quint8 type = 0;
    quint32 ms = 0;
    QByteArray data;
};

QList<ServedTag> servedTags(const SmallProgramme &p)
{
    QList<ServedTag> tags;
    for (qint64 at = qint64(p.positions[0]); at < p.file.size();) {
        const auto *d = bytes(p.file) + at;
        const qint64 length = (d[1] << 16) | (d[2] << 8) | d[3];
        tags.append({at, d[0], (quint32(d[7]) << 24) | (d[4] << 16) | (d[5] << 8) | d[6],
                     p.file.mid(at + 11, length)});
        at += 11 + length + 4;
    }
    return tags;
}

// Where the served file's first tag at `ms` or later starts; its size when
// there is none.
qint64 servedAt(const SmallProgramme &p, quint32 ms)
{
    for (const ServedTag &tag : servedTags(p)) {
        if (tag.ms >= ms)
            return tag.offset;
    }
    return p.file.size();
}

// Writers that fill one part the way a download over several connections
// does (see TailProcess), each attached to the part as a stretch attaches
// its own: the first, named names[0], from the start of the served file
// (smallProgramme), which the part holds from its start, writer i from its
// keyframe at starts[i] on, up to where the next one starts. Each step
// (see step()) has one writer write, join or cut, or fills the disk; then
// they are all killed (see killedLeave()).
class OnePart
{
public:
    OnePart(const QStringList &names, const QList<qint64> &starts) : names(names), starts(starts) {}
    ~OnePart();
    // `marks`: the writers after the first write end marks.
    void open(bool marks);
    // - "NAME:MS" that writer writes its stretch on up to the served file's
    //   first tag at MS or later, and flushes;
    // - "NAME:join" it stands where the next one starts, and joins that one's
    //   stretch, which reaches the programme's end;
    // - "NAME:cut" it cuts off the stretches after its own (their writers were
    //   stopped) and goes on alone;
    // - "full:MS" the next step can write nothing from the served file's
    //   first tag at MS or later on (a file size limit, as on a full disk).
    void step(const QString &step);
    // The part must hold `size` bytes (-1: any) and every stretch not cut off
    // as it was served, and checkEarlierPart must find it usable up to
    // `end`, or else damaged at `end`.
    void killedLeave(bool usable, qint64 end, qint64 size);

private:
    struct Writer
    {
        FlvWriter writer;
        int record = 0;
        int next = 0;         // its next tag
        bool writing = true;  // not joined to the one before it, not cut off
        bool kept = true;     // not cut off
        qint64 joinedTo = -1; // where the stretches it joined reach
    };
    int following(int i) const;
    bool writeOn(Writer &w, int i, quint32 ms);
    bool join(Writer &w, int i);
    bool cut(Writer &w, int i);

    const SmallProgramme p = smallProgramme();
    const QList<ServedTag> tags = servedTags(p);
    const QStringList names;
    const QList<qint64> starts;
    QTemporaryDir dir;
    std::unique_ptr<ToolPart> saved;
    std::vector<std::unique_ptr<Writer>> writers;
    rlimit noLimit{};
    bool full = false;
};

OnePart::~OnePart()
{
    // Killed: what is buffered never goes out.
    for (const auto &w : writers)
        w->writer.abandon();
    setrlimit(RLIMIT_FSIZE, &noLimit);
    std::signal(SIGXFSZ, SIG_DFL);
}

void OnePart::open(bool marks)
{
    QVERIFY(dir.isValid());
    QVERIFY(getrlimit(RLIMIT_FSIZE, &noLimit) == 0);
    saved = std::make_unique<ToolPart>(dir.path());
    const Result opened = saved->open(p.meta);
    QVERIFY2(opened.outcome == Outcome::Continue, opened.reason.c_str());
    QCOMPARE(qint64(saved->part.mediaStart()), qint64(tags[0].offset));
    for (int i = 0; i < int(names.size()); ++i) {
        writers.push_back(std::make_unique<Writer>());
        Writer &w = *writers.back();
        const std::uint64_t next = i + 1 < names.size() ? std::uint64_t(starts[i + 1]) : UINT64_MAX;
        if (i == 0) {
            saved->attachFirst(w.writer, next);
            continue;
        }
        w.record = saved->attachLater(w.writer, std::uint64_t(starts[i]), marks ? next : 0);
        while (w.next < tags.size() && tags[w.next].offset != starts[i])
            ++w.next;
        QVERIFY(w.next < tags.size());
    }
}

int OnePart::following(int i) const
{
    int k = i + 1;
    while (k < int(writers.size()) && !writers[std::size_t(k)]->writing)
        ++k;
    return k;
}

void OnePart::step(const QString &step)
{
    const QString name = step.section(QLatin1Char(':'), 0, 0);
    const QString what = step.section(QLatin1Char(':'), 1);
    if (name == QLatin1String("full")) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = noLimit;
        limited.rlim_cur = rlim_t(servedAt(p, what.toUInt()));
        QVERIFY(setrlimit(RLIMIT_FSIZE, &limited) == 0);
        full = true;
        return;
    }
    const int i = int(names.indexOf(name));
    QVERIFY2(i >= 0 && writers[std::size_t(i)]->writing, qPrintable(step));
    Writer &w = *writers[std::size_t(i)];
    const bool ok = what == QLatin1String("join")  ? join(w, i)
                    : what == QLatin1String("cut") ? cut(w, i)
                                                   : writeOn(w, i, what.toUInt());
    if (QTest::currentTestFailed())
        return;
    if (full) {
        QVERIFY(setrlimit(RLIMIT_FSIZE, &noLimit) == 0);
        full = false;
    } else {
        QVERIFY2(ok, qPrintable(step + QStringLiteral(": ") +
                                QString::fromStdString(w.writer.lastError())));
    }
}

bool OnePart::writeOn(Writer &w, int i, quint32 ms)
{
    const int k = following(i);
    const qint64 stop = k < int(writers.size()) ? starts[k] : p.file.size();
    bool ok = true;
    for (; ok && w.next < tags.size() && tags[w.next].ms < ms; ++w.next) {
        const ServedTag &tag = tags[w.next];
        if (tag.offset >= stop) {
            QTest::qFail("a step past the next writer's start", __FILE__, __LINE__);
            return false;
        }
        ok = w.writer.writeTag(tag.type, tag.ms, bytes(tag.data), std::uint32_t(tag.data.size()));
    }
    return ok && w.writer.flush();
}

bool OnePart::join(Writer &w, int i)
{
    const int k = following(i);
    if (k >= int(writers.size())) {
        QTest::qFail("no writer to join", __FILE__, __LINE__);
        return false;
    }
    Writer &other = *writers[std::size_t(k)];
    const qint64 reaches =
        other.joinedTo >= 0 ? other.joinedTo : qint64(other.writer.bytesWritten());
    if (qint64(w.writer.bytesWritten()) != starts[k] || reaches != p.file.size()) {
        QTest::qFail("the stretches do not meet, or do not reach the end", __FILE__, __LINE__);
        return false;
    }
    w.joinedTo = reaches;
    // Joined: the file is whole from here on, and its owner trims the last
    // writer's end mark once every writer is done.
    w.next = int(tags.size());
    other.writing = false;
    return w.writer.flush();
}

bool OnePart::cut(Writer &w, int i)
{
    // As the tool does when it goes on without them: out of the record, and
    // no writer follows any more.
    for (std::size_t k = std::size_t(i) + 1; k < writers.size(); ++k) {
        writers[k]->writing = writers[k]->kept = false;
        saved->part.drop(writers[k]->record);
    }
    w.writer.endMarksBefore(UINT64_MAX);
    return w.writer.truncate(w.writer.bytesWritten());
}

void OnePart::killedLeave(bool usable, qint64 end, qint64 size)
{
    for (const auto &w : writers)
        w->writer.abandon();
    const QByteArray part = saved->partBytes();
    if (size >= 0)
        QCOMPARE(part.size(), size);
    // A writer that took the rest over holds it: with its size, such a part
    // is the served file byte for byte.
    for (std::size_t i = 0; i < writers.size(); ++i) {
        const qint64 from = starts[qsizetype(i)];
        const qint64 length = qint64(writers[i]->writer.bytesWritten()) - from;
        if (writers[i]->kept)
            QVERIFY2(part.mid(from, length) == p.file.mid(from, length),
                     qPrintable(names[qsizetype(i)]));
    }
    const int fd = ::open(QFile::encodeName(saved->partPath()).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    const auto closing = qScopeGuard([fd] { ::close(fd); });
    const StreamInfo info = rtmptool::parseMetaData(bytes(p.meta), std::size_t(p.meta.size()));
    const EarlierPart earlier = checkEarlierPart(fd, p.meta.toStdString(), info);
    QCOMPARE(QString::fromStdString(earlier.reason),
             usable ? QString()
                    : QStringLiteral("it is damaged at byte %1 and goes on with whole tags after "
                                     "that")
                          .arg(end));
    QCOMPARE(earlier.usable, usable);
    if (usable)
        QCOMPARE(qint64(earlier.end.offset), end);
}

// Runs the steps on one part and checks what the kill leaves.
void writeOnePart(const QStringList &names, const QList<qint64> &starts, bool marks,
                  const QString &steps, bool usable, qint64 end, qint64 size)
{
    OnePart part(names, starts);
    part.open(marks);
    for (const QString &step : steps.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (QTest::currentTestFailed())
            return;
        part.step(step);
    }
    if (!QTest::currentTestFailed())
        part.killedLeave(usable, end, size);
}

// The columns of the tables of writeOnePart's cases.
void addWriterColumns()
{
    QTest::addColumn<QString>("steps"); // see writeOnePart
    QTest::addColumn<bool>("usable");   // then, after a kill
    QTest::addColumn<qint64>("end");    // its end, or where it is damaged
    QTest::addColumn<qint64>("size");   // -1: any
}

} // namespace

void TestFlvRules::twoWritersOnePart_data()
{
    QTest::addColumn<bool>("marks"); // the second writer writes end marks
    addWriterColumns();

    // The second writer from the keyframe at 2 s on.
    const SmallProgramme p = smallProgramme();
    const auto at = [&p](quint32 ms) {
        return servedAt(p, ms);
    };
    const qint64 whole = p.file.size();
    QTest::newRow("killed while both write")
        << true << QStringLiteral("first:1000 second:3000") << true << at(1000) << at(3000) + 4;
    QTest::newRow("killed while the first waits at the second's start")
        << true << QStringLiteral("second:3000 first:2000") << true << at(3000) << at(3000) + 4;
    // No writer shrinks the part: what the second wrote past the first's end
    // mark stays until the part's owner trims it.
    QTest::newRow("killed after the first cut the second off and wrote on past its start")
        << true << QStringLiteral("first:1000 second:3000 first:cut first:2500") << true << at(2500)
        << at(3000) + 4;
    QTest::newRow("the second's stretch taken over")
        << true << QStringLiteral("second:3000 first:1000 second:6000 first:2000 first:join")
        << true << whole << whole + 4;
    // The end mark goes before the data: one that cannot be written keeps
    // the data from the file.
    QTest::newRow("killed after the disk filled up under the second's write")
        << true << QStringLiteral("first:1000 second:2500 full:3000 second:3000") << true
        << at(1000) << qint64(-1);
    QTest::newRow("without the end mark it would be damaged")
        << false << QStringLiteral("first:1000 second:3000") << false << at(1000) << at(3000);
}

// A part that a crash leaves while several write into it is torn at the
// first writer's end, never damaged, and a stretch taken over joins the
// file seamlessly.
void TestFlvRules::twoWritersOnePart()
{
    QFETCH(bool, marks);
    QFETCH(QString, steps);
    QFETCH(bool, usable);
    QFETCH(qint64, end);
    QFETCH(qint64, size);

    const SmallProgramme p = smallProgramme();
    writeOnePart({QStringLiteral("first"), QStringLiteral("second")}, {0, qint64(p.positions[1])},
                 marks, steps, usable, end, size);
}

void TestFlvRules::threeWritersOnePart_data()
{
    addWriterColumns();

    // The middle writer from the keyframe at 2 s on, the last from 4 s on.
    const SmallProgramme p = smallProgramme();
    const auto at = [&p](quint32 ms) {
        return servedAt(p, ms);
    };
    const qint64 whole = p.file.size();
    QTest::newRow("killed while all three write")
        << QStringLiteral("first:1000 middle:3000 last:5000") << true << at(1000) << at(5000) + 4;
    // The last writer's end mark stays after the programme.
    QTest::newRow("killed after the middle took the last over, the first still short of it")
        << QStringLiteral("last:6000 middle:4000 middle:join first:1000") << true << at(1000)
        << whole + 4;
    // No end mark over the last writer's first bytes.
    QTest::newRow("killed after the middle reached the last's start")
        << QStringLiteral("last:5000 middle:4000 first:1000") << true << at(1000) << at(5000) + 4;
    QTest::newRow("all joined")
        << QStringLiteral("first:1000 last:6000 middle:4000 middle:join first:2000 first:join")
        << true << whole << whole + 4;
    // The middle's own end mark lies over the last's start, and what the
    // last wrote stays after it until the part's owner trims it.
    QTest::newRow("killed after the middle cut the last off at its start")
        << QStringLiteral("first:1000 last:5000 middle:4000 middle:cut") << true << at(1000)
        << at(5000) + 4;
    // A cut that cannot write its end mark (a full disk; a kill between the
    // cut and the mark leaves the same) must leave the part torn as well.
    QTest::newRow("killed after the middle failed to cut the last off")
        << QStringLiteral("first:1000 last:5000 middle:4000 full:4000 middle:cut") << true
        << at(1000) << qint64(-1);
}

// The same with a writer in the middle, whose end marks stop short of the
// last one's start.
void TestFlvRules::threeWritersOnePart()
{
    QFETCH(QString, steps);
    QFETCH(bool, usable);
    QFETCH(qint64, end);
    QFETCH(qint64, size);

    const SmallProgramme p = smallProgramme();
    writeOnePart({QStringLiteral("first"), QStringLiteral("middle"), QStringLiteral("last")},
                 {0, qint64(p.positions[1]), qint64(p.positions[2])}, true, steps, usable, end,
                 size);
}

QTEST_APPLESS_MAIN(TestFlvRules)
#include "tst_rules_flv.moc"
