/*
 * Builds outgoing Stratum v1 objects and takes apart what a pool sends back. is_response tells an
 * answer from a call, response_id narrows its id to int32_t, and read_subscription turns the
 * subscribe answer into plain fields. JSON types are tested ahead of the conversions, because
 * nlohmann's get throws on a wrong type. Nothing is kept between calls.
 */
#include "stratum_messages.h"

#include <cmath>
#include <sstream>

#include "log_text.h"
#include "mining_work.h"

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

std::string request_for_log(const json& request) {
    // The method is tested first because indexing a const object needs an existing key; params[1]
    // is the password, so fewer than two params leave nothing to mask.
    if (request.value("method", "") != "mining.authorize" || request["params"].size() < 2)
        return json_for_log(request);
    // Masking works on a copy, so the request that is sent keeps the real password.
    json masked = request;
    masked["params"][1] = "********";
    return json_for_log(masked);
}

bool is_response(const json& message) {
    return message.is_object() && message.contains("id") && !message["id"].is_null() && !message.contains("method");
}

std::optional<int32_t> response_id(const json& id) {
    // True for signed and unsigned integers alike; 3.0 is a float and is refused.
    if (!id.is_number_integer())
        return std::nullopt;
    const int64_t value = id.get<int64_t>();
    // 2147483647 passes; 2147483648 and -1 do not.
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
        // ["mining.notify", "ae68"] yields its first element, a bare string yields itself. A space
        // follows each name, the last one included.
        const json& name = entry.is_array() && !entry.empty() ? entry[0] : entry;
        channels += json_for_log(name) + " ";
    }
    return channels;
}

// The id paired with mining.notify, when the pool gives one as a string.
std::string notify_session_id(const json& subscriptions) {
    // The first match wins. A flat ["mining.notify", "ae68"] has strings for entries, not arrays,
    // so it gives an empty id.
    for (const json& entry : subscriptions)
        if (entry.is_array() && entry.size() >= 2 && entry[0] == "mining.notify" && entry[1].is_string())
            return entry[1].get<std::string>();
    return {};
}

}  // namespace

std::optional<Subscription> read_subscription(const json& response, std::string& problem) {
    const json result = member(response, "result");
    // Each test relies on the ones before it: the size must be known before result[1] and
    // result[2] are indexed. Parsed JSON stores 4 as unsigned, while -4 and 4.0 fail. Every branch
    // assigns problem, so text left in it by the caller has no effect.
    if (!result.is_array() || result.size() < 3 || !result[0].is_array())
        problem = "the result is not [subscriptions, extranonce1, extranonce2 size]";
    else if (!result[1].is_string())
        problem = "extranonce1 is not a string";
    else if (!result[2].is_number_unsigned())
        problem = "extranonce2 size is not a whole number";
    else
        problem = stratum_v1::MiningWork::extranonce_problem(result[1].get<std::string>(), result[2].get<uint64_t>());
    if (!problem.empty())
        return std::nullopt;
    return Subscription{result[1].get<std::string>(), result[2].get<uint64_t>(), notify_session_id(result[0]),
                        subscribed_channels(result[0])};
}

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : json_for_log(value); }

std::string default_float_text(double value) {
    std::ostringstream text;
    // Default stream precision is six significant digits: 1234567 becomes "1.23457e+06".
    text << value;
    return text.str();
}

bool usable_difficulty(const json& value) {
    return value.is_number() && std::isfinite(value.get<double>()) && value.get<double>() > 0;
}

}  // namespace stratum_messages
