/*
 * Turns the command line into an Options value and takes the two server addresses apart, giving a
 * failure back as text in an error field and not as an exception. One table, optionRules, drives
 * the reading: it says which field an option sets, which numbers it allows and whether it is
 * required, and the usage text takes the connection bounds from it. parseArguments stores address
 * options as plain text; their form is looked at in parsePageAddress and parseRtmpAddress, which
 * share parseServerAddress and parseHostPort. A caller has to look at error first, since other
 * fields may already be filled when it is set.
 */
#include "arguments.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>

namespace rtmptool {

namespace {

// Plain ranges in place of std::isalnum: the answer does not depend on the locale, and a negative
// char needs no cast.
bool isAsciiAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A whole decimal number in [low, high]; no sign, blanks or other text.
bool parseNumber(const std::string &text, long low, long high, long &value)
{
    // strtol would read an empty text as 0 without an error, so it is refused here.
    if (text.empty() || text.size() > 12)
        return false;
    for (char c : text) {
        // strtol itself would accept leading blanks, a sign and trailing text; with digits alone
        // let through, it reads the whole text. Leading zeros pass, so "007" is 7.
        if (c < '0' || c > '9')
            return false;
    }
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (errno != 0 || v < low || v > high)
        return false;
    // Written on success only: after a failure the caller's variable is as it was.
    value = v;
    return true;
}

struct HostPort
{
    std::string host;
    int port = 0; // 0: none given
    // Set at the very end of parseHostPort, so each early return there means failure, even when
    // host is already filled.
    bool ok = false;
    // The host was fine but what follows its colon is no port.
    bool badPort = false;
    // What stood in place of the port, made printable for the error message; empty for a bare
    // "host:".
    std::string portText;
};

// HOST[:PORT], HOST being a name or IPv4 address (letters, digits, ".", "-",
// "_") or an IPv6 address in brackets.
HostPort parseHostPort(const std::string &text)
{
    HostPort result;
    std::string rest;
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find(']');
        // No closing bracket, or nothing between the two, as in "[]".
        if (close == std::string::npos || close == 1)
            return result;
        for (std::size_t i = 1; i < close; ++i) {
            const char c = text[i];
            // Checks the characters only, not that they form an IPv6 address. The cast is needed
            // because isxdigit is undefined for a negative char.
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
                return result;
        }
        result.host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
    } else {
        const auto colon = text.find(':');
        // Without a colon the count is npos, which takes the whole text as the host.
        result.host = text.substr(0, colon);
        if (result.host.empty())
            return result;
        for (char c : result.host) {
            if (!(isAsciiAlnum(c) || c == '.' || c == '-' || c == '_'))
                return result;
        }
        // The colon stays at the front of rest, as it does after a bracketed host, so both forms
        // go through the same port check below.
        rest = colon == std::string::npos ? std::string() : text.substr(colon);
    }
    if (!rest.empty()) {
        long port = 0;
        // Reachable after a bracket only, as in "[::1]80"; this counts as a bad host, not a bad
        // port.
        if (rest[0] != ':')
            return result;
        if (!parseNumber(rest.substr(1), 1, 65535, port)) {
            // The host is fine: the message names what is wrong.
            result.badPort = true;
            // At most 12 characters are quoted, with blanks, control characters and non-ASCII
            // bytes shown as "?", so that the message stays on one short line.
            for (char c : rest.substr(1, 12))
                result.portText += (c > ' ' && c < 0x7f) ? c : '?';
            return result;
        }
        result.port = static_cast<int>(port);
    }
    result.ok = true;
    return result;
}

// SCHEME HOST[:PORT]/PATH: what both addresses of the command line share,
// so that they are read alike; what the path must hold is each address's own
// rule. A failure is `expected` and its reason; the reason for another scheme
// is the caller's to give.
struct ServerAddress
{
    HostPort server;
    std::string path;
    std::string error;
};

ServerAddress parseServerAddress(const std::string &address, const std::string &scheme,
                                 const std::string &expected, const std::string &otherScheme)
{
    ServerAddress result;
    if (address.compare(0, scheme.size(), scheme) != 0) {
        result.error = expected + " (" + otherScheme + ")";
        return result;
    }
    const std::string rest = address.substr(scheme.size());
    const auto slash = rest.find('/');
    if (slash != std::string::npos)
        result.server = parseHostPort(rest.substr(0, slash));
    // Also the way out when there is no slash: the server was then never parsed and its ok is
    // still false, which gives the "no valid host" reason.
    if (!result.server.ok) {
        const HostPort &server = result.server;
        if (!server.badPort)
            result.error = expected + " (no valid host)";
        else
            result.error = expected + " (no valid port" +
                           (server.portText.empty() ? std::string() : " " + server.portText) +
                           "; it is a number from 1 to 65535)";
        return result;
    }
    // An ok server means a slash was found, so slash is not npos here. The path may be empty.
    result.path = rest.substr(slash + 1);
    return result;
}

// An option that takes a value: the field it sets and, for a number, the
// numbers it allows. The order is the usage text's, and the first required
// option missing is named in it.
struct OptionRule
{
    const char *name;
    // Exactly one of text and number is set in each row; setOption tests text first and uses
    // number otherwise.
    std::string Options::*text; // or else a number into `number`
    int Options::*number;
    long least;
    long most;        // INT_MAX: none but the field's own
    const char *unit; // of the number, in its error: " of seconds"
    bool required;
};

// Upper bounds must not exceed INT_MAX, because setOption narrows the number to int. A new row
// needs no other change to be parsed, but usageText has to be extended by hand.
constexpr OptionRule optionRules[] = {
    {"--rtmp", &Options::rtmpUrl, nullptr, 0, 0, "", true},
    {"--swfUrl", &Options::swfUrl, nullptr, 0, 0, "", true},
    {"--timeout", nullptr, &Options::timeoutSeconds, 1, 86400, " of seconds", true},
    {"--autoResume", nullptr, &Options::autoResume, 0, 1000, "", true},
    {"--pageUrl", &Options::pageUrl, nullptr, 0, 0, "", true},
    {"--buffer", nullptr, &Options::bufferMs, 100, INT_MAX, " of milliseconds", false},
    {"--connections", nullptr, &Options::connections, 1, 4, "", false},
};

// The result points into optionRules, which lets parseArguments work out the row's index from it.
// Null means the name is unknown.
const OptionRule *findRule(const std::string &name)
{
    for (const OptionRule &rule : optionRules) {
        if (name == rule.name)
            return &rule;
    }
    return nullptr;
}

// "--name=value" is "--name" with that value; anything else is a name alone.
struct NamedValue
{
    std::string name;
    std::string value;
    bool haveValue = false;
};

NamedValue splitNameValue(const std::string &arg)
{
    const auto eq = arg.find('=');
    if (arg.rfind("--", 0) != 0 || eq == std::string::npos)
        return {arg, {}, false};
    // "--timeout=" has an empty value but still counts as having one, so the next argument is not
    // taken for it.
    return {arg.substr(0, eq), arg.substr(eq + 1), true};
}

// Empty, or why `value` is not one the option takes.
std::string setOption(const OptionRule &rule, const std::string &value, Options &options)
{
    if (rule.text) {
        options.*rule.text = value;
        return {};
    }
    // With "--timeout 0" the message reads: --timeout needs a whole number of seconds from 1 to
    // 86400, not "0". For --buffer the range ends in "from 100 on".
    long number = 0;
    if (!parseNumber(value, rule.least, rule.most, number)) {
        const std::string range = rule.most == INT_MAX ? " on" : " to " + std::to_string(rule.most);
        return std::string(rule.name) + " needs a whole number" + rule.unit + " from " +
               std::to_string(rule.least) + range + ", not \"" + value + "\"";
    }
    options.*rule.number = static_cast<int>(number);
    return {};
}

// The array's size is part of the parameter type, so a caller's flags must match the table row for
// row.
std::string firstMissing(const bool (&seen)[std::size(optionRules)])
{
    for (std::size_t i = 0; i < std::size(optionRules); ++i) {
        if (optionRules[i].required && !seen[i])
            return std::string("option ") + optionRules[i].name + " is missing";
    }
    return {};
}

} // namespace

std::string usageText()
{
    // The bounds and defaults come from where the options are read.
    const Options defaults;
    // Dereferenced without a null check, so the table must keep a row of this name.
    const OptionRule &connections = *findRule("--connections");
    return "Usage: rtmpdump-rivu --rtmp URL --swfUrl URL --timeout SECONDS\n"
           "                     --autoResume COUNT --pageUrl ADDRESS\n"
           "\n"
           "Saves one programme from an RTMP server into the working directory as\n"
           "TITLE-ID.flv (the title from the stream's metadata; ID alone without one).\n"
           "An existing file is never overwritten: a free name such as TITLE-ID (2).flv\n"
           "is chosen. While the download runs the file is NAME.flv.part.\n"
           "\n"
           "A retry continues where the last attempt stopped: a NAME.flv.part of the\n"
           "same programme left by an earlier run is checked against the record that\n"
           "run kept of what it saved (checksums, in an extended attribute) and cut\n"
           "back to where it checks out, then against the stream (its metadata, its\n"
           "keyframes against the keyframe index), cut back to its last whole tag and\n"
           "continued as after a broken connection (each stretch that a connection of\n"
           "that run saved, from its own end). A part that does not check out,\n"
           "one with other names (hard links) and one that another run is saving into\n"
           "(each run locks its part) are left as they are; the next free name is\n"
           "taken instead.\n"
           "\n"
           "  --rtmp URL          the RTMP application, rtmp://HOST[:PORT]/APP\n"
           "  --swfUrl URL        address of the player, sent to the server\n"
           "  --timeout SECONDS   no data for this long counts as a broken connection;\n"
           "                      it also bounds connecting\n"
           "  --autoResume COUNT  after a broken connection, connect again and resume\n"
           "                      where the saved part ends, up to COUNT times\n"
           "  --pageUrl ADDRESS   the programme page, http://HOST/video/ID or\n"
           "                      http://HOST/audio/ID; plays the stream video/ID or\n"
           "                      audio/ID of the application\n"
           "  --help              print this text\n"
           "\n"
           "Testing aid:\n"
           "  --buffer MS         how far ahead of playback the server may send, in\n"
           "                      milliseconds (default " +
           std::to_string(defaults.bufferMs) +
           ": as fast as it can)\n"
           "  --connections N     fetch a long programme over up to N connections at once,\n"
           "                      " +
           std::to_string(connections.least) + " to " + std::to_string(connections.most) +
           " (default " + std::to_string(defaults.connections) +
           ")\n"
           "  --keep-connections  keep them all even where they do not make the download\n"
           "                      faster\n"
           "\n"
           "Progress goes to standard error as \"KB kB / SECONDS sec (PERCENT%)\" records,\n"
           "each ended by a carriage return; failures as \"ERROR: \" and the reason.\n"
           "Exit code: 0 when the whole programme was saved, 1 on failure, 2 when the\n"
           "download is incomplete (the part saved so far stays as NAME.flv.part).\n";
}

ParsedArguments parseArguments(const std::vector<std::string> &args)
{
    ParsedArguments result;
    bool seen[std::size(optionRules)] = {};
    for (std::size_t i = 0; i < args.size(); ++i) {
        // A flag is the whole argument, and may come again.
        if (args[i] == "--help" || args[i] == "-h") {
            // Reading goes on after the flag, so a later bad argument still sets error alongside
            // help.
            result.help = true;
            continue;
        }
        if (args[i] == "--keep-connections") {
            result.options.keepConnections = true;
            continue;
        }
        const NamedValue given = splitNameValue(args[i]);
        const OptionRule *rule = findRule(given.name);
        if (!rule) {
            result.error = "unknown argument \"" + args[i] + "\"";
            return result;
        }
        // A reference into seen, so setting it below marks this row for the duplicate check and
        // for firstMissing.
        bool &once = seen[std::size_t(rule - optionRules)];
        if (once) {
            result.error = "option " + given.name + " given more than once";
            return result;
        }
        once = true;
        std::string value = given.value;
        if (!given.haveValue) {
            if (i + 1 >= args.size()) {
                result.error = "option " + given.name + " needs a value";
                return result;
            }
            // The next argument is the value whatever it looks like, even if it begins with "--".
            // Moving i on keeps the loop from reading it again as an option.
            value = args[++i];
        }
        result.error = setOption(*rule, value, result.options);
        if (!result.error.empty())
            return result;
    }
    // A request for help alone is usable, so missing options are not reported with it.
    if (!result.help)
        result.error = firstMissing(seen);
    return result;
}

PageAddress parsePageAddress(const std::string &address)
{
    PageAddress result;
    const std::string expected =
        "a programme page address must be http://HOST/video/ID or http://HOST/audio/ID, "
        "ID made of letters, digits, \"-\" and \"_\"";
    // Host and port must be well formed, but neither is kept: the result holds only kind and ID.
    const ServerAddress parts =
        parseServerAddress(address, "http://", expected, "it does not begin with http://");
    if (!parts.error.empty()) {
        result.error = parts.error;
        return result;
    }
    // "video/abc-1" splits into the kind "video" and the ID "abc-1". Without a slash the kind
    // stays empty and is refused, so slash is valid once the kind has passed.
    const auto slash = parts.path.find('/');
    const std::string kind =
        slash == std::string::npos ? std::string() : parts.path.substr(0, slash);
    if (kind != "video" && kind != "audio") {
        result.error = expected + " (the kind is not video or audio)";
        return result;
    }
    // Everything after the first slash, so "video/a/b" gives "a/b", which the character check
    // refuses, as it does a query or a trailing slash.
    const std::string id = parts.path.substr(slash + 1);
    bool idOk = !id.empty();
    for (char c : id) {
        if (!(isAsciiAlnum(c) || c == '-' || c == '_'))
            idOk = false;
    }
    if (!idOk) {
        result.error = expected + " (no valid ID after /" + kind + "/)";
        return result;
    }
    result.kind = kind;
    result.id = id;
    return result;
}

RtmpAddress parseRtmpAddress(const std::string &address)
{
    RtmpAddress result;
    const std::string expected = "the --rtmp address must be rtmp://HOST[:PORT]/APP";
    const ServerAddress parts =
        parseServerAddress(address, "rtmp://", expected, "only plain rtmp:// is supported");
    if (!parts.error.empty()) {
        result.error = parts.error;
        return result;
    }
    std::string app = parts.path;
    // Trailing slashes are dropped: "live//" becomes "live", and a path of slashes alone ends up
    // empty and is refused. Slashes inside the name stay.
    while (!app.empty() && app.back() == '/')
        app.pop_back();
    bool appOk = !app.empty();
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, are not taken for values below a
    // blank and refused.
    for (unsigned char c : app) {
        if (c <= ' ' || c == 0x7f || c == '?' || c == '#')
            appOk = false;
    }
    if (!appOk) {
        result.error = expected + " (no valid application name)";
        return result;
    }
    result.host = parts.server.host;
    // 0 means that no port was given, as parseHostPort accepts only 1 to 65535; the default in
    // RtmpAddress then stands.
    if (parts.server.port)
        result.port = parts.server.port;
    result.app = app;
    return result;
}

} // namespace rtmptool
