#pragma once

#include <cstdio>
#include <cstdlib>
#include <iostream>

// Like assert, but names the broken property and never compiles away.
#define FUZZ_CHECK(condition, what)                                                                  \
    do {                                                                                             \
        if (!(condition)) {                                                                          \
            std::fprintf(stderr, "%s:%d: fuzz check failed: %s (%s)\n", __FILE__, __LINE__, what, \
                         #condition);                                                                \
            std::abort();                                                                            \
        }                                                                                            \
    } while (false)

// The client and job builder log every step; formatting still runs, but
// writing it out would dominate the time per input.
inline void silence_logs() {
    std::cout.setstate(std::ios::failbit);
    std::cerr.setstate(std::ios::failbit);
}
