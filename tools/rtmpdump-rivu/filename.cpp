#include "filename.h"

#include <cstdint>

namespace rtmptool {

namespace {

// Length in bytes of the UTF-8 sequence at text[i], or 0 when the bytes there
// are not a valid, shortest-form sequence of a character up to U+10FFFF
// (surrogates excluded). Sets cp to the character.
std::size_t utf8Sequence(const std::string &text, std::size_t i, std::uint32_t &cp)
{
    const auto byte = [&](std::size_t k) {
        return static_cast<unsigned char>(text[k]);
    };
    const unsigned char b0 = byte(i);
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xe0) == 0xc0) {
        len = 2, cp = b0 & 0x1f, min = 0x80;
    } else if ((b0 & 0xf0) == 0xe0) {
        len = 3, cp = b0 & 0x0f, min = 0x800;
    } else if ((b0 & 0xf8) == 0xf0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > text.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return len;
}

bool forbiddenInFileName(std::uint32_t cp)
{
    if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f))
        return true; // control characters
    switch (cp) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
        return true;
    default:
        return false;
    }
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string trimmed(const std::string &s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

// The longest prefix of text (valid UTF-8) of at most maxBytes bytes that
// ends at a character boundary.
std::string cutUtf8(const std::string &text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    std::size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
        --end;
    return text.substr(0, end);
}

} // namespace

std::string safeTitle(const std::string &title)
{
    // Blanks around the title go first, so that a title framed by line
    // breaks does not turn into "_Title_".
    const std::string in = trimmed(title);
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        std::uint32_t cp = 0;
        const std::size_t len = utf8Sequence(in, i, cp);
        if (len == 0) {
            out += '_';
            ++i;
            continue;
        }
        if (forbiddenInFileName(cp))
            out += '_';
        else
            out.append(in, i, len);
        i += len;
    }
    out = trimmed(out);
    for (char &c : out) {
        if (c != '.')
            break;
        c = '_';
    }
    return out;
}

std::string savedFileName(const std::string &title, const std::string &id, int copyNumber)
{
    std::string tail = ".flv";
    if (copyNumber > 1)
        tail = " (" + std::to_string(copyNumber) + ")" + tail;
    // The ID only holds ASCII letters, digits, "-" and "_"; it is cleaned
    // anyway so that no caller can smuggle a path into the name.
    std::string safeId = safeTitle(id);
    if (safeId.size() + tail.size() > maxFileNameBytes)
        safeId = cutUtf8(safeId, maxFileNameBytes - tail.size());

    const std::string safe = safeTitle(title);
    if (safe.empty() || safeId.size() + 1 + tail.size() >= maxFileNameBytes)
        return safeId + tail;
    const std::size_t room = maxFileNameBytes - safeId.size() - 1 - tail.size();
    std::string cut = trimmed(cutUtf8(safe, room));
    if (cut.empty())
        return safeId + tail;
    return cut + "-" + safeId + tail;
}

} // namespace rtmptool
