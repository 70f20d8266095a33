#pragma once

// What the stand-ins for rtmpdump-rivu share: each is named like the tool and
// found first on PATH in the tests that want it, and goes on as the real tool
// (RIVU_REAL_TOOL) with the program's own arguments changed in one way of its
// own. Everything else, the tool's output and exit code included, is the real
// tool's.
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace StandIn {

// An option whose value the stand-in replaces; `required` when the program
// always gives it, so that a change of the program's arguments is noticed
// here instead of making the stand-in a plain copy of the tool.
struct Replace
{
    const char *option;
    const char *value;
    bool required;
};

inline int runRealTool(int argc, char *argv[], const std::vector<Replace> &replaced,
                       const std::vector<const char *> &appended = {})
{
    std::vector<const char *> args{RIVU_REAL_TOOL};
    std::vector<bool> found(replaced.size(), false);
    for (int i = 1; i < argc; ++i) {
        args.push_back(argv[i]);
        for (size_t r = 0; r < replaced.size(); ++r) {
            if (i + 1 < argc && std::strcmp(argv[i], replaced[r].option) == 0) {
                args.push_back(replaced[r].value);
                found[r] = true;
                ++i;
                break;
            }
        }
    }
    for (size_t r = 0; r < replaced.size(); ++r) {
        if (replaced[r].required && !found[r]) {
            std::fprintf(stderr, "ERROR: the program gave the tool no %s to replace\n",
                         replaced[r].option);
            return 1;
        }
    }
    args.insert(args.end(), appended.begin(), appended.end());
    args.push_back(nullptr);
    // The same process goes on as the tool, so it is the program's child and
    // keeps the command name rtmpdump-rivu.
    execv(RIVU_REAL_TOOL, const_cast<char *const *>(args.data()));
    std::perror("ERROR: cannot run " RIVU_REAL_TOOL);
    return 1;
}

} // namespace StandIn
