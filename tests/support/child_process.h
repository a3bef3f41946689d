#pragma once

#include <chrono>
#include <string>
#include <vector>

// A program run by a test, with its standard output and error captured.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads output until stdout contains the text (true) or the time is up.
    bool wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout);
    bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout);
    // Reads output until the process ends (true) or the time is up.
    bool wait_for_exit(std::chrono::milliseconds timeout);
    // Sends the signal and collects the rest of the output.
    void stop(int signal_number);

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    int pid() const { return pid_; }
    bool exited() const { return exited_; }
    int exit_status() const { return exit_status_; }
    int term_signal() const { return term_signal_; }

private:
    bool read_some(std::chrono::milliseconds budget);
    bool reap(bool block);
    bool wait_until(const std::string& text, const std::string& stream, std::chrono::milliseconds timeout);

    int pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    bool ended_ = false;
    bool exited_ = false;
    int exit_status_ = -1;
    int term_signal_ = 0;
};

struct ProcessResult {
    std::string out;
    std::string err;
    bool exited;
    int exit_status;
    int term_signal;
};

// Runs the program to its end (killed after the timeout).
ProcessResult run_process(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
