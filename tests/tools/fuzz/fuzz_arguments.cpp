// libFuzzer target for the tool's command line: the arguments, both
// addresses and the file name made of a title from the stream. The input is
// the arguments separated by zero bytes; after an empty one, the rest is a
// title. Besides crashes and sanitizer reports it catches an accepted
// address whose parts break their rules, an error without a message, and a
// file name that could leave the working directory or hide there.
#include "arguments.h"
#include "filename.h"
#include "fuzzrequire.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace rtmptool;

namespace {

bool hostCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == ':';
}

// The arguments, separated by zero bytes, then after an empty one a title.
void splitInput(const std::uint8_t *data, std::size_t size, std::vector<std::string> &args,
                std::string &title)
{
    std::string current;
    bool inTitle = false;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (inTitle) {
            title += c;
        } else if (c == '\0') {
            if (current.empty())
                inTitle = true;
            else
                args.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!inTitle && !current.empty())
        args.push_back(current);
}

// Each argument taken as either address: an accepted one keeps its parts'
// rules. The last programme ID accepted, for the file names.
std::string requireAddressRules(const std::vector<std::string> &args)
{
    std::string id = "1001";
    for (const std::string &address : args) {
        const RtmpAddress server = parseRtmpAddress(address);
        if (server.error.empty()) {
            require(server.port >= 1 && server.port <= 65535);
            require(!server.host.empty() && !server.app.empty());
            for (char c : server.host)
                require(hostCharacter(c));
            for (unsigned char c : server.app)
                require(c > ' ' && c != 0x7f && c != '?' && c != '#');
        } else {
            require(server.host.empty());
        }
        const PageAddress page = parsePageAddress(address);
        if (page.error.empty()) {
            require(page.kind == "video" || page.kind == "audio");
            require(!page.id.empty());
            for (char c : page.id)
                require(hostCharacter(c) && c != '.' && c != ':');
            id = page.id;
        }
    }
    return id;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::vector<std::string> args;
    std::string title;
    splitInput(data, size, args, title);

    const ParsedArguments parsed = parseArguments(args);
    if (parsed.error.empty() && !parsed.help) {
        const Options &o = parsed.options;
        require(o.timeoutSeconds >= 1 && o.timeoutSeconds <= 86400);
        require(o.autoResume >= 0 && o.autoResume <= 1000);
        require(o.bufferMs >= 100 && o.connections >= 1 && o.connections <= 4);
        // An empty value is given too; the addresses' own checks refuse it.
        require(!o.rtmpUrl.empty() || !parseRtmpAddress(o.rtmpUrl).error.empty());
        require(!o.pageUrl.empty() || !parsePageAddress(o.pageUrl).error.empty());
    }
    const std::string id = requireAddressRules(args);

    for (int copy : {1, 2, 1000}) {
        const std::string name = savedFileName(title, id, copy);
        require(!name.empty() && name.size() <= maxFileNameBytes);
        require(name.size() >= 4 && name.compare(name.size() - 4, 4, ".flv") == 0);
        // Inside the working directory, and no hidden file there.
        require(name.front() != '.');
        for (unsigned char c : name)
            require(c != '/' && c != '\\' && c >= 0x20 && c != 0x7f);
    }
    return 0;
}
