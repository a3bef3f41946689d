// Saves a state file over and over until it is killed, for state_file_test's
// kill -9 rounds: "saved" on stdout after the first save, so that the test
// kills a process that is saving.

#include <iostream>
#include <string>

#include "app/state_file.h"
#include "base/log_text.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        log_line(std::cerr, "usage: state_saver_probe FOLDER");
        return 2;
    }
    std::string error;
    const std::optional<StateFile> file = StateFile::open(argv[1], error);
    if (!file) {
        log_line(std::cerr, error);
        return 2;
    }
    std::string notice;
    SavedState state = file->load(notice);
    if (!notice.empty()) {
        log_line(std::cerr, notice);
        return 3;
    }
    // A full day of history, as a long-running miner saves it.
    state.day = {60, 1'700'000'040, std::vector<double>(1440, 123456.789)};
    for (bool first = true;; first = false) {
        ++state.accepted;
        if (!file->save(state, error)) {
            log_line(std::cerr, error);
            return 4;
        }
        if (first)
            log_line(std::cout, "saved");
    }
}
