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

// "[share] accepted 17/17, difficulty 0.0043, job 1", or "[share] rejected 1/18, ...: reason";
// the word in green or red when colour is on.
std::string verdict_line(const ShareVerdict& verdict, bool colour);
