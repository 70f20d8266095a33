// The FLV writer: the checksum its record takes of every byte, the
// signatures that tell a saved tag from another, a file cut back and written
// on, signatures read back from the file, whole tags only when writes fail,
// and what several writers that fill one part at once leave in it when they
// are killed.
#include "crc.h"
#include "earlierpart.h"
#include "flv.h"
#include "metadata.h"
#include "rulesupport.h"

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

// Tags still in the write buffer when the file is cut back must not come
// back, and what follows goes right after the cut.
void TestFlvRules::writerCutsBackAndGoesOn()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("out.flv"));
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    QVERIFY(fd >= 0);

    const QByteArray first(3000, 'a'), lost(5000, 'b'), again(2000, 'c');
    FlvWriter writer;
    QVERIFY(writer.start(fd, FlvHasVideo | FlvHasAudio));
    QVERIFY(writer.writeTag(VideoTag, 0, bytes(first), std::uint32_t(first.size())));
    const std::uint64_t cut = writer.bytesWritten();
    QVERIFY(writer.writeTag(AudioTag, 40, bytes(lost), std::uint32_t(lost.size())));
    QVERIFY(writer.truncate(cut));
    QVERIFY(writer.writeTag(VideoTag, 40, bytes(again), std::uint32_t(again.size())));
    QVERIFY(writer.finish(FlvHasVideo));
    writer.close();

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray saved = file.readAll();
    const qsizetype tag = 11 + 4; // header and size of each tag around its data
    QCOMPARE(saved.size(), 13 + first.size() + tag + again.size() + tag);
    QCOMPARE(saved.at(4), char(FlvHasVideo));
    QCOMPARE(saved.mid(13 + 11, first.size()), first);
    const qsizetype second = 13 + first.size() + tag;
    QCOMPARE(saved.at(second), char(VideoTag));
    QCOMPARE(saved.mid(second + 11, again.size()), again);
    QVERIFY(!saved.contains(lost.left(16)));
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
    const QString path = dir.filePath(QStringLiteral("out.flv"));
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL, 0644);
    QVERIFY(fd >= 0);
    FlvWriter writer;
    QVERIFY(writer.start(fd, FlvHasVideo | FlvHasAudio));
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

// A file size limit makes writes fail part-way, as a full disk does.
void TestFlvRules::writerEndsOnAWholeTagWhenWritesFail()
{
    QFETCH(qint64, limit);
    QFETCH(int, bigTagAt);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("out.flv"));
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    QVERIFY(fd >= 0);

    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    QVERIFY(getrlimit(RLIMIT_FSIZE, &old) == 0);
    rlimit limited = old;
    limited.rlim_cur = rlim_t(limit);
    QVERIFY(setrlimit(RLIMIT_FSIZE, &limited) == 0);

    // The file as it would be without the limit, to compare with.
    QByteArray expected("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13);
    FlvWriter writer;
    bool ok = writer.start(fd, FlvHasVideo | FlvHasAudio);
    std::uint32_t lastWritten = 0;
    for (int i = 0; ok && i < 400; ++i) {
        const int size = i == bigTagAt ? (3 << 19) : 3000 + (i * 7919) % 9000;
        QByteArray data(size, char('a' + i % 26));
        const std::uint32_t ts = std::uint32_t(i * 40);
        ok = writer.writeTag(i % 3 ? AudioTag : VideoTag, ts, bytes(data), std::uint32_t(size));
        std::uint8_t header[11];
        flvTagHeader(header, i % 3 ? AudioTag : VideoTag, std::uint32_t(size), ts);
        const std::uint32_t total = std::uint32_t(size) + 11;
        const char trailer[4] = {char(total >> 24), char(total >> 16), char(total >> 8),
                                 char(total)};
        expected +=
            QByteArray(reinterpret_cast<const char *>(header), 11) + data + QByteArray(trailer, 4);
        if (ok)
            lastWritten = ts;
    }
    if (ok)
        ok = writer.finish(FlvHasVideo | FlvHasAudio);
    const std::uint64_t kept = writer.bytesWritten();
    const std::uint32_t keptTimestamp = writer.lastTimestamp();
    writer.close();
    QVERIFY(setrlimit(RLIMIT_FSIZE, &old) == 0);
    std::signal(SIGXFSZ, SIG_DFL);

    QVERIFY2(!ok, "the limit was never reached");
    QVERIFY(!writer.lastError().empty());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray saved = file.readAll();
    QCOMPARE(qint64(saved.size()), qint64(kept));
    QVERIFY(saved.size() <= limit);
    QVERIFY(expected.startsWith(saved));
    // Whole tags only, and the writer knows the last one's time stamp.
    qsizetype pos = saved.isEmpty() ? 0 : 13;
    std::uint32_t lastTs = 0;
    while (pos + 11 <= saved.size()) {
        const auto *d = reinterpret_cast<const uchar *>(saved.constData() + pos);
        lastTs = (std::uint32_t(d[7]) << 24) | (std::uint32_t(d[4]) << 16) |
                 (std::uint32_t(d[5]) << 8) | d[6];
        pos += 11 + ((d[1] << 16) | (d[2] << 8) | d[3]) + 4;
    }
    QCOMPARE(pos, saved.size());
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
// does (see TailProcess), all through one open file: the first, named
// names[0], from the start of the served file (smallProgramme), writer i
// from its keyframe at starts[i] on, up to where the next one starts.
// `steps`, separated by blanks:
// - "NAME:MS" that writer writes its stretch on up to the served file's
//   first tag at MS or later, and flushes;
// - "NAME:join" it stands where the next one starts, and joins that one's
//   stretch, which reaches the programme's end;
// - "NAME:cut" it cuts off the stretches after its own (their writers were
//   stopped) and goes on alone;
// - "full:MS" the next step can write nothing from the served file's first
//   tag at MS or later on (a file size limit, as on a full disk).
// Then they are all killed: the part must hold `size` bytes (-1: any) and
// every stretch not cut off as it was served, and checkEarlierPart must find
// it usable up to `end`, or else damaged at `end`.
void writeOnePart(const QStringList &names, const QList<qint64> &starts, bool marks,
                  const QString &steps, bool usable, qint64 end, qint64 size)
{
    const SmallProgramme p = smallProgramme();
    const QList<ServedTag> tags = servedTags(p);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("NAME.flv.part"));
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL, 0644);
    QVERIFY(fd >= 0);
    rlimit noLimit{};
    QVERIFY(getrlimit(RLIMIT_FSIZE, &noLimit) == 0);
    std::vector<std::unique_ptr<FlvWriter>> writers;
    const auto killAll = qScopeGuard([&] {
        // Killed: what is buffered never goes out.
        for (const auto &writer : writers)
            writer->abandon();
        ::close(fd);
        setrlimit(RLIMIT_FSIZE, &noLimit);
        std::signal(SIGXFSZ, SIG_DFL);
    });

    const int count = int(names.size());
    QList<int> next;                          // each writer's next tag
    QList<bool> writing;                      // not joined to the one before it, not cut off
    QList<bool> kept;                         // not cut off
    QList<qint64> joinedTo(names.size(), -1); // where the stretches it joined reach
    for (int i = 0; i < count; ++i) {
        writers.push_back(std::make_unique<FlvWriter>());
        FlvWriter &writer = *writers.back();
        // A later writer is the first one's copy in a process of its own:
        // here start() only gives it the file, startAt() drops its header.
        QVERIFY(writer.start(fd, FlvHasVideo | FlvHasAudio));
        if (i == 0) {
            QVERIFY(writer.writeTag(ScriptTag, 0, bytes(p.meta), std::uint32_t(p.meta.size())));
            QVERIFY(writer.flush());
            next.append(0);
        } else {
            writer.startAt(std::uint64_t(starts[i]), marks ? UINT64_MAX : 0);
            if (i + 1 < count)
                writer.endMarksBefore(std::uint64_t(starts[i + 1]));
            int first = 0;
            while (first < tags.size() && tags[first].offset != starts[i])
                ++first;
            QVERIFY(first < tags.size());
            next.append(first);
        }
        writing.append(true);
        kept.append(true);
    }

    bool full = false;
    for (const QString &step : steps.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString name = step.section(QLatin1Char(':'), 0, 0);
        const QString what = step.section(QLatin1Char(':'), 1);
        if (name == QLatin1String("full")) {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limited = noLimit;
            limited.rlim_cur = rlim_t(servedAt(p, what.toUInt()));
            QVERIFY(setrlimit(RLIMIT_FSIZE, &limited) == 0);
            full = true;
            continue;
        }
        const int i = int(names.indexOf(name));
        QVERIFY2(i >= 0 && writing[i], qPrintable(step));
        FlvWriter &writer = *writers[std::size_t(i)];
        int following = i + 1;
        while (following < count && !writing[following])
            ++following;
        bool ok = true;
        if (what == QLatin1String("join")) {
            QVERIFY(following < count);
            FlvWriter &other = *writers[std::size_t(following)];
            QCOMPARE(qint64(writer.bytesWritten()), starts[following]);
            const qint64 reaches =
                joinedTo[following] >= 0 ? joinedTo[following] : qint64(other.bytesWritten());
            QCOMPARE(reaches, p.file.size());
            joinedTo[i] = reaches;
            // Joined: the file is whole from here on, and its owner trims
            // the last writer's end mark once every writer is done.
            ok = writer.flush();
            next[i] = int(tags.size());
            writing[following] = false;
        } else if (what == QLatin1String("cut")) {
            // As the tool does before it cuts: no writer follows any more.
            writer.endMarksBefore(i > 0 ? UINT64_MAX : 0);
            ok = writer.truncate(writer.bytesWritten());
            for (int k = i + 1; k < count; ++k)
                writing[k] = kept[k] = false;
        } else {
            const quint32 ms = what.toUInt();
            const qint64 stop = following < count ? starts[following] : p.file.size();
            for (; ok && next[i] < tags.size() && tags[next[i]].ms < ms; ++next[i]) {
                const ServedTag &tag = tags[next[i]];
                QVERIFY2(tag.offset < stop, qPrintable(step + QStringLiteral(": past the next")));
                ok = writer.writeTag(tag.type, tag.ms, bytes(tag.data),
                                     std::uint32_t(tag.data.size()));
            }
            ok = ok && writer.flush();
        }
        if (full) {
            QVERIFY(setrlimit(RLIMIT_FSIZE, &noLimit) == 0);
            full = false;
        } else {
            QVERIFY2(ok, qPrintable(step + QStringLiteral(": ") +
                                    QString::fromStdString(writer.lastError())));
        }
    }
    // Killed.
    for (const auto &writer : writers)
        writer->abandon();

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray part = file.readAll();
    if (size >= 0)
        QCOMPARE(part.size(), size);
    // A writer that took the rest over holds it: with its size, such a part
    // is the served file byte for byte.
    for (int i = 0; i < count; ++i) {
        const qint64 from = starts[i];
        const qint64 length = qint64(writers[std::size_t(i)]->bytesWritten()) - from;
        if (kept[i])
            QVERIFY2(part.mid(from, length) == p.file.mid(from, length), qPrintable(names[i]));
    }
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
    QTest::newRow("killed after the first cut the second off and wrote on past its start")
        << true << QStringLiteral("first:1000 second:3000 first:cut first:2500") << true << at(2500)
        << at(2500);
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
    // The middle's own end mark replaces the last's.
    QTest::newRow("killed after the middle cut the last off at its start")
        << QStringLiteral("first:1000 last:5000 middle:4000 middle:cut") << true << at(1000)
        << at(4000) + 4;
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
