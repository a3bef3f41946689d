/*
 * Turns snapshots of the miner's figures into JSON and Prometheus text and serves them over HTTP.
 * start() binds a server whose handler passes requests to answer(), which checks the request head,
 * the Host or token, the path and the method before it returns a web asset or hands over to
 * figures() or pause_route(). The setters fill members that the handler reads later, so they have
 * to run before start(). Only the pause route changes the miner; the other routes read it as it is
 * at the time of the request.
 */
#include "app/status_api.h"

#include <arpa/inet.h>

#include <array>
#include <cassert>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/api_host_rule.h"
#include "app/pause_request.h"
#include "app/share_pace.h"
#include "app/state_keeper.h"
#include "app/web_assets.h"
#include "base/text_format.h"

namespace {


// The Prometheus text format wants one HELP and one TYPE line per metric name, so all samples of a
// name have to arrive in a single call, each already ended by a newline.
void metric(std::string& out, const char* name, const char* type, const char* help, const std::string& samples) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + samples;
}

// The labels bring their own braces: "palvoren_paused" with the value "1" and the label battery
// gives palvoren_paused{reason="battery"} 1.
std::string sample(const char* name, const std::string& value, const std::string& labels = "") {
    return std::string(name) + labels + " " + value + "\n";
}

// The page runs only its own files and shows pool text as text; nothing is
// cached, since every answer is a moment of a running miner.
const std::pair<std::string, std::string> security_headers[] = {
    {"Content-Security-Policy", "default-src 'self'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Cache-Control", "no-store"},
    {"Referrer-Policy", "no-referrer"},
};

// An empty content type means no Content-Type header, as in the bare 404 and 405 answers. The
// security headers go on here, so a response built any other way would lack them.
HttpResponse response(int status, std::string content_type = "", std::string body = "") {
    HttpResponse r{status, {}, std::move(body)};
    if (!content_type.empty())
        r.headers.emplace_back("Content-Type", std::move(content_type));
    r.headers.insert(r.headers.end(), std::begin(security_headers), std::end(security_headers));
    return r;
}

// The match is exact, so the caller strips the query first. The pointer leads into what
// web_assets() returns, which has to outlive this call.
const WebAsset* asset_at(std::string_view path) {
    for (const WebAsset& asset : web_assets())
        if (asset.path == path)
            return &asset;
    return nullptr;
}

bool is_pause_path(std::string_view path) { return path == "/pause" || path == "/resume"; }

// Keep this list in step with figures(): a path added here without a branch there runs into the
// assert at its end.
bool is_figures_path(std::string_view path) {
    return path == "/status" || path == "/metrics" || path == "/history" || path == "/events";
}

// The path without its query.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// Both "/resume" and "/resume?" give an empty query, so pause_route() treats them alike.
std::string_view query_of(std::string_view target) {
    const size_t mark = target.find('?');
    return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

// HTTP requires a 405 answer to name the permitted methods in Allow.
HttpResponse method_not_allowed(const char* allowed) {
    HttpResponse refused = response(405);
    refused.headers.emplace_back("Allow", allowed);
    return refused;
}

// An unknown number becomes null instead of a missing member, so a reader finds the same names in
// every answer.
nlohmann::json optional_number(const std::optional<double>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Where the energy counters cannot be read, there is no power at all.
nlohmann::json power_json(const MinerStatsSnapshot& s) {
    if (!s.power_w)
        return nullptr;
    return {{"watts", *s.power_w},
            {"energy_j", s.energy_j},
            {"energy_per_share_j", optional_number(s.energy_per_share_j)},
            {"cost_per_day", optional_number(s.cost_per_day)},
            {"cost_per_block", optional_number(s.cost_per_block)}};
}

// The pause, the host's temperature and the rates of each thread.
void add_host_fields(nlohmann::json& status, const MinerStatsSnapshot& s) {
    status["paused"] = s.paused;
    status["pause_reasons"] = s.pause_reasons;
    status["temperature_c"] = optional_number(s.temperature_c);
    status["thread_hashrates"] = s.thread_hashrates;
    status["power"] = power_json(s);
}

void add_host_metrics(std::string& out, const MinerStatsSnapshot& s) {
    const auto flag = [](bool on) { return std::string(on ? "1" : "0"); };
    // All three reasons are written every time, with 0 for the inactive ones, so that a series
    // drops to 0 instead of disappearing.
    metric(out, "palvoren_paused", "gauge", "1 while hashing is paused for this reason.",
           sample("palvoren_paused", flag(s.pause_kinds.temperature), "{reason=\"temperature\"}") +
               sample("palvoren_paused", flag(s.pause_kinds.battery), "{reason=\"battery\"}") +
               sample("palvoren_paused", flag(s.pause_kinds.on_demand), "{reason=\"on_demand\"}"));
    // An unknown temperature leaves the metric out, since a 0 would pass for a real reading.
    if (s.temperature_c)
        metric(out, "palvoren_cpu_temperature_celsius", "gauge", "The hottest CPU sensor.",
               sample("palvoren_cpu_temperature_celsius", number_text(*s.temperature_c, 10)));
    // The samples are gathered first because the header lines may appear only once, and not at all
    // when there are no threads.
    std::string threads;
    for (size_t i = 0; i < s.thread_hashrates.size(); ++i)
        threads += sample("palvoren_thread_hashrate", number_text(s.thread_hashrates[i], 10),
                          "{thread=\"" + std::to_string(i) + "\"}");
    if (!threads.empty())
        metric(out, "palvoren_thread_hashrate", "gauge", "Hash rate of each hashing thread over the last minute.",
               threads);
    // What follows all rests on a power reading, so without one the energy and cost metrics are
    // left out too, as power_json() gives null.
    if (!s.power_w)
        return;
    metric(out, "palvoren_power_watts", "gauge", "Power drawn by the CPU packages.",
           sample("palvoren_power_watts", number_text(*s.power_w, 10)));
    metric(out, "palvoren_energy_joules_total", "counter", "Energy used by the CPU packages since start.",
           sample("palvoren_energy_joules_total", number_text(s.energy_j, 10)));
    if (s.energy_per_share_j)
        metric(out, "palvoren_energy_per_share_joules", "gauge", "Energy used per accepted share.",
               sample("palvoren_energy_per_share_joules", number_text(*s.energy_per_share_j, 10)));
    if (s.cost_per_day)
        metric(out, "palvoren_power_cost_per_day", "gauge", "Cost of a day at the current draw and --power-price.",
               sample("palvoren_power_cost_per_day", number_text(*s.cost_per_day, 10)));
    if (s.cost_per_block)
        metric(out, "palvoren_power_cost_per_block", "gauge",
               "Expected power cost of finding a block at the current rate and draw.",
               sample("palvoren_power_cost_per_block", number_text(*s.cost_per_block, 10)));
}

constexpr double seconds_per_day = 86400;
constexpr double seconds_per_year = 365.25 * seconds_per_day;

// Blocks come as a Poisson process: the chance of at least one in t seconds
// is 1 - exp(-t / expected).
nlohmann::json block_odds(const MinerStatsSnapshot& s) {
    // A block is treated as a share at the network's difficulty, so the same estimate serves both.
    // When share_pace() gives nothing, all three members are null.
    const std::optional<SharePace> block = share_pace(s.network_difficulty, s.hashrate);
    if (!block)
        return {{"expected_s", nullptr}, {"chance_day", nullptr}, {"chance_year", nullptr}};
    // expm1 keeps its precision for tiny arguments, where 1 - exp(-x) would round to 0 once x
    // falls below about 1e-16. With 8,640,000 s (100 days) expected, chance_day is 1 - exp(-0.01),
    // about 0.00995, and chance_year is 1 - exp(-3.6525), about 0.974.
    return {{"expected_s", block->expected_s},
            {"chance_day", -std::expm1(-seconds_per_day / block->expected_s)},
            {"chance_year", -std::expm1(-seconds_per_year / block->expected_s)}};
}

// Null in solo mode even when a pace could be computed, and null in pool mode while share_pace()
// gives nothing.
nlohmann::json pace_json(const MinerStatsSnapshot& s, MiningMode mode) {
    const std::optional<SharePace> pace = share_pace(s.pool_difficulty, s.hashrate);
    if (!pace || mode == MiningMode::solo)
        return nullptr;
    return {{"expected_s", pace->expected_s},
            {"suggested_difficulty", pace->suggested_difficulty},
            {"slow", pace->slow}};
}

nlohmann::json rates_json(const RateSeries::Rates& rates) {
    return {{"step_s", rates.step_s}, {"first_unix_s", rates.first_unix_s}, {"rates", rates.rates}};
}

// What the dashboard shows beside the long-standing fields.
void add_dashboard_fields(nlohmann::json& status, const MinerStatsSnapshot& s, MiningMode mode,
                          const SavedState& earlier) {
    // The same sum the state file is saved from, so the dashboard and the file count alike. The
    // day's rates are left empty because only the totals are used here.
    const SavedState all = combined_state(earlier, s, {});
    // Made an array from the start: a default json value is null, and a run without rejects would
    // then show null instead of [].
    nlohmann::json reasons = nlohmann::json::array();
    for (const auto& [reason, count] : s.reject_reasons)
        reasons.push_back({{"reason", reason}, {"count", count}});
    status["reject_reasons"] = reasons;
    status["best_share_ever"] = all.best_share;
    status["all_time"] = {{"accepted", all.accepted},
                          {"rejected", all.rejected},
                          {"stale", all.stale},
                          {"blocks_found", all.blocks_found},
                          {"block_hashes", all.block_hashes}};
    status["pools"] = {{"index", s.pool_index}, {"switches", s.pool_switches}};
    status["block"] = block_odds(s);
    status["share_pace"] = pace_json(s, mode);
    // The solo member exists only in solo mode. A height of 0 counts as not known yet and becomes
    // null.
    if (mode == MiningMode::solo)
        status["solo"] = {{"height", s.node_height ? nlohmann::json(s.node_height) : nlohmann::json(nullptr)},
                          {"template_age_s", s.job_age_s},
                          {"blocks_found", s.blocks.found},
                          {"blocks_accepted", s.shares_accepted},
                          {"block_hashes", s.block_hashes}};
}

}  // namespace

// Works on one snapshot, so the figures in an answer belong together. Zero and empty values that
// mean "not known" turn into null: a SHA unit limit of 0, which also blanks the fraction, an empty
// protocol and an empty job id.
std::string status_json(const MinerStatsSnapshot& s, std::string_view version, MiningMode mode,
                        const SavedState& earlier) {
    nlohmann::json status = {
        {"version", std::string(version)},
        {"mode", mode == MiningMode::solo ? "solo" : "pool"},
        {"uptime_s", s.uptime_s},
        {"engine", s.engine},
        {"engine_shape", s.engine_shape},
        {"sha_unit_limit", s.sha_unit_limit > 0 ? nlohmann::json(s.sha_unit_limit) : nlohmann::json(nullptr)},
        {"sha_unit_fraction", s.sha_unit_limit > 0 ? nlohmann::json(sha_unit_fraction(s)) : nlohmann::json(nullptr)},
        {"threads", s.threads},
        {"hashrate", s.hashrate},
        {"hashrate_avg", s.hashrate_average},
        {"hashes", s.hashes},
        {"shares",
         {{"found", s.shares_found},
          {"sent", s.shares_sent},
          {"accepted", s.shares_accepted},
          {"rejected", s.shares_rejected},
          {"stale", s.shares_stale}}},
        {"best_share", s.best_share_difficulty},
        {"difficulty", s.pool_difficulty},
        {"network_difficulty", s.network_difficulty},
        {"pool",
         {{"url", s.pool_url},
          {"connected", s.pool_connected},
          {"connected_s", s.pool_connected_s},
          {"protocol", s.pool_protocol.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.pool_protocol)}}},
        {"job",
         {{"id", s.job_id.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.job_id)}, {"age_s", s.job_age_s}}},
        {"blocks",
         {{"found", s.blocks.found},
          {"submitted", s.blocks.submitted},
          {"accepted", s.blocks.accepted},
          {"rejected", s.blocks.rejected},
          {"stale", s.blocks.stale}}},
    };
    // Both helpers assign by name, so a member they share with the list above would silently
    // overwrite it.
    add_dashboard_fields(status, s, mode, earlier);
    add_host_fields(status, s);
    // Job ids come from the pool and may not be valid UTF-8.
    return status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Builds the text family by family from one snapshot. Counts held as integers are printed with
// std::to_string and so stay exact at any size, while floating-point figures go through
// number_text().
std::string metrics_text(const MinerStatsSnapshot& s) {
    std::string out;
    metric(out, "palvoren_hashes_total", "counter", "Hashes computed since start.",
           sample("palvoren_hashes_total", std::to_string(s.hashes)));
    metric(out, "palvoren_hashrate_hashes_per_second", "gauge", "Hash rate over the last minute.",
           sample("palvoren_hashrate_hashes_per_second", number_text(s.hashrate, 10)));
    // The three outcomes are samples of one metric, told apart by the result label, so a query can
    // add them up.
    metric(out, "palvoren_shares_total", "counter",
           "Shares by outcome: the pool's verdicts, and stale ones found too late to send.",
           sample("palvoren_shares_total", std::to_string(s.shares_accepted), "{result=\"accepted\"}") +
               sample("palvoren_shares_total", std::to_string(s.shares_rejected), "{result=\"rejected\"}") +
               sample("palvoren_shares_total", std::to_string(s.shares_stale), "{result=\"stale\"}"));
    metric(out, "palvoren_blocks_total", "counter",
           "Blocks (in pool mode, shares that met the network target) found, submitted, and by outcome.",
           sample("palvoren_blocks_total", std::to_string(s.blocks.found), "{event=\"found\"}") +
               sample("palvoren_blocks_total", std::to_string(s.blocks.submitted), "{event=\"submitted\"}") +
               sample("palvoren_blocks_total", std::to_string(s.blocks.accepted), "{event=\"accepted\"}") +
               sample("palvoren_blocks_total", std::to_string(s.blocks.rejected), "{event=\"rejected\"}") +
               sample("palvoren_blocks_total", std::to_string(s.blocks.stale), "{event=\"stale\"}"));
    metric(out, "palvoren_best_share_difficulty", "gauge", "Highest difficulty reached by a share.",
           sample("palvoren_best_share_difficulty", number_text(s.best_share_difficulty, 10)));
    metric(out, "palvoren_pool_difficulty", "gauge", "Share difficulty set by the pool.",
           sample("palvoren_pool_difficulty", number_text(s.pool_difficulty, 10)));
    metric(out, "palvoren_pool_connected", "gauge", "1 while connected to the pool.",
           sample("palvoren_pool_connected", s.pool_connected ? "1" : "0"));
    // Left out until a protocol is known, where status_json() shows null.
    if (!s.pool_protocol.empty())
        metric(out, "palvoren_pool_info", "gauge", "The protocol of the pool in use (always 1).",
               sample("palvoren_pool_info", "1", "{protocol=\"" + s.pool_protocol + "\"}"));
    metric(out, "palvoren_uptime_seconds", "gauge", "Seconds since the miner started.",
           sample("palvoren_uptime_seconds", number_text(s.uptime_s, 10)));
    // The facts are in the labels and the value stays 1, the usual Prometheus form for text that
    // cannot be a sample value.
    metric(out, "palvoren_engine_info", "gauge", "The hashing engine and shape in use (always 1).",
           sample("palvoren_engine_info", "1",
                  "{engine=\"" + s.engine + "\",shape=\"" + std::to_string(s.engine_shape) + "\"}"));
    // The same condition as in status_json(): without a limit there is nothing to take a fraction
    // of.
    if (s.sha_unit_limit > 0)
        metric(out, "palvoren_sha_unit_fraction", "gauge",
               "Hash rate per thread as a fraction of one core's SHA unit limit.",
               sample("palvoren_sha_unit_fraction", number_text(sha_unit_fraction(s), 10)));
    add_host_metrics(out, s);
    return out;
}

// Only numbers and fixed names go in, so the plain dump() cannot meet invalid UTF-8, on which it
// would throw.
std::string history_json(const RateSeries::Rates& hour, const RateSeries::Rates& day) {
    return nlohmann::json({{"hour", rates_json(hour)}, {"day", rates_json(day)}}).dump() + "\n";
}

// An empty list gives [], and the order is the caller's. Bytes in an event's text that are not
// valid UTF-8 are replaced, since a strict dump would throw and lose the whole answer.
std::string events_json(const std::vector<MinerEvent>& events) {
    nlohmann::json list = nlohmann::json::array();
    for (const MinerEvent& event : events)
        list.push_back({{"unix_ms", event.unix_ms}, {"kind", event_kind_name(event.kind)}, {"text", event.text}});
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Tries the name localhost, then IPv4, then IPv6. Other names are not looked up and count as not
// loopback, so in doubt exposure_warning() warns.
bool is_loopback_host(const std::string& host) {
    if (host == "localhost")
        return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1)
        return false;
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

std::optional<std::string> exposure_warning(const std::string& host) {
    if (is_loopback_host(host))
        return std::nullopt;
    return "Warning: the status API on " + host + " can be reached from other machines.";
}

StatusApi::StatusApi(const MinerStats& stats, const SavedState& earlier, std::string version, MiningMode mode)
    : _stats(stats), _earlier(earlier), _version(std::move(version)), _mode(mode) {}

StatusApi::~StatusApi() = default;

// Once set, the token replaces the Host check in answer() and opens the pause routes. The assert
// on _server disappears in builds with NDEBUG, so the caller has to keep the order: this and the
// other setters change members the handler reads without a lock.
void StatusApi::require_token(std::string_view token) {
    assert(!_server && !token.empty());
    _token.emplace(token);
}

// Replaces an earlier list instead of adding to it. The names matter only while no token is set.
void StatusApi::allow_hosts(std::vector<std::string> names) {
    assert(!_server);
    _allowed_hosts = std::move(names);
}

// Only the address is kept, so the PauseControl has to outlive the server. Without this call
// /pause and /resume are treated like any unknown path.
void StatusApi::control_pause(PauseControl& pause) {
    assert(!_server);
    _pause = &pause;
}

// start() hands the limits to the server when it builds it.
void StatusApi::limit_clients(size_t max_clients) {
    assert(!_server && max_clients > 0);
    _limits.max_clients = max_clients;
}

// The order of the checks decides which status a request gets. The head comes first, because the
// target and the headers mean something only once it is complete: 431 when it is too large, 400
// when it is broken or cut short.
HttpResponse StatusApi::answer(const HttpRequestHead& request) const {
    if (request.state() == HttpRequestHead::State::too_large)
        return response(431);
    if (request.state() != HttpRequestHead::State::complete)
        return response(400);
    // With a token a rebinding page is powerless: it cannot know the token.
    if (!_token && !api_host_allowed(request.header("Host"), _allowed_hosts))
        return response(403, "text/plain; charset=utf-8", "This Host is not allowed; see --api-allow-host.\n");
    const std::string_view path = path_of(request.target());
    // Handled before the method check below, which would refuse the POST these routes need.
    if (_pause && is_pause_path(path))
        return pause_route(request, path);
    const WebAsset* const asset = asset_at(path);
    // With a token set, a caller without it gets 401 for an unknown path too, the same as for a
    // GET of the figures; only an authorized caller is told 404.
    if (!asset && !is_figures_path(path))
        return authorized(request, path) ? response(404) : unauthorized();
    // Comes before the token check, so a POST to /status gets 405 even without a token. HEAD is
    // answered like GET here, and the handler in start() deals with the body.
    if (request.method() != "GET" && request.method() != "HEAD")
        return method_not_allowed("GET, HEAD");
    if (!authorized(request, path))
        return unauthorized();
    if (asset)
        return response(200, std::string(asset->content_type), std::string(asset->body));
    return figures(path);
}

// Expects a path that is_figures_path() has accepted; the events are the last case and are
// returned without a further test. Snapshot, history and events are read anew for each request.
HttpResponse StatusApi::figures(std::string_view path) const {
    if (path == "/status")
        return response(200, "application/json", status_json(_stats.snapshot(), _version, _mode, _earlier));
    if (path == "/metrics")
        return response(200, "text/plain; version=0.0.4; charset=utf-8", metrics_text(_stats.snapshot()));
    if (path == "/history") {
        // One reading of the clock for both series, so that the hour and the day end at the same
        // second.
        const int64_t now = _stats.unix_seconds();
        return response(200, "application/json", history_json(_stats.history().hour(now), _stats.history().day(now)));
    }
    assert(path == "/events");
    return response(200, "application/json", events_json(_stats.events().newest_first()));
}

// Acting on the miner needs a token, so that no page the browser happens to
// run, and no one else on the network, can stop the hashing. The request's
// body, if any, is never read.
HttpResponse StatusApi::pause_route(const HttpRequestHead& request, std::string_view path) const {
    // A GET of /pause gives 405, a POST when the miner has no token 403, and a POST with a wrong
    // token 401. The query is looked at only after all three, so nothing is parsed for a caller
    // without the token.
    if (request.method() != "POST")
        return method_not_allowed("POST");
    // 403 and not 401, because without a configured token there are no credentials the caller
    // could send.
    if (!_token)
        return response(403, "text/plain; charset=utf-8", "Pause and resume need --api-token.\n");
    if (!authorized(request, path))
        return unauthorized();
    if (path == "/resume") {
        // Refused instead of ignored, so that a caller who expects the query to do something finds
        // out.
        if (!query_of(request.target()).empty())
            return response(400, "text/plain; charset=utf-8", "POST /resume takes no query.\n");
        _pause->resume_on_demand();
    } else {
        const auto parsed = parse_pause_query(query_of(request.target()));
        if (const std::string* const error = std::get_if<std::string>(&parsed))
            return response(400, "text/plain; charset=utf-8", *error);
        const std::optional<std::chrono::seconds> duration = std::get<PauseRequest>(parsed).duration;
        // The length becomes an end time on the wall clock: 600 seconds asked for at 12:00:00 ends
        // at 12:10:00. Without a length no end time is passed.
        _pause->pause_on_demand(duration ? std::optional(PauseControl::WallClock::now() + *duration) : std::nullopt);
    }
    // Read back after the change, so the answer gives the state and reasons as they now stand
    // instead of assuming the request settled them.
    const PauseState state = _pause->state();
    return response(200, "application/json",
                    nlohmann::json({{"paused", state.paused()}, {"pause_reasons", pause_reasons(state)}})
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                        "\n");
}

// The page and its files hold no figures and stay open to anyone.
bool StatusApi::authorized(const HttpRequestHead& request, std::string_view path) const {
    // The first test also guards the use of _token. A request without an Authorization header is
    // compared as an empty string.
    return !_token || asset_at(path) || _token->matches(request.header("Authorization").value_or(""));
}

// HTTP requires a 401 answer to name the scheme to use in WWW-Authenticate.
HttpResponse StatusApi::unauthorized() {
    HttpResponse refused = response(401);
    refused.headers.emplace_back("WWW-Authenticate", "Bearer");
    return refused;
}

// The server is built in a local variable and stored only after bind() succeeds, so a failed start
// leaves _server empty and start() may be called again. The handler holds this object and the
// console by reference, and both have to outlive the server.
bool StatusApi::start(const std::string& host, uint16_t port, const Console& console, std::string& error) {
    assert(!_server);
    auto server = std::make_unique<HttpServer>(
        _limits,
        [this](const HttpRequestHead& request) {
            // The handler also sees heads that are broken or too large, so finished() is asked
            // before method(). The flag marks a HEAD request, for which answer() has built a full
            // response.
            return http_response_bytes(answer(request), request.finished() && request.method() == "HEAD");
        },
        [&console](const std::string& line) { console.error(line); });
    // The line stays as it was before this server, which scripts match; the
    // system's reason is dropped.
    std::string why;
    if (!server->bind(host, port, why)) {
        error = "Cannot serve the status API on " + host + ":" + std::to_string(port) + ".";
        return false;
    }
    _server = std::move(server);
    // The warning is printed only once the address is really bound, and it does not stop the
    // server.
    if (const std::optional<std::string> warning = exposure_warning(host))
        console.error(*warning);
    _server->start();
    console.event("[api] serving http://" + (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" +
                  std::to_string(_server->port()) + "/status and /metrics");
    return true;
}
