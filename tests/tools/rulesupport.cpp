/*
 * Builds test bytes by hand: AMF0 metadata, FLV tags, a small programme and RTMP chunk headers.
 * The AMF helpers write big-endian values, metaData() joins them into an onMetaData body, and
 * flvTag() wraps such a body or a frame. smallProgramme() makes the frames first, works out where
 * each keyframe lands, and then writes the metadata that states those offsets.
 */
#include "rulesupport.h"

#include "flv.h"

#include <cstring>

using namespace rtmptool;

namespace {

// AMF0 pieces for a hand-made onMetaData body.
QByteArray amfString(const QByteArray &s)
{
    // A two-byte length and the text, without a type marker: enough for a key, while a string
    // value needs '\x02' before it.
    return QByteArray(1, char((s.size() >> 8) & 0xff)) + char(s.size() & 0xff) + s;
}

QByteArray amfNumber(double v)
{
    QByteArray out(1, '\x00');
    quint64 bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 7; i >= 0; --i)
        out += char((bits >> (8 * i)) & 0xff);
    return out;
}

template <typename T> QByteArray amfNumbers(const QList<T> &values)
{
    QByteArray out("\x0a", 1);
    for (int i = 3; i >= 0; --i)
        out += char((values.size() >> (8 * i)) & 0xff);
    for (T v : values)
        out += amfNumber(double(v));
    return out;
}

} // namespace

QByteArray metaData(double duration, double fileSize, const QList<quint32> &times,
                    const QList<quint64> &positions)
{
    QByteArray out = '\x02' + amfString("onMetaData") + QByteArray("\x08\x00\x00\x00\x03", 5);
    out += amfString("duration") + amfNumber(duration);
    out += amfString("filesize") + amfNumber(fileSize);
    QList<double> seconds;
    for (quint32 ms : times)
        seconds.append(ms / 1000.0);
    out += amfString("keyframes") + '\x03' + amfString("times") + amfNumbers(seconds) +
           amfString("filepositions") + amfNumbers(positions) + QByteArray("\x00\x00\x09", 3);
    out += QByteArray("\x00\x00\x09", 3);
    return out;
}

QByteArray flvTag(quint8 type, quint32 ms, const QByteArray &data)
{
    std::uint8_t header[11];
    flvTagHeader(header, type, std::uint32_t(data.size()), ms);
    // The trailing size counts the header and the data but not its own four bytes: 120 bytes of
    // audio give 131.
    const quint32 total = quint32(data.size()) + 11;
    QByteArray out(reinterpret_cast<const char *>(header), 11);
    out += data;
    for (int i = 3; i >= 0; --i)
        out += char((total >> (8 * i)) & 0xff);
    return out;
}

SmallProgramme smallProgramme()
{
    SmallProgramme p;
    QList<QByteArray> tags;
    for (quint32 ms = 0; ms < 6000; ms += 40) {
        const bool key = ms % 2000 == 0;
        QByteArray picture(300 + int(ms % 7) * 50, char(ms / 40));
        picture[0] = char(key ? 0x17 : 0x27);
        picture[1] = 1;
        tags.append(flvTag(VideoTag, ms, picture));
        if (ms % 100 == 0)
            tags.append(flvTag(AudioTag, ms, QByteArray(120, char(0xaf))));
    }
    const QByteArray header("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13);
    const QList<quint64> placeholder{0, 0, 0};
    // An AMF number takes nine bytes whatever its value, so metadata with zero positions is as
    // long as the final one, provided the placeholder has one entry for each keyframe.
    const qint64 mediaStart =
        13 + flvTag(ScriptTag, 0, metaData(6, 0, p.times, placeholder)).size();
    qint64 at = mediaStart;
    for (const QByteArray &tag : tags) {
        // Byte 11 is the first after the tag header, where keyframes carry 0x17.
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

QByteArray messageStart(int size)
{
    // The size takes three bytes, high byte first: 300 becomes 00 01 2c.
    const char h[] = {0x04, 0, 0, 0, char(size >> 16), char(size >> 8), char(size), 9, 1, 0, 0, 0};
    return QByteArray(h, sizeof h);
}

const QByteArray nextChunk(1, char(0xc4));
