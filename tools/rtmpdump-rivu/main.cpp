// rtmpdump-rivu: saves one programme from the service's RTMP server.
#include "arguments.h"
#include "download.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

void onSignal(int)
{
    rtmptool::Download::interrupt();
}

} // namespace

int main(int argc, char **argv)
{
    using namespace rtmptool;
    const ParsedArguments parsed = parseArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.help) {
        std::fputs(usageText().c_str(), stdout);
        return ExitComplete;
    }
    if (!parsed.error.empty()) {
        std::fputs(usageText().c_str(), stderr);
        std::fprintf(stderr, "ERROR: %s\n", printable(parsed.error).c_str());
        return ExitFailed;
    }
    const Options &options = parsed.options;
    // Both addresses are checked before any connection is made.
    const PageAddress page = parsePageAddress(options.pageUrl);
    if (!page.error.empty()) {
        std::fprintf(stderr, "ERROR: %s; got \"%s\"\n", page.error.c_str(),
                     printable(options.pageUrl).c_str());
        return ExitFailed;
    }
    const RtmpAddress server = parseRtmpAddress(options.rtmpUrl);
    if (!server.error.empty()) {
        std::fprintf(stderr, "ERROR: %s; got \"%s\"\n", server.error.c_str(),
                     printable(options.rtmpUrl).c_str());
        return ExitFailed;
    }

    // A write to a connection the server has closed must be an error to
    // handle, not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Past a file size limit, as on a full disk, a write fails and the part
    // is kept, cut back to a whole tag.
    std::signal(SIGXFSZ, SIG_IGN);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocked read must return
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaction(s, &action, nullptr);

    Download download(options, page, server);
    return download.run();
}
