#include "app/solo_miner.h"

#include <cassert>
#include <chrono>
#include <thread>

#include "app/run_control.h"
#include "chain/bitcoin_address.h"
#include "node/node_session.h"

namespace {

// The options were checked when they were read.
SoloSettings solo_settings(const MinerOptions& options) {
    std::string error;
    const std::optional<NodeEndpoint> endpoint = NodeEndpoint::from_url(options.pool_address, error);
    assert(endpoint);
    const DecodedAddress address = decode_bitcoin_address(options.coinbase_address);
    assert(address.ok());
    NodeCredentials credentials;
    if (options.rpc_cookie.empty()) {
        credentials.user = options.worker_name;
        credentials.password = options.worker_password;
    } else {
        credentials.cookie_file = options.rpc_cookie;
    }
    return {*endpoint, credentials, address.output_script, options.coinbase_tag.value_or(SoloBlock::default_tag)};
}

}  // namespace

// As for a pool: the blocks found before the stop still go to the node, then the last summary.
int run_solo_miner(const MinerOptions& options, MinerSettings settings, const Console& console) {
    RunControl run(console, settings.engine->name, settings.threads, options.summary_interval(), MiningMode::solo);
    if (!options.api_host.empty() && !run.start_api(options.api_host, options.api_port))
        return 1;
    run.report_mining(settings);
    console.event("Solo mining on node " + options.pool_address + ", paying " + options.coinbase_address);
    CurrentWork work;
    ShareOutbox outbox;
    NodeSession session(solo_settings(options), work, outbox, {console, run.stats(), run.stop()});
    std::thread miner([&work, &outbox, settings] { Miner(work, outbox, settings).run(); });
    session.run();
    work.stop();
    miner.join();
    session.submit_last_blocks(std::chrono::seconds(1));
    run.print_last_summary();
    return 0;
}
