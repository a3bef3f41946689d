#pragma once

#include <span>

#include "sv2/schnorr.h"

// BIP 340 signing, for the test pool's certificate: the miner only verifies.
sv2::Bytes32 schnorr_public_key(const sv2::Bytes32& secret);
sv2::Signature schnorr_sign(const sv2::Bytes32& secret, std::span<const uint8_t> message,
                            const sv2::Bytes32& aux_random);
