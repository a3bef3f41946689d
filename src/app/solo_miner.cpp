/*
 * Connects solo mining to the run shared with pool mining. run_mining is given a factory that
 * builds the node client around the run's work, outbox and statistics; the client turns the
 * options into node settings, runs the network loop until the stop, and afterwards uses the same
 * loop to send the last blocks.
 */
#include "app/solo_miner.h"

#include <cassert>

#include "app/mining_run.h"
#include "chain/bitcoin_address.h"
#include "net/network_loop.h"
#include "node/node_network.h"

namespace {

// The options were checked when they were read.
SoloSettings solo_settings(const MinerOptions& options, const RunControl& run) {
    std::string error;
    // This and the address below are parsed again from the option text, with the same calls that
    // check_solo_options makes, so the two must stay in step.
    const std::optional<NodeEndpoint> endpoint = NodeEndpoint::from_url(options.pool_address, error);
    assert(endpoint);
    const DecodedAddress address = decode_bitcoin_address(options.coinbase_address);
    assert(address.ok());
    NodeCredentials credentials;
    // A cookie file takes precedence: when one is given, any user and password in the options are
    // left out of the credentials.
    if (options.rpc_cookie.empty()) {
        credentials.user = options.worker_name;
        credentials.password = options.worker_password;
    } else {
        credentials.cookie_file = options.rpc_cookie;
    }
    return {*endpoint,
            credentials,
            options.connection_settings(),
            address.output_script,
            options.coinbase_tag.value_or(SoloBlock::default_tag),
            run.state_directory()};
}

// The node side on this thread's network loop: templates in, blocks out.
class SoloClient {
public:
    // Members are initialised in the order they are declared, so _reporter must stay above
    // _network, which is handed it here.
    SoloClient(const MinerOptions& options, CurrentWork& work, ShareOutbox& outbox, RunControl& run)
        : _reporter(run.console(), run.stats(), work),
          _network(solo_settings(options, run), outbox, _reporter, NetworkLoop::Clock::now()),
          _stop(run.stop()) {
        work.report_to(run.console());
    }

    void run() { _loop.run(_network, _stop); }
    // Meant for after run() has returned, since both drive the same _loop.
    void submit_last_blocks(std::chrono::milliseconds limit) { _network.submit_last_blocks(_loop, limit); }

private:
    NodeReporter _reporter;
    NodeNetwork _network;
    const StopRequest& _stop;
    NetworkLoop _loop;
};

using SoloSide = ClientSide<SoloClient, &SoloClient::submit_last_blocks>;

}  // namespace

// As for a pool: the blocks found before the stop still go to the node, then the last summary.
int run_solo_miner(const MinerOptions& options, MinerSettings settings, const Console& console) {
    return run_mining(options, settings, console, MiningMode::solo,
                      "Solo mining on node " + options.pool_address + ", paying " + options.coinbase_address,
                      [&options](CurrentWork& work, ShareOutbox& outbox, RunControl& run) {
                          // The lambda holds options by reference, so it may be called only while
                          // the caller's options exist.
                          return std::make_unique<SoloSide>(std::make_unique<SoloClient>(options, work, outbox, run));
                      });
}
