// Stands in for rtmpdump-rivu on PATH and runs the real tool with the
// program's own arguments plus "--buffer 100". nginx sends a recorded stream
// only that far ahead of real time, so a download then takes about as long as
// the programme lasts: long enough for a test to catch several downloads
// running at once, or to stop the server in the middle of one. Everything
// else, the tool's output and exit code included, is the real tool's.
#include <cstdio>
#include <unistd.h>
#include <vector>

int main(int argc, char *argv[])
{
    static char tool[] = RIVU_REAL_TOOL;
    static char buffer[] = "--buffer";
    static char pace[] = "100";
    std::vector<char *> args{tool};
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(buffer);
    args.push_back(pace);
    args.push_back(nullptr);
    // The same process goes on as the tool, so it is the program's child and
    // keeps the command name rtmpdump-rivu.
    execv(tool, args.data());
    std::perror("ERROR: cannot run " RIVU_REAL_TOOL);
    return 1;
}
