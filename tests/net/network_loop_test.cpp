/*
 * Runs the network loop against a real pipe, with a client that counts its callbacks and keeps the
 * bytes it reads. The client's watch names the pipe's read end, its deadline can shorten the wait,
 * and after_wait reads when the wait reported input. The tests check that one pass delivers a
 * waiting byte and that a past deadline, a stop from another thread, a met condition and a time
 * limit each end the waiting.
 */
#include "net/network_loop.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A client that waits on one pipe until a deadline and records each pass.
class PipeClient : public LoopClient {
public:
    explicit PipeClient(int fd) : _fd(fd) {}

    void before_wait(Clock::time_point) override { ++befores; }
    void watch(PollSet& set) const override { set.watch(_fd, POLLIN); }
    Clock::time_point deadline() const override { return wake_at; }
    void after_wait(const PollSet& set, Clock::time_point now) override {
        ++afters;
        last_after = now;
        if (set.revents(_fd) & POLLIN) {
            // Reads one byte per pass, so the "ab" test needs two passes. The pipe is blocking, so
            // reading without POLLIN could hang.
            char byte = 0;
            if (read(_fd, &byte, 1) == 1)
                received += byte;
        }
    }

    Clock::time_point wake_at = Clock::time_point::max();
    int befores = 0;
    int afters = 0;
    Clock::time_point last_after{};
    std::string received;

private:
    // Borrowed: Pipe closes it, so each test declares the Pipe first.
    int _fd;
};

struct Pipe {
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_end = UniqueFd(fds[0]);
        write_end = UniqueFd(fds[1]);
    }
    UniqueFd read_end;
    UniqueFd write_end;
};

}  // namespace

TEST(NetworkLoopTest, APassHandsOverWhatBecameReadable) {
    Pipe pipe;
    PipeClient client(pipe.read_end.get());
    ASSERT_EQ(write(pipe.write_end.get(), "x", 1), 1);
    NetworkLoop().pass(client, Clock::now() + std::chrono::seconds(5), nullptr);
    EXPECT_EQ(client.received, "x");
    EXPECT_EQ(client.befores, 1);
    EXPECT_EQ(client.afters, 1);
}

TEST(NetworkLoopTest, AClientsPastDeadlineEndsTheWaitAtOnce) {
    Pipe pipe;
    PipeClient client(pipe.read_end.get());
    // Already past, so neither the loop's 30 s nor the unlimited time given to pass may set the
    // wait.
    client.wake_at = Clock::now() - milliseconds(1);
    const Clock::time_point start = Clock::now();
    NetworkLoop(std::chrono::seconds(30)).pass(client, Clock::time_point::max(), nullptr);
    EXPECT_LT(client.last_after - start, std::chrono::seconds(10));
    EXPECT_TRUE(client.received.empty());
}

TEST(NetworkLoopTest, RunEndsWhenTheStopIsRequestedFromAnotherThread) {
    Pipe pipe;
    PipeClient client(pipe.read_end.get());
    StopRequest stop;
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(milliseconds(50));
        stop.request();
    });
    NetworkLoop(std::chrono::seconds(30)).run(client, stop);
    stopper.join();
    EXPECT_TRUE(stop.requested());
    EXPECT_GE(client.afters, 1);
}

TEST(NetworkLoopTest, RunUntilStopsAtDoneOrAtTheDeadline) {
    Pipe pipe;
    PipeClient client(pipe.read_end.get());
    ASSERT_EQ(write(pipe.write_end.get(), "ab", 2), 2);
    NetworkLoop().run_until(client, Clock::now() + std::chrono::seconds(5),
                            [&client] { return client.received.size() == 2; });
    EXPECT_EQ(client.received, "ab");

    client.wake_at = Clock::time_point::max();
    // The condition never holds, so only the 30 ms limit can end this call.
    NetworkLoop(milliseconds(10)).run_until(client, Clock::now() + milliseconds(30), [] { return false; });
    EXPECT_EQ(client.received, "ab");
}
