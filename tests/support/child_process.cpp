/*
 * Runs a program as a child and collects its stdout and stderr through two pipes. The waiting
 * methods and stop all go through read_some, which empties both pipes, because a child blocked on
 * a full pipe would never finish. reap records how the child ended, once; run_process combines
 * these steps into a single call.
 */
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

// Never negative, since poll takes a negative timeout as no limit.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec drops the original pipe ends in the new program; the copies dup2 makes on 1
    // and 2 lack the flag and stay open.
    const int piped = pipe2(out_pipe, O_CLOEXEC) | pipe2(err_pipe, O_CLOEXEC);
    assert(piped == 0);
    _pid = fork();
    assert(_pid >= 0);
    if (_pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only if execv fails. _exit skips the exit handlers and stream buffers copied
        // from the parent.
        _exit(127);
    }
    // While the parent held a write end, its reads would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    _out_fd = out_pipe[0];
    _err_fd = err_pipe[0];
}

ChildProcess::~ChildProcess() {
    if (!_ended)
        stop(SIGKILL);
    if (_out_fd >= 0)
        close(_out_fd);
    if (_err_fd >= 0)
        close(_err_fd);
}

// Polls both pipes once; false when both are closed.
bool ChildProcess::read_some(std::chrono::milliseconds budget) {
    // poll skips negative descriptors, so a pipe already closed can keep its place.
    pollfd fds[2] = {{_out_fd, POLLIN, 0}, {_err_fd, POLLIN, 0}};
    if (_out_fd < 0 && _err_fd < 0)
        return false;
    const int ready = poll(fds, 2, int(budget.count()));
    // A timeout or an interrupted poll says nothing about the pipes, so they still count as open.
    if (ready <= 0)
        return true;
    int* descriptors[2] = {&_out_fd, &_err_fd};
    std::string* sinks[2] = {&_out, &_err};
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
    // Once reaped, the pid may belong to another process, so it must not be waited for again.
    if (_ended)
        return true;
    int status = 0;
    const pid_t done = waitpid(_pid, &status, block ? 0 : WNOHANG);
    if (done != _pid)
        return false;
    _ended = true;
    _exited = WIFEXITED(status);
    // A child killed by SIGKILL gives _exited false, status -1 and signal 9.
    _exit_status = _exited ? WEXITSTATUS(status) : -1;
    _term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return true;
}

bool ChildProcess::wait_until(const std::string& text, const std::string& stream,
                              std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // stream refers to _out or _err, which read_some extends, so each round searches the new text
    // too.
    while (stream.find(text) == std::string::npos) {
        if (Clock::now() >= deadline || !read_some(std::chrono::milliseconds(remaining_ms(deadline))))
            return stream.find(text) != std::string::npos;
    }
    return true;
}

bool ChildProcess::wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_until(text, _out, timeout);
}

bool ChildProcess::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_until(text, _err, timeout);
}

bool ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (read_some(std::chrono::milliseconds(remaining_ms(deadline))) && Clock::now() < deadline) {
    }
    // Closed pipes do not prove that the child has ended, so it is polled every millisecond until
    // the deadline.
    while (!reap(false) && Clock::now() < deadline)
        usleep(1000);
    return _ended;
}

void ChildProcess::stop(int signal_number) {
    if (!_ended)
        kill(_pid, signal_number);
    // The 5000 ms limit one poll, not the loop, which runs until both pipes are closed.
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
