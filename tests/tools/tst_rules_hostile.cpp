// The rules of rtmpdump-rivu for input nobody here controls, checked without
// a server: the chunk check in front of librtmp (with real librtmp reading a
// socket pair, where the sanitizer build reports what it leaks or writes
// past), the record a part keeps of what was saved into it, the plausible
// values of the metadata and the progress records made of them, the port of
// the --rtmp address, and the parts that are not continued.
#include "arguments.h"
#include "earlierpart.h"
#include "flv.h"
#include "metadata.h"
#include "packet.h"
#include "partrecord.h"
#include "progress.h"
#include "toolpart.h"

#include <librtmp/log.h>
#include <librtmp/rtmp.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/socket.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace rtmptool;

namespace {

const auto *bytes(const QByteArray &a)
{
    return reinterpret_cast<const std::uint8_t *>(a.constData());
}

// A message's first chunk header on channel 4 (type 0, a full header), or
// with `format` 1 the header without the stream id.
QByteArray messageStart(int size, int type = 9, int format = 0, int channel = 4)
{
    QByteArray h;
    h += char((format << 6) | channel);
    h += QByteArray(3, '\0'); // time stamp
    h += char(size >> 16);
    h += char(size >> 8);
    h += char(size);
    h += char(type);
    if (format == 0)
        h += QByteArray("\x01\0\0\0", 4);
    return h;
}

QByteArray nextChunk(int channel = 4)
{
    return QByteArray(1, char(0xc0 | channel));
}

// librtmp reads `sent` from a socket pair as the tool reads it: each chunk's
// header checked before the read, no read after one that does not check
// out. The check that stopped it, or a Readable one at the end.
ChunkCheck readChecked(const QByteArray &sent, int *messages)
{
    RTMP_LogSetLevel(RTMP_LOGCRIT);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return {};
    if (::write(sv[1], sent.constData(), std::size_t(sent.size())) != ssize_t(sent.size()))
        return {};
    ::close(sv[1]);
    RTMP *r = RTMP_Alloc();
    RTMP_Init(r);
    r->m_sb.sb_socket = sv[0];
    RTMPPacket packet{};
    HeldBodies held;
    ChunkCheck last;
    last.state = ChunkCheck::Readable;
    *messages = 0;
    for (int i = 0; i < 1000; ++i) {
        held.note(r->m_vecChannelsIn, r->m_channelsAllocatedIn);
        // Everything was sent at once: what librtmp's buffer lacks of a
        // header comes with its next fill, which reads the socket.
        if (r->m_sb.sb_size == 0)
            RTMPSockBuf_Fill(&r->m_sb);
        const ChunkCheck next =
            checkNextChunk(reinterpret_cast<const std::uint8_t *>(r->m_sb.sb_start),
                           std::size_t(std::max(r->m_sb.sb_size, 0)), r->m_vecChannelsIn,
                           r->m_channelsAllocatedIn);
        if (next.state == ChunkCheck::Unreadable) {
            last = next;
            break;
        }
        if (!RTMP_ReadPacket(r, &packet)) {
            if (held.holds(packet))
                packet.m_body = nullptr;
            else
                RTMPPacket_Free(&packet);
            break;
        }
        if (RTMPPacket_IsReady(&packet))
            ++*messages;
        RTMPPacket_Free(&packet);
    }
    RTMP_Close(r);
    RTMP_Free(r);
    return last;
}

bool overwrite(const QString &path, qint64 at, const QByteArray &with)
{
    QFile f(path);
    return f.open(QIODevice::ReadWrite) && f.seek(at) && f.write(with) == with.size();
}

RecordCheck recordOf(const QString &path)
{
    const int fd = open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    const RecordCheck check = checkPartRecord(fd);
    ::close(fd);
    return check;
}

// The AMF0 body of an onMetaData message with these members.
QByteArray metaData(double duration, double fileSize)
{
    QByteArray b;
    const auto string = [&](const char *s) {
        b += char(0);
        b += char(std::strlen(s));
        b += s;
    };
    const auto number = [&](double v) {
        b += char(0);
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        for (int i = 7; i >= 0; --i)
            b += char(bits >> (8 * i));
    };
    b += char(2);
    b += char(0);
    b += char(10);
    b += "onMetaData";
    b += char(8);
    b += QByteArray("\0\0\0\2", 4);
    string("duration");
    number(duration);
    string("filesize");
    number(fileSize);
    b += QByteArray("\0\0\x09", 3);
    return b;
}

// A part of whole FLV tags as the tool saves it, with its record, kept in
// `folder` at its end.
struct WrittenPart
{
    QString path;
    QByteArray file;
    qint64 mediaStart = 0;
    QList<qint64> tagEnds;
};

WrittenPart writePart(const QString &folder, int tags, int tagSize, int flushEvery)
{
    WrittenPart part;
    ToolPart saved(folder);
    part.path = saved.partPath();
    if (saved.open(metaData(10, 0)).outcome != Outcome::Continue)
        return part;
    part.mediaStart = qint64(saved.part.mediaStart());
    FlvWriter writer;
    saved.attachFirst(writer);
    for (int i = 0; i < tags; ++i) {
        const QByteArray data(tagSize, char('a' + i % 26));
        writer.writeTag(AudioTag, std::uint32_t(i * 20), bytes(data), std::uint32_t(data.size()));
        part.tagEnds << qint64(writer.bytesWritten());
        if ((i + 1) % flushEvery == 0)
            writer.flush();
    }
    writer.close();
    saved.part.keep(writer.bytesWritten());
    part.file = saved.partBytes();
    return part;
}

} // namespace

class TestRulesHostile : public QObject
{
    Q_OBJECT

private slots:
    void chunkCheck_data();
    void chunkCheck();
    void partRecord_data();
    void partRecord();
    void partRecordJoinsStretches();
    void plausibleMetadata_data();
    void plausibleMetadata();
    void progressOfAnyDuration_data();
    void progressOfAnyDuration();
    void rtmpAddressPort_data();
    void rtmpAddressPort();
    void hardLinkedPartNotClaimed();
    void laterScriptTagInPart();
};

void TestRulesHostile::chunkCheck_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<int>("messages"); // read whole before it stops
    QTest::addColumn<QString>("reason");

    const QByteArray chunk(128, 'v');
    QTest::newRow("a whole message in chunks")
        << messageStart(300) + chunk + nextChunk() + chunk + nextChunk() + QByteArray(44, 'v') << 1
        << QString();
    QTest::newRow("two channels side by side")
        << messageStart(200) + chunk + messageStart(100, 8, 0, 5) + QByteArray(100, 'a') +
               nextChunk() + QByteArray(72, 'v')
        << 2 << QString();
    // Without the check librtmp loses the first body (a leak the sanitizer
    // build reports) ...
    QTest::newRow("a full header inside a message")
        << messageStart(1000000) + chunk + messageStart(2000000) + chunk << 0
        << QStringLiteral("a message began on chunk stream 4 before the one on it ended");
    // ... or writes the new message past the old body's end.
    QTest::newRow("a shorter header inside a message, for a larger one")
        << messageStart(1000) + chunk + messageStart(3000000, 9, 1) + chunk + nextChunk() + chunk
        << 0 << QStringLiteral("a message began on chunk stream 4 before the one on it ended");
    QTest::newRow("a chunk of a message that never began")
        << nextChunk(7) + chunk << 0
        << QStringLiteral("a chunk went on with a message that never began on chunk stream 7");
    QTest::newRow("a message type RTMP does not have")
        << messageStart(10, 0x33) + QByteArray(10, 'x') << 0
        << QStringLiteral("a message of type 51, which RTMP does not have");
    QTest::newRow("more begun at once than any server sends")
        << messageStart(16000000) + chunk + messageStart(16000000, 9, 0, 5) + chunk +
               messageStart(16000000, 9, 0, 6)
        << 0 << QStringLiteral("messages of 48000000 bytes begun at once");
    QTest::newRow("a header cut off at the end") << messageStart(100).left(5) << 0 << QString();
}

void TestRulesHostile::chunkCheck()
{
    QFETCH(QByteArray, sent);
    QFETCH(int, messages);
    QFETCH(QString, reason);

    int read = 0;
    const ChunkCheck check = readChecked(sent, &read);
    QCOMPARE(QString::fromStdString(check.reason), reason);
    QCOMPARE(check.state == ChunkCheck::Unreadable, !reason.isEmpty());
    QCOMPARE(read, messages);
}

void TestRulesHostile::partRecord_data()
{
    QTest::addColumn<int>("tags");
    QTest::addColumn<int>("changedTag"); // a byte inside it changed; -1 none
    QTest::addColumn<bool>("record");    // false: the record is removed, as by a copy
    QTest::addColumn<int>("goodTags");   // the part checks out up to their end

    // 100-byte tags, the buffer written out every 10 of them.
    QTest::newRow("as written") << 40 << -1 << true << 40;
    QTest::newRow("a byte changed inside the 25th tag") << 40 << 24 << true << 20;
    QTest::newRow("a byte changed inside the first tag") << 40 << 0 << true << 0;
    QTest::newRow("a byte changed inside the last tag") << 40 << 39 << true << 30;
    QTest::newRow("a copy, without the record") << 40 << -1 << false << -1;
}

// Each write of the writer's buffer is one stretch of the record: a change
// inside a frame shows, and the part checks out up to the stretch before it.
void TestRulesHostile::partRecord()
{
    QFETCH(int, tags);
    QFETCH(int, changedTag);
    QFETCH(bool, record);
    QFETCH(int, goodTags);

    QTemporaryDir dir;
    const WrittenPart part = writePart(dir.path(), tags, 100 - 15, 10);
    const QString &path = part.path;
    QCOMPARE(part.tagEnds.size(), tags);
    if (changedTag >= 0) {
        const qint64 at = part.tagEnds[changedTag] - 20;
        QVERIFY(overwrite(path, at, QByteArray(1, char(part.file[at] ^ 0x01))));
    }
    if (!record) {
        QFile::remove(path + QStringLiteral(".copy"));
        QVERIFY(QFile::copy(path, path + QStringLiteral(".copy")));
        const RecordCheck copy = recordOf(path + QStringLiteral(".copy"));
        if (copy.state == RecordCheck::Unsupported)
            QSKIP("the file system keeps no extended attributes");
        QCOMPARE(int(copy.state), int(RecordCheck::NoRecord));
        return;
    }
    const RecordCheck check = recordOf(path);
    if (check.state == RecordCheck::Unsupported)
        QSKIP("the file system keeps no extended attributes");
    QCOMPARE(int(check.state), int(RecordCheck::Checked));
    // The file's start (header and metadata) is written before any stretch,
    // a piece of its own: a change in the first tag cuts back to it.
    const qint64 good = goodTags == 0 ? part.mediaStart : part.tagEnds[goodTags - 1];
    QCOMPARE(qint64(check.goodEnd), good);
    QCOMPARE(check.damagedAt == UINT64_MAX, changedTag < 0);

    // Continued after what checks out and cut back in the middle of a
    // stretch: the record follows, and the part checks out whole again.
    std::uint64_t middle = 0;
    {
        ToolPart again(dir.path());
        const Result opened = again.open(metaData(10, 0));
        QVERIFY2(opened.outcome == Outcome::Continue, opened.reason.c_str());
        QCOMPARE(int(again.earlier.size()), 1);
        QCOMPARE(qint64(again.earlier[0].part.end.offset), good);
        FlvWriter writer;
        again.attachEarlier(writer, 0);
        const QByteArray data(500, 'z');
        for (int i = 0; i < 5; ++i)
            QVERIFY(writer.writeTag(AudioTag, 5000, bytes(data), 500));
        QVERIFY(writer.flush());
        middle = writer.bytesWritten() - 2 * (500 + 15);
        QVERIFY(writer.truncate(middle));
        QVERIFY(writer.writeTag(AudioTag, 6000, bytes(data), 500));
        writer.close();
        again.part.keep(writer.bytesWritten());
        QCOMPARE(QFileInfo(path).size(), qint64(middle + 515));
    }
    const RecordCheck after = recordOf(path);
    QCOMPARE(qint64(after.goodEnd), qint64(middle + 515));
    QCOMPARE(after.damagedAt, UINT64_MAX);
}

// A long programme's record stays small: neighbouring stretches are joined,
// and it still checks the whole file.
void TestRulesHostile::partRecordJoinsStretches()
{
    QTemporaryDir dir;
    const WrittenPart part = writePart(dir.path(), 2000, 200, 1);
    const QString &path = part.path;
    const RecordCheck check = recordOf(path);
    if (check.state == RecordCheck::Unsupported)
        QSKIP("the file system keeps no extended attributes");
    QCOMPARE(qint64(check.goodEnd), qint64(part.file.size()));
    char value[8192];
    const ssize_t size =
        getxattr(QFile::encodeName(path).constData(), PartRecord::attribute, value, sizeof value);
    QVERIFY(size > 0 && size <= ssize_t(4 + 12 * (1 + PartRecord::mostPieces)));
    // A change near the end cuts back little.
    QVERIFY(overwrite(path, part.tagEnds[1990], QByteArray(1, 'X')));
    const RecordCheck damaged = recordOf(path);
    QVERIFY(qint64(damaged.goodEnd) > part.tagEnds[1900]);
    QVERIFY(qint64(damaged.goodEnd) <= part.tagEnds[1990]);
}

void TestRulesHostile::plausibleMetadata_data()
{
    QTest::addColumn<double>("duration");
    QTest::addColumn<double>("fileSize");
    QTest::addColumn<double>("durationRead"); // 0: unknown
    QTest::addColumn<qint64>("fileSizeRead");

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double year = 366.0 * 24 * 3600;
    QTest::newRow("an hour of 2 GB") << 3600.0 << 2e9 << 3600.0 << qint64(2000000000);
    QTest::newRow("a millisecond") << 0.001 << 1000.0 << 0.001 << qint64(1000);
    QTest::newRow("a duration of 1e-300") << 1e-300 << 1000.0 << 0.0 << qint64(1000);
    QTest::newRow("a duration of 1e300") << 1e300 << 1000.0 << 0.0 << qint64(1000);
    QTest::newRow("a year") << year << 1000.0 << year << qint64(1000);
    QTest::newRow("more than a year") << year + 1 << 1000.0 << 0.0 << qint64(1000);
    QTest::newRow("not a number") << nan << nan << 0.0 << qint64(0);
    QTest::newRow("a terabyte") << 10.0 << 1099511627776.0 << 10.0 << qint64(1099511627776);
    QTest::newRow("more than a terabyte") << 10.0 << 5e12 << 10.0 << qint64(0);
    QTest::newRow("negative") << -5.0 << -1.0 << 0.0 << qint64(0);
}

void TestRulesHostile::plausibleMetadata()
{
    QFETCH(double, duration);
    QFETCH(double, fileSize);
    QFETCH(double, durationRead);
    QFETCH(qint64, fileSizeRead);

    const QByteArray body = metaData(duration, fileSize);
    const StreamInfo info = parseMetaData(bytes(body), std::size_t(body.size()));
    QVERIFY(info.valid);
    QCOMPARE(info.durationSeconds, durationRead);
    QCOMPARE(qint64(info.fileSize), fileSizeRead);
}

void TestRulesHostile::progressOfAnyDuration_data()
{
    QTest::addColumn<double>("duration");
    QTest::addColumn<uint>("lastMs");
    QTest::addColumn<QString>("percent"); // empty: none shown

    QTest::newRow("half way") << 10.0 << 5000u << QStringLiteral("50.0");
    QTest::newRow("past the end") << 10.0 << 20000u << QStringLiteral("99.9");
    // 5 s of 1e-300 s is a share of 5e303, which fits no integer.
    QTest::newRow("a duration of 1e-300") << 1e-300 << 5000u << QString();
    QTest::newRow("a duration of 1e300") << 1e300 << 5000u << QString();
    QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << 5000u << QString();
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << 5000u << QString();
}

void TestRulesHostile::progressOfAnyDuration()
{
    QFETCH(double, duration);
    QFETCH(uint, lastMs);
    QFETCH(QString, percent);

    const QString record =
        QString::fromStdString(progressRecord(1024, std::uint32_t(lastMs), duration, false));
    QVERIFY(record.endsWith(QLatin1Char('\r')));
    QVERIFY2(record.size() < 60, qPrintable(record));
    if (percent.isEmpty())
        QVERIFY2(!record.contains(QLatin1Char('%')), qPrintable(record));
    else
        QVERIFY2(record.contains(QLatin1Char('(') + percent + QStringLiteral("%)")),
                 qPrintable(record));
}

void TestRulesHostile::rtmpAddressPort_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("error");

    const QString expected = QStringLiteral("the --rtmp address must be rtmp://HOST[:PORT]/APP");
    QTest::newRow("port 0") << QStringLiteral("rtmp://127.0.0.1:0/TuvilaServer")
                            << expected +
                                   QStringLiteral(" (no valid port 0; it is a number from 1 to "
                                                  "65535)");
    QTest::newRow("port 65536") << QStringLiteral("rtmp://host:65536/TuvilaServer")
                                << expected +
                                       QStringLiteral(" (no valid port 65536; it is a number "
                                                      "from 1 to 65535)");
    QTest::newRow("a colon without a port")
        << QStringLiteral("rtmp://[::1]:/TuvilaServer")
        << expected + QStringLiteral(" (no valid port; it is a number from 1 to 65535)");
    QTest::newRow("letters") << QStringLiteral("rtmp://host:rtmp/TuvilaServer")
                             << expected +
                                    QStringLiteral(" (no valid port rtmp; it is a number from 1 "
                                                   "to 65535)");
    QTest::newRow("a bad host") << QStringLiteral("rtmp://ho st:1935/TuvilaServer")
                                << expected + QStringLiteral(" (no valid host)");
    QTest::newRow("port 1") << QStringLiteral("rtmp://127.0.0.1:1/TuvilaServer") << QString();
}

void TestRulesHostile::rtmpAddressPort()
{
    QFETCH(QString, address);
    QFETCH(QString, error);

    const RtmpAddress parsed = parseRtmpAddress(address.toStdString());
    QCOMPARE(QString::fromStdString(parsed.error), error);
}

// A part with another name elsewhere is not this run's to write into.
void TestRulesHostile::hardLinkedPartNotClaimed()
{
    QTemporaryDir dir;
    const QString elsewhere = writePart(dir.path(), 10, 100, 10).path;
    const QString part = dir.filePath(QStringLiteral("name.flv.part"));
    QVERIFY(::link(QFile::encodeName(elsewhere).constData(), QFile::encodeName(part).constData()) ==
            0);
    const ClaimedPart claim = claimPart(part.toStdString());
    QCOMPARE(int(claim.state), int(ClaimedPart::State::Taken));
    QCOMPARE(QString::fromStdString(claim.reason),
             QStringLiteral("it has 2 names (hard links), and the others would change with it"));
    QVERIFY(::unlink(QFile::encodeName(elsewhere).constData()) == 0);
    const ClaimedPart alone = claimPart(part.toStdString());
    QCOMPARE(int(alone.state), int(ClaimedPart::State::Earlier));
    ::close(alone.fd);
}

// A script tag after the media (a second onMetaData) is a tag of the part
// like any other: the part is continued after it.
void TestRulesHostile::laterScriptTagInPart()
{
    QTemporaryDir dir;
    const QByteArray meta = metaData(10, 0);
    ToolPart saved(dir.path());
    const QString path = saved.partPath();
    const Result opened = saved.open(meta);
    QVERIFY2(opened.outcome == Outcome::Continue, opened.reason.c_str());
    FlvWriter writer;
    saved.attachFirst(writer);
    const QByteArray audio(100, 'a');
    QVERIFY(writer.writeTag(AudioTag, 0, bytes(audio), 100));
    QVERIFY(writer.writeTag(ScriptTag, 20, bytes(meta), std::uint32_t(meta.size())));
    const std::uint64_t script = writer.bytesWritten() - (meta.size() + 15);
    QVERIFY(writer.writeTag(AudioTag, 40, bytes(audio), 100));
    const std::uint64_t whole = writer.bytesWritten();
    QVERIFY(writer.writeTag(AudioTag, 60, bytes(audio), 100));
    writer.close();
    saved.part.keep(writer.bytesWritten());
    QVERIFY(::truncate(QFile::encodeName(path).constData(), off_t(whole + 50)) == 0);

    const int again = open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    const StreamInfo info = parseMetaData(bytes(meta), std::size_t(meta.size()));
    EarlierPart earlier = checkEarlierPart(again, meta.toStdString(), info);
    QVERIFY2(earlier.usable, earlier.reason.c_str());
    QCOMPARE(qint64(earlier.end.offset), qint64(whole));
    QCOMPARE(qint64(earlier.end.last.offset), qint64(script + meta.size() + 15));
    // Cut to where it checks out against its record: the script tag's end.
    EarlierPart upTo = checkEarlierPart(again, meta.toStdString(), info, script + meta.size() + 15);
    QVERIFY(upTo.usable);
    QCOMPARE(int(upTo.end.last.type), int(ScriptTag));
    QCOMPARE(qint64(upTo.end.offset), qint64(script + meta.size() + 15));
    ::close(again);
}

QTEST_GUILESS_MAIN(TestRulesHostile)
#include "tst_rules_hostile.moc"
