#pragma once

#include <cstdint>
#include <string>

// The pool's answer to one submitted share, as the console reports it.
struct ShareVerdict {
    bool accepted = false;
    uint64_t accepted_count = 0;  // verdicts so far, this one included
    uint64_t rejected_count = 0;
    double difficulty = 0;  // the pool difficulty the share was sent at
    std::string job_id;
    std::string reason;  // the pool's words for a rejection
};
