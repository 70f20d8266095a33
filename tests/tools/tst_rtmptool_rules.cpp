// The rules of rtmpdump-rivu that need no server: its command line, the
// addresses it accepts, the names it saves under, its progress records, what
// it reads from the server's messages, how it joins a resumed stream and who
// frees what after a failed read of librtmp's, how far ahead it lets the
// server run, how it checks the saved file against the keyframe index, how
// it takes over the part an earlier run left, and what several connections
// that write into one part at once leave in it.
#include "arguments.h"
#include "earlierpart.h"
#include "filename.h"
#include "flv.h"
#include "keyframecheck.h"
#include "metadata.h"
#include "pacing.h"
#include "packet.h"
#include "progress.h"
#include "receivering.h"
#include "resume.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <librtmp/log.h>
#include <librtmp/rtmp.h>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace rtmptool;

namespace {

// The whole fixture is read into memory. A missing one ends the run through qFatal, because an
// empty array would be a legal input for the parsers (there are rows for empty bodies) and would
// give misleading results instead of a clear failure.
QByteArray fixture(const char *name)
{
    QFile f(QStringLiteral(RIVU_FIXTURES "/") + QString::fromLatin1(name));
    if (!f.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", name);
    return f.readAll();
}

// The pointer is borrowed: it holds only while the array lives unchanged, so it must not be taken
// from a temporary that dies before the call using it ends.
const std::uint8_t *bytes(const QByteArray &a)
{
    return reinterpret_cast<const std::uint8_t *>(a.constData());
}

// Results are compared as bytes, not as QString, so that invalid or cut-off UTF-8 shows up in a
// comparison instead of being replaced by a decoder.
QByteArray q(const std::string &s)
{
    return QByteArray::fromStdString(s);
}

std::vector<std::string> toArgs(const QStringList &list)
{
    std::vector<std::string> out;
    for (const QString &s : list)
        out.push_back(s.toStdString());
    return out;
}

// Stateless makes a sequence cut off at the end an error instead of something kept for a next
// call. Building the QString is what runs the decoder, so hasError() has to be asked after it. The
// way back to UTF-8 must also give the same bytes, which catches input the decoder skips without
// an error.
bool isValidUtf8(const QByteArray &a)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString s = decoder.decode(a);
    return !decoder.hasError() && s.toUtf8() == a;
}

// AMF0 pieces for a hand-made onMetaData body.
QByteArray amfString(const QByteArray &s)
{
    // The length comes first, in two bytes with the high one in front, so "duration" gives 00 08
    // and then its letters. There is no type marker: member names go without one, and a caller
    // that needs a string value puts '\x02' before the result itself. Strings over 65535 bytes do
    // not fit this form.
    return QByteArray(1, char((s.size() >> 8) & 0xff)) + char(s.size() & 0xff) + s;
}

// A number is the marker 0 and the eight bytes of an IEEE 754 double, highest first: 6.0 gives 00
// 40 18 and six zero bytes. Shifting the bits out, rather than copying the memory, keeps the
// result the same on hosts of either byte order.
QByteArray amfNumber(double v)
{
    QByteArray out(1, '\x00');
    quint64 bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 7; i >= 0; --i)
        out += char((bits >> (8 * i)) & 0xff);
    return out;
}

// An array has the marker 0x0a, a four-byte count and then each number with its own marker. Its
// length depends on the count alone: three numbers take 1 + 4 + 3 * 9 = 32 bytes whatever their
// values. smallProgramme relies on that when it measures the metadata with zeros in place of the
// positions.
template <typename T> QByteArray amfNumbers(const QList<T> &values)
{
    QByteArray out("\x0a", 1);
    for (int i = 3; i >= 0; --i)
        out += char((values.size() >> (8 * i)) & 0xff);
    for (T v : values)
        out += amfNumber(double(v));
    return out;
}

// onMetaData with a duration, a file size and a keyframe index.
QByteArray metaData(double duration, double fileSize, const QList<quint32> &times,
                    const QList<quint64> &positions)
{
    // The body is the string "onMetaData" followed by an ECMA array (marker 8) that announces its
    // three members: duration, filesize and keyframes. The count must follow if a member is added
    // here.
    QByteArray out = '\x02' + amfString("onMetaData") + QByteArray("\x08\x00\x00\x00\x03", 5);
    out += amfString("duration") + amfNumber(duration);
    out += amfString("filesize") + amfNumber(fileSize);
    // The index holds seconds, while the rest of the tests count in milliseconds; dividing by
    // 1000.0 keeps fractions, so 1500 becomes 1.5.
    QList<double> seconds;
    for (quint32 ms : times)
        seconds.append(ms / 1000.0);
    // The keyframes member is an object of its own (marker 3) with two arrays that belong together
    // entry by entry. The empty name and the 9 at its end close this object only; the same three
    // bytes on the next line close the array around it.
    out += amfString("keyframes") + '\x03' + amfString("times") + amfNumbers(seconds) +
           amfString("filepositions") + amfNumbers(positions) + QByteArray("\x00\x00\x09", 3);
    out += QByteArray("\x00\x00\x09", 3);
    return out;
}

// A tag is 11 bytes of header, the data, and four bytes that repeat the size of header and data
// but do not count themselves. For 300 bytes of data they say 311, and the tag takes 315 bytes in
// the file. Walking forward uses the size in the header, walking back uses these last four.
QByteArray flvTag(quint8 type, quint32 ms, const QByteArray &data)
{
    std::uint8_t header[11];
    flvTagHeader(header, type, std::uint32_t(data.size()), ms);
    const quint32 total = quint32(data.size()) + 11;
    QByteArray out(reinterpret_cast<const char *>(header), 11);
    out += data;
    for (int i = 3; i >= 0; --i)
        out += char((total >> (8 * i)) & 0xff);
    return out;
}

// A small programme as the tool saves it: 6 s, a keyframe every 2 s, 25
// pictures and 10 audio frames a second. `positions` gets where its
// keyframes start; the metadata says so, and the file's size.
struct SmallProgramme
{
    QByteArray file;
    // The body of the metadata message alone, without a tag around it: the form in which a server
    // sends it. The same bytes sit inside the file's script tag.
    QByteArray meta;
    QList<quint32> times{0, 2000, 4000};
    // Offsets from the start of the file, one for each entry of `times`, empty until
    // smallProgramme has laid out the tags.
    QList<quint64> positions;
};

// The metadata states where the keyframes are, and where they are depends on how long the metadata
// is. So the tags are made first, the metadata is measured with placeholders, the positions are
// counted from there, and only then is the real metadata written, which has the same length.
// Nothing here is random: two calls give identical files, and the tests depend on that when they
// build the programme anew to compare with.
SmallProgramme smallProgramme()
{
    SmallProgramme p;
    QList<QByteArray> tags;
    // From 0 to 5960 ms in steps of 40 this makes 150 pictures, and those at 0, 2000 and 4000 ms
    // are the keyframes.
    for (quint32 ms = 0; ms < 6000; ms += 40) {
        const bool key = ms % 2000 == 0;
        // Sizes vary between 300 and 600 bytes and each picture is filled with its own number, so
        // a tag that is missing, moved or swapped changes both the offsets and the bytes. The
        // picture at 40 ms, for instance, has 300 + 5 * 50 = 550 bytes of value 1.
        QByteArray picture(300 + int(ms % 7) * 50, char(ms / 40));
        // The first byte of video data holds the frame type in its upper half (1 keyframe, 2 other
        // frame) and the codec in its lower one (7 is AVC). The second byte, 1, says that picture
        // data follows, not the decoder's configuration.
        picture[0] = char(key ? 0x17 : 0x27);
        picture[1] = 1;
        tags.append(flvTag(VideoTag, ms, picture));
        // As the loop moves in steps of 40 ms, this holds at 0, 200, 400 ms and so on. The audio
        // tag comes after the picture with the same time stamp, so the first tag at a keyframe's
        // time is the keyframe itself.
        if (ms % 100 == 0)
            tags.append(flvTag(AudioTag, ms, QByteArray(120, char(0xaf))));
    }
    // Nine bytes of file header, whose flags byte 5 announces audio and video, and four zero bytes
    // in the place where later the size of the previous tag stands.
    const QByteArray header("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13);
    // There must be as many placeholders as there are keyframes; with another number the measured
    // metadata would have another length and all the positions would be off.
    const QList<quint64> placeholder{0, 0, 0};
    const qint64 mediaStart =
        13 + flvTag(ScriptTag, 0, metaData(6, 0, p.times, placeholder)).size();
    // `at` runs over the tags as they will lie in the file. After the loop it stands at the file's
    // end, which makes it the file size the metadata states.
    qint64 at = mediaStart;
    for (const QByteArray &tag : tags) {
        // Byte 0 of a tag is its type, and byte 11 the first byte of its data, right after the
        // header; together they pick out the keyframes.
        if (quint8(tag[0]) == VideoTag && quint8(tag[11]) == 0x17)
            p.positions.append(quint64(at));
        at += tag.size();
    }
    p.meta = metaData(6, double(at), p.times, p.positions);
    p.file = header + flvTag(ScriptTag, 0, p.meta);
    for (const QByteArray &tag : tags)
        p.file += tag;
    return p;
}

// Where the tag that the file's last 4 bytes point back at starts.
qint64 lastTagStart(const QByteArray &file)
{
    // The four bytes leave themselves out, so they are taken off the end first: if they say 311,
    // the tag starts 315 bytes before the end. The file must end with a whole tag. The top byte is
    // widened before the shift, as it could otherwise reach the sign bit of an int.
    const auto *d = reinterpret_cast<const uchar *>(file.constData()) + file.size() - 4;
    return file.size() - 4 - ((qint64(d[0]) << 24) | (d[1] << 16) | (d[2] << 8) | d[3]);
}

} // namespace

// One object runs all the tests in one process. A test that changes something of the process, such
// as the file size limit or a signal's handling, therefore has to put it back before the next one
// starts.
class TestRtmpToolRules : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds its tests by looking through the private slots. A slot with a partner named
    // like it plus "_data" runs once for each row the partner adds; a function not declared here
    // would compile but not run.
    void parseArguments_data();
    void parseArguments();
    void parsePageAddress_data();
    void parsePageAddress();
    void parseRtmpAddress_data();
    void parseRtmpAddress();
    void savedFileName_data();
    void savedFileName();
    void progressRecord_data();
    void progressRecord();
    void parseMetaData_data();
    void parseMetaData();
    void parseStatus_data();
    void parseStatus();
    void resumeSeekMs_data();
    void resumeSeekMs();
    void resumeMatcher_data();
    void resumeMatcher();
    void keyframeLayout_data();
    void keyframeLayout();
    void tagSignature_data();
    void tagSignature();
    void writerCutsBackAndGoesOn();
    void writerReadsBackSignatures_data();
    void writerReadsBackSignatures();
    void writerEndsOnAWholeTagWhenWritesFail_data();
    void writerEndsOnAWholeTagWhenWritesFail();
    void failedReadBody_data();
    void failedReadBody();
    void pacer_data();
    void pacer();
    void receiveRing_data();
    void receiveRing();
    void receiveRingFeedsLibrary_data();
    void receiveRingFeedsLibrary();
    void keyframeCheck_data();
    void keyframeCheck();
    void earlierPart_data();
    void earlierPart();
    void twoWritersOnePart_data();
    void twoWritersOnePart();
    void threeWritersOnePart_data();
    void threeWritersOnePart();
    void claimPart_data();
    void claimPart();
};

void TestRtmpToolRules::parseArguments_data()
{
    // A column's type and name must be those the test later asks for with QFETCH; a mismatch is
    // found only when the test runs.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error"); // part of the error text; empty: accepted
    QTest::addColumn<bool>("help");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("autoResume");
    QTest::addColumn<int>("bufferMs");
    QTest::addColumn<QString>("pageUrl");

    const QString page = QStringLiteral("http://tuvila.rivu.fi/video/1001");
    // Names and values alternate strictly. The helpers and loops below depend on that: they step
    // by two or take the entry after a name as its value.
    const QStringList program = {
        QStringLiteral("--rtmp"),
        QStringLiteral("rtmp://rtmp.tuvila.rivu.fi/TuvilaServer"),
        QStringLiteral("--swfUrl"),
        QStringLiteral("http://tuvila.rivu.fi/player/Application.swf?build=1"),
        QStringLiteral("--timeout"),
        QStringLiteral("60"),
        QStringLiteral("--autoResume"),
        QStringLiteral("5"),
        QStringLiteral("--pageUrl"),
        page};
    // Takes an option out together with its value. The option has to be in the list, as the
    // position found is used unchecked.
    const auto without = [&](const QString &option) {
        QStringList l = program;
        const int i = l.indexOf(option);
        l.remove(i, 2);
        return l;
    };
    const auto with = [&](const QString &option, const QString &value) {
        QStringList l = program;
        l[l.indexOf(option) + 1] = value;
        return l;
    };
    // Taken from a fresh Options, so these rows expect whatever the default is and need no change
    // when it changes.
    const int defaultBuffer = Options().bufferMs;

    QTest::newRow("as the program passes them")
        << program << QString() << false << 60 << 5 << defaultBuffer << page;
    // The pairs are turned round but not the two words within a pair: the result begins with
    // --pageUrl and its address and ends with --rtmp and its address.
    QStringList reversed;
    for (int i = program.size() - 2; i >= 0; i -= 2)
        reversed << program[i] << program[i + 1];
    QTest::newRow("any order") << reversed << QString() << false << 60 << 5 << defaultBuffer
                               << page;
    QStringList equals;
    for (int i = 0; i < program.size(); i += 2)
        equals << program[i] + QLatin1Char('=') + program[i + 1];
    QTest::newRow("name=value") << equals << QString() << false << 60 << 5 << defaultBuffer << page;
    QTest::newRow("page address with blanks is one argument")
        << with(QStringLiteral("--pageUrl"), QStringLiteral("http://h/video/a b")) << QString()
        << false << 60 << 5 << defaultBuffer << QStringLiteral("http://h/video/a b");
    QTest::newRow("no resuming") << with(QStringLiteral("--autoResume"), QStringLiteral("0"))
                                 << QString() << false << 60 << 0 << defaultBuffer << page;
    QTest::newRow("buffer, the testing aid")
        << (program + QStringList{QStringLiteral("--buffer"), QStringLiteral("1000")}) << QString()
        << false << 60 << 5 << 1000 << page;
    // A call for help is accepted although all the required options are missing. For help rows the
    // buffer length and the page address are not compared, so the values given here for them do
    // not matter.
    QTest::newRow("help alone") << QStringList{QStringLiteral("--help")} << QString() << true << 0
                                << 0 << defaultBuffer << QString();
    // Options standing before --help are still read: the time-out of 3 must arrive.
    QTest::newRow("help among others")
        << (QStringList{QStringLiteral("--timeout"), QStringLiteral("3"), QStringLiteral("--help")})
        << QString() << true << 3 << 0 << defaultBuffer << QString();

    // With several options missing, --rtmp is the one named. In rows that expect an error the
    // numbers and the page address are only filling, since the test returns before it fetches
    // them.
    QTest::newRow("nothing") << QStringList() << QStringLiteral("--rtmp is missing") << false << 0
                             << 0 << 0 << QString();
    for (const char *option : {"--rtmp", "--swfUrl", "--timeout", "--autoResume", "--pageUrl"}) {
        const QString name = QString::fromLatin1(option);
        QTest::addRow("%s missing", option) << without(name) << name + QStringLiteral(" is missing")
                                            << false << 0 << 0 << 0 << QString();
    }
    QTest::newRow("unknown option")
        << (program + QStringList{QStringLiteral("--resume")})
        << QStringLiteral("unknown argument \"--resume\"") << false << 0 << 0 << 0 << QString();
    QTest::newRow("stray word") << (QStringList{QStringLiteral("video")} + program)
                                << QStringLiteral("unknown argument \"video\"") << false << 0 << 0
                                << 0 << QString();
    // A last option without a value must be reported as such, not read beyond the end of the list.
    QTest::newRow("value missing at the end")
        << (program + QStringList{QStringLiteral("--buffer")})
        << QStringLiteral("--buffer needs a value") << false << 0 << 0 << 0 << QString();
    QTest::newRow("option twice") << (program +
                                      QStringList{QStringLiteral("--timeout"), QStringLiteral("5")})
                                  << QStringLiteral("--timeout given more than once") << false << 0
                                  << 0 << 0 << QString();
    // Refused are zero, a negative number, trailing letters, nothing at all, a power of ten in
    // letters and a number larger than an int holds. The whole text has to be a plain positive
    // number; "5s" must not pass as 5.
    for (const char *bad : {"0", "-5", "5s", "", "1e3", "99999999999999"}) {
        QTest::addRow("timeout \"%s\"", bad)
            << with(QStringLiteral("--timeout"), QString::fromLatin1(bad))
            << QStringLiteral("--timeout needs") << false << 0 << 0 << 0 << QString();
    }
    // Zero resumes are allowed, as the row "no resuming" shows, so the border lies one lower here
    // than for the time-out.
    QTest::newRow("autoResume negative")
        << with(QStringLiteral("--autoResume"), QStringLiteral("-1"))
        << QStringLiteral("--autoResume needs") << false << 0 << 0 << 0 << QString();
}

void TestRtmpToolRules::parseArguments()
{
    QFETCH(QStringList, args);
    QFETCH(QString, error);
    QFETCH(bool, help);

    // The namespace has to be written out: inside this slot the plain name would mean the slot
    // itself, not the function it tests. The other tests named after their function do the same.
    const ParsedArguments parsed = rtmptool::parseArguments(toArgs(args));
    QCOMPARE(parsed.help, help);
    // Only a part of the message is looked for, which leaves its wording free as long as it names
    // the option and the problem.
    if (!error.isEmpty()) {
        QVERIFY2(QString::fromStdString(parsed.error).contains(error), parsed.error.c_str());
        return;
    }
    QCOMPARE(q(parsed.error), QByteArray());
    QFETCH(int, timeout);
    QFETCH(int, autoResume);
    QCOMPARE(parsed.options.timeoutSeconds, timeout);
    QCOMPARE(parsed.options.autoResume, autoResume);
    if (!help) {
        QFETCH(int, bufferMs);
        QFETCH(QString, pageUrl);
        QCOMPARE(parsed.options.bufferMs, bufferMs);
        QCOMPARE(QString::fromStdString(parsed.options.pageUrl), pageUrl);
    }
}

void TestRtmpToolRules::parsePageAddress_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<QByteArray>("kind"); // empty: refused
    QTest::addColumn<QByteArray>("id");

    QTest::newRow("video") << QByteArray("http://tuvila.rivu.fi/video/1001") << QByteArray("video")
                           << QByteArray("1001");
    // Letters of both cases, digits, hyphen and underscore in one ID, and a host given as an
    // address with a port.
    QTest::newRow("audio with port and all ID characters")
        << QByteArray("http://127.0.0.1:8080/audio/Ab-c_9") << QByteArray("audio")
        << QByteArray("Ab-c_9");
    QTest::newRow("IPv6 host") << QByteArray("http://[::1]:80/video/x") << QByteArray("video")
                               << QByteArray("x");

    // The address must fit from its first to its last character: a slash, query or fragment after
    // the ID refuses it just as a wrong beginning does. Scheme and kind are compared with their
    // case. The ID ends up in a file name, so dots, blanks, line breaks and letters outside ASCII
    // must not get through.
    const char *refused[][2] = {
        {"empty", ""},
        {"no scheme", "tuvila.rivu.fi/video/1001"},
        {"https", "https://tuvila.rivu.fi/video/1001"},
        {"upper-case scheme", "HTTP://tuvila.rivu.fi/video/1001"},
        {"no host", "http:///video/1001"},
        {"host with blank", "http://tuvila rivu/video/1001"},
        {"port not a number", "http://tuvila.rivu.fi:x/video/1001"},
        {"other kind", "http://tuvila.rivu.fi/radio/1001"},
        {"kind in capitals", "http://tuvila.rivu.fi/Video/1001"},
        {"no ID", "http://tuvila.rivu.fi/video/"},
        {"no kind", "http://tuvila.rivu.fi/1001"},
        {"trailing slash", "http://tuvila.rivu.fi/video/1001/"},
        {"deeper path", "http://tuvila.rivu.fi/video/10/01"},
        {"query", "http://tuvila.rivu.fi/video/1001?x=1"},
        {"fragment", "http://tuvila.rivu.fi/video/1001#t"},
        {"blank in ID", "http://tuvila.rivu.fi/video/10 01"},
        {"dot dot", "http://tuvila.rivu.fi/video/.."},
        {"non-ASCII letter in ID", "http://tuvila.rivu.fi/video/s\xc3\xa4\xc3\xa4"},
        {"line break in ID", "http://tuvila.rivu.fi/video/1001\nx"},
        {"search page", "http://tuvila.rivu.fi/haku//uusimmat/hakusana/a/media/video"},
    };
    for (const auto &row : refused)
        QTest::newRow(row[0]) << QByteArray(row[1]) << QByteArray() << QByteArray();
}

void TestRtmpToolRules::parsePageAddress()
{
    QFETCH(QByteArray, address);
    QFETCH(QByteArray, kind);
    QFETCH(QByteArray, id);

    const PageAddress page = rtmptool::parsePageAddress(address.toStdString());
    // A refusal must not only leave an error but also show the form that is expected, as that text
    // is what the user gets to see.
    if (kind.isEmpty()) {
        QVERIFY(!page.error.empty());
        QVERIFY2(page.error.find("http://HOST/video/ID") != std::string::npos, page.error.c_str());
        return;
    }
    QCOMPARE(q(page.error), QByteArray());
    QCOMPARE(q(page.kind), kind);
    QCOMPARE(q(page.id), id);
}

void TestRtmpToolRules::parseRtmpAddress_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<QByteArray>("host"); // empty: refused
    QTest::addColumn<int>("port");
    QTest::addColumn<QByteArray>("app");

    QTest::newRow("default port") << QByteArray("rtmp://rtmp.tuvila.rivu.fi/TuvilaServer")
                                  << QByteArray("rtmp.tuvila.rivu.fi") << 1935
                                  << QByteArray("TuvilaServer");
    QTest::newRow("loopback with port")
        << QByteArray("rtmp://127.0.0.1:19350/TuvilaServer") << QByteArray("127.0.0.1") << 19350
        << QByteArray("TuvilaServer");
    // A slash inside the application's name belongs to it, the one at the end is dropped:
    // "/app/inst/" becomes "app/inst".
    QTest::newRow("application with instance")
        << QByteArray("rtmp://h/app/inst/") << QByteArray("h") << 1935 << QByteArray("app/inst");
    // Only plain rtmp is taken; the encrypted variant is refused and not treated as if it were the
    // same.
    QTest::newRow("rtmpe") << QByteArray("rtmpe://h/app") << QByteArray() << 0 << QByteArray();
    QTest::newRow("http") << QByteArray("http://h/app") << QByteArray() << 0 << QByteArray();
    QTest::newRow("no application") << QByteArray("rtmp://h/") << QByteArray() << 0 << QByteArray();
    QTest::newRow("no path") << QByteArray("rtmp://h") << QByteArray() << 0 << QByteArray();
    // Zero is a number but no port one can connect to, so it is refused and not replaced by the
    // default 1935.
    QTest::newRow("port zero") << QByteArray("rtmp://h:0/app") << QByteArray() << 0 << QByteArray();
    QTest::newRow("blank in application")
        << QByteArray("rtmp://h/a b") << QByteArray() << 0 << QByteArray();
}

void TestRtmpToolRules::parseRtmpAddress()
{
    QFETCH(QByteArray, address);
    QFETCH(QByteArray, host);

    const RtmpAddress server = rtmptool::parseRtmpAddress(address.toStdString());
    if (host.isEmpty()) {
        // When an address that should be refused is accepted, the failure prints the host that was
        // read from it.
        QVERIFY2(!server.error.empty(), server.host.c_str());
        return;
    }
    QFETCH(int, port);
    QFETCH(QByteArray, app);
    QCOMPARE(q(server.error), QByteArray());
    QCOMPARE(q(server.host), host);
    QCOMPARE(server.port, port);
    QCOMPARE(q(server.app), app);
}

void TestRtmpToolRules::savedFileName_data()
{
    QTest::addColumn<QByteArray>("title");
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<int>("copy");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray aa = "\xc3\xa4"; // ä, two bytes
    // The first copy carries no number; the number in brackets appears from the second on, after
    // the ID and before the ending.
    QTest::newRow("Finnish title") << QByteArray("S\xc3\xa4\xc3\xa4tiedote") << QByteArray("1001")
                                   << 1 << QByteArray("S\xc3\xa4\xc3\xa4tiedote-1001.flv");
    QTest::newRow("second copy") << QByteArray("S\xc3\xa4\xc3\xa4tiedote") << QByteArray("1001")
                                 << 2 << QByteArray("S\xc3\xa4\xc3\xa4tiedote-1001 (2).flv");
    QTest::newRow("no title") << QByteArray() << QByteArray("1001") << 1 << QByteArray("1001.flv");
    QTest::newRow("no title, third copy")
        << QByteArray() << QByteArray("1001") << 3 << QByteArray("1001 (3).flv");
    // Each forbidden character becomes one underscore and neighbours are not merged: the four at
    // the end of the title, >?*\, give four underscores. Blanks between words stay.
    QTest::newRow("characters forbidden on Windows and Linux")
        << QByteArray("Uutiset: \"A/B\" <1|2>?*\\") << QByteArray("7") << 1
        << QByteArray("Uutiset_ _A_B_ _1_2____-7.flv");
    // The literal is split because the letter d would otherwise be read as one more hexadecimal
    // digit of \x7f. The rows with \x85 and \xfe before a "b" are split for the same reason.
    QTest::newRow("control characters") << QByteArray("a\tb\rc\x7f"
                                                      "d\x01")
                                        << QByteArray("7") << 1 << QByteArray("a_b_c_d_-7.flv");
    // U+0085 is one character in two bytes and gives one underscore: valid characters are replaced
    // whole, not byte by byte.
    QTest::newRow("C1 control character") << QByteArray("a\xc2\x85"
                                                        "b")
                                          << QByteArray("7") << 1 << QByteArray("a_b-7.flv");
    QTest::newRow("blanks and line breaks around")
        << QByteArray("\n  Uutiset \t\r\n") << QByteArray("7") << 1 << QByteArray("Uutiset-7.flv");
    QTest::newRow("leading dots") << QByteArray("..piilo") << QByteArray("7") << 1
                                  << QByteArray("__piilo-7.flv");
    // Blanks are taken off before the leading dot is looked for; the other way round the name
    // would begin with a dot and be hidden.
    QTest::newRow("leading dot after blanks")
        << QByteArray("  .x") << QByteArray("7") << 1 << QByteArray("_x-7.flv");
    QTest::newRow("dots inside stay")
        << QByteArray("Osa 1. ja 2.") << QByteArray("7") << 1 << QByteArray("Osa 1. ja 2.-7.flv");
    // A title of which nothing is left after trimming counts as no title, so the name has no lone
    // hyphen in front of the ID.
    QTest::newRow("only blanks") << QByteArray(" \t ") << QByteArray("7") << 1
                                 << QByteArray("7.flv");
    // Bytes that are not valid UTF-8 are replaced one by one, here two bytes by two underscores,
    // and the good letters around them stay.
    QTest::newRow("invalid UTF-8") << QByteArray("a\xff\xfe"
                                                 "b")
                                   << QByteArray("7") << 1 << QByteArray("a__b-7.flv");
    // C0 AF is a forbidden longer way to write a slash. It must be treated as two bad bytes and
    // not decoded to the character it imitates.
    QTest::newRow("overlong slash")
        << QByteArray("\xc0\xaf") << QByteArray("7") << 1 << QByteArray("__-7.flv");
    QTest::newRow("cut-off character at the end")
        << QByteArray("ab\xc3") << QByteArray("7") << 1 << QByteArray("ab_-7.flv");
    QTest::newRow("emoji kept") << QByteArray("Juhla \xf0\x9f\x8e\x89") << QByteArray("7") << 1
                                << QByteArray("Juhla \xf0\x9f\x8e\x89-7.flv");
    // 150 bytes at most: "-1001.flv" takes 9 of them, leaving 141 bytes for
    // the title, which is 70 whole ä.
    QTest::newRow("long title cut at a character")
        << aa.repeated(100) << QByteArray("1001") << 1 << aa.repeated(70) + "-1001.flv";
    // The copy number takes its room from the title: "-1001 (12).flv" has 14 bytes, which leaves
    // 136 for the title, or 68 letters of two bytes.
    QTest::newRow("long title with copy number")
        << aa.repeated(100) << QByteArray("1001") << 12 << aa.repeated(68) + "-1001 (12).flv";
    // 141 bytes are left for the title, so the cut falls after the first of the two blanks. That
    // blank goes as well, and the name ends up one byte shorter than allowed.
    QTest::newRow("cut leaves no trailing blank")
        << QByteArray("x").repeated(140) + "  tail" << QByteArray("1001") << 1
        << QByteArray("x").repeated(140) + "-1001.flv";
    // An ID that fills the name alone pushes the title out completely and is itself cut: 146 bytes
    // and ".flv" make 150.
    QTest::newRow("very long ID alone") << QByteArray("Nimi") << QByteArray("9").repeated(200) << 1
                                        << QByteArray("9").repeated(146) + ".flv";
}

void TestRtmpToolRules::savedFileName()
{
    QFETCH(QByteArray, title);
    QFETCH(QByteArray, id);
    QFETCH(int, copy);
    QFETCH(QByteArray, expected);

    const QByteArray name = q(rtmptool::savedFileName(title.toStdString(), id.toStdString(), copy));
    QCOMPARE(name, expected);
    // These two hold for each row whatever it expects: the name fits the limit, and it is valid
    // UTF-8 even where the title was cut or was not valid itself.
    QVERIFY(name.size() <= int(maxFileNameBytes));
    QVERIFY(isValidUtf8(name));
}

void TestRtmpToolRules::progressRecord_data()
{
    QTest::addColumn<qulonglong>("bytes");
    QTest::addColumn<uint>("lastMs");
    QTest::addColumn<double>("duration");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<QByteArray>("expected");

    // Each record ends in a carriage return and no line feed, so on a terminal the next one is
    // written over it.
    QTest::newRow("start") << 0ull << 0u << 6.02 << false
                           << QByteArray("0.000 kB / 0.00 sec (0.0%)\r");
    // 1264 / 1024 is 1.234375, shown as 1.234, and 3019 ms are shown as 3.01, not 3.02. The
    // percentage comes from the full time stamp: 3.019 / 6.02 is 50.149, while the shown 3.01
    // would give only 50.0.
    QTest::newRow("half way, cut not rounded")
        << 1264ull << 3019u << 6.02 << false << QByteArray("1.234 kB / 3.01 sec (50.1%)\r");
    // 6.013 / 6.02 is 99.88 per cent; cutting gives 99.8 where rounding would give 99.9.
    QTest::newRow("last frame before the stated end")
        << 631791ull << 6013u << 6.02 << false << QByteArray("616.983 kB / 6.01 sec (99.8%)\r");
    // 7.00 of 6.02 seconds would be 116 per cent. Until the download is complete the figure stops
    // at 99.9, so that 100.0 can mean nothing but completion.
    QTest::newRow("past the stated duration stays below 100")
        << 2048ull << 7000u << 6.02 << false << QByteArray("2.000 kB / 7.00 sec (99.9%)\r");
    // Completion alone decides on 100.0: the same numbers without the flag give 99.8 above.
    QTest::newRow("complete") << 631791ull << 6013u << 6.02 << true
                              << QByteArray("616.983 kB / 6.01 sec (100.0%)\r");
    // Without a duration there is nothing to divide by, and the brackets are left out altogether
    // instead of showing a made-up figure.
    QTest::newRow("unknown duration")
        << 631791ull << 6013u << 0.0 << false << QByteArray("616.983 kB / 6.01 sec\r");
    QTest::newRow("complete without duration")
        << 1024ull << 10u << 0.0 << true << QByteArray("1.000 kB / 0.01 sec (100.0%)\r");
    // The byte count is beyond 32 bits, so a narrower type anywhere on the way would show.
    QTest::newRow("five gigabytes, three hours")
        << 5368709120ull << 10800000u << 14400.0 << false
        << QByteArray("5242880.000 kB / 10800.00 sec (75.0%)\r");
}

void TestRtmpToolRules::progressRecord()
{
    QFETCH(qulonglong, bytes);
    QFETCH(uint, lastMs);
    QFETCH(double, duration);
    QFETCH(bool, complete);
    QFETCH(QByteArray, expected);

    QCOMPARE(q(rtmptool::progressRecord(bytes, lastMs, duration, complete)), expected);
}

void TestRtmpToolRules::parseMetaData_data()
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
    // The index has a position for each time; the last 0.0 to 5.0 seconds of entries arrive as
    // milliseconds, and the title as UTF-8.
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
    // The message is well formed but has another name than onMetaData, and so is not valid as
    // metadata.
    QTest::newRow("another data message")
        << fixture("nginx-rtmp-rtmpsampleaccess.amf") << false << QByteArray() << 0.0 << false
        << false << QList<uint>() << QList<qulonglong>() << 0ull;
    QTest::newRow("empty") << QByteArray() << false << QByteArray() << 0.0 << false << false
                           << QList<uint>() << QList<qulonglong>() << 0ull;

    // onMetaData, an object with a long-string title and a negative duration.
    QByteArray handMade("\x02\x00\x0aonMetaData\x03", 14);
    // The title comes as a long string, which has its own marker, 0x0c, and a length of four bytes
    // instead of two. The literal is split because a, b and c are hexadecimal digits and would be
    // swallowed by the \x03 before them.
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

    // Deeply nested objects must not exhaust the stack.
    QByteArray nested("\x02\x00\x0aonMetaData", 13);
    // Each round opens an object whose one member "x" is the next object, and none is closed.
    // Parsing that calls itself for each level would go 100000 deep. The message still counts as
    // valid, since its name was read before the nesting starts.
    for (int i = 0; i < 100000; ++i)
        nested += QByteArray("\x03\x00\x01x", 4);
    QTest::newRow("nesting bomb") << nested << true << QByteArray() << 0.0 << false << false
                                  << QList<uint>() << QList<qulonglong>() << 0ull;
}

void TestRtmpToolRules::parseMetaData()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, valid);
    QFETCH(QByteArray, title);
    QFETCH(double, duration);
    QFETCH(bool, hasVideo);
    QFETCH(bool, hasAudio);
    QFETCH(QList<uint>, keyframes);

    // The size is handed over with the pointer because the bodies hold zero bytes and may end
    // anywhere, also in the middle of a value.
    const StreamInfo info = rtmptool::parseMetaData(bytes(body), std::size_t(body.size()));
    QCOMPARE(info.valid, valid);
    QCOMPARE(q(info.title), title);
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

void TestRtmpToolRules::parseStatus_data()
{
    QTest::addColumn<QByteArray>("body");
    // An RTMP command has a transaction number and a command object between its name and the
    // object with the code; a data message does not. The parser has to be told which it gets, or
    // it looks for the code in the wrong place.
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
    // This message has a code but no description, which must come out empty and not as an error.
    QTest::newRow("play complete, a data message")
        << fixture("nginx-rtmp-onplaystatus-complete.amf") << false << QByteArray("onPlayStatus")
        << QByteArray("NetStream.Play.Complete") << QByteArray();
    // After 30 bytes the name is complete but the code is not. What was read before the cut is
    // kept, the rest stays empty.
    QTest::newRow("cut off") << fixture("nginx-rtmp-onstatus-play-stop.amf").left(30) << true
                             << QByteArray("onStatus") << QByteArray() << QByteArray();
}

void TestRtmpToolRules::parseStatus()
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
    // messageName reads the name on its own, without being told the kind of message, and has to
    // agree with parseStatus, as the name comes first in both kinds.
    QCOMPARE(q(messageName(bytes(body), std::size_t(body.size()))), name);
}

void TestRtmpToolRules::resumeSeekMs_data()
{
    QTest::addColumn<uint>("lastMs");
    QTest::addColumn<QList<uint>>("index");
    QTest::addColumn<int>("level");
    QTest::addColumn<uint>("expected");

    // The index of the served test media: entries each second, while the
    // keyframes they point at carry time stamps 23 ms later.
    const QList<uint> index{0, 1000, 2000, 3000, 4000, 5000};
    // The answer lies half a second before an index entry, so that the entry's own keyframe still
    // comes after the point asked for. From 4430 it is 2500, before the entry at 3000. Each level
    // goes one entry further back: level 1 asks for 1500, before 2000, and level 3 arrives at the
    // first entry, for which the answer is 0.
    QTest::newRow("between entries: ask before the last one reached")
        << 4430u << index << 0 << 2500u;
    QTest::newRow("just after an entry's frame: not yet reached") << 3030u << index << 0 << 1500u;
    QTest::newRow("one level back") << 4430u << index << 1 << 1500u;
    QTest::newRow("back to the first entry: from the start") << 4430u << index << 3 << 0u;
    QTest::newRow("before the second entry: from the start") << 1200u << index << 0 << 0u;
    QTest::newRow("past the last entry") << 9000u << index << 0 << 4500u;
    // Without an index the way back is a fixed time that grows with the level: 2 s at level 0
    // (10000 to 8000) and 8 s at level 1 (10000 to 2000). Where that would go below zero the
    // answer is 0, the start of the stream.
    QTest::newRow("no index") << 10000u << QList<uint>() << 0 << 8000u;
    QTest::newRow("no index, one level back") << 10000u << QList<uint>() << 1 << 2000u;
    QTest::newRow("no index, too far back") << 10000u << QList<uint>() << 2 << 0u;
    QTest::newRow("no index, near the start") << 1500u << QList<uint>() << 0 << 0u;
}

void TestRtmpToolRules::resumeSeekMs()
{
    QFETCH(uint, lastMs);
    QFETCH(QList<uint>, index);
    QFETCH(int, level);
    QFETCH(uint, expected);

    const std::vector<std::uint32_t> keyframes(index.begin(), index.end());
    QCOMPARE(uint(rtmptool::resumeSeekMs(lastMs, keyframes, level)), expected);
}

namespace {

// "V:1000:500:7" = video, time stamp 1000, size 500, checksum 7.
TagSignature tag(const QString &text)
{
    // A field left out reads as 0, and whatever is not "V" becomes audio. The checksum is just a
    // number from the table here; it is not computed from any data.
    const QStringList f = text.split(QLatin1Char(':'));
    TagSignature s;
    s.type = f.value(0) == QLatin1String("V") ? VideoTag : AudioTag;
    s.timestamp = f.value(1).toUInt();
    s.size = f.value(2).toUInt();
    s.crc = f.value(3).toUInt();
    return s;
}

} // namespace

void TestRtmpToolRules::resumeMatcher_data()
{
    QTest::addColumn<QString>("lastSaved"); // empty: nothing saved yet
    QTest::addColumn<QString>("lastOther"); // the other stream's; empty: none known
    QTest::addColumn<QStringList>("incoming");
    QTest::addColumn<QString>("decisions"); // W write, D drop, L late, A absent, S shifted

    // The saved frame that the rows below wait for, unless they give another. Tags are dropped
    // until exactly this one comes; it is dropped too, as the file has it already, and writing
    // starts with the next.
    const QString last = QStringLiteral("V:1000:500:7");
    QTest::newRow("nothing saved yet: all written")
        << QString() << QString()
        << QStringList{QStringLiteral("V:0:40:1"), QStringLiteral("A:0:7:2")}
        << QStringLiteral("WW");
    QTest::newRow("overlap dropped up to the last saved frame")
        << last << QString()
        << QStringList{QStringLiteral("V:960:300:5"), QStringLiteral("A:980:200:6"),
                       QStringLiteral("V:1000:500:7"), QStringLiteral("A:1002:210:8"),
                       QStringLiteral("V:1040:400:9")}
        << QStringLiteral("DDDWW");
    // Before the saved frame arrives a tag at 1000 is dropped; after it, a tag with the same time
    // stamp is written. The order in the stream decides, not the time.
    QTest::newRow("other stream at the same time stamp first")
        << last << QString()
        << QStringList{QStringLiteral("A:1000:200:3"), QStringLiteral("V:1000:500:7"),
                       QStringLiteral("A:1000:201:4")}
        << QStringLiteral("DDW");
    // A wrong checksum does not end the search. The matcher goes on waiting, and the tag that fits
    // in all four fields is still found.
    QTest::newRow("same time and size, other data: not the saved frame")
        << last << QString()
        << QStringList{QStringLiteral("V:1000:500:8"), QStringLiteral("V:1000:500:7")}
        << QStringLiteral("DD");
    // The first tag is already a second past the saved frame, so the stream cannot contain it any
    // more: asking for an earlier place may help. Writing from here would leave a hole.
    QTest::newRow("server started after the saved part: late")
        << last << QString() << QStringList{QStringLiteral("V:2023:900:1")} << QStringLiteral("L");
    QTest::newRow("server started after the saved part, other stream first: late")
        << last << QString()
        << QStringList{QStringLiteral("A:1900:200:1"), QStringLiteral("V:2023:900:1")}
        << QStringLiteral("DL");
    // The saved tag came one frame early after a lost frame; the stream
    // has it at 1040.
    QTest::newRow("saved frame not in the stream: absent")
        << last << QString()
        << QStringList{QStringLiteral("V:960:300:5"), QStringLiteral("V:1040:500:7"),
                       QStringLiteral("A:1500:200:9"), QStringLiteral("V:2040:400:3")}
        << QStringLiteral("DDDA");
    // An audio tag 900 ms ahead does not yet prove that the picture at 1000 was missed. The
    // matcher allows for streams that are interleaved unevenly and joins when the picture comes
    // after all.
    QTest::newRow("slightly out of order is not yet a gap")
        << last << QString()
        << QStringList{QStringLiteral("A:1900:200:1"), QStringLiteral("V:1000:500:7"),
                       QStringLiteral("V:1040:400:2")}
        << QStringLiteral("DDW");
    // The other stream's last saved frame comes before the last saved one.
    const QString other = QStringLiteral("A:990:200:4");
    QTest::newRow("both streams' last saved frames: joined")
        << last << other
        << QStringList{QStringLiteral("V:960:300:5"), QStringLiteral("A:990:200:4"),
                       QStringLiteral("V:1000:500:7"), QStringLiteral("A:1002:210:8")}
        << QStringLiteral("DDDW");
    // A frame of the other stream dropped on the way before the join: its
    // frames come one frame early, and the one saved at 990 never comes.
    QTest::newRow("the other stream shifted before the join: shifted")
        << last << other
        << QStringList{QStringLiteral("V:960:300:5"), QStringLiteral("A:967:200:4"),
                       QStringLiteral("V:1000:500:7")}
        << QStringLiteral("DDS");
    // The stream begins at 995, after the other stream's last saved frame at 990. That this frame
    // does not come proves nothing then, and the join is accepted, unlike in the row before.
    QTest::newRow("started after the other stream's last saved frame: joined")
        << last << other
        << QStringList{QStringLiteral("V:995:300:5"), QStringLiteral("V:1000:500:7"),
                       QStringLiteral("A:1002:210:8")}
        << QStringLiteral("DDW");
}

void TestRtmpToolRules::resumeMatcher()
{
    QFETCH(QString, lastSaved);
    QFETCH(QString, lastOther);
    QFETCH(QStringList, incoming);
    QFETCH(QString, decisions);

    ResumeMatcher matcher;
    // An empty signature stands for "no last frame of the other stream known"; then the join rests
    // on the last saved tag alone.
    if (lastSaved.isEmpty())
        matcher.reset();
    else
        matcher.expect(tag(lastSaved), lastOther.isEmpty() ? TagSignature{} : tag(lastOther));
    QString got;
    for (const QString &t : incoming) {
        const ResumeMatcher::Decision d = matcher.next(tag(t));
        got += d == ResumeMatcher::Write    ? QLatin1Char('W')
               : d == ResumeMatcher::Drop   ? QLatin1Char('D')
               : d == ResumeMatcher::Late   ? QLatin1Char('L')
               : d == ResumeMatcher::Absent ? QLatin1Char('A')
                                            : QLatin1Char('S');
        // These three decisions end the use of the connection, so nothing after them is fed in. In
        // the expected text they can stand only as the last letter.
        if (d == ResumeMatcher::Late || d == ResumeMatcher::Absent || d == ResumeMatcher::Shifted)
            break;
    }
    QCOMPARE(got, decisions);
}

void TestRtmpToolRules::keyframeLayout_data()
{
    QTest::addColumn<uint>("timestamp");
    QTest::addColumn<qulonglong>("offset");
    QTest::addColumn<bool>("haveIndex");
    QTest::addColumn<int>("expected"); // 0 unknown, 1 in place, 2 displaced

    // The served test media: keyframes 23 ms after the index times.
    QTest::newRow("first keyframe where the index has it") << 23u << 1069ull << true << 1;
    // The index has position 307290 for the time 3000, and the keyframe stands exactly there; its
    // time stamp of 3023 need not agree to the millisecond.
    QTest::newRow("later keyframe in place") << 3023u << 307290ull << true << 1;
    // The keyframe stands 210 bytes before its place in the index: something that belongs in front
    // of it is not in the file.
    QTest::newRow("a frame lost before it") << 3023u << 307080ull << true << 2;
    // The time stamp lies before its entry, but the byte position fits. What counts is the
    // position, since it shows whether anything is missing before the keyframe.
    QTest::newRow("time stamps shifted by a lost frame, in place")
        << 2983u << 307290ull << true << 1;
    // Seven seconds lie two seconds past the last entry. Nothing can be said about such a
    // keyframe, which is not the same as finding it displaced.
    QTest::newRow("keyframe past the index") << 7023u << 700000ull << true << 0;
    QTest::newRow("no index") << 3023u << 307290ull << false << 0;
}

void TestRtmpToolRules::keyframeLayout()
{
    QFETCH(uint, timestamp);
    QFETCH(qulonglong, offset);
    QFETCH(bool, haveIndex);
    QFETCH(int, expected);

    std::vector<std::uint32_t> times{0, 1000, 2000, 3000, 4000, 5000};
    std::vector<std::uint64_t> positions{1069, 102266, 201168, 307290, 418918, 527143};
    // Only the positions are taken away while the times stay, so an index with one half missing
    // has to count as none.
    if (!haveIndex)
        positions.clear();
    const Layout layout = rtmptool::keyframeLayout(times, positions, timestamp, offset);
    // The table's numbers are the values of the enumeration, so its order matters here.
    QCOMPARE(int(layout), expected);
}

void TestRtmpToolRules::tagSignature_data()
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
    // A changed byte in the middle of a small frame must be noticed. For the large frame the rows
    // ask this only of its first and last byte, its length and its time stamp.
    QTest::newRow("small frame, any byte counts") << 600 << 1000u << 300 << -1 << false;
}

void TestRtmpToolRules::tagSignature()
{
    QFETCH(int, size);
    QFETCH(uint, otherTimestamp);
    QFETCH(int, changedByte);
    QFETCH(int, otherSize);
    QFETCH(bool, same);

    // The bytes follow from the index alone, so a failing row fails the same way each time.
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 7919) >> 3);
    // The second frame starts as an equal copy, and each row changes one thing about it, which
    // shows that this thing alone is enough to tell the frames apart.
    QByteArray other = data;
    // An exclusive or with a value other than zero is sure to change the byte, whatever it was.
    if (changedByte >= 0)
        other[changedByte] = char(other[changedByte] ^ 0x55);
    if (otherSize >= 0)
        other.truncate(otherSize);
    // The first frame always has the time stamp 1000; only the second one takes it from the row.
    const TagSignature a = signatureOf(VideoTag, 1000, bytes(data), std::uint32_t(data.size()));
    const TagSignature b =
        signatureOf(VideoTag, otherTimestamp, bytes(other), std::uint32_t(other.size()));
    QCOMPARE(a == b, same);
}

// Tags still in the write buffer when the file is cut back must not come
// back, and what follows goes right after the cut.
void TestRtmpToolRules::writerCutsBackAndGoesOn()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("out.flv"));
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    QVERIFY(fd >= 0);

    // Three different letters, so that the saved file shows at once which tag a byte comes from.
    const QByteArray first(3000, 'a'), lost(5000, 'b'), again(2000, 'c');
    FlvWriter writer;
    QVERIFY(writer.start(fd, FlvHasVideo | FlvHasAudio));
    QVERIFY(writer.writeTag(VideoTag, 0, bytes(first), std::uint32_t(first.size())));
    // The offset right after the first tag, taken before the next one is written. It must lie on a
    // border between tags, as the file ends there after the cut.
    const std::uint64_t cut = writer.bytesWritten();
    QVERIFY(writer.writeTag(AudioTag, 40, bytes(lost), std::uint32_t(lost.size())));
    // The tag of 5000 bytes is still in memory at this point. Cutting the file alone would not be
    // enough; the buffered bytes beyond the cut have to go as well, or the next flush would write
    // them.
    QVERIFY(writer.truncate(cut));
    QVERIFY(writer.writeTag(VideoTag, 40, bytes(again), std::uint32_t(again.size())));
    // The header was written with flags for audio and video. finish() corrects it to what the file
    // really holds, as the only audio tag was cut away.
    QVERIFY(writer.finish(FlvHasVideo));
    writer.close();

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray saved = file.readAll();
    const qsizetype tag = 11 + 4; // header and size of each tag around its data
    // 13 + 3000 + 15 + 2000 + 15 = 5043 bytes: the header and two tags, with nothing left of the
    // one between them.
    QCOMPARE(saved.size(), 13 + first.size() + tag + again.size() + tag);
    QCOMPARE(saved.at(4), char(FlvHasVideo));
    QCOMPARE(saved.mid(13 + 11, first.size()), first);
    const qsizetype second = 13 + first.size() + tag;
    QCOMPARE(saved.at(second), char(VideoTag));
    QCOMPARE(saved.mid(second + 11, again.size()), again);
    // Sixteen bytes of the lost tag's letter occur nowhere else in the file, so finding them would
    // mean that a part of it came back.
    QVERIFY(!saved.contains(lost.left(16)));
}

void TestRtmpToolRules::writerReadsBackSignatures_data()
{
    QTest::addColumn<int>("before");   // tags of 3000 bytes and more before the one asked for
    QTest::addColumn<int>("after");    // and after it
    QTest::addColumn<bool>("big");     // it is larger than the buffer
    QTest::addColumn<bool>("cutBack"); // the file cut back to right after it
    QTest::addColumn<bool>("otherTimestamp"); // asked for with another time stamp

    // 1 MiB is buffered at a time.
    QTest::newRow("still buffered") << 10 << 5 << false << false << false;
    // The tags have about 7.5 kB on average, so 200 of them make about 1.5 MB: the buffer was
    // written out at least once, and offsets in the file and in the buffer differ.
    QTest::newRow("buffered after a megabyte on disk") << 200 << 5 << false << false << false;
    // 300 later tags, over 2 MB, push the one asked for out to the disk while the newest ones are
    // still in memory. The signature has to come from the file then.
    QTest::newRow("on disk, later tags buffered") << 10 << 300 << false << false << false;
    QTest::newRow("larger than the buffer") << 50 << 5 << true << false << false;
    QTest::newRow("after a cut back") << 50 << 5 << false << true << false;
    QTest::newRow("not the tag saved there") << 50 << 5 << false << false << true;
}

// A resume takes the signatures of the last saved tags from the file; they
// must be those of the data that went in.
void TestRtmpToolRules::writerReadsBackSignatures()
{
    QFETCH(int, before);
    QFETCH(int, after);
    QFETCH(bool, big);
    QFETCH(bool, cutBack);
    QFETCH(bool, otherTimestamp);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("out.flv"));
    // Opened for reading as well as writing, because signatureAt may have to read a tag back from
    // the file through this descriptor.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL, 0644);
    QVERIFY(fd >= 0);
    FlvWriter writer;
    QVERIFY(writer.start(fd, FlvHasVideo | FlvHasAudio));
    SavedTag asked;
    QByteArray askedData;
    // `before` tags, the one asked for and `after` more; the tag asked for is the one with the
    // index `before`.
    for (int i = 0; i <= before + after; ++i) {
        // The big tag has 3 << 19 bytes, 1.5 MiB, and cannot fit into the buffer of 1 MiB. The
        // others vary between 3000 and 11999 bytes, so that the borders of the buffer fall at
        // changing places within tags.
        QByteArray d(i == before && big ? 3 << 19 : 3000 + (i * 7919) % 9000, '\0');
        // The content depends on the tag's number as well as on the byte's place; reading at
        // another tag's offset therefore gives another checksum.
        for (int k = 0; k < d.size(); ++k)
            d[k] = char((k * 31 + i * 7) >> 2);
        // bytesWritten() before the call is where the tag is going to start, counting what is
        // still buffered. Taken after writeTag it would be the start of the next one.
        const SavedTag tag{writer.bytesWritten(), std::uint8_t(i % 3 ? AudioTag : VideoTag),
                           std::uint32_t(i * 23)};
        QVERIFY(writer.writeTag(tag.type, tag.timestamp, bytes(d), std::uint32_t(d.size())));
        if (i == before) {
            asked = tag;
            askedData = d;
            // The cut at the present end removes no byte, but it has to leave the writer in a
            // state from which the last tag can still be read.
            if (cutBack) {
                QVERIFY(writer.truncate(writer.bytesWritten()));
                break;
            }
        }
    }
    // The expected signature is computed from the data kept in memory, so nothing the writer did
    // can influence it.
    const TagSignature expected =
        signatureOf(asked.type, asked.timestamp, bytes(askedData), std::uint32_t(askedData.size()));
    if (otherTimestamp)
        asked.timestamp += 1;
    TagSignature read;
    // With a time stamp one millisecond off, the tag at that offset is not the one asked for. The
    // call has to say so and must not hand back the signature of whatever stands there.
    QCOMPARE(writer.signatureAt(asked, read), !otherTimestamp);
    if (!otherTimestamp)
        QVERIFY(read == expected);
    writer.close();
}

void TestRtmpToolRules::writerEndsOnAWholeTagWhenWritesFail_data()
{
    QTest::addColumn<qint64>("limit"); // bytes the file may grow to
    QTest::addColumn<int>("bigTagAt"); // index of a tag larger than the buffer, -1: none

    // Tags of 3000 bytes and more, 1 MiB buffered at a time.
    QTest::newRow("full inside the header") << qint64(5) << -1;
    // 300000 bytes are less than one buffer, so the first time the buffer is written out it goes
    // only partly to disk.
    QTest::newRow("full inside the first buffer") << qint64(300000) << -1;
    QTest::newRow("full inside a later buffer") << qint64(2500000) << -1;
    // The hundred tags before it take about 750 kB and the big one about 1.57 MB, so the limit of
    // 1.5 MB falls inside it. With 3 MB, in the next row, the big tag fits and a later one fails.
    QTest::newRow("full inside a tag larger than the buffer") << qint64(1500000) << 100;
    QTest::newRow("full after a tag larger than the buffer") << qint64(3000000) << 100;
}

// A file size limit makes writes fail part-way, as a full disk does.
void TestRtmpToolRules::writerEndsOnAWholeTagWhenWritesFail()
{
    QFETCH(qint64, limit);
    QFETCH(int, bigTagAt);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("out.flv"));
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    QVERIFY(fd >= 0);

    // A write beyond the limit raises SIGXFSZ, whose default action ends the process. When it is
    // ignored, the write fails with an error instead, which is the case wanted here.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    QVERIFY(getrlimit(RLIMIT_FSIZE, &old) == 0);
    // Only the soft limit is lowered. The hard one stays, as a process without privileges could
    // not raise it again afterwards.
    rlimit limited = old;
    limited.rlim_cur = rlim_t(limit);
    QVERIFY(setrlimit(RLIMIT_FSIZE, &limited) == 0);

    // The file as it would be without the limit, to compare with.
    QByteArray expected("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13);
    // The loop writes tags through the writer and at the same time builds what a disk without a
    // limit would hold. It ends at the first failure. That may come many tags after the one that
    // did not fit, since writing into the buffer succeeds until the buffer goes out.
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
        // The tag whose write failed is added as well: the saved file only has to be a beginning
        // of `expected`, which may be longer.
        expected +=
            QByteArray(reinterpret_cast<const char *>(header), 11) + data + QByteArray(trailer, 4);
        // The last tag the writer accepted. Some accepted tags may have been in the buffer when
        // the disk filled up, so the file can end earlier than this but not later.
        if (ok)
            lastWritten = ts;
    }
    if (ok)
        ok = writer.finish(FlvHasVideo | FlvHasAudio);
    // Both are taken before close(), as they are what the tool would go by after a failure: how
    // much of the file counts and up to which time.
    const std::uint64_t kept = writer.bytesWritten();
    const std::uint32_t keptTimestamp = writer.lastTimestamp();
    writer.close();
    // The limit goes back before the first check below. A failing QVERIFY returns from the
    // function at once and would leave the limit in force for the tests after this one.
    QVERIFY(setrlimit(RLIMIT_FSIZE, &old) == 0);
    std::signal(SIGXFSZ, SIG_DFL);

    QVERIFY2(!ok, "the limit was never reached");
    QVERIFY(!writer.lastError().empty());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray saved = file.readAll();
    QCOMPARE(qint64(saved.size()), qint64(kept));
    QVERIFY(saved.size() <= limit);
    // What was kept must be the exact beginning of the stream: no gap where a write stopped, and
    // nothing repeated by a second attempt.
    QVERIFY(expected.startsWith(saved));
    // Whole tags only, and the writer knows the last one's time stamp.
    qsizetype pos = saved.isEmpty() ? 0 : 13;
    // With an empty file the loop below does not run, and the writer has to report 0 as its last
    // time stamp too.
    std::uint32_t lastTs = 0;
    // The walk goes from tag to tag by the sizes in their headers. If the last tag were torn, it
    // would stop at another place than the file's end. In the row with five bytes only an empty
    // file passes, since any rest of a header gives the starting position 13.
    while (pos + 11 <= saved.size()) {
        const auto *d = reinterpret_cast<const uchar *>(saved.constData() + pos);
        // The time stamp is stored in an odd order: bytes 4 to 6 hold its lower 24 bits, highest
        // first, and byte 7 holds the upper eight.
        lastTs = (std::uint32_t(d[7]) << 24) | (std::uint32_t(d[4]) << 16) |
                 (std::uint32_t(d[5]) << 8) | d[6];
        pos += 11 + ((d[1] << 16) | (d[2] << 8) | d[3]) + 4;
    }
    QCOMPARE(pos, saved.size());
    QCOMPARE(keptTimestamp, lastTs);
    QVERIFY(lastTs <= lastWritten);
}

namespace {

// An RTMP chunk header of type 0 on channel 4: a new message of `size`
// bytes of video.
QByteArray messageStart(int size)
{
    // The fields after the channel byte are three bytes of time stamp, three of message length,
    // the type (9 is video) and the stream number, which alone has its lowest byte first. A length
    // of 1000 gives 00 03 e8. The length is that of the whole message, not of the chunk that
    // follows.
    const char h[] = {0x04, 0, 0, 0, char(size >> 16), char(size >> 8), char(size), 9, 1, 0, 0, 0};
    return QByteArray(h, sizeof h);
}

// The one-byte header of the next chunk of channel 4's message.
const QByteArray nextChunk(1, char(0xc4));

} // namespace

void TestRtmpToolRules::failedReadBody_data()
{
    QTest::addColumn<QByteArray>("sent"); // then the connection closes, or goes silent
    QTest::addColumn<bool>("silent");
    QTest::addColumn<bool>("libraryHolds");

    // librtmp's chunks are 128 bytes until the server says otherwise.
    const QByteArray chunk(128, 'v');
    // Only 50 of the first 128 bytes arrive. librtmp stores a message in its channel table after a
    // complete chunk, so here it has not done so, and the body stays with the caller.
    QTest::newRow("fresh message, closed inside its first chunk")
        << messageStart(1000) + QByteArray(50, 'v') << false << false;
    QTest::newRow("fresh message, closed after its header") << messageStart(1000) << false << false;
    // One chunk was read completely, so the message is in librtmp's table. The failure comes in a
    // later read, whose packet points to the same body; librtmp will free it.
    QTest::newRow("inside a message, closed after the next chunk's header")
        << messageStart(1000) + chunk + nextChunk << false << true;
    QTest::newRow("inside a message, closed inside a chunk")
        << messageStart(1000) + chunk + nextChunk + QByteArray(50, 'v') << false << true;
    // The same state as in the row before, but reached through a time-out instead of a closed
    // connection: who owns the body must not depend on how the read failed.
    QTest::newRow("inside a message, the server goes silent")
        << messageStart(1000) + chunk + nextChunk + QByteArray(50, 'v') << true << true;
    // The first message used the same channel but is finished, and its body was given away. It
    // must not be mistaken for a body librtmp still holds when the next message fails.
    QTest::newRow("a whole message, then closed inside the next one")
        << messageStart(100) + QByteArray(100, 'v') + messageStart(1000) + QByteArray(10, 'v')
        << false << false;
}

// Real librtmp reading from a socket pair: the rule tells whose a failed
// read's body is, and following it frees each body exactly once (the
// sanitizer build reports a double free or a leak otherwise).
void TestRtmpToolRules::failedReadBody()
{
    QFETCH(QByteArray, sent);
    QFETCH(bool, silent);
    QFETCH(bool, libraryHolds);

    // The failures are wanted here, so librtmp's messages about them are kept out of the test's
    // output.
    RTMP_LogSetLevel(RTMP_LOGCRIT);
    // sv[0] becomes librtmp's end and sv[1] plays the server. No handshake is needed, as reading
    // packets works on any connected socket.
    int sv[2];
    QVERIFY(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
    QCOMPARE(::write(sv[1], sent.constData(), std::size_t(sent.size())), ssize_t(sent.size()));
    // A silent server keeps its end open, and the read then fails through the receive time-out of
    // 100 ms. Otherwise the end is closed at once, and librtmp meets the end of the stream after
    // the bytes already sent.
    if (silent) {
        timeval tv{0, 100000};
        setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    } else {
        ::close(sv[1]);
    }
    RTMP *r = RTMP_Alloc();
    QVERIFY(r);
    RTMP_Init(r);
    r->m_sb.sb_socket = sv[0];

    RTMPPacket packet{};
    HeldBodies held;
    bool failed = false;
    for (int i = 0; i < 10 && !failed; ++i) {
        // The bodies librtmp holds are noted before each read. Afterwards it would be too late: a
        // failed read may have closed the connection and cleared the table, and then the packet's
        // pointer could no longer be compared with it.
        held.note(r->m_vecChannelsIn, r->m_channelsAllocatedIn);
        // One call reads one chunk, so a message takes several. Ten rounds are more than any row
        // needs; the limit only keeps a mistake from running on for ever.
        failed = !RTMP_ReadPacket(r, &packet);
        // Only a finished message's body goes over to the caller. That of an unfinished one stays
        // in librtmp's channel table for the next chunk.
        if (!failed && RTMPPacket_IsReady(&packet))
            RTMPPacket_Free(&packet);
    }
    QVERIFY(failed);
    const bool holds = held.holds(packet);
    // If librtmp held the body, the pointer is only forgotten; freeing it would be the second
    // time. If not, nobody else knows of the body and it has to be freed here.
    if (holds)
        packet.m_body = nullptr;
    else
        RTMPPacket_Free(&packet);
    RTMP_Close(r);
    RTMP_Free(r);
    if (silent)
        ::close(sv[1]);
    // Compared only after everything is closed and freed, so that a wrong result is not joined by
    // a leak.
    QCOMPARE(holds, libraryHolds);
}

void TestRtmpToolRules::pacer_data()
{
    QTest::addColumn<int>("maxBufferMs"); // --buffer
    QTest::addColumn<int>("lead");        // 0 paced, 1 checked, 2 free
    // Before the messages, separated by blanks: "check" a stretch checked
    // out, "loss" frames went missing, "holds:N" the socket holds N bytes,
    // "ring:N" and the tool's ring N bytes more,
    // "new" a new connection (with the lead above again), "stop:MS" another
    // connection fetches from that time stamp on, "clear" (before the 10 more
    // messages) it no longer does.
    QTest::addColumn<QString>("steps");
    QTest::addColumn<int>("messages");    // of 1000 bytes each
    QTest::addColumn<int>("mediaStepMs"); // time stamps this far apart
    QTest::addColumn<int>("wallStepMs");  // arriving this far apart
    QTest::addColumn<int>("bufferedKb");  // arrived after each message, not read yet
    QTest::addColumn<int>("leadAfter");   // then 10 more messages with this lead; -1 none
    QTest::addColumn<int>("asked");       // the buffer length asked for last
    QTest::addColumn<int>("windowKb");    // the window then

    // Ten hours, far above any length these rows lead to, so that --buffer does not limit them.
    const int hours = 36000000;
    const QString none;
    QTest::newRow("a new connection: half a second")
        << hours << 0 << none << 0 << 0 << 0 << 0 << -1 << 500 << 1024;
    // The half second asked for at first is itself held to --buffer.
    QTest::newRow("a new connection with a smaller --buffer")
        << 100 << 0 << none << 0 << 0 << 0 << 0 << -1 << 100 << 1024;
    // The server lets itself run buffer length + 1 s past the playback
    // clock; in real time, the half second of the start is lead enough.
    QTest::newRow("paced, rate not yet known, in real time")
        << hours << 0 << none << 10 << 40 << 40 << 0 << -1 << 500 << 1024;
    // The 50th message comes after 980 ms, so a message stands for 19.6 ms and 150 of them for
    // 2940. The server adds one second of its own, which is taken off: 1940. In real time playback
    // clock and arrival move together, and the value stays.
    QTest::newRow("paced, in real time: 150 messages' worth")
        << hours << 0 << none << 100 << 20 << 20 << 0 << -1 << 1940 << 1024;
    // Without any time passing, the whole media time that arrived has to be added. At the 86th
    // message this is 1700 ms, a message stands for 1700 / 86 ms, and 150 of them for 2965: 1700 +
    // 2965 - 1000 = 3665. Later messages raise it by less than a quarter of the lead and are not
    // worth a new request.
    QTest::newRow("paced, all at once: 150 messages past what arrived")
        << hours << 0 << none << 100 << 20 << 0 << 0 << -1 << 3665 << 1024;
    // 150 messages would be some 150 s here, so the lead is held to 3 s: 99000 + 3000 - 1000 =
    // 101000.
    QTest::newRow("paced, few messages a second: at most 3 s past")
        << hours << 0 << none << 100 << 1000 << 0 << 0 << -1 << 101000 << 1024;
    // 1000 bytes every 20 ms: 1 MB is 21 s of the stream, asked for in
    // steps of a sixteenth.
    QTest::newRow("checked: a window of 1 MB at the stream's byte rate")
        << hours << 1 << none << 100 << 20 << 0 << 0 << -1 << 21027 << 1024;
    // Each checked stretch doubles the window, from 1 MB to 2 and 4 MB, and the buffer length
    // grows with it.
    QTest::newRow("checked, two stretches checked out: the window doubled twice")
        << hours << 1 << QStringLiteral("check check") << 100 << 20 << 0 << 0 << -1 << 81255
        << 4096;
    // 1572864 bytes are 1536 kB. Three checks would lead to 8 MB, but data beyond what the socket
    // holds has nowhere to wait.
    QTest::newRow("the window grows no further than the socket holds")
        << hours << 1 << QStringLiteral("holds:1572864 check check check") << 100 << 20 << 0 << 0
        << -1 << 31935 << 1536;
    // Two checks brought the window to 4 MB and the loss halves it to 2 MB. As the lead is paced
    // again, the buffer length is the same 3665 as in the paced row above and no longer depends on
    // the window.
    QTest::newRow("a loss: half the window, paced again")
        << hours << 1 << QStringLiteral("check check loss") << 100 << 20 << 0 << 0 << -1 << 3665
        << 2048;
    // The loss also sets a ceiling that outlives the connection: three more checks would give 8
    // MB, but the window stops at the 2 MB left by the halving.
    QTest::newRow("after a loss a new connection grows only up to the halved window")
        << hours << 1 << QStringLiteral("check check loss new check check check") << 100 << 20 << 0
        << 0 << -1 << 40252 << 2048;
    // 1024, 512, 256 kB, and the three losses after that change nothing.
    QTest::newRow("losses shrink the window to 256 kB at the least")
        << hours << 1 << QStringLiteral("loss loss loss loss loss new") << 100 << 20 << 0 << 0 << -1
        << 5964 << 256;
    // A paced lead would come to a much smaller value after the 110 messages, but within a
    // connection the length asked for does not go down, so nothing new is sent.
    QTest::newRow("paced again on the same connection: the buffer length is kept")
        << hours << 1 << none << 100 << 20 << 0 << 0 << 0 << 21027 << 1024;
    QTest::newRow("free: --buffer")
        << hours << 2 << none << 100 << 20 << 0 << 0 << -1 << hours << 1024;
    // Socket and ring together have room for the full 8 MB window. Since nothing is reported as
    // waiting in the ring in this row, the length asked for is still the one the socket alone
    // allows.
    QTest::newRow("with the ring the window grows past what the socket holds")
        << hours << 1 << QStringLiteral("holds:1572864 ring:8388608 check check check") << 100 << 20
        << 0 << 0 << -1 << 31935 << 8192;
    // With 8192 kB reported as arrived but not yet read, the ring is seen to do its part, and the
    // length asked for rises to fit the whole window.
    QTest::newRow("and is used in full while the ring holds what arrived")
        << hours << 1 << QStringLiteral("holds:1572864 ring:8388608 check check check") << 100 << 20
        << 0 << 8192 << -1 << 163230 << 8192;
    QTest::newRow("a small --buffer caps a checked lead")
        << 100 << 1 << none << 100 << 20 << 0 << 0 << -1 << 100 << 1024;
    // The server runs up to the first time stamp + the time elapsed + the
    // buffer length + 1 s. In real time from 60 s on, the lead is known at
    // the 50th message, 0.98 s in: a stop at 62.8 s then allows 0.82 s
    // (1940 ms without it, as above).
    QTest::newRow("a stop caps the buffer length where the server reaches it")
        << hours << 0 << QStringLiteral("stop:62800") << 100 << 20 << 20 << 0 << -1 << 820 << 1024;
    // All at once, paced: from 2920 ms on only steps of a quarter of the
    // lead (about 740 ms) are asked for; the 3100 ms up to a stop at 64.1 s
    // are asked for as soon as the lead passes them.
    QTest::newRow("the stop is asked for at once, not in steps")
        << hours << 0 << QStringLiteral("stop:64100") << 100 << 20 << 0 << 0 << -1 << 3100 << 1024;
    // A stop at 63 s holds it at 2 s; the first message after the stop is
    // given up asks for the whole lead of 101 messages.
    QTest::newRow("without the stop the buffer length grows again")
        << hours << 0 << QStringLiteral("stop:63000 clear") << 100 << 20 << 0 << 0 << 0 << 3970
        << 1024;
}

void TestRtmpToolRules::pacer()
{
    QFETCH(int, maxBufferMs);
    QFETCH(int, lead);
    QFETCH(QString, steps);
    QFETCH(int, messages);
    QFETCH(int, mediaStepMs);
    QFETCH(int, wallStepMs);
    QFETCH(int, bufferedKb);
    QFETCH(int, leadAfter);
    QFETCH(int, asked);
    QFETCH(int, windowKb);

    // One Pacer lives through all the steps, as in a download with several connections: "new"
    // starts a connection but keeps what earlier ones taught it.
    Pacer pacer(maxBufferMs);
    long last = pacer.startConnection();
    // Until a "holds" step says otherwise the socket is taken to have room for the largest window,
    // so that it limits nothing.
    long socketBytes = Pacer::mostWindowBytes;
    bool clearStop = false;
    pacer.setLead(Pacer::Lead(lead));
    for (const QString &step : steps.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (step == QLatin1String("check")) {
            pacer.stretchChecked();
        } else if (step == QLatin1String("loss")) {
            // The loss itself must already bring the lead back to paced. The row's own lead is
            // then set again, so that further steps, such as "new" with more checks, act under it.
            pacer.lossFound();
            QCOMPARE(int(pacer.lead()), int(Pacer::Lead::Paced));
            pacer.setLead(Pacer::Lead(lead));
        } else if (step.startsWith(QLatin1String("holds:"))) {
            socketBytes = step.mid(6).toLong();
            pacer.setRoom(socketBytes, 0);
        } else if (step.startsWith(QLatin1String("ring:"))) {
            pacer.setRoom(socketBytes, step.mid(5).toLong());
        } else if (step == QLatin1String("new")) {
            last = pacer.startConnection();
            pacer.setLead(Pacer::Lead(lead));
        } else if (step.startsWith(QLatin1String("stop:"))) {
            pacer.stopAt(step.mid(5).toUInt());
        } else if (step == QLatin1String("clear")) {
            // Only noted here: the stop is given up between the two batches of messages, so that
            // the first batch still runs against it. A row with "clear" therefore needs a
            // leadAfter of 0 or more.
            clearStop = true;
        }
    }
    // When the loss is the last step, the messages are to be sent in the state the loss leaves
    // behind, not with the row's lead that the loop has just restored.
    if (steps.endsWith(QLatin1String("loss")))
        pacer.setLead(Pacer::Lead::Paced);
    // The times are computed from this point and handed to the pacer; nothing waits, so long
    // stretches of a stream are tested in no time and with exact results.
    const Pacer::Clock::time_point start = Pacer::Clock::now();
    // The second batch goes on counting where the first ended, so media time and clock continue
    // without a jump. The time stamps begin at 60 s, as on a resumed connection, to show that the
    // pacer counts from the first one it sees and not from zero.
    auto send = [&](int from, int count) {
        for (int i = from; i < from + count; ++i) {
            const long b = pacer.onMessage(std::uint32_t(60000 + i * mediaStepMs), 1000,
                                           start + std::chrono::milliseconds(i * wallStepMs),
                                           bufferedKb * 1024L);
            // A negative answer means that no new request is due; the last length asked for stays
            // in force and is what the row compares.
            if (b >= 0)
                last = b;
        }
    };
    send(0, messages);
    if (leadAfter >= 0) {
        if (clearStop)
            pacer.clearStop();
        pacer.setLead(Pacer::Lead(leadAfter));
        send(messages, 10);
    }
    QCOMPARE(int(last), asked);
    QCOMPARE(int(pacer.windowBytes() / 1024), windowKb);
}

namespace {

// Byte `i` of a test stream: no two neighbours alike, so that any change of
// order shows.
char streamByte(qint64 i)
{
    // Neighbours differ by 7 or 8 modulo 251. The second term shifts each block of 251 bytes by
    // one, so blocks that change places are noticed too: byte 0 is 0, byte 251 is 1. The pattern
    // repeats only after 251 * 251 = 63001 bytes.
    return char((i * 7 + i / 251) % 251);
}

// A socket's reads as the ring sees them: a script of pieces that become
// readable one after the other ("N" bytes, "|" a moment with nothing to
// read), ending in "EOF" or "RESET" (an error, then the end, as a socket
// after a reset).
class ScriptedSocket
{
public:
    explicit ScriptedSocket(const QString &script)
        : items(script.split(QLatin1Char(' '), Qt::SkipEmptyParts))
    {}

    // Answers the way recv does on a socket that does not block: a number of bytes, 0 at the end
    // of the stream, or -1 with the reason in errno.
    long read(char *into, std::size_t room)
    {
        for (;;) {
            // A piece larger than the room offered is handed out over several reads. Only when it
            // is used up does the script move on, so a single large number stands for data that is
            // all there at once.
            if (available > 0) {
                const long n = std::min(available, long(room));
                for (long k = 0; k < n; ++k)
                    into[k] = streamByte(produced + k);
                available -= n;
                produced += n;
                return n;
            }
            // The end, once met, is met again by each later read. A script that runs out without
            // an end looks like a server that has nothing to send for now.
            if (closed || pos >= items.size()) {
                if (closed)
                    return 0;
                errno = EAGAIN;
                return -1;
            }
            const QString item = items.at(pos++);
            if (item == QLatin1String("|")) {
                errno = EAGAIN;
                return -1;
            }
            if (item == QLatin1String("EOF") || item == QLatin1String("RESET")) {
                // Set for both kinds of ending. After "RESET" the error is reported once and the
                // next read finds the end, as the row about an error met by a drain expects.
                closed = true;
                if (item == QLatin1String("RESET")) {
                    errno = ECONNRESET;
                    return -1;
                }
                return 0;
            }
            // The loop goes round once more and hands out from the new piece in the same call.
            available = item.toLong();
        }
    }

    // Words such as "EOF" and the bar convert to 0, so only the byte counts add up.
    qint64 total() const
    {
        qint64 sum = 0;
        for (const QString &item : items)
            sum += item.toLong();
        return sum;
    }

private:
    QStringList items;
    int pos = 0;
    long available = 0;
    // The place in the whole stream of the next byte handed out. It goes on across pieces, so
    // streamByte can be checked against one continuous count.
    qint64 produced = 0;
    bool closed = false;
};

} // namespace

void TestRtmpToolRules::receiveRing_data()
{
    QTest::addColumn<int>("capacity");
    QTest::addColumn<int>("chunkSize");      // the server's at first
    QTest::addColumn<int>("laterChunkSize"); // from `changeAt` bytes read on
    QTest::addColumn<int>("changeAt");
    QTest::addColumn<int>("take"); // bytes librtmp takes per read, at most one chunk's
    QTest::addColumn<QString>("socket");
    // The counts are exact on purpose: they show that the socket is read in large pieces. Many
    // small reads would deliver the same bytes and fail only here.
    QTest::addColumn<int>("ringReads");    // of the socket, by the ring
    QTest::addColumn<int>("libraryReads"); // by librtmp itself

    const int mb = 1 << 20;
    QTest::newRow("data there at once: read in one piece, handed on in order")
        << mb << 4096 << 4096 << 0 << 4114 << QStringLiteral("300000 EOF") << 2 << 1;
    // With 1000 bytes taken at a time from chunks of 4096, librtmp's buffer still holds some when
    // the ring is asked to feed it. Those must stay in front of what is added.
    QTest::newRow("librtmp's unread bytes go first: top-up behind partial contents")
        << mb << 4096 << 4096 << 0 << 1000 << QStringLiteral("300000 EOF") << 2 << 1;
    QTest::newRow("data in pieces with pauses: all of it, in order")
        << mb << 128 << 128 << 0 << 146 << QStringLiteral("5000 | 5000 | | 200000 | 7 EOF") << 8
        << 2;
    QTest::newRow("ring full: the rest waits in the socket")
        << 20000 << 128 << 128 << 0 << 146 << QStringLiteral("100000 EOF") << 6 << 1;
    // librtmp learns of the end only by reading it from the socket itself. If the ring kept the
    // end to itself, librtmp would go on waiting.
    QTest::newRow("the end of the stream met by a drain: librtmp meets it too")
        << mb << 4096 << 4096 << 0 << 4114 << QStringLiteral("3000 EOF") << 2 << 1;
    QTest::newRow("an error met by a drain: librtmp meets the end after it")
        << mb << 4096 << 4096 << 0 << 4114 << QStringLiteral("3000 RESET") << 2 << 1;
    // A chunk of 20000 bytes does not fit into librtmp's buffer, so the ring cannot guarantee a
    // whole one and stays out of it. librtmp reads at most 16383 bytes at a time: seven reads for
    // 100000 bytes and an eighth for the end.
    QTest::newRow("chunk size too large from the start: librtmp reads the socket itself")
        << mb << 20000 << 20000 << 0 << 20018 << QStringLiteral("100000 EOF") << 0 << 8;
    // The ring has already taken all 200000 bytes when the chunk size changes after 30000. It must
    // hand these over before librtmp may read the socket again, and must not read any more itself.
    QTest::newRow("chunk size grows too large with data in the ring: handed over whole")
        << mb << 4096 << 20000 << 30000 << 4114 << QStringLiteral("200000 EOF") << 1 << 1;
}

// librtmp's way of reading (RTMPSockBuf: it reads the socket itself only
// when its buffer is empty) against the ring: every byte arrives once and
// in order, librtmp never reads the socket while the ring holds data, and
// the socket is read in large pieces.
void TestRtmpToolRules::receiveRing()
{
    QFETCH(int, capacity);
    QFETCH(int, chunkSize);
    QFETCH(int, laterChunkSize);
    QFETCH(int, changeAt);
    QFETCH(int, take);
    QFETCH(QString, socket);
    QFETCH(int, ringReads);
    QFETCH(int, libraryReads);

    ScriptedSocket scripted(socket);
    int byRing = 0, byLibrary = 0;
    ReceiveRing ring{std::size_t(capacity)};
    ring.reset();
    auto sb = std::make_unique<RTMPSockBuf>();
    // A fresh buffer is all zeros, so the start pointer has to be set to the buffer, as librtmp
    // does when it reads. Its size of 0 means empty.
    sb->sb_start = sb->sb_buf;
    QByteArray got;
    bool ended = false, readWhileRingHeld = false;
    // The number of rounds is only a limit for the case that the end is never met; then the check
    // of `ended` fails instead of the test hanging.
    for (int step = 0; step < 100000 && !ended; ++step) {
        const int chunk = got.size() >= changeAt ? laterChunkSize : chunkSize;
        // The ring is fed before each read of librtmp's, which is the order it depends on: librtmp
        // turns to the socket as soon as its buffer runs empty, and would then overtake the bytes
        // in the ring.
        ring.feed(*sb, std::size_t(chunk), [&](char *into, std::size_t room) {
            ++byRing;
            return scripted.read(into, room);
        });
        // One read of librtmp's.
        for (int want = std::min(take, int(ReceiveRing::chunkHeaderBytes) + chunk); want > 0;) {
            // The rule of librtmp that this loop copies: the socket is read only when nothing is
            // left in the buffer. At that moment the ring must be empty too, which is recorded
            // here and checked at the end.
            if (sb->sb_size == 0) {
                readWhileRingHeld |= ring.size() > 0;
                sb->sb_start = sb->sb_buf;
                ++byLibrary;
                const long n = scripted.read(sb->sb_buf, sizeof sb->sb_buf - 1);
                if (n <= 0) {
                    // Nothing to read at the moment only ends this round, and the ring gets
                    // another turn. The end of the stream or any other error ends the loop. errno
                    // is looked at only when n is negative.
                    ended = n == 0 || errno != EAGAIN;
                    break;
                }
                sb->sb_size = int(n);
            }
            const int n = std::min(want, sb->sb_size);
            got.append(sb->sb_start, n);
            sb->sb_start += n;
            sb->sb_size -= n;
            want -= n;
        }
    }
    QVERIFY(ended);
    QVERIFY(!readWhileRingHeld);
    // The number of bytes is checked before their values: a byte lost at the very end would leave
    // all the others in the right order.
    QCOMPARE(got.size(), scripted.total());
    for (qint64 i = 0; i < got.size(); ++i) {
        if (got.at(i) != streamByte(i))
            QFAIL(qPrintable(QStringLiteral("byte %1 out of order").arg(i)));
    }
    QCOMPARE(byRing, ringReads);
    QCOMPARE(byLibrary, libraryReads);
}

namespace {

// A message of `size` bytes of `fill` on channel 4, in chunks of
// `chunkSize`.
QByteArray chunkedMessage(int size, int chunkSize, char fill)
{
    // The full header stands once, and a one-byte header goes between chunks but not after the
    // last. 1000 bytes in chunks of 128 are seven full chunks and one of 104, with seven headers
    // between them: 12 + 1000 + 7 = 1019 bytes.
    QByteArray out = messageStart(size);
    for (int done = 0; done < size; done += chunkSize) {
        if (done > 0)
            out += nextChunk;
        out += QByteArray(std::min(chunkSize, size - done), fill);
    }
    return out;
}

} // namespace

void TestRtmpToolRules::receiveRingFeedsLibrary_data()
{
    QTest::addColumn<int>("chunkSize"); // the server's, 128 if not set
    QTest::addColumn<int>("messages");
    QTest::addColumn<int>("messageSize");

    QTest::newRow("librtmp's first chunk size") << 128 << 300 << 1000;
    // Six million bytes in all, several times the size of the ring, so it fills, empties and wraps
    // round many times.
    QTest::newRow("nginx's chunk size") << 4096 << 200 << 30000;
    QTest::newRow("a chunk size larger than librtmp's buffer") << 20000 << 20 << 30000;
}

// Real librtmp reading through the ring from a socket pair: every message
// arrives whole and in order, and the end of the stream after them.
void TestRtmpToolRules::receiveRingFeedsLibrary()
{
    QFETCH(int, chunkSize);
    QFETCH(int, messages);
    QFETCH(int, messageSize);

    RTMP_LogSetLevel(RTMP_LOGCRIT);
    int sv[2];
    QVERIFY(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
    QByteArray sent;
    // 128 is what librtmp assumes without being told, so only other sizes have to be announced
    // before the first message.
    if (chunkSize != 128) {
        // A control message on channel 2: length 4, type 1 for the chunk size, stream 0. The size
        // follows with its highest byte first, so 4096 is 00 00 10 00. It arrives through the ring
        // like all the rest.
        const char setChunkSize[] = {0x02, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0};
        sent += QByteArray(setChunkSize, sizeof setChunkSize);
        for (int shift : {24, 16, 8, 0})
            sent += char(chunkSize >> shift);
    }
    for (int i = 0; i < messages; ++i)
        sent += chunkedMessage(messageSize, chunkSize, char('a' + i % 26));
    // Written from a thread of its own: more than a socket pair holds.
    std::thread writer([&] {
        // A write to a full socket may take only a part, so the loop goes on from where the last
        // one stopped. The end is closed afterwards, which is the end of the stream the reader
        // waits for.
        for (qsizetype done = 0; done < sent.size();) {
            const ssize_t n =
                ::write(sv[1], sent.constData() + done, std::size_t(sent.size() - done));
            if (n <= 0)
                break;
            done += n;
        }
        ::close(sv[1]);
    });
    // If a byte got lost on the way, librtmp would wait for it. After five seconds it gives up,
    // and the check for a time-out tells this apart from the regular end.
    timeval tv{5, 0};
    setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    RTMP *r = RTMP_Alloc();
    QVERIFY(r);
    RTMP_Init(r);
    r->m_sb.sb_socket = sv[0];
    ReceiveRing ring{1 << 20};
    ring.reset();

    QList<QByteArray> bodies;
    RTMPPacket packet{};
    HeldBodies held;
    bool failed = false;
    for (int i = 0; i < 100000 && !failed; ++i) {
        // The chunk size is asked for anew each time, because it changes as soon as librtmp has
        // handled the server's message. MSG_DONTWAIT lets the ring take what is there without
        // blocking; waiting for more is left to librtmp's own read.
        ring.feed(r->m_sb, std::size_t(r->m_inChunkSize), [&](char *into, std::size_t room) {
            return long(recv(sv[0], into, room, MSG_DONTWAIT));
        });
        held.note(r->m_vecChannelsIn, r->m_channelsAllocatedIn);
        failed = !RTMP_ReadPacket(r, &packet);
        if (failed || !RTMPPacket_IsReady(&packet)) {
            if (!failed)
                RTMPPacket_Free(&packet);
            continue;
        }
        // librtmp has to process this message itself, as that is what sets m_inChunkSize. Without
        // it the next message would be cut at the wrong places. It is not counted among the
        // bodies.
        if (packet.m_packetType == RTMP_PACKET_TYPE_CHUNK_SIZE)
            RTMP_ClientPacket(r, &packet);
        else
            bodies.append(QByteArray(packet.m_body, int(packet.m_nBodySize)));
        RTMPPacket_Free(&packet);
    }
    // Has to be asked while the RTMP object still exists; it is freed a few lines further down.
    const bool timedOut = RTMP_IsTimedout(r);
    if (held.holds(packet))
        packet.m_body = nullptr;
    else
        RTMPPacket_Free(&packet);
    RTMP_Close(r);
    RTMP_Free(r);
    // The thread is joined before the checks, since a failing one returns at once and a
    // std::thread destroyed before it is joined ends the process. Closing the reading end first
    // makes sure that the writer does not wait for room in the socket.
    writer.join();
    QVERIFY(failed);
    QVERIFY(!timedOut);
    QCOMPARE(bodies.size(), messages);
    for (int i = 0; i < messages; ++i)
        QCOMPARE(bodies.at(i), QByteArray(messageSize, char('a' + i % 26)));
}

void TestRtmpToolRules::keyframeCheck_data()
{
    // Events, each with the result it gives:
    //   K:TS:OFFSET  a keyframe about to be written there: I in place,
    //                D displaced (no repair), R repair, U unknown
    //   F, P         a tag written while the server was let run / paced
    //   cut:SIZE     cut back with the file this size: @OFFSET
    //   keep:SIZE    an incomplete end: @OFFSET, or - to keep it whole
    //   size:SIZE    the stream ended: L the size shows a loss, ok
    //   sizecut:SIZE cut back for the size: @OFFSET
    //   run          whether the server may run ahead: checked, free, paced
    QTest::addColumn<bool>("haveIndex");
    QTest::addColumn<QString>("events"); // separated by blanks
    QTest::addColumn<QString>("results");

    QTest::newRow("keyframes in place: the server may run ahead")
        << true << QStringLiteral("K:23:1069 K:1023:102266 run") << QStringLiteral("I I checked");
    // The keyframe at 2 s should stand at 201168 but comes at 201000, so something before it is
    // missing. The file goes back to the last keyframe found in place, 102266, and everything
    // after that is fetched again.
    QTest::newRow("a keyframe out of place: back to the last one in place")
        << true << QStringLiteral("K:23:1069 K:1023:102266 F K:2023:201000 cut:250000")
        << QStringLiteral("I I - R @102266");
    // The refetch gives the same displaced keyframe, so the server's stream is like that and
    // another repair would not help. It is only reported, and the server is held to its pace.
    QTest::newRow("out of place again after the refetch: no longer checked")
        << true
        << QStringLiteral(
               "K:23:1069 K:1023:102266 K:2023:201000 cut:250000 K:1023:102266 K:2023:201000 run")
        << QStringLiteral("I I R @102266 I D paced");
    // A programme put together from copies of a clip: its index times fall
    // behind the time stamps by more than a second, a little more with
    // each copy.
    QTest::newRow("index times drifting from the time stamps: in place, entry by entry")
        << true << QStringLiteral("K:623:1069 K:1823:102266 F K:3123:201168 F K:4423:307290 run")
        << QStringLiteral("I I - I - I checked");
    // Drifting times alone are no sign of a loss, but here the position is off as well: 200000
    // instead of 201168.
    QTest::newRow("index times drifting, and frames lost: a repair")
        << true << QStringLiteral("K:623:1069 K:1823:102266 F K:3123:200000")
        << QStringLiteral("I I - R");
    // When even the first keyframe does not fit, the index belongs to another layout of the file.
    // There is no place known to be right to go back to, so no repair is asked for.
    QTest::newRow("the first keyframe elsewhere: never repaired")
        << true << QStringLiteral("K:23:5000 K:1023:100000 run") << QStringLiteral("D D paced");
    QTest::newRow("a keyframe past the index: nothing learnt")
        << true << QStringLiteral("K:23:1069 K:9023:900000") << QStringLiteral("I U");
    // The last keyframe in place is also the end of the file here. Cutting there would remove
    // nothing and the same state would return, so it goes back to the start of the media at 1000.
    QTest::newRow("cut back when the file ends at the checked keyframe: to the media start")
        << true << QStringLiteral("K:23:1069 K:1023:102266 cut:102266")
        << QStringLiteral("I I @1000");
    QTest::newRow("nothing checked: cut back to the media start")
        << true << QStringLiteral("P cut:50000") << QStringLiteral("- @1000");
    // Tags written while the server ran ahead are trusted only once a keyframe after them is found
    // in place. An incomplete end therefore falls back to the last keyframe that was.
    QTest::newRow("tags at full speed since the check: kept up to it")
        << true << QStringLiteral("K:23:1069 K:1023:102266 F keep:150000")
        << QStringLiteral("I I - @102266");
    QTest::newRow("tags paced since the check: kept whole")
        << true << QStringLiteral("K:23:1069 K:1023:102266 P keep:150000")
        << QStringLiteral("I I - -");
    // The keyframe at 1023 comes after the tags at full speed and is in place, which vouches for
    // them; from there on nothing is in doubt.
    QTest::newRow("a new check after full speed: kept whole")
        << true << QStringLiteral("K:23:1069 F K:1023:102266 keep:102266")
        << QStringLiteral("I - I -");
    // Without an index only the total size can show a loss: 4000 instead of 5000. As there is no
    // keyframe to go back to, everything is fetched again, paced this time. A second short result
    // is accepted, or the download would never end.
    QTest::newRow("no index: runs free, the final size shows a loss once")
        << false << QStringLiteral("run F keep:4000 size:4000 sizecut:4000 run size:4000")
        << QStringLiteral("free - - L @1000 paced ok");
    QTest::newRow("no index, the final size right")
        << false << QStringLiteral("size:5000") << QStringLiteral("ok");

    // Every repair uses up one of the allowed; then the file is only paced.
    QStringList events;
    QStringList results;
    // Each round costs one repair. The displaced keyframe changes between 2023 and 3023, because
    // the same one twice running would be taken for the server's own layout and give D instead of
    // R.
    for (int i = 0; i < KeyframeCheck::maxRepairs; ++i) {
        events << QStringLiteral("K:%1:102266").arg(1023)
               << QStringLiteral("K:%1:201000").arg(2023 + i * 1000 % 2000)
               << QStringLiteral("cut:250000");
        results << QStringLiteral("I") << QStringLiteral("R") << QStringLiteral("@102266");
    }
    // After the last allowed repair even a keyframe not seen displaced before, 500000 instead of
    // 527143, is only reported.
    events << QStringLiteral("K:1023:102266") << QStringLiteral("run")
           << QStringLiteral("K:5023:500000");
    results << QStringLiteral("I") << QStringLiteral("paced") << QStringLiteral("D");
    QTest::newRow("repairs used up: paced, no more repairs")
        << true << events.join(QLatin1Char(' ')) << results.join(QLatin1Char(' '));
}

void TestRtmpToolRules::keyframeCheck()
{
    QFETCH(bool, haveIndex);
    QFETCH(QString, events);
    QFETCH(QString, results);

    // The served test media's index; the media starts at 1000.
    std::vector<std::uint32_t> times{0, 1000, 2000, 3000, 4000, 5000};
    std::vector<std::uint64_t> positions{1069, 102266, 201168, 307290, 418918, 527143};
    if (!haveIndex) {
        times.clear();
        positions.clear();
    }
    KeyframeCheck check;
    check.start(1000, times, positions, 5000);
    // The start of a video tag's data is enough to recognise a keyframe: 0x17 for an AVC keyframe,
    // 1 for picture data, and three bytes of time offset.
    const std::uint8_t keyframe[] = {0x17, 0x01, 0, 0, 0};
    QStringList got;
    auto point = [](const KeyframeCheck::Point &p) {
        return QStringLiteral("@%1").arg(p.offset);
    };
    for (const QString &e : events.split(QLatin1Char(' '))) {
        const QStringList f = e.split(QLatin1Char(':'));
        const QString what = f.value(0);
        // The first number after the name: a time stamp for "K", a file size for the others.
        // Events without one read as 0 and do not use it.
        const qulonglong n = f.value(1).toULongLong();
        if (what == QLatin1String("K")) {
            // The state of the file just before the keyframe is written. Its offset is where the
            // keyframe will start and is the point a later cut goes back to.
            KeyframeCheck::Point before;
            before.offset = f.value(2).toULongLong();
            before.haveSaved = true;
            before.lastMs = std::uint32_t(n) - 40;
            const KeyframeCheck::Verdict v =
                check.videoFrame(keyframe, sizeof keyframe, std::uint32_t(n), before);
            got << (v == KeyframeCheck::Verdict::InPlace     ? QStringLiteral("I")
                    : v == KeyframeCheck::Verdict::Displaced ? QStringLiteral("D")
                    : v == KeyframeCheck::Verdict::Repair    ? QStringLiteral("R")
                                                             : QStringLiteral("U"));
        } else if (what == QLatin1String("F") || what == QLatin1String("P")) {
            check.written(what == QLatin1String("F"));
            got << QStringLiteral("-");
        } else if (what == QLatin1String("cut")) {
            got << point(check.cutBack(n));
        } else if (what == QLatin1String("sizecut")) {
            got << point(check.cutBackForSize(n));
        } else if (what == QLatin1String("keep")) {
            const auto keep = check.keepPoint(n);
            got << (keep ? point(*keep) : QStringLiteral("-"));
        } else if (what == QLatin1String("size")) {
            got << (check.sizeShowsLoss(n) ? QStringLiteral("L") : QStringLiteral("ok"));
        } else if (what == QLatin1String("run")) {
            // Running free is asked first, since without an index nothing can be checked out.
            // Paced is what remains when neither holds.
            got << (check.freeRun()      ? QStringLiteral("free")
                    : check.checkedOut() ? QStringLiteral("checked")
                                         : QStringLiteral("paced"));
        }
    }
    QCOMPARE(got.join(QLatin1Char(' ')), results);
}

void TestRtmpToolRules::earlierPart_data()
{
    QTest::addColumn<QByteArray>("part");
    QTest::addColumn<QByteArray>("serverMeta");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<qint64>("end");
    QTest::addColumn<QString>("reason");

    const SmallProgramme p = smallProgramme();
    const qint64 size = p.file.size();
    // Cut 800 bytes after the start of the last keyframe. Its tag takes 465 bytes and the audio
    // tag after it 135, so the next picture, which begins at 600 and has 365 bytes, is torn.
    const QByteArray start = p.file.left(p.positions[2] + 800);
    // Walks the cut file by the sizes in the tag headers and stops before the first tag that does
    // not fit. The expected end is found independently of the code under test; it comes to 600
    // bytes after the keyframe.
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
    // Five bytes less take the closing size field and one byte of data. The tag is incomplete, so
    // the end moves back to where it starts.
    QTest::newRow("torn in its last tag")
        << p.file.left(size - 5) << p.meta << true << lastTagStart(p.file) << QString();
    QTest::newRow("garbage after its last whole tag")
        << p.file.left(startWhole) + QByteArray(5000, '\x5a') << p.meta << true << startWhole
        << QString();
    // The header announces two bytes of data, after which the closing field should say 13, but
    // there are only zeros. A plausible header alone must not make a tag count.
    QTest::newRow("a tag's size that does not fit after it")
        << p.file.left(startWhole) + QByteArray("\x09\x00\x00\x02", 4) + QByteArray(20, 0) << p.meta
        << true << startWhole << QString();
    // Usable although no picture is in it yet: the download goes on right after the metadata, with
    // no last tag to look for in the stream.
    QTest::newRow("metadata and nothing else")
        << p.file.left(p.positions[0]) << p.meta << true << qint64(p.positions[0]) << QString();

    // Everything but the duration agrees with the file, which shows that this one difference is
    // enough to refuse the part and that the reason names both values.
    QTest::newRow("another programme (its duration)")
        << p.file << metaData(7, double(size), p.times, p.positions) << false << qint64(0)
        << QStringLiteral("its duration (6.00 sec) is not the server's (7.00 sec)");
    QTest::newRow("a stream that changed (its file size)")
        << p.file << metaData(6, double(size + 10), p.times, p.positions) << false << qint64(0)
        << QStringLiteral("its file size (%1 bytes) is not the server's (%2)")
               .arg(size)
               .arg(size + 10);
    // A frame lost on the way (by an older tool, say): the next keyframe
    // stands earlier than the index has it.
    QByteArray lost = p.file;
    // Removes the first audio tag after the keyframe at 2 s, with its header and size field. All
    // tags stay whole, but the keyframe at 4 s now stands 135 bytes too early, and only the index
    // can show that.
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
    QByteArray damaged = p.file;
    // The type byte of the keyframe at 2 s is overwritten, so the walk stops there. Unlike garbage
    // at the end, this has whole tags behind it, so cutting there would throw away good data; the
    // part is refused instead.
    damaged[qsizetype(p.positions[1])] = char(0x55);
    QTest::newRow("damaged inside")
        << damaged << p.meta << false << qint64(0)
        << QStringLiteral("it is damaged at byte %1 and goes on with whole tags after that")
               .arg(p.positions[1]);
    QTest::newRow("not an FLV file") << QByteArray("FLW\x01 something else") << p.meta << false
                                     << qint64(0) << QStringLiteral("it is not an FLV file");
    // The file header is followed directly by the first picture. Each tag is whole, but without
    // metadata there is nothing to tell which programme it is.
    QTest::newRow("no metadata") << p.file.left(13) + p.file.mid(qsizetype(p.positions[0]))
                                 << p.meta << false << qint64(0)
                                 << QStringLiteral("it holds no whole metadata");
    QTest::newRow("metadata cut off") << p.file.left(40) << p.meta << false << qint64(0)
                                      << QStringLiteral("it holds no whole metadata");
    // Without the server's metadata the part cannot be compared with anything, however good it is
    // in itself.
    QTest::newRow("a server that sends no metadata")
        << p.file << QByteArray() << false << qint64(0)
        << QStringLiteral("the server sends no metadata to check it against");
}

void TestRtmpToolRules::earlierPart()
{
    QFETCH(QByteArray, part);
    QFETCH(QByteArray, serverMeta);
    QFETCH(bool, usable);
    QFETCH(qint64, end);
    QFETCH(QString, reason);

    // The file is closed before it is opened again for the check, so that all its bytes have left
    // QFile's buffer.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("part"));
    {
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
        QCOMPARE(qint64(earlier.cutBytes), part.size() - end);
        // The last tag before the end is the one a resumed stream must hold.
        const SmallProgramme p = smallProgramme();
        // The first keyframe starts where the metadata ends; a part that ends there has no media
        // tag yet.
        QCOMPARE(earlier.end.haveSaved, end > qint64(p.positions[0]));
        if (earlier.end.haveSaved) {
            // The part up to its usable end finishes with a whole tag, which is what lastTagStart
            // needs. This finds the last tag from behind, while the code under test may come to it
            // from the front.
            const qint64 last = lastTagStart(part.left(end));
            const auto *d = bytes(part) + last;
            const std::uint32_t ms =
                (std::uint32_t(d[7]) << 24) | (d[4] << 16) | (d[5] << 8) | d[6];
            QCOMPARE(qint64(earlier.end.last.offset), last);
            QCOMPARE(earlier.end.last.type, d[0]);
            QCOMPARE(earlier.end.last.timestamp, ms);
        }
        // Writing goes on at the end, with the tail cut off; the last tag's
        // signature comes from the file.
        FlvWriter writer;
        // Up to here the part was only examined. Now the tail behind the end is cut off, and the
        // writer stands where the next tag goes.
        QVERIFY(writer.continueAt(fd, earlier.end.offset));
        QCOMPARE(qint64(writer.bytesWritten()), end);
        if (earlier.end.haveSaved) {
            // The expected signature comes from the part as it was handed in; the writer has to
            // get the same by reading the file, as it has written nothing itself in this run.
            const auto *d = bytes(part) + earlier.end.last.offset;
            const std::uint32_t len = (d[1] << 16) | (d[2] << 8) | d[3];
            TagSignature read;
            QVERIFY(writer.signatureAt(earlier.end.last, read));
            QVERIFY(read == signatureOf(d[0], earlier.end.last.timestamp, d + 11, len));
        }
        writer.close();
        QCOMPARE(QFileInfo(path).size(), end);
    } else {
        ::close(fd);
        // A part that is refused may belong to something the user wants to keep, so not one byte
        // of it may change.
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), part); // left as it is
    }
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

// Begins at the first keyframe, after the metadata, and goes to the file's end. The offset is kept
// with each tag, so a writer that starts in the middle can find its first tag by it.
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
    // Tags are in the order of time, so the first match is the earliest. At a keyframe's time this
    // is the keyframe, as its audio tag comes after it.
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
// - "NAME:join" it stands where the next one starts, and takes over that
//   one's stretch, which reaches the programme's end;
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
    // Kept for the whole function: a "full" step lowers the limit for one step only, and the guard
    // below restores it if a check returns early in between.
    QVERIFY(getrlimit(RLIMIT_FSIZE, &noLimit) == 0);
    std::vector<std::unique_ptr<FlvWriter>> writers;
    // Runs on each way out, also when a QVERIFY returns early. abandon() drops what is buffered
    // instead of writing it, which is what a kill does. The limit and the signal go back to normal
    // for the tests that follow.
    const auto killAll = qScopeGuard([&] {
        // Killed: what is buffered never goes out.
        for (const auto &writer : writers)
            writer->abandon();
        ::close(fd);
        setrlimit(RLIMIT_FSIZE, &noLimit);
        std::signal(SIGXFSZ, SIG_DFL);
    });

    const int count = int(names.size());
    QList<int> next;     // each writer's next tag
    // Both lists shrink in different ways: a writer whose stretch was taken over stops writing but
    // its bytes still count, while one that was cut off loses both.
    QList<bool> writing; // not joined to the one before it, not cut off
    QList<bool> kept;    // not cut off
    for (int i = 0; i < count; ++i) {
        writers.push_back(std::make_unique<FlvWriter>());
        FlvWriter &writer = *writers.back();
        // A later writer is the first one's copy in a process of its own:
        // here start() only gives it the file, startAt() drops its header.
        QVERIFY(writer.start(fd, FlvHasVideo | FlvHasAudio));
        if (i == 0) {
            // Only the first writer puts the metadata into the file. After the flush it stands at
            // the first keyframe, where the served media tags begin.
            QVERIFY(writer.writeTag(ScriptTag, 0, bytes(p.meta), std::uint32_t(p.meta.size())));
            QVERIFY(writer.flush());
            next.append(0);
        } else {
            // The second value is the offset before which end marks are written: the largest
            // number for no limit, 0 for none at all.
            writer.startAt(std::uint64_t(starts[i]), marks ? UINT64_MAX : 0);
            // A writer with another one behind it must stop its marks before that one's start, or
            // they would overwrite the first bytes there.
            if (i + 1 < count)
                writer.endMarksBefore(std::uint64_t(starts[i + 1]));
            int first = 0;
            // Looks for the tag that starts exactly at the writer's offset. A start that is not on
            // a border between tags fails the check below.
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
        // The limit stays for exactly one further step. SIGXFSZ is ignored from here on, so that
        // the write fails instead of ending the process.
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
        // The next writer that still has a stretch of its own. Those already joined or cut off are
        // skipped: after the middle one has taken over the last, the first one's neighbour is
        // still the middle one.
        int following = i + 1;
        while (following < count && !writing[following])
            ++following;
        bool ok = true;
        if (what == QLatin1String("join")) {
            QVERIFY(following < count);
            FlvWriter &other = *writers[std::size_t(following)];
            // What a join requires: this writer has come exactly to the other's start, and the
            // other has written to the programme's end. Then the bytes already lie in the right
            // place, and only the position and the last time stamp have to be taken over.
            QCOMPARE(qint64(writer.bytesWritten()), starts[following]);
            QCOMPARE(qint64(other.bytesWritten()), p.file.size());
            ok = writer.takeOver(other.bytesWritten(), other.lastTimestamp());
            next[i] = int(tags.size());
            writing[following] = false;
        } else if (what == QLatin1String("cut")) {
            // As the tool does before it cuts: no writer follows any more.
            writer.endMarksBefore(i > 0 ? UINT64_MAX : 0);
            // The cut at the writer's own position removes from the file what the later writers
            // put behind it.
            ok = writer.truncate(writer.bytesWritten());
            for (int k = i + 1; k < count; ++k)
                writing[k] = kept[k] = false;
        } else {
            const quint32 ms = what.toUInt();
            // A writer may go up to its neighbour's start but not beyond it. A table row that asks
            // for more is a mistake in the row and is reported as such.
            const qint64 stop = following < count ? starts[following] : p.file.size();
            for (; ok && next[i] < tags.size() && tags[next[i]].ms < ms; ++next[i]) {
                const ServedTag &tag = tags[next[i]];
                QVERIFY2(tag.offset < stop, qPrintable(step + QStringLiteral(": past the next")));
                ok = writer.writeTag(tag.type, tag.ms, bytes(tag.data),
                                     std::uint32_t(tag.data.size()));
            }
            // Flushed after each step, so that the state after a kill depends only on the steps
            // and not on how full a buffer was.
            ok = ok && writer.flush();
        }
        // The step on the full disk is allowed to fail, and its result is not looked at; what
        // matters is the state it leaves. All other steps have to succeed.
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
        // Each stretch is compared from the writer's start to the position it claims to have
        // reached, so a writer that counts bytes it could not write is found out. A gap between
        // two stretches is not compared.
        const qint64 from = starts[i];
        const qint64 length = qint64(writers[std::size_t(i)]->bytesWritten()) - from;
        if (kept[i])
            QVERIFY2(part.mid(from, length) == p.file.mid(from, length), qPrintable(names[i]));
    }
    const StreamInfo info = rtmptool::parseMetaData(bytes(p.meta), std::size_t(p.meta.size()));
    // The check a later run would make, on the file as the kill left it.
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

void TestRtmpToolRules::twoWritersOnePart_data()
{
    QTest::addColumn<bool>("marks"); // the second writer writes end marks
    addWriterColumns();

    // The second writer from the keyframe at 2 s on.
    const SmallProgramme p = smallProgramme();
    const auto at = [&p](quint32 ms) {
        return servedAt(p, ms);
    };
    const qint64 whole = p.file.size();
    // The first writer stops at 1 s and the second started at 2 s, which leaves a gap between
    // them. The part is usable up to the gap, and the four bytes beyond the second one's data are
    // its end mark.
    QTest::newRow("killed while both write")
        << true << QStringLiteral("first:1000 second:3000") << true << at(1000) << at(3000) + 4;
    // The first writer has reached the second one's start, so there is no gap and the usable end
    // is that of the second, 3 s.
    QTest::newRow("killed while the first waits at the second's start")
        << true << QStringLiteral("second:3000 first:2000") << true << at(3000) << at(3000) + 4;
    // After the cut the first writer is alone. It writes no mark, and the file ends exactly with
    // its last tag although the second one had been further.
    QTest::newRow("killed after the first cut the second off and wrote on past its start")
        << true << QStringLiteral("first:1000 second:3000 first:cut first:2500") << true << at(2500)
        << at(2500);
    // The second one has finished the programme before the first arrives. After the join the file
    // has exactly the served size: the end mark behind it is gone as well.
    QTest::newRow("the second's stretch taken over")
        << true << QStringLiteral("second:3000 first:1000 second:6000 first:2000 first:join")
        << true << whole << whole;
    // The end mark goes before the data: one that cannot be written keeps
    // the data from the file.
    QTest::newRow("killed after the disk filled up under the second's write")
        << true << QStringLiteral("first:1000 second:2500 full:3000 second:3000") << true
        << at(1000) << qint64(-1);
    // The same steps as in the first row. Without the mark the file is four bytes shorter and ends
    // in whole tags behind the gap, which the check takes for damage inside and refuses, so
    // nothing of the part could be used.
    QTest::newRow("without the end mark it would be damaged")
        << false << QStringLiteral("first:1000 second:3000") << false << at(1000) << at(3000);
}

// A part that a crash leaves while several write into it is torn at the
// first writer's end, never damaged, and a stretch taken over joins the
// file seamlessly.
void TestRtmpToolRules::twoWritersOnePart()
{
    QFETCH(bool, marks);
    QFETCH(QString, steps);
    QFETCH(bool, usable);
    QFETCH(qint64, end);
    QFETCH(qint64, size);

    const SmallProgramme p = smallProgramme();
    // Both writers start at borders the metadata names: the start of the file and the keyframe at
    // 2 s.
    writeOnePart({QStringLiteral("first"), QStringLiteral("second")}, {0, qint64(p.positions[1])},
                 marks, steps, usable, end, size);
}

void TestRtmpToolRules::threeWritersOnePart_data()
{
    addWriterColumns();

    // The middle writer from the keyframe at 2 s on, the last from 4 s on.
    const SmallProgramme p = smallProgramme();
    const auto at = [&p](quint32 ms) {
        return servedAt(p, ms);
    };
    const qint64 whole = p.file.size();
    // Two gaps, one behind each of the first two writers. The usable end is at the first gap, and
    // the size is given by the last writer and its mark.
    QTest::newRow("killed while all three write")
        << QStringLiteral("first:1000 middle:3000 last:5000") << true << at(1000) << at(5000) + 4;
    // The last writer's end mark stays after the programme.
    QTest::newRow("killed after the middle took the last over, the first still short of it")
        << QStringLiteral("last:6000 middle:4000 middle:join first:1000") << true << at(1000)
        << whole + 4;
    // No end mark over the last writer's first bytes.
    QTest::newRow("killed after the middle reached the last's start")
        << QStringLiteral("last:5000 middle:4000 first:1000") << true << at(1000) << at(5000) + 4;
    // The joins go from the back to the front: the middle one takes over the last, and then the
    // first takes over both in one step, because the middle one's position is already the
    // programme's end.
    QTest::newRow("all joined")
        << QStringLiteral("first:1000 last:6000 middle:4000 middle:join first:2000 first:join")
        << true << whole << whole;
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
void TestRtmpToolRules::threeWritersOnePart()
{
    QFETCH(QString, steps);
    QFETCH(bool, usable);
    QFETCH(qint64, end);
    QFETCH(qint64, size);

    const SmallProgramme p = smallProgramme();
    // The marks are switched on in all these cases; the case without them is covered with two
    // writers.
    writeOnePart({QStringLiteral("first"), QStringLiteral("middle"), QStringLiteral("last")},
                 {0, qint64(p.positions[1]), qint64(p.positions[2])}, true, steps, usable, end,
                 size);
}

void TestRtmpToolRules::claimPart_data()
{
    QTest::addColumn<QString>("there");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("reason");

    QTest::newRow("no part yet") << QString() << int(ClaimedPart::State::Created) << QString();
    QTest::newRow("a part an earlier run left")
        << QStringLiteral("file") << int(ClaimedPart::State::Earlier) << QString();
    // The file is locked by another descriptor. It must be left alone, however old or empty it
    // looks.
    QTest::newRow("a part another run saves into")
        << QStringLiteral("held") << int(ClaimedPart::State::Taken)
        << QStringLiteral("another run is saving into it");
    // Made by a claim a moment ago and still empty. It has to be locked from the start, or a
    // second run could take it for a part left by an earlier one.
    QTest::newRow("a part another run has just made")
        << QStringLiteral("new") << int(ClaimedPart::State::Taken)
        << QStringLiteral("another run is saving into it");
    // The link points to nothing. Following it would create or open a file somewhere else, so
    // opening is refused, and the system's text for that error is handed on.
    QTest::newRow("a symbolic link") << QStringLiteral("link") << int(ClaimedPart::State::Taken)
                                     << QStringLiteral("it cannot be opened: Too many levels of "
                                                       "symbolic links");
    // Taken and Failed are told apart: here no part is in the way, the folder itself does not let
    // one be made.
    QTest::newRow("a folder that cannot be written")
        << QStringLiteral("readonly") << int(ClaimedPart::State::Failed)
        << QStringLiteral("Permission denied");
}

void TestRtmpToolRules::claimPart()
{
    QFETCH(QString, there);
    QFETCH(int, state);
    QFETCH(QString, reason);

    // The superuser is not bound by a folder's permissions, so the claim would succeed and the row
    // would prove nothing.
    if (there == QLatin1String("readonly") && geteuid() == 0)
        QSKIP("root writes into any folder");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string path =
        QFile::encodeName(dir.filePath(QStringLiteral("NAME.flv.part"))).toStdString();
    int other = -1;
    if (there == QLatin1String("file") || there == QLatin1String("held")) {
        other = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        QVERIFY(other >= 0);
        // flock locks belong to the opened file, not to the process. A second open() in this same
        // process therefore meets the lock just as another program would.
        if (there == QLatin1String("held"))
            QCOMPARE(flock(other, LOCK_EX | LOCK_NB), 0);
        else
            ::close(other), other = -1;
    } else if (there == QLatin1String("new")) {
        // The claim's descriptor is kept open in `other`, because the lock lasts only as long as
        // it does.
        const ClaimedPart first = rtmptool::claimPart(path);
        QCOMPARE(int(first.state), int(ClaimedPart::State::Created));
        other = first.fd;
    } else if (there == QLatin1String("link")) {
        QCOMPARE(symlink("elsewhere", path.c_str()), 0);
    } else if (there == QLatin1String("readonly")) {
        // The folder may be read and entered but nothing can be created in it.
        QVERIFY(QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    }
    const ClaimedPart claim = rtmptool::claimPart(path);
    QCOMPARE(QString::fromStdString(claim.reason), reason);
    QCOMPARE(int(claim.state), state);
    const bool locked =
        claim.state == ClaimedPart::State::Created || claim.state == ClaimedPart::State::Earlier;
    // A descriptor is handed out exactly when the part was claimed. In the other cases there is
    // nothing for the caller to close.
    QCOMPARE(claim.fd >= 0, locked);
    if (locked) {
        // Held: no other claim gets it.
        QCOMPARE(int(rtmptool::claimPart(path).state), int(ClaimedPart::State::Taken));
        ::close(claim.fd);
        // Closing the descriptor gives the lock up but leaves the file. The next claim finds it
        // and reports a part from an earlier run, even where the first claim had only just created
        // it.
        const ClaimedPart again = rtmptool::claimPart(path);
        QCOMPARE(int(again.state), int(ClaimedPart::State::Earlier));
        ::close(again.fd);
    }
    if (other >= 0)
        ::close(other);
    // Write permission comes back so that the temporary folder can be removed when `dir` goes out
    // of scope.
    QFile::setPermissions(dir.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// The tests run without a QCoreApplication object, as nothing here needs an event loop. The file
// included after this holds what moc generates for the class; it is needed because the class is
// declared in a source file and not in a header.
QTEST_APPLESS_MAIN(TestRtmpToolRules)
#include "tst_rtmptool_rules.moc"
