/*
 * Checks a stop request between threads in this process, and the handling of SIGINT and SIGTERM in
 * a child process, since a signal that ends the process would end the test run too. The signal
 * tests follow the probe through its output: they wait for a known line, send a signal, then
 * compare the exit status and the text.
 */
#include "base/shutdown.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "support/child_process.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(StopRequest, WaitEndsWhenRequestedFromAnotherThread) {
    StopRequest stop;
    EXPECT_FALSE(stop.requested());
    // Without a request the wait runs out and returns false; below, the same call returns true
    // long before its 30 seconds are over.
    EXPECT_FALSE(stop.wait_for(milliseconds(10)));
    std::thread requester([&stop] {
        std::this_thread::sleep_for(milliseconds(20));
        stop.request();
    });
    EXPECT_TRUE(stop.wait_for(seconds(30)));
    EXPECT_TRUE(stop.requested());
    stop.wait();  // returns at once once requested
    requester.join();
}


TEST(SignalWatcher, FirstSignalStopsTheThreadsAndTheProcessEndsNormally) {
    for (const int signal_number : {SIGINT, SIGTERM}) {
        ChildProcess probe({SHUTDOWN_PROBE});
        // A signal sent before the probe is ready could arrive before its handling is in place.
        ASSERT_TRUE(probe.wait_for_stdout("ready\n", seconds(10)));
        ASSERT_TRUE(probe.wait_for_stdout("blocks the stop signals: ", seconds(10)));
        kill(probe.pid(), signal_number);
        ASSERT_TRUE(probe.wait_for_exit(seconds(10))) << probe.out();
        EXPECT_TRUE(probe.exited());
        EXPECT_EQ(probe.exit_status(), 0);
        const std::string name = signal_number == SIGINT ? "SIGINT" : "SIGTERM";
        EXPECT_NE(probe.out().find("hashing thread blocks the stop signals: yes\n"), std::string::npos);
        EXPECT_NE(probe.out().find("Stopping on " + name + " (again to quit at once)\n"
                                   "hashing thread stopped\n"),
                  std::string::npos)
            << probe.out();
        EXPECT_NE(probe.out().find("finished\n"), std::string::npos);
        EXPECT_EQ(probe.err(), "");
    }
}

TEST(SignalWatcher, SecondSignalExitsAtOnce) {
    const struct {
        int signal_number;
        // By shell convention the status is 128 plus the signal number: 130 for SIGINT (2) and 143
        // for SIGTERM (15).
        int status;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
    for (const auto& c : cases) {
        ChildProcess probe({SHUTDOWN_PROBE, "linger"});
        ASSERT_TRUE(probe.wait_for_stdout("ready\n", seconds(10)));
        kill(probe.pid(), c.signal_number);
        // Signals of the same kind do not queue, so two sent back to back could merge into one.
        // This line shows that the first has been acted on.
        ASSERT_TRUE(probe.wait_for_stdout("hashing thread stopped\n", seconds(10)));
        kill(probe.pid(), c.signal_number);
        // Well before the probe's own 20 s of lingering would end.
        ASSERT_TRUE(probe.wait_for_exit(seconds(10)));
        EXPECT_TRUE(probe.exited());
        EXPECT_EQ(probe.exit_status(), c.status);
        EXPECT_EQ(probe.out().find("finished"), std::string::npos);
    }
}

}  // namespace
