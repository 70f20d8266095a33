/*
 * Finds the keyframe arrays and the file size in an FLV's first tag by searching its bytes, and
 * splices new values in. Reading looks up a key, then checks and decodes the value behind it.
 * Writing reads the old index first, to learn by how many bytes the new arrays change the tag, and
 * mends the tag's sizes last.
 */
#include "flvindex.h"

#include <cstring>

namespace {

QByteArray numberBytes(double v)
{
    return QByteArray(1, '\x00').append(amfNumberBytes(v));
}

quint32 be24(const QByteArray &d, qsizetype at)
{
    const auto *p = reinterpret_cast<const uchar *>(d.constData() + at);
    return (quint32(p[0]) << 16) | (quint32(p[1]) << 8) | p[2];
}

quint32 be32(const QByteArray &d, qsizetype at)
{
    return (quint32(uchar(d[at])) << 24) | be24(d, at + 1);
}

QByteArray be32Bytes(quint32 v)
{
    QByteArray out;
    for (int i = 3; i >= 0; --i)
        out += char(v >> (8 * i));
    return out;
}

// The 13 is the file header with its first back pointer, the 11 the tag's header, so a data size
// of 300 ends at 324. The -1 for a short file makes the callers' bounds checks fail.
qsizetype metaEnd(const QByteArray &flv)
{
    return flv.size() < 24 ? -1 : 13 + 11 + qsizetype(be24(flv, 14));
}

// Where the value after the AMF0 key `key` stands in the metadata, -1
// without one.
qsizetype valueAfter(const QByteArray &flv, const QByteArray &key, char type)
{
    // With the two length bytes in the pattern, "times" cannot match the tail of a longer key.
    QByteArray pattern;
    pattern += char(key.size() >> 8);
    pattern += char(key.size());
    pattern += key;
    pattern += type;
    const qsizetype at = flv.indexOf(pattern, 13);
    return at < 0 || at + pattern.size() > metaEnd(flv) ? -1 : at + pattern.size();
}

// A strict array of numbers at `at` (its count first): the values, and
// where it ends.
bool numbers(const QByteArray &flv, qsizetype at, QList<double> *values, qsizetype *end)
{
    if (at < 0 || at + 4 > metaEnd(flv))
        return false;
    // An element takes nine bytes, a zero type byte and the number, so three of them end 31 bytes
    // after `at`.
    const quint32 count = be32(flv, at);
    if (at + 4 + qsizetype(count) * 9 > metaEnd(flv))
        return false;
    values->clear();
    for (quint32 i = 0; i < count; ++i) {
        if (flv[at + 4 + i * 9] != 0)
            return false;
        values->append(amfNumber(flv, at + 4 + i * 9 + 1));
    }
    *end = at + 4 + qsizetype(count) * 9;
    return true;
}

QByteArray numbersBytes(const QList<double> &values, double shift)
{
    QByteArray out = be32Bytes(quint32(values.size()));
    for (double v : values)
        out += numberBytes(v + shift);
    return out;
}

} // namespace

// Only the arrays decide the result: a missing file size reads as 0. On false, `index` may be
// partly filled.
bool readFlvIndex(const QByteArray &flv, FlvIndex *index)
{
    qsizetype end = 0;
    const qsizetype size = valueAfter(flv, "filesize", 0);
    index->fileSize = size < 0 ? 0 : amfNumber(flv, size);
    return numbers(flv, valueAfter(flv, "times", 0x0a), &index->times, &end) &&
           numbers(flv, valueAfter(flv, "filepositions", 0x0a), &index->positions, &end);
}

QByteArray withFlvIndex(const QByteArray &flv, const FlvIndex &index)
{
    FlvIndex was;
    if (!readFlvIndex(flv, &was))
        return {};
    // Going from two to five entries in both arrays gives 9 * (3 + 3) = 54; fewer entries make it
    // negative.
    const qsizetype shift = 9 * (qsizetype(index.times.size()) - was.times.size() +
                                 qsizetype(index.positions.size()) - was.positions.size());
    QByteArray out = flv;
    // The later array first, so that the earlier one's place holds.
    qsizetype timesAt = valueAfter(out, "times", 0x0a), timesEnd = 0;
    qsizetype positionsAt = valueAfter(out, "filepositions", 0x0a), positionsEnd = 0;
    QList<double> ignored;
    numbers(out, timesAt, &ignored, &timesEnd);
    numbers(out, positionsAt, &ignored, &positionsEnd);
    const bool timesFirst = timesAt < positionsAt;
    auto replaceTimes = [&] {
        out.replace(timesAt, timesEnd - timesAt, numbersBytes(index.times, 0));
    };
    // Positions count from the file's start and so move with the data; times are seconds and do
    // not.
    auto replacePositions = [&] {
        out.replace(positionsAt, positionsEnd - positionsAt,
                    numbersBytes(index.positions, double(shift)));
    };
    if (timesFirst) {
        replacePositions();
        replaceTimes();
    } else {
        replaceTimes();
        replacePositions();
    }
    const qsizetype size = valueAfter(out, "filesize", 0);
    if (size >= 0)
        out.replace(size - 1, 9, numberBytes(index.fileSize + double(shift)));
    // The metadata tag's data size, and the back pointer after it.
    const quint32 dataSize = be24(flv, 14) + quint32(shift);
    out[14] = char(dataSize >> 16);
    out[15] = char(dataSize >> 8);
    out[16] = char(dataSize);
    // The back pointer counts the tag's header too: for a data size of 354 it stands at 378 and
    // holds 365.
    out.replace(13 + 11 + qsizetype(dataSize), 4, be32Bytes(dataSize + 11));
    return out;
}

double amfNumber(const QByteArray &d, qsizetype at)
{
    quint64 bits = 0;
    for (int i = 0; i < 8; ++i)
        bits = (bits << 8) | uchar(d[at + i]);
    double v;
    // The shifts above make the value independent of the host's byte order; copying the bits keeps
    // to the aliasing rules.
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

QByteArray amfNumberBytes(double v)
{
    quint64 bits;
    std::memcpy(&bits, &v, sizeof bits);
    QByteArray out;
    for (int i = 7; i >= 0; --i)
        out += char(bits >> (8 * i));
    return out;
}
