/*
 * Turns a getblocktemplate result into a decoded BlockTemplate or a single line of error text.
 * parse_block_template pulls the fields through a TemplateReader, which makes further reads do
 * nothing after a failure, so the fields can be read in a straight line and the outcome tested
 * once before any pointer or optional is dereferenced. Each transaction gets a reader of its own,
 * whose problem is handed up to the outer one. The template is filled in along the way, but a
 * refusal returns an empty one, so callers never see a half-read template.
 */
#include "chain/block_template.h"

#include <limits>
#include <optional>
#include <string_view>

#include "base/hex.h"
#include "base/log_text.h"

namespace {

using nlohmann::json;

// All the coins there can be, in satoshis: 2.1e15. This is far below the int64_t limit of about
// 9.2e18, which leaves room to add one more checked amount before comparing.
constexpr int64_t max_money = 21'000'000LL * 100'000'000LL;
// A serialised block is at most 4,000,000 bytes (the weight limit with no
// witness discount); the template's transactions must fit in it.
constexpr size_t max_block_bytes = 4'000'000;
constexpr size_t max_longpoll_id_length = 1000;
constexpr std::string_view commitment_prefix = "6a24aa21a9ed";

// Collects the first problem; later checks are skipped once there is one.
class TemplateReader {
public:
    // The context names the object in errors about missing fields.
    TemplateReader(const json& object, std::string context) : object(object), context(std::move(context)) {}

    bool failed() const { return !error.empty(); }
    const std::string& problem() const { return error; }

    // Null means either that the field is absent or that an earlier check failed. The reading
    // methods accept null without complaint, so calls can be nested and an optional field that is
    // absent passes through without an error. A JSON null still counts as present and is then
    // refused for its type. The pointer refers into the JSON object and lives no longer than that
    // does.
    const json* field(const char* name, bool required) {
        if (failed())
            return nullptr;
        const auto it = object.find(name);
        if (it == object.end()) {
            if (required)
                error = context + "no " + name;
            return nullptr;
        }
        return &*it;
    }

    std::optional<int64_t> integer(const json* value, const std::string& name, int64_t low, int64_t high) {
        if (!value || failed())
            return std::nullopt;
        const bool fits = value->is_number_integer() &&
                          (value->is_number_unsigned() ? value->get<uint64_t>() <= uint64_t(high)
                                                       : value->get<int64_t>() >= low && value->get<int64_t>() <= high);
        if (!fits) {
            fail(name + " must be an integer from " + std::to_string(low) + " to " + std::to_string(high), *value);
            return std::nullopt;
        }
        return value->get<int64_t>();
    }

    // Hex text of an even length, exactly `digits` long when that is not 0.
    const std::string* hex(const json* value, const std::string& name, size_t digits) {
        if (!value || failed())
            return nullptr;
        // The type is tested first because get_ref throws on a value that is not a string. The
        // returned pointer refers to the JSON's own text, not to a copy.
        const std::string* text = value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
        const bool length_ok = text && (digits ? text->size() == digits : text->size() % 2 == 0);
        if (!text || !length_ok || !is_hex_digits(*text)) {
            fail(name + " must be " + (digits ? std::to_string(digits) + " hex digits" : "whole bytes in hex"),
                 *value);
            return nullptr;
        }
        return text;
    }

    // Only the first failure is kept, because later ones may merely follow from it.
    void fail(const std::string& what, const json& got) {
        if (!failed())
            error = what + ", got " + quoted_excerpt(json_for_log(got));
    }
    void fail(const std::string& what) {
        if (!failed())
            error = what;
    }

private:
    const json& object;
    const std::string context;
    std::string error;
};

// The previous block hash and txids arrive in display form.
std::array<uint8_t, 32> hash_from_display(const std::string& hex) {
    std::array<uint8_t, 32> bytes;
    decode_display_hex(hex, bytes.data());
    return bytes;
}

// A compact target a block can meet: positive, and at most 256 bits wide.
bool is_usable_bits(uint32_t bits) {
    // The target is mantissa * 256^(exponent - 3), with bit 23 as the sign.
    const uint32_t exponent = bits >> 24;
    const uint32_t mantissa = bits & 0x007fffff;
    const bool negative = bits & 0x00800000;
    if (mantissa == 0 || negative)
        return false;
    // Small exponents shift the mantissa down and can leave nothing: 0x01003456 gives 0x3456 >> 16
    // = 0, a target of zero, which is refused.
    if (exponent <= 3)
        return (mantissa >> 8 * (3 - exponent)) != 0;
    // The mantissa is not zero here, which __builtin_clz needs. The sum is the position of the
    // target's highest set bit: 0x2100ffff gives 240 + 15 = 255 and just fits, while 0x21010000
    // gives 240 + 16 = 256 and is refused.
    const int top_bit = 31 - __builtin_clz(mantissa);
    return 8 * (int(exponent) - 3) + top_bit < 256;
}

// Serialised transactions with witnesses have marker 00 and flag 01 after the version.
bool has_segwit_marker(const std::string& data_hex) {
    // The version takes the first 8 hex digits. Without a witness the next byte is the input
    // count, which is not zero in a real transaction, so 00 there marks the witness form.
    return data_hex.size() >= 12 && data_hex.compare(8, 4, "0001") == 0;
}

void read_transactions(TemplateReader& reader, const json* list, BlockTemplate& out, bool& any_witness) {
    if (!list || reader.failed())
        return;
    if (!list->is_array()) {
        reader.fail("transactions must be an array", *list);
        return;
    }
    size_t total_bytes = 0;
    int64_t total_fees = 0;
    for (size_t i = 0; i < list->size() && !reader.failed(); ++i) {
        const json& entry = (*list)[i];
        const std::string name = "transaction " + std::to_string(i);
        if (!entry.is_object()) {
            reader.fail(name + " must be an object", entry);
            return;
        }
        // A separate reader lets a missing field name its transaction, as in "transaction 3: no
        // txid".
        TemplateReader fields(entry, name + ": ");
        const std::string* data = fields.hex(fields.field("data", true), name + " data", 0);
        const std::string* txid = fields.hex(fields.field("txid", true), name + " txid", 64);
        // The hash is checked for form when present, but its value is not kept.
        fields.hex(fields.field("hash", false), name + " hash", 64);
        const auto fee = fields.integer(fields.field("fee", true), name + " fee", 0, max_money);
        // The bound is in hex digits: 60 bytes is version 4, input count 1, one input with an
        // empty script 41, output count 1, one output with an empty script 9 and lock time 4. The
        // failed() test must come first, since data is null after a failure.
        if (!fields.failed() && data->size() < 2 * 60)
            fields.fail(name + " data is shorter than any transaction");
        if (fields.failed()) {
            reader.fail(fields.problem());
            return;
        }
        // Two hex digits make one byte, and hex() has already made sure that the length is even.
        total_bytes += data->size() / 2;
        total_fees += *fee;
        if (total_bytes > max_block_bytes) {
            reader.fail("transactions hold more than a block's " + std::to_string(max_block_bytes) + " bytes");
            return;
        }
        // Checked at every step, so the sum never gets near overflowing.
        if (total_fees > max_money) {
            reader.fail("transaction fees add up to more than all the money there is");
            return;
        }
        // The data stays as hex because the block text can take it unchanged, while the txid is
        // decoded for hashing into the merkle tree. The order of the list is kept, as the merkle
        // root depends on it.
        out.transactions.push_back({*data, hash_from_display(*txid), *fee});
        any_witness = any_witness || has_segwit_marker(*data);
    }
}

void read_witness_commitment(TemplateReader& reader, const json* value, BlockTemplate& out) {
    // The script is 38 bytes: OP_RETURN, the push byte, the 4-byte tag and a 32-byte hash, with
    // two hex digits for each.
    const std::string* script = reader.hex(value, "default_witness_commitment", 2 * 38);
    if (!script)
        return;
    // Hex digits may come in either case, so the script's letters are lowered before comparing;
    // the prefix is already lower case. The length check above guarantees that there are enough
    // characters to compare.
    if (!std::equal(commitment_prefix.begin(), commitment_prefix.end(), script->begin(),
                    [](char a, char b) { return a == (b >= 'A' && b <= 'F' ? char(b - 'A' + 'a') : b); })) {
        reader.fail("default_witness_commitment must be an OP_RETURN aa21a9ed commitment", *value);
        return;
    }
    out.witness_commitment_script.resize(38);
    decode_hex_in_order(*script, out.witness_commitment_script.data());
}

void read_longpoll_id(TemplateReader& reader, const json* value, BlockTemplate& out) {
    if (!value || reader.failed())
        return;
    // The limit counts bytes, not characters. An empty string is accepted and then means the same
    // as no long poll.
    if (!value->is_string() || value->get_ref<const std::string&>().size() > max_longpoll_id_length) {
        reader.fail("longpollid must be a string of at most " + std::to_string(max_longpoll_id_length) + " bytes",
                    *value);
        return;
    }
    out.longpoll_id = value->get<std::string>();
}

}  // namespace

ParsedTemplate parse_block_template(const json& result) {
    if (!result.is_object())
        return {{}, "block template refused: the result must be an object, got " +
                        quoted_excerpt(json_for_log(result))};
    constexpr int64_t u32_max = std::numeric_limits<uint32_t>::max();
    TemplateReader reader(result, "");
    BlockTemplate out;

    // Nodes may give the version as a signed or an unsigned 32-bit number, so the range covers
    // both.
    const auto version = reader.integer(reader.field("version", true), "version",
                                        std::numeric_limits<int32_t>::min(), u32_max);
    const std::string* previous = reader.hex(reader.field("previousblockhash", true), "previousblockhash", 64);
    bool any_witness = false;
    // This must run before the commitment check further down, because it finds out whether any
    // transaction carries a witness.
    read_transactions(reader, reader.field("transactions", true), out, any_witness);
    const auto value = reader.integer(reader.field("coinbasevalue", true), "coinbasevalue", 0, max_money);
    const std::string* bits = reader.hex(reader.field("bits", true), "bits", 8);
    const auto curtime = reader.integer(reader.field("curtime", true), "curtime", 0, u32_max);
    const auto mintime = reader.integer(reader.field("mintime", false), "mintime", 0, u32_max);
    // BIP 34 heights are pushed as at most 4 bytes of positive CScriptNum.
    const auto height = reader.integer(reader.field("height", true), "height", 1, 0x7fffffff);
    read_witness_commitment(reader, reader.field("default_witness_commitment", false), out);
    read_longpoll_id(reader, reader.field("longpollid", false), out);
    if (!reader.failed() && any_witness && out.witness_commitment_script.empty())
        reader.fail("transactions carry witnesses but there is no default_witness_commitment");
    if (reader.failed())
        return {{}, "block template refused: " + reader.problem()};

    // From here on every required value is known to be there. The text is exactly 8 hex digits, so
    // stoul cannot throw and the result fits in 32 bits.
    out.bits = uint32_t(std::stoul(*bits, nullptr, 16));
    if (!is_usable_bits(out.bits))
        return {{}, "block template refused: bits " + quoted_excerpt(*bits) + " is not a target a block can meet"};
    // A negative version keeps its bit pattern: -1 becomes 0xffffffff.
    out.version = uint32_t(*version);
    out.previous_block = hash_from_display(*previous);
    out.coinbase_value = *value;
    out.curtime = uint32_t(*curtime);
    // Zero can never exceed curtime, so header_time() falls back to curtime when there is no
    // mintime.
    out.mintime = uint32_t(mintime.value_or(0));
    out.height = uint32_t(*height);
    return {out, {}};
}
