#pragma once

#include <cstdio>
#include <cstdlib>

// A broken rule names itself before the abort that libFuzzer reports.
#define require(condition)                                                                         \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "broken: %s (line %d)\n", #condition, __LINE__);                  \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)
