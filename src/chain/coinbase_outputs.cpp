/*
 * Walks a serialised coinbase once from front to back and collects its outputs. A single cursor
 * passes the version, the one input, the outputs and the lock time in that order, since each
 * part's position depends on the lengths before it. The first read that does not fit ends the walk
 * with a problem text, and the outputs gathered so far are dropped. Success requires that the
 * bytes are used up exactly.
 */
#include "chain/coinbase_outputs.h"

namespace {

// Reads little-endian fields and compact sizes, failing instead of running past the end.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> bytes) : _bytes(bytes) {}

    bool skip(size_t count) {
        // The cursor never passes the end, so this subtraction cannot wrap, whereas _at + count
        // could overflow for a huge count.
        if (count > _bytes.size() - _at)
            return false;
        _at += count;
        return true;
    }

    std::optional<uint64_t> little_endian(size_t width) {
        if (width > _bytes.size() - _at)
            return std::nullopt;
        uint64_t value = 0;
        for (size_t i = 0; i < width; ++i)
            value |= uint64_t(_bytes[_at + i]) << (8 * i);
        _at += width;
        return value;
    }

    std::optional<uint64_t> compact_size() {
        const std::optional<uint64_t> first = little_endian(1);
        if (!first)
            return std::nullopt;
        if (*first < 0xfd)
            return first;
        // The first byte selects the width of the number that follows: FD E8 03 reads as 1000.
        // Longer forms than needed are accepted too, so FD 05 00 reads as 5.
        return little_endian(*first == 0xfd ? 2 : *first == 0xfe ? 4 : 8);
    }

    std::optional<std::vector<uint8_t>> bytes(uint64_t count) {
        // The check comes before the copy, so a false length of many gigabytes allocates nothing.
        if (count > _bytes.size() - _at)
            return std::nullopt;
        std::vector<uint8_t> out(_bytes.begin() + long(_at), _bytes.begin() + long(_at + count));
        _at += count;
        return out;
    }

    bool at_end() const { return _at == _bytes.size(); }

private:
    std::span<const uint8_t> _bytes;
    size_t _at = 0;
};

bool skip_inputs(Reader& reader, std::string& problem) {
    const std::optional<uint64_t> inputs = reader.compact_size();
    // This also turns away the form with witness data, whose marker byte 00 sits here and reads as
    // zero inputs.
    if (!inputs || *inputs != 1) {
        problem = "a coinbase has exactly one input";
        return false;
    }
    // The outpoint, the script and the sequence.
    const bool outpoint = reader.skip(36);
    // Each read starts where the last one ended, so a failed step must stop those after it.
    const std::optional<uint64_t> script_size = outpoint ? reader.compact_size() : std::nullopt;
    if (!script_size || !reader.skip(*script_size) || !reader.skip(4)) {
        problem = "the coinbase input is cut short";
        return false;
    }
    return true;
}

}  // namespace

std::optional<std::vector<TransactionOutput>> coinbase_outputs(std::span<const uint8_t> transaction,
                                                               std::string& problem) {
    Reader reader(transaction);
    if (!reader.skip(4)) {
        problem = "the coinbase is shorter than its version";
        return std::nullopt;
    }
    if (!skip_inputs(reader, problem))
        return std::nullopt;
    const std::optional<uint64_t> count = reader.compact_size();
    if (!count || *count == 0 || *count > max_coinbase_outputs) {
        problem = "the coinbase's output count is missing, zero or above " + std::to_string(max_coinbase_outputs);
        return std::nullopt;
    }
    std::vector<TransactionOutput> outputs;
    for (uint64_t i = 0; i < *count; ++i) {
        const std::optional<uint64_t> value = reader.little_endian(8);
        const std::optional<uint64_t> script_size = value ? reader.compact_size() : std::nullopt;
        std::optional<std::vector<uint8_t>> script = script_size ? reader.bytes(*script_size) : std::nullopt;
        if (!script) {
            // Outputs are numbered from 1 in the message, though the loop counts from 0.
            problem = "coinbase output " + std::to_string(i + 1) + " is cut short";
            return std::nullopt;
        }
        outputs.push_back({*value, std::move(*script)});
    }
    // Only the lock time may follow.
    if (!reader.skip(4) || !reader.at_end()) {
        problem = "the coinbase does not end with its lock time after the outputs";
        return std::nullopt;
    }
    return outputs;
}
