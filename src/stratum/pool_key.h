#pragma once

#include <optional>
#include <string>

#include "net/pool_url.h"
#include "sv2/secp256k1_math.h"

// A Stratum V2 pool's authority key, read from its URL: the key, or nothing
// and one line on why not ("Invalid authority key in ...: checksum mismatch").
std::optional<sv2::Bytes32> pool_authority_key(const PoolUrl& url, std::string& error);

// Empty when the pool URL can be used as given, otherwise one line on why
// not: a Stratum V2 URL whose authority key cannot be read.
std::string pool_key_problem(const PoolUrl& url);
