/*
 * Builds the JSON a miner sends to a Stratum v1 pool and checks what the pool sends back before
 * its values are used. The readers test shape and type first and convert afterwards, so a
 * malformed message yields an empty optional or a verdict rather than a json exception.
 * read_subscription and read_set_extranonce share one check of the extranonce pair and explain a
 * refusal through problem. No state is kept between calls.
 */
#include "stratum/stratum_messages.h"

#include <cmath>
#include <cstdio>

#include "base/log_text.h"
#include "base/hex.h"
#include "stratum/notify_job.h"

namespace stratum_messages {

json make_request(int32_t id, const char* method, json params) {
    json request;
    request["id"] = id;
    request["method"] = method;
    request["params"] = std::move(params);
    return request;
}

json make_reply(const json& id, const json& result, const json& error) {
    json response;
    response["id"] = id;
    response["result"] = result;
    response["error"] = error;
    return response;
}

// Replies are logged through here too. They have no method, so value() yields an empty one and
// params is not looked up; [] on a const object needs the key to exist.
std::string request_for_log(const json& request) {
    if (request.value("method", "") != "mining.authorize" || request["params"].size() < 2)
        return json_for_log(request);
    // Masks a copy, because the caller's message still has to carry the real password.
    json masked = request;
    masked["params"][1] = "********";
    return json_for_log(masked);
}

bool is_response(const json& message) {
    return message.is_object() && message.contains("id") && !message["id"].is_null() && !message.contains("method");
}

std::optional<int32_t> response_id(const json& id) {
    if (!id.is_number_integer())
        return std::nullopt;
    // Valid ids run from 0 to 2147483647. An unsigned id beyond int64_t turns negative here,
    // 2^64-1 becoming -1, and is refused as well.
    const int64_t value = id.get<int64_t>();
    if (value < 0 || value > INT32_MAX || (id.is_number_unsigned() && id.get<uint64_t>() > INT32_MAX))
        return std::nullopt;
    return int32_t(value);
}

json member(const json& message, const char* name) {
    return message.is_object() && message.contains(name) ? message[name] : json();
}

namespace {

std::string subscribed_channels(const json& subscriptions) {
    std::string channels;
    for (const json& entry : subscriptions) {
        const json& name = entry.is_array() && !entry.empty() ? entry[0] : entry;
        channels += json_for_log(name) + " ";
    }
    return channels;
}

// The id paired with mining.notify, when the pool gives one as a string.
std::string notify_session_id(const json& subscriptions) {
    // The first matching pair wins. A flat ["mining.notify", "ab"] has strings as entries, not
    // pairs, so it gives no id.
    for (const json& entry : subscriptions)
        if (entry.is_array() && entry.size() >= 2 && entry[0] == "mining.notify" && entry[1].is_string())
            return entry[1].get<std::string>();
    return {};
}

}  // namespace

std::optional<Subscription> read_subscription(const json& response, std::string& problem) {
    const json result = member(response, "result");
    if (!result.is_array() || result.size() < 3 || !result[0].is_array())
        problem = "the result is not [subscriptions, extranonce1, extranonce2 size]";
    else if (!result[1].is_string())
        problem = "extranonce1 is not a string";
    else if (!result[2].is_number_unsigned())
        problem = "extranonce2 size is not a whole number";
    else
        problem = stratum_v1::extranonce_pair_problem(result[1].get<std::string>(), result[2].get<uint64_t>());
    // Each branch above assigns problem, so old text in it does no harm and empty means usable.
    if (!problem.empty())
        return std::nullopt;
    return Subscription{result[1].get<std::string>(), result[2].get<uint64_t>(), notify_session_id(result[0]),
                        subscribed_channels(result[0])};
}

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : json_for_log(value); }

json subscribe_params(const std::string& session_id) {
    if (session_id.empty())
        return json::array({client_identification});
    return json::array({client_identification, session_id});
}

std::string resumable_session_id(const std::string& id) {
    constexpr size_t max_session_id_length = 64;
    if (id.size() > max_session_id_length)
        return {};
    // Space, control characters and bytes above '~' are refused, whether char is signed or not.
    for (const char c : id)
        if (c <= ' ' || c > '~')
            return {};
    return id;
}

json configure_params() {
    char mask[9];
    std::snprintf(mask, sizeof mask, "%08x", requested_version_mask);
    return json::array({json::array({"version-rolling"}),
                        json{{"version-rolling.mask", mask}, {"version-rolling.min-bit-count", 2}}});
}

std::optional<uint32_t> read_version_mask(const json& value) {
    if (!value.is_string())
        return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    // Checked before stoul, which would accept a sign, leading blanks or "0x" and throw on text
    // without digits. Eight digits at most also keep the value within 32 bits.
    if (text.empty() || text.size() > 8 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return std::nullopt;
    return uint32_t(std::stoul(text, nullptr, 16));
}

std::optional<uint32_t> granted_version_mask(const json& response) {
    const json result = member(response, "result");
    if (!result.is_object() || member(result, "version-rolling") != true)
        return std::nullopt;
    const std::optional<uint32_t> mask = read_version_mask(member(result, "version-rolling.mask"));
    // A mask sharing no bit with the request counts as a refusal: 00001fff leaves 0, while
    // ffffffff is cut down to 1fffe000.
    if (!mask || (*mask & requested_version_mask) == 0)
        return std::nullopt;
    return *mask & requested_version_mask;
}

std::optional<Subscription> read_set_extranonce(const json& params, std::string& problem) {
    if (!params.is_array() || params.size() < 2)
        problem = "the parameters are not [extranonce1, extranonce2 size]";
    else if (!params[0].is_string())
        problem = "extranonce1 is not a string";
    else if (!params[1].is_number_unsigned())
        problem = "extranonce2 size is not a whole number";
    else
        problem = stratum_v1::extranonce_pair_problem(params[0].get<std::string>(), params[1].get<uint64_t>());
    if (!problem.empty())
        return std::nullopt;
    return Subscription{params[0].get<std::string>(), params[1].get<uint64_t>(), {}, {}};
}

DifficultyVerdict judge_difficulty(const json& value) {
    if (!value.is_number() || !std::isfinite(value.get<double>()) || !(value.get<double>() > 0))
        return DifficultyVerdict::not_positive_finite;
    // Exactly 2^-32 is still usable.
    if (value.get<double>() < std::ldexp(1.0, -32))
        return DifficultyVerdict::below_floor;
    return DifficultyVerdict::usable;
}

json submit_params(const std::string& worker_name, const Share& share) {
    const std::string extranonce2 = encode_hex_in_order(share.extranonce2.data(), share.extranonce2.size());
    json params = json::array({worker_name, share.job_id, extranonce2, hex32(share.ntime), hex32(share.nonce)});
    // Decided by the mask, not by the bits, so rolled bits that are all zero are still sent.
    // Version 0x20abc000 under mask 0x1fffe000 gives 0x00abc000.
    if (share.version_mask != 0)
        params.push_back(hex32(share.version & share.version_mask));
    return params;
}

}  // namespace stratum_messages
