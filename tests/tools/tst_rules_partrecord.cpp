// The record of what the tool saved into a part: its bytes and back, how it
// is read off a file whatever its size, how a complete file keeps one that
// proves every byte, how it is made coarser where a file system has little
// room for it, and what happens where a file system keeps none.
#include "partrecord.h"
#include "rulesupport.h"
#include "scratchfs.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

using namespace rtmptool;

namespace {

// Least significant byte first: le(500, 4) gives F4 01 00 00. A size above 8 would shift a 64-bit
// value by its full width or more, which C++ leaves undefined.
std::string le(std::uint64_t value, int size)
{
    std::string bytes;
    for (int i = 0; i < size; ++i)
        bytes += static_cast<char>(value >> (8 * i));
    return bytes;
}

// Twelve bytes: the offset the stretch starts at in eight, then the number of its pieces in four.
// Only the low 32 bits of `count` are written, so 0xffffffff is the largest count a row can forge.
QByteArray stretchHead(std::uint64_t start, std::uint64_t count)
{
    return q(le(start, 8) + le(count, 4));
}

// Twelve bytes as well: the length in eight, the checksum in four. The checksum may stay 0 in the
// codec's rows, since decoding has no file to hold it against.
QByteArray piece(std::uint64_t length, std::uint32_t crc = 0)
{
    return q(le(length, 8) + le(crc, 4));
}

// zlib's CRC-32 of the whole array, started from 0. The rows that expect a record to check out
// hold only while checkPartRecord() works out the same sum over a piece.
std::uint32_t crcOf(const QByteArray &data)
{
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size())));
}

// The same seed gives the same bytes on every run, so a failing row can be repeated. Rows that
// need contents unlike each other take different seeds.
QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray data(size, Qt::Uninitialized);
    for (char &c : data)
        c = char(random.bounded(256));
    return data;
}

// A record of `data` from byte 0, in pieces of `pieceSize`.
QByteArray recordOf(const QByteArray &data, qsizetype pieceSize)
{
    PartRecord::Stretch stretch;
    // mid() stops at the end of the data, so the last piece may be shorter: 75000 bytes in pieces
    // of 20000 give three of 20000 and one of 15000.
    for (qsizetype at = 0; at < data.size(); at += pieceSize) {
        const QByteArray one = data.mid(at, pieceSize);
        stretch.pieces.emplace_back(one.size(), crcOf(one));
    }
    return q(PartRecord::encode({stretch}));
}

// Open for reading too, because the tests check the file through the same descriptor. The caller
// owns what is returned and closes it. A failed or short write closes it here and gives -1, while
// empty data passes, as a write of 0 bytes returns 0.
int fileOf(const QString &path, const QByteArray &data)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0 && ::write(fd, data.constData(), std::size_t(data.size())) != data.size()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads from offset 0 without moving the descriptor's own position. A failure gives an empty
// array, which a test then sees as a wrong size.
QByteArray contents(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return {};
    QByteArray data(qsizetype(st.st_size), Qt::Uninitialized);
    if (pread(fd, data.data(), std::size_t(data.size()), 0) != data.size())
        return {};
    return data;
}

// Writes `data` at `at` as a stretch's writer does: the bytes, then what
// they are in the record, then the record stored.
bool writeRecorded(PartRecord &record, int n, int fd, std::uint64_t at, const QByteArray &data)
{
    // The record may only speak of bytes that are in the file, so a failed or short write returns
    // before wrote() hears of it.
    if (pwrite(fd, data.constData(), std::size_t(data.size()), off_t(at)) != data.size())
        return false;
    record.wrote(n, at, bytes(data), std::size_t(data.size()));
    // Stored after each write, because checkPartRecord() reads the attribute on the file and knows
    // nothing of this object.
    record.store();
    return true;
}

// The stretches from `starts` (numbers `numbers` in the record) written by
// turns, `writeBytes` at a time, as connections side by side write: each up
// to the next, the first `stopShort` bytes before it, the last to the end.
bool writeByTurns(PartRecord &record, const QList<int> &numbers, int fd, const QByteArray &data,
                  const QList<qint64> &starts, qint64 stopShort, int writeBytes)
{
    // The next offset each stretch writes at. `starts` itself stays as it was, since it also sets
    // where the stretch before has to end.
    QList<qint64> written = starts;
    // Ends with the first round in which no stretch had anything left. Stretches that are done
    // earlier are passed over while the others go on.
    for (bool any = true; any;) {
        any = false;
        for (qsizetype i = 0; i < starts.size(); ++i) {
            // With starts 0 and 150000 and `stopShort` 1000, the first stretch ends at 149000 and
            // the second at the data's end, which leaves a hole of 1000 bytes. Only the first
            // stretch stops short, and a single stretch has no next one, so `stopShort` does
            // nothing to it.
            const qint64 end = i + 1 < starts.size() ? starts[i + 1] - (i == 0 ? stopShort : 0)
                                                     : qint64(data.size());
            if (written[i] >= end)
                continue;
            // The last write takes what is left: 300000 bytes at 700 a write make 428 full writes
            // and one of 400.
            const qint64 n = std::min<qint64>(writeBytes, end - written[i]);
            if (!writeRecorded(record, numbers[i], fd, std::uint64_t(written[i]),
                               data.mid(written[i], n)))
                return false;
            written[i] += n;
            any = true;
        }
    }
    return true;
}

} // namespace

// QtTest runs each slot once for every row of the slot named like it with _data added. The first
// two tests feed the decoder and the check with records built by hand. The later ones let a
// PartRecord write its own through writeRecorded() and then read the file back with
// checkPartRecord(), so that what was stored is judged and not what the object remembers.
class TestPartRecordRules : public QObject
{
    Q_OBJECT

private slots:
    void codec_data();
    void codec();
    void readOffTheFile_data();
    void readOffTheFile();
    void sealed_data();
    void sealed();
    void coarserWithoutRoom_data();
    void coarserWithoutRoom();
    void fileSystemWithoutAttributes();
};

void TestPartRecordRules::codec_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("decodes");
    QTest::addColumn<QList<qint64>>("starts");
    QTest::addColumn<QList<qint64>>("ends");

    // After the mark RVS2 come stretches, each a head and its pieces. After RVS1 come bare pieces,
    // which make up one stretch from byte 0.
    const QByteArray many("RVS2"), one("RVS1");
    QTest::newRow("no stretch") << many << true << QList<qint64>{} << QList<qint64>{};
    QTest::newRow("one stretch from byte 0")
        << many + stretchHead(0, 2) + piece(100, 7) + piece(50, 8) << true << QList<qint64>{0}
        << QList<qint64>{150};
    // The second stretch starts at 500 and holds 20 bytes, so it ends at 520. The bytes from 100
    // to 500 belong to no stretch.
    QTest::newRow("two stretches with a hole between")
        << many + stretchHead(0, 1) + piece(100) + stretchHead(500, 1) + piece(20) << true
        << QList<qint64>{0, 500} << QList<qint64>{100, 520};
    QTest::newRow("an earlier version's record")
        << one + piece(10) + piece(20) << true << QList<qint64>{0} << QList<qint64>{30};

    // Stands in for both lists in the rows that must be refused, where codec() returns before it
    // compares them.
    const QList<qint64> none;
    QTest::newRow("shorter than its mark") << QByteArray("RV") << false << none << none;
    QTest::newRow("another mark") << QByteArray("RVS3") + stretchHead(0, 1) + piece(10) << false
                                  << none << none;
    // Eight of the twelve bytes: the length is whole and the checksum is missing.
    QTest::newRow("a piece cut short")
        << many + stretchHead(0, 1) + piece(10).left(8) << false << none << none;
    QTest::newRow("a stretch's head cut short")
        << many + stretchHead(0, 1).left(9) << false << none << none;
    // So many pieces would take about 51 GB, and twelve bytes follow.
    QTest::newRow("a forged count of pieces")
        << many + stretchHead(0, 0xffffffff) + piece(10) << false << none << none;
    // Two pieces need 24 bytes and 12 are there, the narrowest miss by a whole piece.
    QTest::newRow("a count larger than what follows by one")
        << many + stretchHead(0, 2) + piece(10) << false << none << none;
    QTest::newRow("an empty piece") << many + stretchHead(0, 1) + piece(0) << false << none << none;
    QTest::newRow("a stretch that starts inside the one before")
        << many + stretchHead(0, 1) + piece(100) + stretchHead(50, 1) + piece(10) << false << none
        << none;
    // This length still fits a signed 64-bit offset, so it is refused for its size and not for an
    // overflow.
    QTest::newRow("a piece past the largest offset")
        << many + stretchHead(0, 1) + piece((std::uint64_t(1) << 62) + 1) << false << none << none;
    // Each piece alone is below 2^62 and only their sum, 2^62 + 1, is past it, so looking at
    // single lengths does not catch this one.
    QTest::newRow("pieces that add up past the largest offset")
        << many + stretchHead(0, 2) + piece(std::uint64_t(1) << 61) +
               piece((std::uint64_t(1) << 61) + 1)
        << false << none << none;
    QTest::newRow("an earlier version's record with a torn piece")
        << one + piece(10) + piece(10).left(5) << false << none << none;
}

// Decodes the row's bytes, compares where the stretches lie, then encodes them and decodes the
// result, which must give the same stretches again.
void TestPartRecordRules::codec()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, decodes);
    QFETCH(QList<qint64>, starts);
    QFETCH(QList<qint64>, ends);

    std::vector<PartRecord::Stretch> stretches;
    QCOMPARE(PartRecord::decode(bytes.toStdString(), stretches), decodes);
    // Of a refused record only the return value counts; what decode() left in `stretches` is not
    // looked at.
    if (!decodes)
        return;
    QList<qint64> gotStarts, gotEnds;
    for (const auto &stretch : stretches) {
        gotStarts << qint64(stretch.start);
        gotEnds << qint64(stretch.end());
    }
    QCOMPARE(gotStarts, starts);
    QCOMPARE(gotEnds, ends);
    // What it says is said again the same way.
    const std::string again = PartRecord::encode(stretches);
    // Only a record with the newer mark must come back byte for byte. One with the older mark need
    // only decode to the same stretches, as checked below.
    if (bytes.startsWith("RVS2"))
        QCOMPARE(q(again), bytes);
    std::vector<PartRecord::Stretch> back;
    QVERIFY(PartRecord::decode(again, back));
    // Compared before the loop, which indexes both lists by the length of one.
    QCOMPARE(back.size(), stretches.size());
    for (std::size_t i = 0; i < back.size(); ++i) {
        QCOMPARE(back[i].start, stretches[i].start);
        // Covers the checksums too, which the starts and ends above do not show: 7 and 8 in the
        // second row.
        QVERIFY(back[i].pieces == stretches[i].pieces);
    }
}

void TestPartRecordRules::readOffTheFile_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("record"); // the attribute; empty: none
    QTest::addColumn<int>("state");
    QTest::addColumn<qint64>("goodEnd");
    QTest::addColumn<bool>("proven");

    // In pieces of 20000 this file has its borders at 20000, 40000 and 60000, and those are the
    // good ends the rows below can expect.
    const QByteArray file = randomBytes(75000, 1);
    QTest::newRow("no record") << file << QByteArray() << int(RecordCheck::NoRecord) << qint64(0)
                               << false;
    QTest::newRow("a record of a few pieces")
        << file << recordOf(file, 20000) << int(RecordCheck::Checked) << qint64(file.size())
        << true;
    // More than a fixed buffer of 8 kB would take.
    QTest::newRow("a record of 9 kB")
        << file << recordOf(file, 100) << int(RecordCheck::Checked) << qint64(file.size()) << true;
    QTest::newRow("random bytes") << file << randomBytes(900, 2) << int(RecordCheck::Unreadable)
                                  << qint64(0) << false;
    // The right mark alone is not enough: what follows it has to add up as heads and pieces.
    QTest::newRow("its mark and random bytes")
        << file << QByteArray("RVS2") + randomBytes(900, 3) << int(RecordCheck::Unreadable)
        << qint64(0) << false;
    QTest::newRow("a forged count")
        << file << QByteArray("RVS2") + stretchHead(0, 1000000) + piece(100, 1)
        << int(RecordCheck::Unreadable) << qint64(0) << false;
    // The record itself is well formed, so it is checked and not called unreadable. Its first
    // piece already fails, so nothing from byte 0 on is good.
    QTest::newRow("another programme's record")
        << file << recordOf(randomBytes(file.size(), 4), 20000) << int(RecordCheck::Checked)
        << qint64(0) << false;
    // The first two pieces of 25000 check out and reach the file's end, but the record claims a
    // third. The good end then equals the file's size and the file still counts as unproven.
    QTest::newRow("a record of more than the file holds")
        << file.left(50000) << recordOf(file, 25000) << int(RecordCheck::Checked) << qint64(50000)
        << false;
    // A checksum speaks for a whole piece, so a change at 70000 takes the good end back to 60000,
    // where that piece starts.
    QTest::newRow("the file changed in its last piece")
        << QByteArray(file).replace(70000, 8, QByteArray(8, '\x55')) << recordOf(file, 20000)
        << int(RecordCheck::Checked) << qint64(60000) << false;
    // Both pieces are good, but the record says nothing of the last 35000 bytes.
    QTest::newRow("a record of the file's start only")
        << file << recordOf(file.left(40000), 20000) << int(RecordCheck::Checked) << qint64(40000)
        << false;
}

void TestPartRecordRules::readOffTheFile()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, record);
    QFETCH(int, state);
    QFETCH(qint64, goodEnd);
    QFETCH(bool, proven);

    // tmpfs takes attributes up to 64 kB; the ext4 of a 4 kB block, 4 kB.
    QTemporaryDir dir(QFileInfo::exists(QStringLiteral("/dev/shm"))
                          ? QStringLiteral("/dev/shm/part-XXXXXX")
                          : QString());
    QVERIFY(dir.isValid());
    const int fd = fileOf(dir.filePath(QStringLiteral("part")), file);
    QVERIFY(fd >= 0);
    // With no record in the row the attribute is not set at all, so that row has a file without
    // one and not a file with an empty one.
    if (!record.isEmpty() && fsetxattr(fd, PartRecord::attribute, record.constData(),
                                       std::size_t(record.size()), 0) != 0) {
        ::close(fd);
        // In pieces of 100 the record takes 4 + 12 + 750 * 12 = 9016 bytes, which not every file
        // system accepts. That says nothing about the rule, so the row is skipped and not failed.
        QSKIP(qPrintable(QStringLiteral("the file system here keeps no attribute of %1 bytes")
                             .arg(record.size())));
    }
    const RecordCheck check = checkPartRecord(fd);
    ::close(fd);
    // Compared after the close, because a failing QCOMPARE returns from the function at once and
    // would leave the descriptor open.
    QCOMPARE(int(check.state), state);
    QCOMPARE(qint64(check.goodEnd), goodEnd);
    QCOMPARE(recordProvesWhole(check, std::uint64_t(file.size())), proven);
}

// Whether seal() succeeds and whether the record then proves the file are separate columns: a file
// with a gap between its stretches is sealed and stays unproven.
void TestPartRecordRules::sealed_data()
{
    QTest::addColumn<QList<qint64>>("starts"); // of the stretches written
    QTest::addColumn<qint64>("stopShort");     // bytes the first stretch stops before the next
    QTest::addColumn<qint64>("size");          // at completion
    QTest::addColumn<int>("writeBytes");       // each write of the writers
    QTest::addColumn<bool>("flagsChange");
    QTest::addColumn<bool>("headerChanged"); // on disk, after it was written
    QTest::addColumn<bool>("sealed");
    QTest::addColumn<bool>("proven");
    QTest::addColumn<qint64>("at"); // the byte that changes: the header's flags

    const qint64 flagsAt = 4;
    // Has to equal the length of the data that sealed() makes. A row may ask for less, and seal()
    // then cuts the file.
    const qint64 size = 300000;
    QTest::newRow("one stretch, the flags as they were")
        << QList<qint64>{0} << qint64(0) << size << 50000 << false << false << true << true
        << flagsAt;
    QTest::newRow("one stretch, the flags changed")
        << QList<qint64>{0} << qint64(0) << size << 50000 << true << false << true << true
        << flagsAt;
    // The stretches touch at 100000 and 200000, and the record must come out as a single stretch.
    QTest::newRow("three stretches that meet")
        << QList<qint64>{0, 100000, 200000} << qint64(0) << size << 30000 << true << false << true
        << true << flagsAt;
    QTest::newRow("the header in a piece joined with many others")
        << QList<qint64>{0} << qint64(0) << size << 700 << true << false << true << true << flagsAt;
    // The file is cut to 287655 bytes, which falls inside the write from 250000 to 300000 and not
    // on a border between writes.
    QTest::newRow("written past the end, cut at completion")
        << QList<qint64>{0} << qint64(0) << size - 12345 << 50000 << true << false << true << true
        << flagsAt;
    QTest::newRow("a stretch that stopped before the next")
        << QList<qint64>{0, 150000} << qint64(1000) << size << 50000 << true << false << true
        << false << flagsAt;
    QTest::newRow("the header changed on disk since it was written")
        << QList<qint64>{0} << qint64(0) << size << 50000 << true << true << false << false
        << flagsAt;
    // Each write is a piece of its own: the byte at either end of one.
    QTest::newRow("the byte first in its piece") << QList<qint64>{0} << qint64(0) << size << 50000
                                                 << true << false << true << true << qint64(50000);
    QTest::newRow("the byte last in its piece") << QList<qint64>{0} << qint64(0) << size << 50000
                                                << true << false << true << true << qint64(49999);
    QTest::newRow("the byte in a stretch after a gap")
        << QList<qint64>{0, 150000} << qint64(1000) << size << 50000 << true << false << true
        << false << qint64(160000);
    // The byte lies in the hole from 149000 to 150000, where the record has no piece to bring up
    // to date. The file must get the new value all the same.
    QTest::newRow("the byte in the gap the record does not hold")
        << QList<qint64>{0, 150000} << qint64(1000) << size << 50000 << true << false << true
        << false << qint64(149500);
}

// A complete file keeps a record of its own bytes, the header's new flags
// included, and only when the file is what was saved into it.
void TestPartRecordRules::sealed()
{
    QFETCH(QList<qint64>, starts);
    QFETCH(qint64, stopShort);
    QFETCH(qint64, size);
    QFETCH(int, writeBytes);
    QFETCH(bool, flagsChange);
    QFETCH(bool, headerChanged);
    QFETCH(bool, sealed);
    QFETCH(bool, proven);
    QFETCH(qint64, at);

    QByteArray data = randomBytes(300000, 5);
    // The value the byte has before sealing: sealing with 5 leaves the file as it was, sealing
    // with 1 changes it.
    data[at] = 5;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const int fd = fileOf(dir.filePath(QStringLiteral("part")), {});
    QVERIFY(fd >= 0);
    PartRecord record;
    // begin() takes no offset, so the first of `starts` has to be 0. The numbers stay in step with
    // `starts`, which is how writeByTurns() pairs them.
    QList<int> numbers{record.begin(fd)};
    for (qsizetype i = 1; i < starts.size(); ++i)
        numbers << record.add(std::uint64_t(starts[i]));
    QVERIFY(writeByTurns(record, numbers, fd, data, starts, stopShort, writeBytes));
    if (headerChanged) {
        // Flipping one bit makes the byte differ whatever the random data held there. It goes
        // straight to the file, so the record does not hear of it.
        const char other = char(data[2] ^ 0x20);
        QCOMPARE(pwrite(fd, &other, 1, 2), ssize_t(1));
    }
    const std::uint8_t flags = flagsChange ? 1 : 5;
    // An empty string means success; otherwise it holds the reason, which the next line prints if
    // the row expected something else.
    const std::string error = record.seal(fd, std::uint64_t(size), std::uint64_t(at), flags);
    QVERIFY2(error.empty() == sealed, error.c_str());
    const QByteArray after = contents(fd);
    const RecordCheck check = checkPartRecord(fd);
    ::close(fd);
    if (sealed) {
        QCOMPARE(after.size(), size);
        QCOMPARE(quint8(after[at]), flags);
    }
    QCOMPARE(recordProvesWhole(check, std::uint64_t(size)), proven);
    // Whatever came of it, the record claims nothing the file does not
    // hold, and sees the change made behind its back.
    QCOMPARE(check.state, RecordCheck::Checked);
    QVERIFY(!check.stretches.empty());
    // Damage is placed at the start of the piece that fails, here 0, and not at the changed byte
    // 2.
    if (headerChanged)
        QCOMPARE(check.stretches.front().damagedAt, std::uint64_t(0));
    for (const RecordCheck::Stretch &stretch : check.stretches) {
        if (headerChanged)
            break;
        // UINT64_MAX stands for no damage found.
        QCOMPARE(stretch.damagedAt, UINT64_MAX);
        QCOMPARE(stretch.goodEnd, stretch.end);
    }
    if (proven)
        QCOMPARE(check.stretches.size(), std::size_t(1));
}

void TestPartRecordRules::coarserWithoutRoom_data()
{
    QTest::addColumn<int>("stretches");
    QTest::addColumn<int>("kilobytesEach");
    QTest::addColumn<bool>("allKept");

    // The first three rows write 24 MB in 96 writes of 256 kB. At twelve bytes a piece, one piece
    // for each write would need 1152 bytes, more than the 1024 the test allows.
    QTest::newRow("one stretch of 24 MB") << 1 << 24576 << true;
    QTest::newRow("three stretches of 8 MB") << 3 << 8192 << true;
    QTest::newRow("six stretches of 4 MB") << 6 << 4096 << true;
    // Not even one piece each fits: the stored record stays true, and
    // claims less.
    QTest::newRow("more stretches than fit at one piece each") << 90 << 256 << false;
}

// ext4 with 1 kB blocks keeps less than a kilobyte of attributes: the
// record is made coarser until it fits, and claims all that was written.
void TestPartRecordRules::coarserWithoutRoom()
{
    QFETCH(int, stretches);
    QFETCH(int, kilobytesEach);
    QFETCH(bool, allKept);

    ScratchFs fs(ScratchFs::SmallExt4, 64);
    if (!fs.isMounted())
        QSKIP(qPrintable(QStringLiteral("no ext4 of 1 kB blocks to test on: ") + fs.why));
    // Has to be a multiple of the 256 kB that one write holds, or the last write of a stretch
    // would run into the next. The smallest row is exactly one write.
    const qint64 each = qint64(kilobytesEach) << 10;
    const int fd = fileOf(fs.path() + QStringLiteral("/part"), {});
    QVERIFY(fd >= 0);
    PartRecord record;
    QList<int> numbers{record.begin(fd)};
    for (int i = 1; i < stretches; ++i)
        numbers << record.add(std::uint64_t(i * each));
    // A megabyte a write, as the writers write, by turns.
    const qint64 step = 1 << 20;
    const QByteArray data = randomBytes(step, 6);
    for (qint64 at = 0; at < each; at += step / 4) {
        // The source offset stays below 512 kB, so 256 kB from there lie within the 1 MB of data
        // and no write comes out short. Adding `i` gives stretches written in the same round
        // different bytes.
        for (int i = 0; i < stretches; ++i)
            QVERIFY(writeRecorded(record, numbers[i], fd, std::uint64_t(i * each + at),
                                  data.mid((at + i) % (step / 2), step / 4)));
    }
    // Nothing is sealed here: the check sees what the last store() left on the file.
    const RecordCheck check = checkPartRecord(fd);
    // With no buffer and a size of 0 the call returns the attribute's length, or -1 where there is
    // none.
    const ssize_t stored = fgetxattr(fd, PartRecord::attribute, nullptr, 0);
    ::close(fd);
    QCOMPARE(check.state, RecordCheck::Checked);
    QVERIFY2(stored > 0 && stored < 1024, qPrintable(QString::number(stored)));
    qint64 kept = 0;
    for (const RecordCheck::Stretch &stretch : check.stretches) {
        QCOMPARE(stretch.damagedAt, UINT64_MAX);
        QCOMPARE(stretch.goodEnd, stretch.end);
        // Counts only what the record still claims, which shows whether making it coarser lost a
        // stretch.
        kept += qint64(stretch.end - stretch.start);
    }
    if (allKept) {
        QCOMPARE(check.stretches.size(), std::size_t(stretches));
        QCOMPARE(kept, stretches * each);
    } else {
        // Ninety stretches with a head and one piece each would take 4 + 90 * 24 = 2164 bytes, so
        // some of what was written has to go unclaimed.
        QVERIFY(kept < stretches * each);
    }
}

// Where a file system keeps no attributes, storing stops and says so once;
// a check tells it from a file without a record.
void TestPartRecordRules::fileSystemWithoutAttributes()
{
    ScratchFs fs(ScratchFs::NoAttributes);
    if (!fs.isMounted())
        QSKIP(
            qPrintable(QStringLiteral("no file system without attributes to test on: ") + fs.why));
    const int fd = fileOf(fs.path() + QStringLiteral("/part"), {});
    QVERIFY(fd >= 0);
    PartRecord record;
    int said = 0;
    // Set before begin(), so that a report from any later call is counted.
    record.onUnkept([&said] { ++said; });
    const int n = record.begin(fd);
    const QByteArray data = randomBytes(100000, 7);
    // Ten writes, each followed by a store(), and the count below must still be 1.
    for (qsizetype at = 0; at < data.size(); at += 10000)
        QVERIFY(writeRecorded(record, n, fd, std::uint64_t(at), data.mid(at, 10000)));
    // Keeping no record is no error for a finished file: sealing succeeds, and only the proof is
    // missing.
    QCOMPARE(record.seal(fd, std::uint64_t(data.size()), 4, 1), std::string());
    QCOMPARE(said, 1);
    const RecordCheck check = checkPartRecord(fd);
    ::close(fd);
    QCOMPARE(check.state, RecordCheck::Unsupported);
    QVERIFY(!recordProvesWhole(check, std::uint64_t(data.size())));
}

QTEST_GUILESS_MAIN(TestPartRecordRules)
#include "tst_rules_partrecord.moc"
