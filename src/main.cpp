// Palvoren: a CPU miner for the Bitcoin proof of work over Stratum v1.

#include <cassert>
#include <iostream>

#include "bitcoin_block_header.h"
#include "command_line.h"
#include "log_text.h"

int main(int argc, char** argv) {
    MinerOptions options;
    if (const std::optional<int> exit_status = parse_command_line(argc, argv, options))
        return *exit_status;
    print_connection_parameters(options);

    // Self-test: two known headers must hash to their known values.
    log_line(std::cout, "TEST");
    const BitcoinBlockHeader h1 = BitcoinBlockHeader::GenesisBlock();
    assert(h1.hash() == "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f");
    log_line(std::cout, h1.hash());

    BitcoinBlockHeader h2;
    h2.set_version(0x20000000);
    h2.set_prev_block("000000000029b6437babf906ae1ac0c1b30b6ae97a83bb80c79f9b5cf1650a73");
    h2.set_merkle_root("c8171521630dbb68165b3524538ebb17dcc0f942b33b5bd19fe58b1dd6c26931");
    h2.set_ntime(1713725552);
    h2.set_nbits(422451157);
    h2.set_nonce(83899);

    assert(h2.hash() == "8e347681059365e8d00f0903f1399d2bb92c3b4e9f28edb0aaa4def03c36e223");
    log_line(std::cout, h2.hash());
    log_line(std::cout, "END TEST");
    return 0;
}
