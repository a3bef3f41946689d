/*
 * Sets up solo mining: turns the command line options into session settings, then runs the miner
 * on its own thread and the node session on the calling one. The two meet in the shared
 * CurrentWork and ShareOutbox.
 */
#include "solo_miner.h"

#include <cassert>
#include <iostream>
#include <thread>

#include "bitcoin_address.h"
#include "log_text.h"
#include "node_session.h"

namespace {

// The options were checked when they were read.
SoloSettings solo_settings(const MinerOptions& options) {
    std::string error;
    const std::optional<NodeEndpoint> endpoint = NodeEndpoint::from_url(options.pool_address, error);
    assert(endpoint);
    const DecodedAddress address = decode_bitcoin_address(options.coinbase_address);
    assert(address.ok());
    NodeCredentials credentials;
    // A cookie file takes precedence; the worker name and password are then not passed on.
    if (options.rpc_cookie.empty()) {
        credentials.user = options.worker_name;
        credentials.password = options.worker_password;
    } else {
        credentials.cookie_file = options.rpc_cookie;
    }
    return {*endpoint, credentials, address.output_script, options.coinbase_tag.value_or(SoloBlock::default_tag)};
}

}  // namespace

void run_solo_miner(const MinerOptions& options, const MinerSettings& settings) {
    log_line(std::cout, "Solo mining on node " + options.pool_address + ", paying " + options.coinbase_address);
    CurrentWork work;
    ShareOutbox outbox;
    NodeSession session(solo_settings(options), work, outbox);
    // The thread refers to locals of this function, which is sound only because spin_forever never
    // returns. The settings are copied.
    std::thread miner([&work, &outbox, settings] { Miner(work, outbox, settings).run(); });
    session.spin_forever();
}
