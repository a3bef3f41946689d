#include "stratum/pool_key.h"

#include <gtest/gtest.h>

namespace {

PoolUrl sv2_pool(const std::string& key) { return {"stratum2+tcp", "pool.example.org", 3336, false, key}; }

// A published key, and the same with one character changed.
constexpr const char* published = "9bXiEd8boQVhq7WddEcERUL5tyyJVFYdU8th3HfbNXK3Yw6GRXh";

TEST(PoolKey, AStratumV2KeyIsReadOrRefusedWithOneLine) {
    std::string error;
    EXPECT_TRUE(pool_authority_key(sv2_pool(published), error)) << error;
    EXPECT_EQ(pool_key_problem(sv2_pool(published)), "");

    std::string mistyped = published;
    mistyped[10] = mistyped[10] == 'a' ? 'b' : 'a';
    EXPECT_EQ(pool_key_problem(sv2_pool(mistyped)),
              "Invalid authority key \"" + mistyped + "\" for pool.example.org: authority key: checksum mismatch "
                                                      "(a mistyped key).");
    const std::string not_base58 = pool_key_problem(sv2_pool("0OIl"));
    EXPECT_EQ(not_base58.rfind("Invalid authority key \"0OIl\" for pool.example.org: authority key: ", 0), 0u)
        << not_base58;
    // A v1 pool has no key to check, whatever its path.
    EXPECT_EQ(pool_key_problem({"stratum+tcp", "pool.example.org", 3333, false, "0OIl"}), "");
}

}  // namespace
