// A stand-in for the miner's threads around the stop machinery, run by
// shutdown_test: a "hashing" thread polls the stop request, the main thread
// waits for it. With "linger" it takes its time to finish after the stop, so
// that a second signal can be tried.

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "base/log_text.h"
#include "base/shutdown.h"

namespace {

bool stop_signals_blocked() {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool linger = argc > 1 && std::strcmp(argv[1], "linger") == 0;
    StopRequest stop;
    SignalWatcher watcher(stop);
    std::thread hashing([&stop] {
        log_line(std::cout, std::string("hashing thread blocks the stop signals: ") +
                                (stop_signals_blocked() ? "yes" : "no"));
        while (!stop.requested())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        log_line(std::cout, "hashing thread stopped");
    });
    log_line(std::cout, "ready");
    stop.wait();
    hashing.join();
    if (linger)
        std::this_thread::sleep_for(std::chrono::seconds(20));
    log_line(std::cout, "finished");
    return 0;
}
