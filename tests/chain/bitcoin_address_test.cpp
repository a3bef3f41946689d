/*
 * Checks the decoding of Bitcoin addresses to output scripts, the way back from script to address,
 * and the refusal of malformed text. One table of valid addresses serves both directions, so a new
 * row is tested as a decode and as a round trip. A second table pairs each malformed address with
 * a part of the error it must give. The last test feeds in control characters and great length to
 * check that the error stays short and printable.
 */
#include "chain/bitcoin_address.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hex.h"

namespace {

// The display encoder reverses byte order, so it is given one byte at a time, which keeps the
// script in its own order.
std::string script_hex(const DecodedAddress& decoded) {
    std::string text;
    for (uint8_t byte : decoded.output_script)
        text += encode_display_hex(&byte, 1);
    return text;
}

struct ValidCase {
    const char* address;
    // The expected script in hex. 76a914...88ac pays a key hash and a914...87 a script hash, each
    // with 20 bytes (0x14) inside. A segwit script is a version opcode, a length and the program:
    // 6002751e is version 16 (0x60) with the 2 bytes 751e, and 5210... is version 2 (0x52) with 16
    // bytes. Version 0 is written as 00.
    const char* script;
};

// Segwit rows are the valid addresses of BIP 173 and BIP 350; the Base58 rows
// pay the well-known hash 62e907b1... (the first one is the genesis output's
// address), re-encoded for each version byte with Python's hashlib.
const ValidCase valid_cases[] = {
    {"1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa", "76a91462e907b15cbf27d5425399ebf6f0fb50ebb88f1888ac"},
    {"mpXwg4jMtRhuSpVq4xS3HFHmCmWp9NyGKt", "76a91462e907b15cbf27d5425399ebf6f0fb50ebb88f1888ac"},
    {"3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy", "a914b472a266d0bd89c13706a4132ccfb16f7c3b9fcb87"},
    {"3Ai1JZ8pdJb2ksieUV8FsxSNVJCpoPi8W6", "a91462e907b15cbf27d5425399ebf6f0fb50ebb88f1887"},
    {"2N2GDNJ4rEm6NxfMC9ck8VuRdheQzXWaNZv", "a91462e907b15cbf27d5425399ebf6f0fb50ebb88f1887"},
    {"1111111111111111111114oLvT2", "76a914000000000000000000000000000000000000000088ac"},
    {"BC1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KV8F3T4", "0014751e76e8199196d454941c45d1b3a323f1433bd6"},
    {"tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7",
     "00201863143c14c5166804bd19203356da136c985678cd4d27a1b8c6329604903262"},
    {"bc1pw508d6qejxtdg4y5r3zarvary0c5xw7kw508d6qejxtdg4y5r3zarvary0c5xw7kt5nd6y",
     "5128751e76e8199196d454941c45d1b3a323f1433bd6751e76e8199196d454941c45d1b3a323f1433bd6"},
    {"BC1SW50QGDZ25J", "6002751e"},
    {"bc1zw508d6qejxtdg4y5r3zarvaryvaxxpcs", "5210751e76e8199196d454941c45d1b3a323"},
    {"tb1qqqqqp399et2xygdj5xreqhjjvcmzhxw4aywxecjdzew6hylgvsesrxh6hy",
     "0020000000c4a5cad46221b2a187905e5266362b99d5e91c6ce24d165dab93e86433"},
    {"tb1pqqqqp399et2xygdj5xreqhjjvcmzhxw4aywxecjdzew6hylgvsesf3hn0c",
     "5120000000c4a5cad46221b2a187905e5266362b99d5e91c6ce24d165dab93e86433"},
    {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqzk5jj0",
     "512079be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"},
};

TEST(BitcoinAddress, DecodesEveryAddressTypeToItsOutputScript) {
    for (const ValidCase& row : valid_cases) {
        const DecodedAddress decoded = decode_bitcoin_address(row.address);
        // The decoder's own error goes into the failure message, since it says which check turned
        // the address down.
        EXPECT_TRUE(decoded.ok()) << row.address << ": " << decoded.error;
        EXPECT_EQ(script_hex(decoded), row.script) << row.address;
    }
}

// Every valid address back from its script: Base58 exactly, Bech32 in lower case.
TEST(BitcoinAddress, NamesTheAddressAnOutputScriptPaysTo) {
    for (const ValidCase& row : valid_cases) {
        std::string address = row.address;
        // Plain ASCII arithmetic, so the result does not depend on the locale.
        std::transform(address.begin(), address.end(), address.begin(), [](char c) {
            return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
        });
        // Tested on the lowered copy, so that rows written with BC1 count as Bech32 as well.
        const bool bech32 = address.rfind("bc1", 0) == 0 || address.rfind("tb1", 0) == 0;
        // Case carries meaning in Base58, so those addresses must come back unchanged; lowering
        // them would give different text.
        const std::string text = bech32 ? address : row.address;
        const bool mainnet = text[0] == '1' || text[0] == '3' || text.rfind("bc1", 0) == 0;
        const auto script = decode_bitcoin_address(row.address).output_script;
        // A script does not say which network it belongs to, so the caller has to. The hash
        // 62e907b1... gives 1A1z... on mainnet and mpXw... on testnet, from the very same script.
        EXPECT_EQ(address_for_output_script(script, mainnet ? AddressNetwork::mainnet : AddressNetwork::testnet), text);
    }
    // Version 0, a length of 20 (0x14) and the key hash. It is the script of the BC1QW508... row,
    // tested apart because no table row has a regtest prefix.
    const std::vector<uint8_t> regtest_key_hash{0x00, 0x14, 0x75, 0x1e, 0x76, 0xe8, 0x19, 0x91, 0x96, 0xd4, 0x54,
                                                0x94, 0x1c, 0x45, 0xd1, 0xb3, 0xa3, 0x23, 0xf1, 0x43, 0x3b, 0xd6};
    const std::string regtest = address_for_output_script(regtest_key_hash, AddressNetwork::regtest);
    // The 1 separates the prefix from the data, and q is the Bech32 character for version 0.
    EXPECT_EQ(regtest.rfind("bcrt1q", 0), 0u);
    EXPECT_EQ(decode_bitcoin_address(regtest).output_script, regtest_key_hash);
    // Scripts that pay no address.
    const std::vector<std::vector<uint8_t>> no_address = {
        {},
        {0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed},                      // OP_RETURN witness commitment
        {0x00, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},  // version 0, 16 bytes
        {0x51, 0x05, 1, 2, 3},                                     // length byte beyond the script
        {0x76, 0xa9, 0x14, 1, 2, 3, 0x88, 0xac},                   // P2PKH with a short hash
    };
    // Empty text is the answer for a script without an address. The version 0 script of 16 bytes
    // is well formed, yet that version allows only 20 or 32 bytes; the version 2 row with 16 bytes
    // above is valid because the limit applies to version 0 alone.
    for (const auto& script : no_address)
        EXPECT_EQ(address_for_output_script(script, AddressNetwork::mainnet), "");
}

struct InvalidCase {
    const char* address;
    // Matched as a substring, so the wording must tell similar errors apart: the comma in "must
    // use Bech32," keeps it from matching "must use Bech32m". For segwit rows, the character after
    // the separator gives the version: q is 0, p is 1, s is 16 and 3 is 17, one past the highest
    // allowed.
    const char* reason;  // a part of the error line
};

// Segwit rows are the invalid addresses of BIP 173 and BIP 350; BIP 173's
// version 1+ rows fail here on their Bech32 encoding before anything else.
const InvalidCase invalid_cases[] = {
    {"tc1qw508d6qejxtdg4y5r3zarvary0c5xw7kg3g4ty", "network prefix"},
    {"tc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq5zuyut", "network prefix"},
    {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t5", "checksum"},
    {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqh2y7hd", "must use Bech32m"},
    {"tb1z0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqglt7rf", "must use Bech32m"},
    {"BC1S0XLXVLHEMJA6C4DQV22UAPCTQUPFHLXM9H8Z3K2E72Q4K9HCZ7VQ54WELL", "must use Bech32m"},
    {"BC13W508D6QEJXTDG4Y5R3ZARVARY0C5XW7KN40WF2", "witness version 17"},
    {"bc1rw5uspcuh", "must use Bech32m"},
    {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kemeawh", "must use Bech32,"},
    {"tb1q0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq24jc47", "must use Bech32,"},
    {"bc1p38j9r5y49hruaue7wxjce0updqjuyyx0kh56v8s25huc6995vvpql3jow4", "invalid Bech32 character"},
    {"BC130XLXVLHEMJA6C4DQV22UAPCTQUPFHLXM9H8Z3K2E72Q4K9HCZ7VQ7ZWS8R", "witness version 17"},
    {"bc1pw5dgrnzv", "program of 1 bytes"},
    {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7v8n0nx0muaewav253zgeav", "program of 41 bytes"},
    {"bc10w508d6qejxtdg4y5r3zarvary0c5xw7kw508d6qejxtdg4y5r3zarvary0c5xw7kw5rljs90", "must use Bech32m"},
    {"BC1QR508D6QEJXTDG4Y5R3ZARVARYV98GJ9P", "version 0 program of 16 bytes"},
    {"tb1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq47Zagq", "mixed"},
    {"tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sL5k7", "mixed"},
    {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7v07qwwzcrf", "padding"},
    {"tb1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vpggkg4j", "padding"},
    {"bc1zw508d6qejxtdg4y5r3zarvaryvqyzf3du", "must use Bech32m"},
    {"tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3pjxtptv", "padding"},
    {"bc1gmk9yu", "no witness version"},
    {"bc1qw508", "shorter than"},
    // Base58: the genesis address with one character changed, a dogecoin-style
    // version byte (correct checksum), the wrong length, a character that is
    // not Base58 and nothing at all.
    {"1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNb", "checksum"},
    {"LUEweDxDA4WhvWiNXXSxjM9CYzHPJv4QQF", "version byte 48"},
    {"1A1zP1eP5QGefi2DMPTfTL5SLmv7Divf", "25 bytes"},
    {"3J98tOWpEZ73CNmQviecrnyiWrnqRhWNLy", "Base58 alphabet"},
    {"", "empty"},
};

TEST(BitcoinAddress, RefusesMalformedAddressesWithOneLine) {
    for (const InvalidCase& row : invalid_cases) {
        const DecodedAddress decoded = decode_bitcoin_address(row.address);
        EXPECT_FALSE(decoded.ok()) << row.address;
        // A refusal must not leave a partly decoded script behind, even when the fault is found
        // late, as with padding.
        EXPECT_TRUE(decoded.output_script.empty()) << row.address;
        // Checking the reason as well as the refusal shows that the intended check fired, not an
        // earlier one that happens to reject the same text.
        EXPECT_NE(decoded.error.find(row.reason), std::string::npos) << row.address << ": " << decoded.error;
        EXPECT_EQ(decoded.error.find('\n'), std::string::npos) << row.address;
    }
}

TEST(BitcoinAddress, HostileTextStaysOnOneShortLine) {
    // A line break, then the escape sequence that clears a terminal screen, then 5000 characters.
    // An error that quoted this as it stands would split a log line and act on the terminal.
    const std::string hostile = "bc1\n\x1b[2J" + std::string(5000, 'q');
    const DecodedAddress decoded = decode_bitcoin_address(hostile);
    EXPECT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error.find('\n'), std::string::npos);
    EXPECT_EQ(decoded.error.find('\x1b'), std::string::npos);
    // The bound is far below the input length, so the message cannot hold the whole address.
    EXPECT_LT(decoded.error.size(), 200u);
}

}  // namespace
