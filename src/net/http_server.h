#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "base/shutdown.h"
#include "base/unique_fd.h"
#include "net/http_clients.h"

// A small read-only HTTP server on one thread of its own: one poll loop over
// the listening socket and at most limits.max_clients connections, so its
// descriptors, memory and threads are bounded whatever clients do.
class HttpServer {
public:
    // report: one line for trouble the server carries on through (a
    // descriptor shortage); called on the server's thread.
    HttpServer(HttpServerLimits limits, HttpClients::Answerer answer, std::function<void(const std::string&)> report);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds host:port (port 0: any free one); false with a reason when it cannot.
    bool bind(const std::string& host, uint16_t port, std::string& error);
    uint16_t port() const { return _port; }
    // Serves on its own thread until destroyed.
    void start();

private:
    using Clock = HttpClients::Clock;

    void run();
    void serve_client(int fd, short revents, Clock::time_point now);
    void read_from(int fd, Clock::time_point now);
    void write_to(int fd, Clock::time_point now);
    void accept_clients(Clock::time_point now);
    void pause_accepting(int error, Clock::time_point now);
    void close_client(int fd);

    HttpClients _clients;
    const std::function<void(const std::string&)> _report;
    UniqueFd _listener;
    std::map<int, UniqueFd> _sockets;
    uint16_t _port = 0;
    // While descriptors are short, accepting waits until then.
    Clock::time_point _accept_paused_until{};
    bool _accept_trouble_reported = false;
    StopRequest _stop;
    std::thread _thread;
};
