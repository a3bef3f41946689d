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

    const std::string& out() const { return _out; }
    const std::string& err() const { return _err; }
    int pid() const { return _pid; }
    bool exited() const { return _exited; }
    int exit_status() const { return _exit_status; }
    int term_signal() const { return _term_signal; }

private:
    bool read_some(std::chrono::milliseconds budget);
    bool reap(bool block);
    bool wait_until(const std::string& text, const std::string& stream, std::chrono::milliseconds timeout);

    int _pid = -1;
    int _out_fd = -1;
    int _err_fd = -1;
    std::string _out;
    std::string _err;
    bool _ended = false;
    bool _exited = false;
    int _exit_status = -1;
    int _term_signal = 0;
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
