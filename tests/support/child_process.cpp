#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    int out_pipe[2], err_pipe[2];
    const int piped = pipe2(out_pipe, O_CLOEXEC) | pipe2(err_pipe, O_CLOEXEC);
    assert(piped == 0);
    pid_ = fork();
    assert(pid_ >= 0);
    if (pid_ == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
}

ChildProcess::~ChildProcess() {
    if (!ended_)
        stop(SIGKILL);
    if (out_fd_ >= 0)
        close(out_fd_);
    if (err_fd_ >= 0)
        close(err_fd_);
}

// Polls both pipes once; false when both are closed.
bool ChildProcess::read_some(std::chrono::milliseconds budget) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0)
        return false;
    const int ready = poll(fds, 2, int(budget.count()));
    if (ready <= 0)
        return true;
    int* descriptors[2] = {&out_fd_, &err_fd_};
    std::string* sinks[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        if (*descriptors[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buffer[65536];
        const ssize_t n = read(*descriptors[i], buffer, sizeof buffer);
        if (n > 0) {
            sinks[i]->append(buffer, size_t(n));
        } else if (n == 0 || errno != EINTR) {
            close(*descriptors[i]);
            *descriptors[i] = -1;
        }
    }
    return true;
}

bool ChildProcess::reap(bool block) {
    if (ended_)
        return true;
    int status = 0;
    const pid_t done = waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (done != pid_)
        return false;
    ended_ = true;
    exited_ = WIFEXITED(status);
    exit_status_ = exited_ ? WEXITSTATUS(status) : -1;
    term_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return true;
}

bool ChildProcess::wait_until(const std::string& text, const std::string& stream,
                              std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (stream.find(text) == std::string::npos) {
        if (Clock::now() >= deadline || !read_some(std::chrono::milliseconds(remaining_ms(deadline))))
            return stream.find(text) != std::string::npos;
    }
    return true;
}

bool ChildProcess::wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_until(text, out_, timeout);
}

bool ChildProcess::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_until(text, err_, timeout);
}

bool ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (read_some(std::chrono::milliseconds(remaining_ms(deadline))) && Clock::now() < deadline) {
    }
    while (!reap(false) && Clock::now() < deadline)
        usleep(1000);
    return ended_;
}

void ChildProcess::stop(int signal_number) {
    if (!ended_)
        kill(pid_, signal_number);
    while (read_some(std::chrono::milliseconds(5000))) {
    }
    reap(true);
}

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    ChildProcess child(argv);
    if (!child.wait_for_exit(timeout))
        child.stop(SIGKILL);
    return {child.out(), child.err(), child.exited(), child.exit_status(), child.term_signal()};
}
