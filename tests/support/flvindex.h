#pragma once

#include <QByteArray>
#include <QList>

// The keyframe index and file size that an FLV's onMetaData states
// ("keyframes"."times" in seconds, "keyframes"."filepositions", "filesize"),
// read and written in the file itself, for serving files whose metadata
// misstates them.
struct FlvIndex
{
    QList<double> times;
    QList<double> positions;
    double fileSize = 0;
};

// False when the file's first tag holds no such index.
bool readFlvIndex(const QByteArray &flv, FlvIndex *index);

// The file with its metadata stating `index`, the positions and size given
// as in `flv`. Arrays of another length make the metadata longer or shorter,
// and what follows it moves: the positions and size written are moved with
// it, so that those that were right stay right.
QByteArray withFlvIndex(const QByteArray &flv, const FlvIndex &index);

// An AMF0 number's eight bytes (big-endian IEEE 754, after its type marker)
// at `at`, and a number as those bytes.
double amfNumber(const QByteArray &d, qsizetype at);
QByteArray amfNumberBytes(double v);
