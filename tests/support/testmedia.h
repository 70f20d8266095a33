#pragma once

#include <QString>
#include <QStringList>

// Media for tests, made with the real ffmpeg from its built-in test sources
// (lavfi), in the form the service serves: FLV with H.264 video and AAC audio
// (or AAC alone), the title in the metadata and a keyframe index, one
// keyframe a second. Encoded directly rather than copied from a clip, so
// that a download can be compared with it frame for frame.
//
// `broadcast` encodes the way real programmes are: x264 with B-frames (so
// the video's time stamps are not in decoding order) and a keyframe every
// 2 s, a noisy moving picture of 640x360 that costs about 5.5 Mbit/s, and
// sound that never repeats itself exactly; about 0.7 MB a second.
namespace TestMedia {

struct MediaRecipe
{
    QString title; // empty: no title in the metadata
    double seconds = 3;
    bool video = true; // false: audio only
    bool broadcast = false;
    bool keyframeIndex = true; // false: no index of keyframe positions
    int toneHz = 440; // the sound's pitch: another one makes other content of the same shape
    QString audioBitrate = QString(); // empty: the recipe's own
};

// Writes the file; on failure returns false with ffmpeg's message in *error.
bool makeFlv(const QString &path, const MediaRecipe &recipe, QString *error);

// As makeFlv, but keeps the file for later runs: it is made again only when
// it is missing or was made from another recipe (noted in PATH.recipe). For
// the large media that would cost every run seconds of encoding.
bool makeCachedFlv(const QString &path, const MediaRecipe &recipe, QString *error);

// The file's packets as ffprobe lists them, one "stream,pts,size" line each;
// two files hold the same frames when these lists are equal. Empty with
// *error set when ffprobe fails.
QStringList packetList(const QString &path, QString *error);

} // namespace TestMedia
