#include "metadata.h"

#include <cmath>
#include <cstring>

namespace rtmptool {

namespace {

// AMF0 type markers.
enum : std::uint8_t
{
    Number = 0x00,
    Boolean = 0x01,
    String = 0x02,
    Object = 0x03,
    Null = 0x05,
    Undefined = 0x06,
    Reference = 0x07,
    EcmaArray = 0x08,
    ObjectEnd = 0x09,
    StrictArray = 0x0a,
    Date = 0x0b,
    LongString = 0x0c,
};

// A bounds-checked reader over one AMF0 body. Every read fails (ok = false)
// instead of reading past the end, and the depth of nesting is bounded so a
// hostile body cannot exhaust the stack.
class Reader
{
public:
    Reader(const std::uint8_t *data, std::size_t size) : p(data), end(data + size) {}

    bool ok = true;

    bool atEnd() const { return p >= end; }

    std::uint8_t u8()
    {
        if (!need(1))
            return 0;
        return *p++;
    }
    std::uint32_t u16()
    {
        if (!need(2))
            return 0;
        const std::uint32_t v = (std::uint32_t(p[0]) << 8) | p[1];
        p += 2;
        return v;
    }
    std::uint32_t u32()
    {
        if (!need(4))
            return 0;
        const std::uint32_t v = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                                (std::uint32_t(p[2]) << 8) | p[3];
        p += 4;
        return v;
    }
    double number()
    {
        if (!need(8))
            return 0;
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i)
            bits = (bits << 8) | p[i];
        p += 8;
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    std::string bytes(std::size_t n)
    {
        if (!need(n))
            return {};
        std::string s(reinterpret_cast<const char *>(p), n);
        p += n;
        return s;
    }
    std::string shortString() { return bytes(u16()); }

    // One value: what the caller wants of it goes through the callbacks.
    struct Value
    {
        std::uint8_t type = Undefined;
        double number = 0;
        bool boolean = false;
        std::string string;
    };

    // Reads one value; objects and arrays are walked and their members
    // handed to onMember(name, value, depth) as the walk goes.
    template <typename F> Value value(int depth, const std::string &path, F &onMember)
    {
        Value v;
        v.type = u8();
        if (!ok)
            return v;
        switch (v.type) {
        case Number:
            v.number = number();
            break;
        case Boolean:
            v.boolean = u8() != 0;
            break;
        case String:
            v.string = shortString();
            break;
        case LongString:
            v.string = bytes(u32());
            break;
        case Null:
        case Undefined:
            break;
        case Reference:
            u16();
            break;
        case Date:
            number();
            u16();
            break;
        case EcmaArray:
            u32(); // approximate count; the members end with an object end
            [[fallthrough]];
        case Object:
            members(depth + 1, path, onMember);
            break;
        case StrictArray: {
            const std::uint32_t count = u32();
            if (depth > 16) {
                ok = false;
                break;
            }
            for (std::uint32_t i = 0; ok && i < count; ++i) {
                const Value item = value(depth + 1, path + "[]", onMember);
                onMember(path + "[]", item);
            }
            break;
        }
        default:
            ok = false; // AMF3 and other markers are not expected in metadata
        }
        return v;
    }

    template <typename F> void members(int depth, const std::string &path, F &onMember)
    {
        if (depth > 16) {
            ok = false;
            return;
        }
        while (ok) {
            const std::string name = shortString();
            if (!ok)
                return;
            if (name.empty() && !atEnd() && *p == ObjectEnd) {
                ++p;
                return;
            }
            const std::string memberPath = path.empty() ? name : path + "." + name;
            const Value v = value(depth, memberPath, onMember);
            if (ok)
                onMember(memberPath, v);
        }
    }

private:
    bool need(std::size_t n)
    {
        if (!ok || static_cast<std::size_t>(end - p) < n) {
            ok = false;
            return false;
        }
        return true;
    }

    const std::uint8_t *p;
    const std::uint8_t *end;
};

std::string firstString(Reader &r)
{
    if (r.u8() != String)
        return {};
    return r.shortString();
}

} // namespace

bool plausibleIndex(const std::vector<double> &times, const std::vector<double> &positions,
                    std::uint64_t fileSize)
{
    if (times.empty() || times.size() != positions.size())
        return false;
    // All at one time, the index says nothing of where a time is: a
    // resume or a stretch would start at the programme's start.
    if (times.size() > 1 && times.front() == times.back())
        return false;
    for (std::size_t i = 0; i < times.size(); ++i) {
        const double t = times[i], pos = positions[i];
        if (!(t >= 0 && t < mostIndexSeconds) || (i > 0 && t < times[i - 1]))
            return false;
        // Whole bytes, rising, inside the stated file: compared as they are
        // kept.
        if (!(pos >= 0 && pos < double(mostFileBytes)) ||
            (i > 0 && std::uint64_t(pos) <= std::uint64_t(positions[i - 1])) ||
            (fileSize && std::uint64_t(pos) >= fileSize))
            return false;
    }
    return true;
}

namespace {

// What an onMetaData message says, member by member as it is read.
struct MetaDataMembers
{
    StreamInfo info;
    bool videoFlag = false;
    bool audioFlag = false;
    std::vector<double> times;
    std::vector<double> positions;
};

bool isText(const Reader::Value &v)
{
    return v.type == String || v.type == LongString;
}

// The members the tool takes, by their path in the message, each with the
// values it takes of it: a value of another type, or one that no programme
// can have, counts as not given. A codec id of any kind tells the stream is
// there.
struct MemberRule
{
    const char *path;
    void (*take)(MetaDataMembers &, const Reader::Value &);
};

const MemberRule memberRules[] = {
    {"title",
     [](MetaDataMembers &m, const Reader::Value &v) {
         if (isText(v))
             m.info.title = v.string;
     }},
    {"duration",
     [](MetaDataMembers &m, const Reader::Value &v) {
         if (v.type == Number && v.number >= leastDurationSeconds &&
             v.number <= mostDurationSeconds)
             m.info.durationSeconds = v.number;
     }},
    {"hasVideo",
     [](MetaDataMembers &m, const Reader::Value &v) {
         if (v.type == Boolean)
             m.videoFlag = v.boolean;
     }},
    {"hasAudio",
     [](MetaDataMembers &m, const Reader::Value &v) {
         if (v.type == Boolean)
             m.audioFlag = v.boolean;
     }},
    {"videocodecid",
     [](MetaDataMembers &m, const Reader::Value &) {
         m.videoFlag = true;
     }},
    {"audiocodecid",
     [](MetaDataMembers &m, const Reader::Value &) {
         m.audioFlag = true;
     }},
    {"keyframes.times[]",
     [](MetaDataMembers &m, const Reader::Value &v) {
         if (v.type == Number)
             m.times.push_back(v.number);
     }},
    {"keyframes.filepositions[]",
     [](MetaDataMembers &m, const Reader::Value &v) {
         if (v.type == Number)
             m.positions.push_back(v.number);
     }},
    {"filesize",
     [](MetaDataMembers &m, const Reader::Value &v) {
         if (v.type == Number && v.number >= 1 && v.number <= double(mostFileBytes))
             m.info.fileSize = static_cast<std::uint64_t>(v.number);
     }},
};

void takeMember(MetaDataMembers &members, const std::string &path, const Reader::Value &v)
{
    for (const MemberRule &rule : memberRules) {
        if (path == rule.path) {
            rule.take(members, v);
            return;
        }
    }
}

// Times and positions belong together pairwise. The tool splits the
// programme and checks what it saves by the index, so an index that no
// server's file can have is not used at all: one that would be believed
// sends the tool fetching again what it cannot get right.
void useIndex(const std::vector<double> &times, const std::vector<double> &positions,
              StreamInfo &info)
{
    if (!plausibleIndex(times, positions, info.fileSize))
        return;
    for (std::size_t i = 0; i < times.size(); ++i) {
        info.keyframeMs.push_back(static_cast<std::uint32_t>(std::llround(times[i] * 1000)));
        info.keyframePositions.push_back(static_cast<std::uint64_t>(positions[i]));
    }
}

} // namespace

std::string messageName(const std::uint8_t *data, std::size_t size)
{
    Reader r(data, size);
    const std::string name = firstString(r);
    return r.ok ? name : std::string();
}

StreamInfo parseMetaData(const std::uint8_t *data, std::size_t size)
{
    Reader r(data, size);
    if (firstString(r) != "onMetaData" || !r.ok)
        return {};
    MetaDataMembers members;
    members.info.valid = true;
    auto onMember = [&members](const std::string &path, const Reader::Value &v) {
        takeMember(members, path, v);
    };
    r.value(0, std::string(), onMember);
    members.info.hasVideo = members.videoFlag;
    members.info.hasAudio = members.audioFlag;
    useIndex(members.times, members.positions, members.info);
    return members.info;
}

StatusInfo parseStatus(const std::uint8_t *data, std::size_t size, bool command)
{
    StatusInfo status;
    Reader r(data, size);
    status.name = firstString(r);
    if (!r.ok)
        return status;
    auto onMember = [&](const std::string &path, const Reader::Value &v) {
        if (v.type != String && v.type != LongString)
            return;
        if (path == "code")
            status.code = v.string;
        else if (path == "description")
            status.description = v.string;
    };
    if (command) {
        // A command: name, transaction id, command object (usually null),
        // then the information object.
        auto ignore = [](const std::string &, const Reader::Value &) {
        };
        r.value(0, std::string(), ignore);
        r.value(0, std::string(), ignore);
    }
    // Only the members of the information object itself count: the walk
    // hands nested members over with a dotted path, which never equals
    // "code" or "description".
    r.value(0, std::string(), onMember);
    return status;
}

} // namespace rtmptool
