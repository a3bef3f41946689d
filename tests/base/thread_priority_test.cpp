/*
 * Checks that lowering priority affects the calling thread and nothing else. Scheduling state is
 * read before and after a change, and the changes are made on short-lived threads, so the thread
 * running the tests keeps its own priority. The kernel may grant SCHED_IDLE or leave only the nice
 * value, and the tests accept either.
 */
#include "base/thread_priority.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace {

struct ThreadState {
    int policy = -1;
    int nice = 0;
};

ThreadState state_of_calling_thread() {
    ThreadState state;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &state.policy, &param);
    errno = 0;
    // Linux keeps a nice value for each thread, so the thread id is needed here; the process id
    // would read the main thread's value.
    state.nice = getpriority(PRIO_PROCESS, id_t(gettid()));
    return state;
}

// Each case runs on a thread of its own: the change is meant to stay there.
template <typename Body>
void on_own_thread(Body body) {
    std::thread thread(body);
    thread.join();
}

TEST(ThreadPriority, ParsesItsTwoNames) {
    EXPECT_EQ(parse_thread_priority("idle"), ThreadPriority::idle);
    EXPECT_EQ(parse_thread_priority("normal"), ThreadPriority::normal);
    EXPECT_EQ(parse_thread_priority("Idle"), std::nullopt);
    EXPECT_EQ(parse_thread_priority(""), std::nullopt);
    EXPECT_EQ(parse_thread_priority("high"), std::nullopt);
}

TEST(ThreadPriority, IdleLowersOnlyTheCallingThread) {
    const ThreadState before = state_of_calling_thread();
    on_own_thread([] {
        const std::string applied = apply_thread_priority(ThreadPriority::idle);
        const ThreadState after = state_of_calling_thread();
        // The returned text has to agree with what the kernel reports, not just with what was
        // asked for.
        if (applied == "SCHED_IDLE")
            EXPECT_EQ(after.policy, SCHED_IDLE);
        else
            EXPECT_EQ(applied, "nice 19");
        EXPECT_TRUE(after.policy == SCHED_IDLE || after.nice == 19) << applied;
    });
    const ThreadState unchanged = state_of_calling_thread();
    EXPECT_EQ(unchanged.policy, before.policy);
    EXPECT_EQ(unchanged.nice, before.nice);
}

TEST(ThreadPriority, NormalChangesNothing) {
    on_own_thread([] {
        const ThreadState before = state_of_calling_thread();
        EXPECT_EQ(apply_thread_priority(ThreadPriority::normal), "normal");
        const ThreadState after = state_of_calling_thread();
        EXPECT_EQ(after.policy, before.policy);
        EXPECT_EQ(after.nice, before.nice);
    });
}

TEST(ThreadPriority, NiceFallbackReachesNineteenForTheThreadOnly) {
    const int process_nice = getpriority(PRIO_PROCESS, id_t(getpid()));
    on_own_thread([] {
        // Called directly because apply_thread_priority may succeed with SCHED_IDLE, and the
        // fallback would then go untested. 19 is the weakest nice value.
        ASSERT_TRUE(lower_thread_nice());
        EXPECT_EQ(state_of_calling_thread().nice, 19);
    });
    EXPECT_EQ(getpriority(PRIO_PROCESS, id_t(getpid())), process_nice);
}

}  // namespace
