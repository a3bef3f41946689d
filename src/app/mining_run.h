#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/miner_options.h"
#include "app/run_control.h"
#include "base/console.h"
#include "work/current_work.h"
#include "work/miner.h"
#include "work/share_outbox.h"

// What differs between mining for a pool and for a node: the session that
// talks to it on the main thread.
class NetworkSide {
public:
    virtual ~NetworkSide() = default;
    // Talks to the pool or node until a stop.
    virtual void run() = 0;
    // After the hashing threads have ended: sends what they found last,
    // waiting at most this long for the answers.
    virtual void send_last_finds(std::chrono::seconds limit) = 0;
};

// The side for any network client: one that talks until a stop (run()) and
// then sends the last finds, waiting at most a limit (send_last). A pool's
// client and a node's session are both this.
template <typename Client, void (Client::*send_last)(std::chrono::milliseconds)>
class ClientSide final : public NetworkSide {
public:
    explicit ClientSide(std::unique_ptr<Client> client) : _client(std::move(client)) {}

    void run() override { _client->run(); }
    void send_last_finds(std::chrono::seconds limit) override { ((*_client).*send_last)(limit); }

private:
    std::unique_ptr<Client> _client;
};

using MakeNetworkSide = std::function<std::unique_ptr<NetworkSide>(CurrentWork&, ShareOutbox&, RunControl&)>;

// One run for a pool or a node: the status API, the hashing threads on
// their own, the network side on this thread until a stop, then the last
// finds sent and the last summary. The opening line says what is mined for.
// Returns the exit status: 0 after a stop, 1 when the status API cannot start.
int run_mining(const MinerOptions& options, MinerSettings settings, const Console& console, MiningMode mode,
               const std::string& opening_line, const MakeNetworkSide& make_side);
