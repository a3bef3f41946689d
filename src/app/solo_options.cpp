/*
 * Checks the options solo mining depends on before a run starts, printing the first problem found
 * to standard error and giving exit status 1, or nothing when all is well.
 */
#include "app/solo_options.h"

#include <iostream>

#include "base/log_text.h"
#include "chain/bitcoin_address.h"
#include "node/json_rpc.h"

namespace {

std::string solo_options_problem(const MinerOptions& options) {
    std::string error;
    if (!NodeEndpoint::from_url(options.pool_address, error))
        return error;
    if (options.coinbase_address.empty())
        return "Solo mining needs --coinbase-addr ADDRESS: the address the block reward goes to.";
    const DecodedAddress address = decode_bitcoin_address(options.coinbase_address);
    if (!address.ok())
        return "Invalid --coinbase-addr: " + address.error;
    // A cookie file is enough alone; without one, both user and password are needed, so a user
    // with no password is refused.
    if (options.rpc_cookie.empty() && (options.worker_name.empty() || options.worker_password.empty()))
        return "Solo mining needs the node's RPC login: -u USER -p PASSWORD, or --rpc-cookie FILE.";
    return {};
}

}  // namespace

std::optional<int> check_solo_options(const MinerOptions& options) {
    const std::string problem = solo_options_problem(options);
    if (problem.empty())
        return std::nullopt;
    log_line(std::cerr, problem);
    return 1;
}
