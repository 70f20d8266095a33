// The part an earlier run left: whether it is the same programme and
// whole up to where, how a run that takes it over writes on at its end, and
// how a run claims the part so that no other one saves into it at the same
// time.
#include "earlierpart.h"
#include "flv.h"
#include "metadata.h"
#include "rulesupport.h"
#include "toolpart.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace rtmptool;

namespace {

// Where the tag that the file's last 4 bytes point back at starts.
qint64 lastTagStart(const QByteArray &file)
{
    // An FLV tag is followed by its own length, header and data, as 4 bytes with the highest
    // first. If a 1000-byte file ends in 00 00 00 15, the last tag is 21 bytes long and starts at
    // 1000 - 4 - 21 = 975. The file must hold at least those 4 bytes and end right after a whole
    // tag.
    const auto *d = reinterpret_cast<const uchar *>(file.constData()) + file.size() - 4;
    return file.size() - 4 - ((qint64(d[0]) << 24) | (d[1] << 16) | (d[2] << 8) | d[3]);
}

// Declared ahead for earlierPart_data(), which adds these rows to its own; the body follows in a
// later block of the same unnamed namespace.
void unusableRows();
// A run takes the part over, and writing goes on at the end that `earlier`
// found, with the tail cut off; the last tag's signature comes from the
// file.
void takeOver(ToolPart &saved, const QByteArray &part, const QByteArray &serverMeta,
              const EarlierPart &earlier)
{
    // Everything below is measured against this offset: what open() finds by itself, where the
    // writer starts, and the size the file has in the end.
    const qint64 end = qint64(earlier.end.offset);
    const Result opened = saved.open(serverMeta);
    // A failed check in this helper returns from the helper alone; Qt Test still records the
    // failure for the row.
    QVERIFY2(opened.outcome == Outcome::Continue, opened.reason.c_str());
    QCOMPARE(int(saved.earlier.size()), 1);
    QCOMPARE(qint64(saved.earlier[0].part.end.offset), end);
    FlvWriter writer;
    saved.attachEarlier(writer, 0);
    // The count starts with the bytes kept, before anything new is written, so it can be used as a
    // position in the file.
    QCOMPARE(qint64(writer.bytesWritten()), end);
    if (earlier.end.haveSaved) {
        // Takes the expected signature from the bytes in memory: the type at d[0], the data length
        // in d[1] to d[3], and the data after the 11-byte tag header. The writer has to arrive at
        // the same from the file on disk, knowing only the tag's position, type and time.
        const auto *d = bytes(part) + earlier.end.last.offset;
        const std::uint32_t len = (d[1] << 16) | (d[2] << 8) | d[3];
        TagSignature read;
        QVERIFY(writer.signatureAt(earlier.end.last, read));
        QVERIFY(read == signatureOf(d[0], earlier.end.last.timestamp, d + 11, len));
    }
    writer.close();
    // Nothing was added, so the file must now be exactly as long as the whole part: the torn tail
    // is gone and no whole tag with it.
    saved.part.keep(writer.bytesWritten());
    QCOMPARE(QFileInfo(saved.partPath()).size(), end);
}

} // namespace

// The first pair of slots covers what is found inside a part and taking it over, the second who
// may have the part at all.
class TestEarlierPartRules : public QObject
{
    Q_OBJECT

private slots:
    void earlierPart_data();
    void earlierPart();
    void claimPart_data();
    void claimPart();
};

// Each row gives the bytes of a part and the metadata the server sends, then whether the part can
// be used, the offset where it stops being whole, and the reason if it cannot be used.
void TestEarlierPartRules::earlierPart_data()
{
    QTest::addColumn<QByteArray>("part");
    QTest::addColumn<QByteArray>("serverMeta");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<qint64>("end");
    QTest::addColumn<QString>("reason");

    const SmallProgramme p = smallProgramme();
    const qint64 size = p.file.size();
    // Cut 800 bytes past the start of the third keyframe in the index, so the copy ends inside a
    // tag.
    const QByteArray start = p.file.left(p.positions[2] + 800);
    // Finds the expected end by walking the tags, independently of the code under test. It starts
    // at 13, after the 9-byte FLV header and the 4-byte size that follows it. A tag needs at least
    // 15 bytes, 11 of header and 4 of trailing size; one with 100 bytes of data moves the position
    // on by 115. The first tag that does not fit ends the walk.
    const qint64 startWhole = [&] {
        qint64 at = 13;
        while (at + 15 <= start.size()) {
            const auto *d = reinterpret_cast<const uchar *>(start.constData()) + at;
            const qint64 next = at + 11 + ((d[1] << 16) | (d[2] << 8) | d[3]) + 4;
            if (next > start.size())
                break;
            at = next;
        }
        return at;
    }();

    QTest::newRow("the whole programme") << p.file << p.meta << true << size << QString();
    QTest::newRow("torn in a tag") << start << p.meta << true << startWhole << QString();
    // Five bytes fewer take away the 4-byte size after the last tag and one byte before it, so the
    // whole part ends where that tag starts.
    QTest::newRow("torn in its last tag")
        << p.file.left(size - 5) << p.meta << true << lastTagStart(p.file) << QString();
    QTest::newRow("garbage after its last whole tag")
        << p.file.left(startWhole) + QByteArray(5000, '\x5a') << p.meta << true << startWhole
        << QString();
    // The header announces 2 bytes of data, so the size after them should be 11 + 2 = 13. The
    // bytes there are zeros, and the tag does not count as whole although the file is long enough
    // for it.
    QTest::newRow("a tag's size that does not fit after it")
        << p.file.left(startWhole) + QByteArray("\x09\x00\x00\x02", 4) + QByteArray(20, 0) << p.meta
        << true << startWhole << QString();
    // The end lies right after the metadata, so no tag of sound or picture has been saved. This is
    // the usable row in which haveSaved must be false.
    QTest::newRow("metadata and nothing else")
        << p.file.left(p.positions[0]) << p.meta << true << qint64(p.positions[0]) << QString();
    // Overwrites the type byte of the tag at the second keyframe, so that no valid tag starts
    // there any more.
    QByteArray damaged = p.file;
    damaged[qsizetype(p.positions[1])] = char(0x55);
    // Whole tags follow the break, but the part ends torn: no proof that
    // it goes on whole, so it is continued from the break.
    QTest::newRow("damaged inside, then torn at the end")
        << damaged.left(size - 5) << p.meta << true << qint64(p.positions[1]) << QString();
    unusableRows();
}

namespace {

// Rows of earlierPart: parts of another programme or stream, or damaged, or
// no FLV file, each with the reason the messages give.
void unusableRows()
{
    // Built anew with the same call as in earlierPart_data(), so both sets of rows work from the
    // same small programme.
    const SmallProgramme p = smallProgramme();
    const qint64 size = p.file.size();

    QTest::newRow("another programme (its duration)")
        << p.file << metaData(7, double(size), p.times, p.positions) << false << qint64(0)
        << QStringLiteral("its duration (6.00 sec) is not the server's (7.00 sec)");
    // The duration is the same in both, so the difference of 10 bytes in the file size alone has
    // to give the refusal.
    QTest::newRow("a stream that changed (its file size)")
        << p.file << metaData(6, double(size + 10), p.times, p.positions) << false << qint64(0)
        << QStringLiteral("its file size (%1 bytes) is not the server's (%2)")
               .arg(size)
               .arg(size + 10);
    // A frame lost on the way (by an older tool, say): the next keyframe
    // stands earlier than the index has it.
    QByteArray lost = p.file;
    // Walks the tags from the second keyframe to the third and removes the first audio tag it
    // meets. All the tags are still whole afterwards, but the third keyframe has moved forward by
    // the length of the removed one, and only the index can show that.
    for (qint64 at = qint64(p.positions[1]); at < qint64(p.positions[2]);) {
        const auto *d = reinterpret_cast<const uchar *>(lost.constData()) + at;
        const qint64 length = 11 + ((d[1] << 16) | (d[2] << 8) | d[3]) + 4;
        if (d[0] == AudioTag) {
            lost.remove(at, length);
            break;
        }
        at += length;
    }
    QTest::newRow("a keyframe where the index does not have it")
        << lost << p.meta << false << qint64(0)
        << QStringLiteral("its keyframe at 4.00 sec is not where the server's index has it");
    // The same damage as in the usable row, but with the end of the file intact. Whole tags after
    // the break turn it into a refusal, where a torn end lets the part be continued from the
    // break.
    QByteArray damaged = p.file;
    damaged[qsizetype(p.positions[1])] = char(0x55);
    QTest::newRow("damaged inside")
        << damaged << p.meta << false << qint64(0)
        << QStringLiteral("it is damaged at byte %1 and goes on with whole tags after that")
               .arg(p.positions[1]);
    // The last byte before the first keyframe belongs to the size that follows the metadata tag.
    // Flipping its lowest bit makes that size wrong whatever it was, while the metadata itself
    // stays as it is.
    QByteArray metaTrailer = p.file;
    metaTrailer[qsizetype(p.positions[0]) - 1] =
        char(metaTrailer[qsizetype(p.positions[0]) - 1] ^ 1);
    QTest::newRow("metadata followed by another size")
        << metaTrailer << p.meta << false << qint64(0)
        << QStringLiteral("it holds no whole metadata");
    // One position in the index is off by one, with duration and file size unchanged, so only
    // comparing the metadata itself can tell the two apart.
    QList<quint64> otherPositions = p.positions;
    otherPositions[2] += 1;
    QTest::newRow("other metadata of the same duration and size")
        << p.file << metaData(6, double(size), p.times, otherPositions) << false << qint64(0)
        << QStringLiteral("its metadata is not the server's");
    QTest::newRow("the FLV header alone") << p.file.left(13) << p.meta << false << qint64(0)
                                          << QStringLiteral("it holds no whole metadata");
    // One byte less than in the row before, and the reason changes: without the full 13 bytes it
    // does not count as an FLV file at all.
    QTest::newRow("the FLV header cut short") << p.file.left(12) << p.meta << false << qint64(0)
                                              << QStringLiteral("it is not an FLV file");
    QTest::newRow("not an FLV file") << QByteArray("FLW\x01 something else") << p.meta << false
                                     << qint64(0) << QStringLiteral("it is not an FLV file");
    // The header is joined directly to the first keyframe, so a tag does follow, but not one with
    // metadata.
    QTest::newRow("no metadata") << p.file.left(13) + p.file.mid(qsizetype(p.positions[0]))
                                 << p.meta << false << qint64(0)
                                 << QStringLiteral("it holds no whole metadata");
    QTest::newRow("metadata cut off") << p.file.left(40) << p.meta << false << qint64(0)
                                      << QStringLiteral("it holds no whole metadata");
    QTest::newRow("a server that sends no metadata")
        << p.file << QByteArray() << false << qint64(0)
        << QStringLiteral("the server sends no metadata to check it against");
}

} // namespace

// Checks the part through a descriptor first. A usable part is then taken over as a run would do
// it; one that is not must be left untouched.
void TestEarlierPartRules::earlierPart()
{
    QFETCH(QByteArray, part);
    QFETCH(QByteArray, serverMeta);
    QFETCH(bool, usable);
    QFETCH(qint64, end);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ToolPart saved(dir.path());
    const QString path = saved.partPath();
    {
        // The inner block closes the file, which writes out what is buffered, before it is opened
        // again below.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(part) == part.size());
    }
    const int fd = open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    QVERIFY(fd >= 0);
    const StreamInfo info =
        rtmptool::parseMetaData(bytes(serverMeta), std::size_t(serverMeta.size()));
    EarlierPart earlier = checkEarlierPart(fd, serverMeta.toStdString(), info);
    QCOMPARE(QString::fromStdString(earlier.reason), reason);
    QCOMPARE(earlier.usable, usable);
    if (usable) {
        QCOMPARE(qint64(earlier.end.offset), end);
        // What the check reports as cut off is everything behind the whole part; a part that is
        // whole to its last byte gives 0.
        QCOMPARE(qint64(earlier.cutBytes), part.size() - end);
        // The last tag before the end is the one a resumed stream must hold.
        const SmallProgramme p = smallProgramme();
        QCOMPARE(earlier.end.haveSaved, end > qint64(p.positions[0]));
        if (earlier.end.haveSaved) {
            // Cut at the end found, the copy finishes with the size of the last whole tag, which
            // is what lastTagStart() needs.
            const qint64 last = lastTagStart(part.left(end));
            const auto *d = bytes(part) + last;
            // FLV keeps the low 24 bits of the time in d[4] to d[6] and the highest 8 in d[7]. The
            // bytes 00 0F A0 00 therefore mean 4000 ms.
            const std::uint32_t ms =
                (std::uint32_t(d[7]) << 24) | (d[4] << 16) | (d[5] << 8) | d[6];
            QCOMPARE(qint64(earlier.end.last.offset), last);
            QCOMPARE(earlier.end.last.type, d[0]);
            QCOMPARE(earlier.end.last.timestamp, ms);
        }
        ::close(fd);
        // The row's own descriptor is closed by now; takeOver() opens the part anew and has to
        // reach the same end.
        takeOver(saved, part, serverMeta, earlier);
    } else {
        ::close(fd);
        // Read back in full, because a refused part may be something the user wants to keep: the
        // check must neither cut nor change it.
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), part); // left as it is
    }
}

// The first column names the situation that claimPart() sets up before it claims; an empty one
// leaves the folder empty. The reason is compared in full, the system's own error text included.
void TestEarlierPartRules::claimPart_data()
{
    QTest::addColumn<QString>("there");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("reason");

    QTest::newRow("no part yet") << QString() << int(ClaimedPart::State::Created) << QString();
    QTest::newRow("a part an earlier run left")
        << QStringLiteral("file") << int(ClaimedPart::State::Earlier) << QString();
    QTest::newRow("a part another run saves into")
        << QStringLiteral("held") << int(ClaimedPart::State::Taken)
        << QStringLiteral("another run is saving into it");
    QTest::newRow("a part another run has just made")
        << QStringLiteral("new") << int(ClaimedPart::State::Taken)
        << QStringLiteral("another run is saving into it");
    // The link is not followed, so the claim fails with the system's error for a link met where
    // none is allowed, and nothing is created at its target.
    QTest::newRow("a symbolic link") << QStringLiteral("link") << int(ClaimedPart::State::Taken)
                                     << QStringLiteral("it cannot be opened: Too many levels of "
                                                       "symbolic links");
    QTest::newRow("a folder that cannot be written")
        << QStringLiteral("readonly") << int(ClaimedPart::State::Failed)
        << QStringLiteral("Permission denied");
}

void TestEarlierPartRules::claimPart()
{
    QFETCH(QString, there);
    QFETCH(int, state);
    QFETCH(QString, reason);

    // Permission bits do not stop root, so the claim would succeed and the row could not show the
    // failure.
    if (there == QLatin1String("readonly") && geteuid() == 0)
        QSKIP("root writes into any folder");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string path =
        QFile::encodeName(dir.filePath(QStringLiteral("NAME.flv.part"))).toStdString();
    // The descriptor that stands for the other run, or -1 where there is none. It stays open until
    // after the claim, since closing it would give up the lock.
    int other = -1;
    if (there == QLatin1String("file") || there == QLatin1String("held")) {
        other = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        QVERIFY(other >= 0);
        // A flock lock belongs to the opened file, not to the process, so a second open() in this
        // same test is kept out just as another run would be.
        if (there == QLatin1String("held"))
            QCOMPARE(flock(other, LOCK_EX | LOCK_NB), 0);
        else
            ::close(other), other = -1;
    } else if (there == QLatin1String("new")) {
        // The other run is played by a first claim that has just created the part. Its descriptor
        // is kept, so the file is still empty but already locked when the second claim comes.
        const ClaimedPart first = rtmptool::claimPart(path);
        QCOMPARE(int(first.state), int(ClaimedPart::State::Created));
        other = first.fd;
    } else if (there == QLatin1String("link")) {
        // The target does not exist; the link alone is in the way.
        QCOMPARE(symlink("elsewhere", path.c_str()), 0);
    } else if (there == QLatin1String("readonly")) {
        // The folder can still be read and entered, but no file can be created in it.
        QVERIFY(QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    }
    const ClaimedPart claim = rtmptool::claimPart(path);
    QCOMPARE(QString::fromStdString(claim.reason), reason);
    QCOMPARE(int(claim.state), state);
    const bool locked =
        claim.state == ClaimedPart::State::Created || claim.state == ClaimedPart::State::Earlier;
    // A descriptor comes with the two states that hold the lock and with no other, so a caller has
    // something to close only in those.
    QCOMPARE(claim.fd >= 0, locked);
    if (locked) {
        // Held: no other claim gets it.
        QCOMPARE(int(rtmptool::claimPart(path).state), int(ClaimedPart::State::Taken));
        ::close(claim.fd);
        // Closing the descriptor released the lock but left the file, so the next claim finds an
        // earlier part, even where the first one had created it.
        const ClaimedPart again = rtmptool::claimPart(path);
        QCOMPARE(int(again.state), int(ClaimedPart::State::Earlier));
        ::close(again.fd);
    }
    if (other >= 0)
        ::close(other);
    // Gives the write permission back, so that the temporary folder can be emptied and removed
    // when dir goes out of scope.
    QFile::setPermissions(dir.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QTEST_APPLESS_MAIN(TestEarlierPartRules)
#include "tst_rules_earlierpart.moc"
