// Stands in for rtmpdump-rivu on PATH and runs the real tool with the
// program's own arguments, only the value of "--timeout" replaced by
// RIVU_TOOL_TIMEOUT seconds. The program always gives the tool 60 s, and a
// test of what happens when a link stays silent longer than that, or when the
// server stays away for all of the resume attempts (five times the timeout),
// would wait minutes; with a short timeout the same code paths of the tool
// run in seconds. Everything else, the tool's output and exit code included,
// is the real tool's. Built with RIVU_TOOL_AUTORESUME, it also replaces the
// value of "--autoResume", so that a server gone for good ends the download
// as incomplete within seconds (a test can then press "Tallenna" again).
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

int main(int argc, char *argv[])
{
    static char tool[] = RIVU_REAL_TOOL;
    static char timeout[] = RIVU_TOOL_TIMEOUT;
#ifdef RIVU_TOOL_AUTORESUME
    static char resumes[] = RIVU_TOOL_AUTORESUME;
#endif
    std::vector<char *> args{tool};
    bool replaced = false;
    for (int i = 1; i < argc; ++i) {
        args.push_back(argv[i]);
        if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            args.push_back(timeout);
            ++i;
            replaced = true;
        }
#ifdef RIVU_TOOL_AUTORESUME
        else if (std::strcmp(argv[i], "--autoResume") == 0 && i + 1 < argc) {
            args.push_back(resumes);
            ++i;
        }
#endif
    }
    if (!replaced) {
        std::fputs("ERROR: the program gave the tool no --timeout to replace\n", stderr);
        return 1;
    }
    args.push_back(nullptr);
    // The same process goes on as the tool, so it is the program's child and
    // keeps the command name rtmpdump-rivu.
    execv(tool, args.data());
    std::perror("ERROR: cannot run " RIVU_REAL_TOOL);
    return 1;
}
