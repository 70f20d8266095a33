// What the tool reads from the server's messages: the programme's metadata
// and the play status, from the bytes nginx sends and from broken or hostile
// bodies.
#include "metadata.h"
#include "rulesupport.h"

#include <QFile>
#include <QtEndian>
#include <QtTest>

#include <cstring>
#include <utility>

using namespace rtmptool;

namespace {

// Reads a recorded message whole. A fixture that can't be opened ends the run at once, since the
// empty array it would otherwise give is itself a valid body to parse and would fail later with a
// misleading difference.
QByteArray fixture(const char *name)
{
    // RIVU_FIXTURES has to be a string literal, as it is joined to the "/" at compile time.
    QFile f(QStringLiteral(RIVU_FIXTURES "/") + QString::fromLatin1(name));
    if (!f.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", name);
    return f.readAll();
}

// AMF0 values, and an onMetaData object of named members.
QByteArray number(double v)
{
    // The bits are copied out rather than cast, then put in network order behind the type byte 0.
    // So 5.0, whose bits are 0x4014000000000000, becomes 00 40 14 and six zero bytes, nine in all.
    quint64 bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    bits = qToBigEndian(bits);
    return '\x00' + QByteArray(reinterpret_cast<const char *>(&bits), sizeof bits);
}

// A bare AMF0 name: two length bytes, high one first, and no type byte, so "title" gives 00 05 and
// the five letters. The length wraps above 65535 bytes. The inner brackets are needed: char + char
// would add the two length bytes as integers instead of setting them side by side.
QByteArray name(const QByteArray &s)
{
    return char(s.size() >> 8) + (char(s.size()) + s);
}

// A string value is a name with the type byte 2 before it; member keys go without that byte and
// use name() directly.
QByteArray text(const QByteArray &s)
{
    return '\x02' + name(s);
}

// The values must come already encoded with their type bytes, as number() and text() give them.
// Members are a list of pairs and not a map, so that a row can fix their order and give one key
// twice.
QByteArray onMetaData(const QList<std::pair<QByteArray, QByteArray>> &members)
{
    QByteArray body = text("onMetaData") + '\x03';
    for (const auto &[key, value] : members)
        body += name(key) + value;
    // An empty name and the type byte 9 end the object. The length 3 is stated because the array
    // would otherwise stop at the first zero byte and be empty.
    return body + QByteArray("\x00\x00\x09", 3);
}

// Declared ahead because parseMetaData_data() calls it before its definition. Both unnamed
// namespaces in this source are the same one, so the later definition matches.
void handMadeRows();

} // namespace

// Qt Test finds the private slots by name: a slot ending in _data fills a table, and the slot
// without that ending runs once for each row of it. Renaming one of a pair means renaming the
// other.
class TestMetaDataRules : public QObject
{
    Q_OBJECT

private slots:
    void parseMetaData_data();
    void parseMetaData();
    void plausibleIndex_data();
    void plausibleIndex();
    void parseStatus_data();
    void parseStatus();
};

// The values of a row are matched to these columns by order and by exact type, which is why the
// sizes are written with ull and the empty lists are spelled out.
void TestMetaDataRules::parseMetaData_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("title");
    QTest::addColumn<double>("duration");
    QTest::addColumn<bool>("hasVideo");
    QTest::addColumn<bool>("hasAudio");
    QTest::addColumn<QList<uint>>("keyframes");
    QTest::addColumn<QList<qulonglong>>("positions");
    QTest::addColumn<qulonglong>("fileSize");

    const QByteArray video = fixture("nginx-rtmp-onmetadata-video.amf");
    QTest::newRow("video as nginx sends it")
        << video << true << QByteArray("S\xc3\xa4\xc3\xa4tiedote") << 6.023 << true << true
        << QList<uint>{0, 1000, 2000, 3000, 4000, 5000}
        << QList<qulonglong>{1069, 102266, 201168, 307290, 418918, 527143} << 631791ull;
    QTest::newRow("audio only as nginx sends it")
        << fixture("nginx-rtmp-onmetadata-audio.amf") << true << QByteArray("\xc3\x84\xc3\xa4ni")
        << 6.023 << false << true << QList<uint>() << QList<qulonglong>() << 57134ull;
    // Cut inside the first members: what came before the cut still counts.
    QTest::newRow("cut off") << video.left(40) << true << QByteArray() << 6.023 << false << false
                             << QList<uint>() << QList<qulonglong>() << 0ull;
    // A well-formed message of another name: valid is false and the fields keep their empty
    // values.
    QTest::newRow("another data message")
        << fixture("nginx-rtmp-rtmpsampleaccess.amf") << false << QByteArray() << 0.0 << false
        << false << QList<uint>() << QList<qulonglong>() << 0ull;
    QTest::newRow("empty") << QByteArray() << false << QByteArray() << 0.0 << false << false
                           << QList<uint>() << QList<qulonglong>() << 0ull;
    // Called from here because newRow() adds to the table being filled, and the columns above must
    // exist by then.
    handMadeRows();
}

namespace {

// Rows of parseMetaData: hand-made messages, each breaking one rule.
void handMadeRows()
{
    // onMetaData, an object with a long-string title and a negative duration.
    QByteArray handMade("\x02\x00\x0aonMetaData\x03", 14);
    // The literals here and below are split after \x03 and \x08 because a hex escape takes in the
    // hex digits that follow it: the letters of "abc" and the "d" of "duration" would become part
    // of the number.
    handMade += QByteArray("\x00\x05title\x0c\x00\x00\x00\x03"
                           "abc",
                           16);
    handMade += QByteArray("\x00\x08"
                           "duration\x00\xbf\xf0\x00\x00\x00\x00\x00\x00",
                           19);
    handMade += QByteArray("\x00\x00\x09", 3);
    QTest::newRow("long string title, nonsense duration")
        << handMade << true << QByteArray("abc") << 0.0 << false << false << QList<uint>()
        << QList<qulonglong>() << 0ull;

    // Each member counts only with the type it has in a server's metadata.
    const QByteArray yes("\x01\x01", 2), no("\x01\x00", 2), null("\x05", 1);
    // The message stays valid; the members alone are dropped. The keyframes object is itself well
    // formed, but its times is a string and its filepositions a number where arrays belong.
    QTest::newRow("members of other types count as not given")
        << onMetaData({{"title", number(5)},
                       {"duration", text("6")},
                       {"hasVideo", number(1)},
                       {"hasAudio", text("true")},
                       {"filesize", text("1000")},
                       {"keyframes", '\x03' + name("times") + text("0") + name("filepositions") +
                                         number(13) + QByteArray("\x00\x00\x09", 3)}})
        << true << QByteArray() << 0.0 << false << false << QList<uint>() << QList<qulonglong>()
        << 0ull;
    // The presence of a codec id is enough, even as a string or a null, unlike hasVideo and
    // hasAudio, which count only as booleans.
    QTest::newRow("codec ids of any type tell the streams")
        << onMetaData({{"videocodecid", text("avc1")}, {"audiocodecid", null}}) << true
        << QByteArray() << 0.0 << true << true << QList<uint>() << QList<qulonglong>() << 0ull;
    // Members apply in the order they come. Video: codec id 7 says yes, then hasVideo says no, so
    // false. Audio: yes, then no, then codec id 10, so true.
    QTest::newRow("the last word on a stream counts")
        << onMetaData({{"videocodecid", number(7)},
                       {"hasVideo", no},
                       {"hasAudio", yes},
                       {"hasAudio", no},
                       {"audiocodecid", number(10)}})
        << true << QByteArray() << 0.0 << false << true << QList<uint>() << QList<qulonglong>()
        << 0ull;
    // The inner object has to be stepped over whole: its title, duration and hasVideo have the
    // right names and types, and only their depth rules them out.
    QTest::newRow("members of a nested object are not the message's")
        << onMetaData({{"other", '\x03' + name("title") + text("x") + name("duration") + number(5) +
                                     name("hasVideo") + yes + QByteArray("\x00\x00\x09", 3)}})
        << true << QByteArray() << 0.0 << false << false << QList<uint>() << QList<qulonglong>()
        << 0ull;
    // 0.5 becomes 0, the value for an unknown size, and the duration after it is still read.
    QTest::newRow("a file size under a byte")
        << onMetaData({{"filesize", number(0.5)}, {"duration", number(2)}}) << true << QByteArray()
        << 2.0 << false << false << QList<uint>() << QList<qulonglong>() << 0ull;

    // Deeply nested objects must not exhaust the stack.
    QByteArray nested("\x02\x00\x0aonMetaData", 13);
    // Each round opens an object whose one member, "x", has the next round's object as its value.
    // That makes 100000 levels in 400000 bytes, none of them closed.
    for (int i = 0; i < 100000; ++i)
        nested += QByteArray("\x03\x00\x01x", 4);
    // Still valid, because the message name was read before the nesting began.
    QTest::newRow("nesting bomb") << nested << true << QByteArray() << 0.0 << false << false
                                  << QList<uint>() << QList<qulonglong>() << 0ull;
}

} // namespace

void TestMetaDataRules::parseMetaData()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, valid);
    QFETCH(QByteArray, title);
    QFETCH(double, duration);
    QFETCH(bool, hasVideo);
    QFETCH(bool, hasAudio);
    QFETCH(QList<uint>, keyframes);

    // The rtmptool:: is needed: inside the class the plain name finds the test slot, which hides
    // the function under test. The same goes for the qualified calls in the other slots.
    const StreamInfo info = rtmptool::parseMetaData(bytes(body), std::size_t(body.size()));
    QCOMPARE(info.valid, valid);
    QCOMPARE(q(info.title), title);
    // QCOMPARE allows doubles a tiny relative difference, which 6.023 may need; against an
    // expected 0.0 nothing but zero passes.
    QCOMPARE(info.durationSeconds, duration);
    QCOMPARE(info.hasVideo, hasVideo);
    QCOMPARE(info.hasAudio, hasAudio);
    QCOMPARE(QList<uint>(info.keyframeMs.begin(), info.keyframeMs.end()), keyframes);
    QFETCH(QList<qulonglong>, positions);
    QFETCH(qulonglong, fileSize);
    QCOMPARE(QList<qulonglong>(info.keyframePositions.begin(), info.keyframePositions.end()),
             positions);
    QCOMPARE(qulonglong(info.fileSize), fileSize);
}

// An index no server's file can have is not used: the tool would split the
// programme and check what it saves by it.
void TestMetaDataRules::plausibleIndex_data()
{
    // Times are in seconds here, as in the metadata, while StreamInfo holds milliseconds.
    QTest::addColumn<QList<double>>("times");
    QTest::addColumn<QList<double>>("positions");
    QTest::addColumn<qulonglong>("fileSize");
    QTest::addColumn<bool>("plausible");

    // The rows below mostly change one thing in this good index, so a failing row points at one
    // rule.
    const QList<double> times{0, 2, 4, 6};
    const QList<double> positions{1069, 102266, 201168, 307290};
    QTest::newRow("as nginx sends it") << times << positions << 400000ull << true;
    // A size of 0 means none was stated, so the positions have no upper limit to keep.
    QTest::newRow("no stated size") << times << positions << 0ull << true;
    QTest::newRow("one entry") << QList<double>{0} << QList<double>{1069} << 400000ull << true;
    // Times may repeat but not fall, whereas positions must rise strictly, as the row with 102266
    // twice shows.
    QTest::newRow("two keyframes at one time")
        << QList<double>{0, 2, 2, 6} << positions << 400000ull << true;
    QTest::newRow("no index") << QList<double>() << QList<double>() << 400000ull << false;
    // These never decrease, yet several entries all at 0 are refused; the single entry at 0 above
    // is accepted.
    QTest::newRow("times all zero") << QList<double>{0, 0, 0, 0} << positions << 400000ull << false;
    QTest::newRow("times decreasing")
        << QList<double>{0, 4, 2, 6} << positions << 400000ull << false;
    QTest::newRow("positions not rising")
        << times << QList<double>{1069, 102266, 102266, 307290} << 400000ull << false;
    // The size equals the last position. A file of 307290 bytes ends at byte 307289, so a keyframe
    // at 307290 would lie outside it: the limit itself is already too far.
    QTest::newRow("a position beyond the stated size") << times << positions << 307290ull << false;
    QTest::newRow("fewer positions than times")
        << times << QList<double>{1069, 102266, 201168} << 400000ull << false;
    QTest::newRow("times without positions") << times << QList<double>() << 400000ull << false;
}

// Tests the rule twice: directly, and through a whole message, so that parseMetaData() is shown to
// apply it too.
void TestMetaDataRules::plausibleIndex()
{
    QFETCH(QList<double>, times);
    QFETCH(QList<double>, positions);
    QFETCH(qulonglong, fileSize);
    QFETCH(bool, plausible);

    QCOMPARE(rtmptool::plausibleIndex(std::vector<double>(times.begin(), times.end()),
                                      std::vector<double>(positions.begin(), positions.end()),
                                      fileSize),
             plausible);
    // The metadata that states it keeps the index whole, or none of it.
    QList<quint32> ms;
    // Seconds to whole milliseconds for the message builder: 0, 2, 4, 6 become 0, 2000, 4000,
    // 6000.
    for (double t : times)
        ms.append(quint32(t * 1000));
    QList<quint64> at;
    for (double p : positions)
        at.append(quint64(p));
    const QByteArray body = metaData(6, double(fileSize), ms, at);
    const StreamInfo info = rtmptool::parseMetaData(bytes(body), std::size_t(body.size()));
    // A refused index must leave both lists empty, even where only the positions were wrong. In
    // the accepted rows both lists have the same length, so the count of times serves for the
    // positions as well.
    QCOMPARE(info.keyframeMs.size(), plausible ? std::size_t(times.size()) : 0u);
    QCOMPARE(info.keyframePositions.size(), plausible ? std::size_t(times.size()) : 0u);
}

void TestMetaDataRules::parseStatus_data()
{
    QTest::addColumn<QByteArray>("body");
    // Handed to parseStatus() as its last argument: true for the onStatus commands, false for
    // onPlayStatus, which comes as a data message.
    QTest::addColumn<bool>("command");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<QByteArray>("description");

    QTest::newRow("play start") << fixture("nginx-rtmp-onstatus-play-start.amf") << true
                                << QByteArray("onStatus") << QByteArray("NetStream.Play.Start")
                                << QByteArray("Start video on demand");
    QTest::newRow("play stop") << fixture("nginx-rtmp-onstatus-play-stop.amf") << true
                               << QByteArray("onStatus") << QByteArray("NetStream.Play.Stop")
                               << QByteArray("Stopped");
    QTest::newRow("stream not found")
        << fixture("nginx-rtmp-onstatus-streamnotfound.amf") << true << QByteArray("onStatus")
        << QByteArray("NetStream.Play.StreamNotFound")
        << QByteArray("Video on demand stream not found");
    QTest::newRow("play complete, a data message")
        << fixture("nginx-rtmp-onplaystatus-complete.amf") << false << QByteArray("onPlayStatus")
        << QByteArray("NetStream.Play.Complete") << QByteArray();
    // The name takes the first 11 bytes (type, two of length, eight letters), so it survives a cut
    // at 30, while the code and the description come out empty.
    QTest::newRow("cut off") << fixture("nginx-rtmp-onstatus-play-stop.amf").left(30) << true
                             << QByteArray("onStatus") << QByteArray() << QByteArray();
}

void TestMetaDataRules::parseStatus()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, command);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, code);
    QFETCH(QByteArray, description);

    const StatusInfo status = rtmptool::parseStatus(bytes(body), std::size_t(body.size()), command);
    QCOMPARE(q(status.name), name);
    QCOMPARE(q(status.code), code);
    QCOMPARE(q(status.description), description);
    // messageName() reads the name by itself and must agree with parseStatus() for commands, data
    // messages and the cut body alike.
    QCOMPARE(q(messageName(bytes(body), std::size_t(body.size()))), name);
}

// No application object is created, so tests added here can't rely on an event loop. The moc
// output is included after the class because Q_OBJECT stands in a source file, not a header.
QTEST_APPLESS_MAIN(TestMetaDataRules)
#include "tst_rules_metadata.moc"
