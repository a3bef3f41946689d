/*
 * Reads the authority key out of a pool URL, and checks a Stratum V2 URL by running that same
 * parse and keeping only its error text.
 */
#include "stratum/pool_key.h"

#include "base/log_text.h"
#include "sv2/authority_key.h"

std::optional<sv2::Bytes32> pool_authority_key(const PoolUrl& url, std::string& error) {
    const sv2::AuthorityKey key = sv2::parse_authority_key(url.authority_key);
    if (!key.key)
        error = "Invalid authority key " + quoted_excerpt(url.authority_key) + " for " +
                url.host + ": " + key.error + ".";
    return key.key;
}

std::string pool_key_problem(const PoolUrl& url) {
    std::string error;
    if (url.stratum_v2())
        pool_authority_key(url, error);
    return error;
}
