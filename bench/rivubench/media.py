"""The programmes the benchmarks download, made with ffmpeg once under
build/bench/media and reused by every later run."""

import math

from .common import MEDIA_ROOT, log, run


def make_clip(path, seconds):
    """A short H.264/AAC clip of about 5 Mbit/s. The noise keeps the encoder
    from squeezing the test picture to nothing, so that sizes and message
    rates are those of a real programme."""
    if path.exists():
        return
    tmp = path.with_suffix(".tmp.flv")
    run(["ffmpeg", "-v", "error", "-nostdin", "-y",
         "-f", "lavfi", "-i", f"testsrc2=size=1280x720:rate=25:duration={seconds}",
         "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=44100:duration={seconds}",
         "-vf", "noise=alls=30:allf=t",
         "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
         "-b:v", "6M", "-maxrate", "6M", "-bufsize", "3M", "-pix_fmt", "yuv420p",
         "-c:a", "aac", "-b:a", "128k",
         "-flvflags", "add_keyframe_index", "-f", "flv", f"file:{tmp}"], 300)
    tmp.rename(path)


def make_programme(clip, path, megabytes, title):
    """A programme of at least `megabytes` MB: the clip looped with -c copy,
    with a keyframe index as the service's files have."""
    if path.exists():
        return
    loops = max(1, math.ceil(megabytes * 1e6 / clip.stat().st_size))
    tmp = path.with_suffix(".tmp.flv")
    run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-stream_loop", str(loops - 1),
         "-i", f"file:{clip}", "-c", "copy", "-metadata", f"title={title}",
         "-flvflags", "add_keyframe_index", "-f", "flv", f"file:{tmp}"], 600)
    tmp.rename(path)


# The kinds of programme the tool is measured on, each of at least 250 MB in
# a full run. Their messages differ in size and rate, and so does how easily
# nginx's output queue (256 messages) fills: a figure from one kind says
# little about another.
#   looped  the clip above looped with -c copy (no B-frames, 1 s keyframes)
#   hd      x264 with B-frames, 2 s keyframe interval, moving noise, 720p at
#           5 Mbit/s, AAC 128k
#   sd      the same at 360p and 1 Mbit/s, AAC 96k: long, many small messages
#   audio   AAC alone, stereo at 256k: the longest, only small messages, no
#           index of keyframes (the tool checks it by its final size)
# Each is encoded whole, not looped, so its time stamps and keyframe index
# are those of one encode. (seconds full, seconds quick)
KINDS = {
    "hd": dict(kind="video", size="1280x720", video_rate="5M", audio_rate="128k",
               seconds=(420, 6)),
    "sd": dict(kind="video", size="640x360", video_rate="1M", audio_rate="96k",
               seconds=(1900, 20)),
    "audio": dict(kind="audio", size=None, video_rate=None, audio_rate="256k",
                  seconds=(9600, 120)),
}
KIND_NAMES = {
    "looped": "looped clip, 720p, no B-frames",
    "hd": "720p x264 with B-frames, 5 Mbit/s",
    "sd": "360p x264 with B-frames, 1 Mbit/s",
    "audio": "AAC alone, 256 kbit/s",
}


def make_kind(path, recipe, seconds, title):
    """A programme encoded the way a broadcast is: see KINDS."""
    if path.exists():
        return
    tmp = path.with_suffix(".tmp.flv")
    cmd = ["ffmpeg", "-v", "error", "-nostdin", "-y"]
    if recipe["size"]:
        cmd += ["-f", "lavfi", "-i",
                f"testsrc2=size={recipe['size']}:rate=25:duration={seconds},noise=alls=12:allf=t"]
    # A sine mixed with pink noise: no two audio frames are alike.
    cmd += ["-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=44100:duration={seconds}",
            "-f", "lavfi", "-i",
            f"anoisesrc=color=pink:amplitude=0.05:seed=7:sample_rate=44100:duration={seconds}"]
    first = 1 if recipe["size"] else 0
    mix = f"[{first}:a][{first + 1}:a]amix=inputs=2:duration=shortest"
    if not recipe["size"]:
        mix += ",aformat=channel_layouts=stereo"  # the bit rate asked for needs two
    cmd += ["-filter_complex", mix + "[a]"]
    if recipe["size"]:
        rate = recipe["video_rate"]
        cmd += ["-map", "0:v", "-c:v", "libx264", "-preset", "veryfast", "-bf", "3",
                "-g", "50", "-keyint_min", "50", "-sc_threshold", "0",
                "-b:v", rate, "-maxrate", rate, "-bufsize", rate, "-threads", "4",
                "-pix_fmt", "yuv420p"]
    cmd += ["-map", "[a]", "-c:a", "aac", "-b:a", recipe["audio_rate"],
            "-metadata", f"title={title}",
            "-flvflags", "add_keyframe_index", "-f", "flv", f"file:{tmp}"]
    run(cmd, 3600)
    tmp.rename(path)


class Media:
    """Programmes under MEDIA_ROOT/video/ID.flv, made on first use."""

    def __init__(self, quick):
        self.dir = MEDIA_ROOT
        (self.dir / "video").mkdir(parents=True, exist_ok=True)
        self.clip = self.dir / ("clip-quick.flv" if quick else "clip.flv")
        make_clip(self.clip, 4 if quick else 20)

    def programme(self, megabytes, number=1):
        ident = f"mittaus-{megabytes}mb-{number}"
        path = self.dir / "video" / f"{ident}.flv"
        if not path.exists():
            log(f"making {path.name}")
            make_programme(self.clip, path, megabytes, f"Mittaus {megabytes} MB nro {number}")
        return ident, path

    def kind(self, name, quick, seconds=None):
        """(page kind, ident, path) of a programme of the kind `name` (see
        KINDS), of its own length or `seconds` long; "looped" is the looped
        clip of the tool's large size."""
        recipe = KINDS[name]
        seconds = seconds or recipe["seconds"][1 if quick else 0]
        ident = f"mittaus-{name}-{seconds}s"
        folder = self.dir / recipe["kind"]
        folder.mkdir(parents=True, exist_ok=True)
        path = folder / f"{ident}.flv"
        if not path.exists():
            log(f"making {recipe['kind']}/{path.name}")
            make_kind(path, recipe, seconds, f"Mittaus {name} {seconds} s")
        return recipe["kind"], ident, path

    def kind_of_size(self, name, megabytes):
        """A programme of the kind `name` (see KINDS) long enough to be about
        `megabytes` MB at its bit rates."""
        recipe = KINDS[name]
        bits = sum(int(r[:-1]) * (1_000_000 if r[-1] == "M" else 1000)
                   for r in (recipe["video_rate"], recipe["audio_rate"]) if r)
        return self.kind(name, False, math.ceil(megabytes * 8e6 / bits))
