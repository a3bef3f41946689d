#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Turns a payout address into the output script a coinbase pays to. Accepted:
// Base58Check P2PKH and P2SH (mainnet and test networks), and segwit addresses
// for bc, tb and bcrt: Bech32 for version 0, Bech32m for versions 1 to 16.
struct DecodedAddress {
    std::vector<uint8_t> output_script;
    // Empty on success, otherwise one line on why the address is refused.
    std::string error;

    bool ok() const { return error.empty(); }
};

DecodedAddress decode_bitcoin_address(std::string_view address);

enum class AddressNetwork { mainnet, testnet, regtest };

// The other way: the address an output script pays to (P2PKH, P2SH, segwit
// versions 0 to 16), so that a report can name who a coinbase pays. Empty for
// any other script (OP_RETURN, bare multisig, ...).
std::string address_for_output_script(const std::vector<uint8_t>& script, AddressNetwork network);
