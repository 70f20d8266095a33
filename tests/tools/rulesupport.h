#pragma once

// What the tests of rtmpdump-rivu's rules share: a view of test bytes as
// the library takes them, a small programme as the tool saves it with the
// metadata that describes it, and the pieces of RTMP chunks that librtmp
// reads from a socket. (A part saved as the tool saves one: toolpart.h.)
#include <QByteArray>
#include <QList>

#include <cstdint>
#include <string>

inline const std::uint8_t *bytes(const QByteArray &a)
{
    return reinterpret_cast<const std::uint8_t *>(a.constData());
}

inline QByteArray q(const std::string &s)
{
    return QByteArray::fromStdString(s);
}

// onMetaData with a duration, a file size and a keyframe index.
QByteArray metaData(double duration, double fileSize, const QList<quint32> &times,
                    const QList<quint64> &positions);

// A small programme as the tool saves it: 6 s, a keyframe every 2 s, 25
// pictures and 10 audio frames a second. `positions` gets where its
// keyframes start; the metadata says so, and the file's size.
struct SmallProgramme
{
    QByteArray file;
    QByteArray meta;
    QList<quint32> times{0, 2000, 4000};
    QList<quint64> positions;
};

SmallProgramme smallProgramme();

// An FLV tag as the tool saves it: header, data and the tag's size.
QByteArray flvTag(quint8 type, quint32 ms, const QByteArray &data);

// An RTMP chunk header of type 0 on channel 4: a new message of `size`
// bytes of video.
QByteArray messageStart(int size);

// The one-byte header of the next chunk of channel 4's message.
extern const QByteArray nextChunk;
