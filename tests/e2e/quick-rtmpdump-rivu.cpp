// Stands in for rtmpdump-rivu on PATH and runs the real tool with the
// program's own arguments, but for "--timeout 2 --autoResume 1" in place of
// the program's timeout and resume count. A server gone for good then ends
// the download as incomplete within seconds instead of the minutes that the
// program's values give, so that a test can press "Tallenna" again after it.
// Everything else, the tool's output and exit code included, is the real
// tool's.
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

int main(int argc, char *argv[])
{
    static char tool[] = RIVU_REAL_TOOL;
    static char timeout[] = "2";
    static char resumes[] = "1";
    std::vector<char *> args{tool};
    for (int i = 1; i < argc; ++i) {
        args.push_back(argv[i]);
        if (i + 1 < argc && std::strcmp(argv[i], "--timeout") == 0)
            args.push_back(timeout), ++i;
        else if (i + 1 < argc && std::strcmp(argv[i], "--autoResume") == 0)
            args.push_back(resumes), ++i;
    }
    args.push_back(nullptr);
    // The same process goes on as the tool, so it is the program's child and
    // keeps the command name rtmpdump-rivu.
    execv(tool, args.data());
    std::perror("ERROR: cannot run " RIVU_REAL_TOOL);
    return 1;
}
