/*
 * Turns the check's findings into a JSON report and that report into text. pool_check_json()
 * builds the sections from the findings and settings, then derives the advice from the finished
 * sections and the usable verdict from the findings. pool_check_text() and
 * pool_check_exit_status() read only the JSON, so the printed text and the exit status cannot
 * disagree with it. Null stands for a value that was not measured and is printed as a dash or left
 * out. The short state words, such as "granted" or "silent", are compared again in the advice and
 * the text, so they have to change in all these places together.
 */
#include "app/pool_check_report.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "base/hex.h"
#include "base/log_text.h"
#include "chain/bitcoin_address.h"
#include "work/hash_rate_text.h"

using nlohmann::json;

namespace {

// Longest excerpt of one string from the pool, so that a long message cannot swamp the report.
constexpr size_t pool_text_limit = 160;
// Beyond this a CPU waits too long for a share to learn anything from it.
constexpr double hopeless_share_seconds = 3600;
// Compared with the 95th percentile of the round trips, not the median, so a slow tail is enough
// to bring the advice.
constexpr double slow_verdict_seconds = 2.0;
// Two to the power of 32, the hashes a share of difficulty 1 takes on average.
constexpr double hashes_per_difficulty = 4294967296.0;

// Text that the pool controls, such as certificate fields, errors and the close reason, passes
// through here before it enters the report.
std::string pool_text(std::string_view text) { return printable_excerpt(text, pool_text_limit); }

// Null keeps "not measured" apart from a measured zero.
json optional_number(const std::optional<double>& value) { return value ? json(*value) : json(nullptr); }

// Nearest rank: the smallest value with at least fraction of the values at or below it.
double percentile(std::vector<double> values, double fraction) {
    // Sorts its own copy, so the findings keep their order. The list must not be empty;
    // verdicts_json() tests that first.
    std::sort(values.begin(), values.end());
    // With five values, 0.5 gives ceil(2.5) = 3, the third smallest, and 0.95 gives ceil(4.75) =
    // 5, the largest. The max below keeps a rank of 0 from reaching before the first value.
    const size_t rank = size_t(std::ceil(fraction * double(values.size())));
    return values[std::max<size_t>(rank, 1) - 1];
}

json connection_json(const PoolCheckFindings& f) {
    // Stays null on a connection without TLS facts, and the text then leaves out its TLS line.
    json tls = nullptr;
    if (f.tls)
        tls = {{"protocol", pool_text(f.tls->protocol)}, {"cipher", pool_text(f.tls->cipher)},
               {"subject", pool_text(f.tls->subject)}, {"expiry", pool_text(f.tls->expiry)}};
    return {{"addresses", f.addresses},          {"answered", f.answered_address},
            {"connect_s", optional_number(f.connect_s)}, {"tls_s", optional_number(f.tls_s)},
            {"subscribe_s", optional_number(f.subscribe_s)}, {"authorize_s", optional_number(f.authorize_s)},
            {"tls", tls}};
}

std::string version_rolling(const PoolCheckFindings& f) {
    if (!f.configure)
        return "no answer";
    if (f.configure->granted)
        return "granted";
    // An empty error is how the driver reports an answer that neither granted a mask nor gave an
    // error.
    return f.configure->error.empty() ? "not granted" : "refused";
}

std::string suggestion(const PoolCheckFindings& f, const PoolCheckSettings& s) {
    if (s.suggested_difficulty <= 0)
        return "not sent";
    if (!f.difficulty_after_suggestion)
        return "no answer";
    // Only the exact value counts: a pool that rounds a suggested 0.01 to another number is listed
    // as having ignored it.
    return *f.difficulty_after_suggestion == s.suggested_difficulty ? "honoured" : "ignored";
}

std::string extranonce(const PoolCheckFindings& f) {
    if (!f.extranonce_asked)
        return "not asked";
    if (!f.extranonce)
        return "silent";
    // An error and a result other than true both count as refused; "silent" is kept for no answer
    // at all.
    return f.extranonce->error.empty() && f.extranonce->result ? "answered" : "refused";
}

std::string resume(const PoolCheckFindings& f) {
    if (!f.resume_tried)
        return "not tried";
    if (!f.resumed)
        return "no answer";
    // Getting the same extranonce1 back is the sign that the session was resumed. f.subscribed is
    // read without a test, as a resume follows a subscription.
    return f.resumed->extranonce1 == f.subscribed->extranonce1 ? "same extranonce1" : "new extranonce1";
}

json extensions_json(const PoolCheckFindings& f, const PoolCheckSettings& s) {
    return {{"version_rolling", version_rolling(f)},
            {"mask", f.configure && f.configure->granted ? pool_text(f.configure->mask) : ""},
            {"configure_error", f.configure ? pool_text(f.configure->error) : ""},
            {"suggest_difficulty", suggestion(f, s)},
            {"suggested", s.suggested_difficulty},
            {"difficulty_after", optional_number(f.difficulty_after_suggestion)},
            {"extranonce_subscribe", extranonce(f)},
            {"extranonce_error", f.extranonce ? pool_text(f.extranonce->error) : ""},
            {"resume", resume(f)}};
}

json work_json(const PoolCheckFindings& f, const PoolCheckSettings& s) {
    json outputs = json::array();
    // Outputs come from the first job alone; later jobs only add to the counts and times.
    if (f.first_job)
        for (const auto& output : f.first_job->outputs)
            outputs.push_back({{"address", address_for_output_script(output.script, s.network)},
                               {"script", encode_hex_in_order(output.script.data(), output.script.size())},
                               {"satoshis", output.satoshis}});
    json interval = nullptr;
    // The mean gap between jobs: three jobs, the first at 1 s and the last at 61 s, have two gaps,
    // so 30 s. With fewer than two jobs there is no gap and the value stays null, which also
    // avoids dividing by zero.
    if (f.jobs >= 2)
        interval = (*f.last_job_s - *f.first_job_s) / double(f.jobs - 1);
    return {{"first_job_s", optional_number(f.first_job_s)},
            {"jobs", f.jobs},
            {"job_interval_s", interval},
            {"clean_jobs", f.clean_jobs},
            {"start_difficulty", optional_number(f.start_difficulty)},
            {"difficulty_changes", f.difficulty_changes},
            {"extranonce2_size", f.subscribed ? json(f.subscribed->extranonce2_size) : json(nullptr)},
            {"coinbase_outputs", outputs}};
}

// The difficulty in force at the end: the last recorded change, else the starting value. Zero
// means the pool set none, and verdicts_json() then leaves the share time null.
double current_difficulty(const PoolCheckFindings& f) {
    if (!f.difficulty_changes.empty())
        return f.difficulty_changes.back();
    return f.start_difficulty.value_or(0);
}

json verdicts_json(const PoolCheckFindings& f, const PoolCheckSettings& s) {
    json v = {{"accepted", f.accepted}, {"rejected", f.rejected}, {"stale", f.stale},
              {"rtt_median_s", nullptr}, {"rtt_p95_s", nullptr}, {"hashrate", s.hashrate},
              {"share_difficulty", current_difficulty(f)},
              {"network_difficulty", f.first_job ? f.first_job->network_difficulty : 0.0},
              {"share_time_s", nullptr}, {"block_time_s", nullptr}};
    // The median and the 95th percentile stay null when no verdict came, as percentile() needs at
    // least one value.
    if (!f.verdict_rtt_s.empty()) {
        v["rtt_median_s"] = percentile(f.verdict_rtt_s, 0.5);
        v["rtt_p95_s"] = percentile(f.verdict_rtt_s, 0.95);
    }
    // Expected time, not a measured one: difficulty 0.5 at 100 MH/s gives 0.5 * 4294967296 /
    // 100000000, about 21.5 s. It stays null while the rate or the difficulty is unknown.
    if (s.hashrate > 0 && current_difficulty(f) > 0)
        v["share_time_s"] = current_difficulty(f) * hashes_per_difficulty / s.hashrate;
    if (s.hashrate > 0 && f.first_job && f.first_job->network_difficulty > 0)
        v["block_time_s"] = f.first_job->network_difficulty * hashes_per_difficulty / s.hashrate;
    return v;
}

std::string probe_sent(Probe probe) {
    switch (probe) {
    case Probe::duplicate: return "the accepted share again";
    case Probe::nonce_plus_one: return "the accepted share with nonce + 1";
    case Probe::unknown_job: return "a share naming a job id the pool never sent";
    // The 8000 is written out here, so it must follow probe_ntime_ahead when that changes.
    case Probe::ntime_ahead: return "a share with ntime 8000 s ahead, re-mined";
    case Probe::version_outside_mask: return "a share with version bits outside the mask, re-mined";
    case Probe::other_worker: return "a share from a second worker name";
    case Probe::good_share: break;
    }
    // The strict list is meant to hold bad shares only. In a build without asserts a good share
    // gets an empty text.
    assert(false);
    return "";
}

// Each phrase completes the sentence "this pool checks ..." or "this pool does not check ..." in
// strict_json().
std::string probe_rule(Probe probe) {
    switch (probe) {
    case Probe::duplicate: return "duplicates";
    case Probe::nonce_plus_one: return "the proof of work";
    case Probe::unknown_job: return "job ids";
    case Probe::ntime_ahead: return "ntime";
    case Probe::version_outside_mask: return "the version mask";
    case Probe::other_worker: return "worker names";
    case Probe::good_share: break;
    }
    assert(false);
    return "";
}

json strict_json(const PoolCheckFindings& f) {
    json lines = json::array();
    for (const auto& [probe, verdict] : f.probes) {
        json line = {{"check", probe_name(probe)}, {"sent", probe_sent(probe)}};
        std::string summary;
        // "checks" has three states: null when the pool stayed silent and nothing was learnt,
        // false when it took the bad share, true when it rejected it.
        if (!verdict) {
            line["answer"] = nullptr;
            line["verdict"] = "no answer";
            line["checks"] = nullptr;
            summary = "no answer by the deadline";
        } else if (verdict->accepted) {
            line["answer"] = "accepted";
            line["verdict"] = "ACCEPTED";
            line["checks"] = false;
            summary = "ACCEPTED \u2014 this pool does not check " + probe_rule(probe);
        } else {
            const std::string answer =
                "rejected " + std::to_string(verdict->code) + " " + quoted_excerpt(verdict->message, pool_text_limit);
            line["answer"] = answer;
            line["verdict"] = "rejected";
            line["checks"] = true;
            summary = answer + " \u2014 this pool checks " + probe_rule(probe);
        }
        // The sent parameters come back with the verdict, so a probe without an answer has none to
        // show.
        line["params"] = verdict ? pool_text(verdict->sent) : "";
        line["line"] = std::string(probe_name(probe)) + ": " + summary;
        lines.push_back(line);
    }
    return lines;
}

// Three significant digits: 0.0139698 is written as 0.014, and 12345 as 1.23e+04.
std::string format_number(double value) {
    std::ostringstream out;
    out.precision(3);
    out << value;
    return out.str();
}

// Reads the finished "extensions" and "verdicts" sections, so both must be in the report before
// this is called.
json advice_json(const json& report, const PoolCheckSettings& s) {
    json advice = json::array();
    const json& ext = report["extensions"];
    const json& verdicts = report["verdicts"];
    if (!verdicts["share_time_s"].is_null() && verdicts["share_time_s"].get<double>() > hopeless_share_seconds) {
        // The share time formula solved for the difficulty at 60 s. At 100 MH/s it gives about
        // 1.4, while difficulty 512 would take some 22000 s per share, well over the limit.
        const double one_a_minute = s.hashrate * 60 / hashes_per_difficulty;
        advice.push_back("At difficulty " + format_difficulty(verdicts["share_difficulty"].get<double>()) +
                         " this machine finds a share every " +
                         format_block_time(verdicts["share_difficulty"].get<double>(), s.hashrate) +
                         ": start with --suggest-difficulty " + format_number(one_a_minute) +
                         " for about one share a minute" +
                         (ext["suggest_difficulty"] == "ignored" ? ", though this pool ignored the suggestion." : "."));
    }
    // No answer, a plain no and a refusal all lead to this advice.
    if (ext["version_rolling"] != "granted")
        advice.push_back("This pool does not grant version rolling: every share costs a new extranonce2.");
    if (!verdicts["rtt_p95_s"].is_null() && verdicts["rtt_p95_s"].get<double>() > slow_verdict_seconds)
        advice.push_back("This pool is slow to answer shares: 95% of verdicts took up to " +
                         format_number(verdicts["rtt_p95_s"].get<double>()) + " s.");
    if (ext["extranonce_subscribe"] == "silent")
        advice.push_back("This pool never answers mining.extranonce.subscribe: the miner must not wait on it.");
    // Given only after an actual answer with another extranonce1. A resume that was not tried or
    // not answered proves nothing about the pool.
    if (ext["resume"] == "new extranonce1")
        advice.push_back("This pool does not resume sessions: a reconnect starts with new work.");
    return advice;
}

// Usable: it took the worker, sent work, and rejected no honest share.
std::string unusable_reason(const PoolCheckFindings& f) {
    // The tests follow the order of the steps, so the reason names the earliest one that failed.
    // An empty result means usable.
    if (!f.connect_s)
        return "no address answered";
    if (!f.subscribed)
        return "the pool never answered mining.subscribe";
    if (!f.authorized)
        return "the pool never answered mining.authorize";
    if (!f.authorized->ok)
        return "the pool refused the worker: " + quoted_excerpt(f.authorized->error, pool_text_limit);
    if (!f.first_job)
        return "the pool sent no job";
    // One accepted share outweighs a later close, and in the next test any rejections. A check
    // that stays connected but sees no verdict at all still counts as usable, since a slow machine
    // may find no share in the time.
    if (!f.closed_reason.empty() && f.accepted == 0)
        return "the pool closed the connection before it accepted a share";
    if (f.rejected > 0 && f.accepted == 0)
        return "the pool rejected every share";
    return "";
}

}  // namespace

json pool_check_json(const PoolCheck& check) {
    const PoolCheckFindings& f = check.findings();
    const PoolCheckSettings& s = check.settings();
    json report = {{"connection", connection_json(f)},
                   {"extensions", extensions_json(f, s)},
                   {"work", work_json(f, s)},
                   {"verdicts", verdicts_json(f, s)},
                   {"strict", s.strict ? strict_json(f) : json(nullptr)}};
    // Added after the sections above because it reads them.
    report["advice"] = advice_json(report, s);
    const std::string reason = unusable_reason(f);
    report["usable"] = reason.empty();
    // 0 for a usable pool, 2 otherwise. Stopping early does not change it by itself.
    report["exit_status"] = reason.empty() ? 0 : 2;
    report["reason"] = reason;
    report["elapsed_s"] = f.elapsed_s;
    report["stopped"] = f.stopped;
    report["closed"] = pool_text(f.closed_reason);
    return report;
}

int pool_check_exit_status(const json& report) { return report["exit_status"].get<int>(); }

namespace {

// "47.1 MH/s": the rate alone, as the summaries write it.
std::string rate_text(double rate) {
    // Keeps what stands before the first " (". If there is none, find() gives npos and substr()
    // returns the whole text.
    const std::string rates = format_rates(rate, rate, rate);
    return rates.substr(0, rates.find(" ("));
}

std::string seconds_or_dash(const json& value) {
    // The null test must come first, because get<double>() throws on a null value.
    return value.is_null() ? "-" : format_number(value.get<double>()) + " s";
}

}  // namespace

// Works from the JSON alone, whose keys must all be there: operator[] on a constant object does
// not cope with a missing one.
std::string pool_check_text(const json& r) {
    std::ostringstream out;
    const json& c = r["connection"];
    const json& e = r["extensions"];
    const json& w = r["work"];
    const json& v = r["verdicts"];
    out << "connection: answered " << (c["answered"].get<std::string>().empty() ? "-" : c["answered"].get<std::string>())
        << " of " << c["addresses"].size() << " address(es); connect " << seconds_or_dash(c["connect_s"]) << ", TLS "
        << seconds_or_dash(c["tls_s"]) << ", subscribe " << seconds_or_dash(c["subscribe_s"]) << ", authorize "
        << seconds_or_dash(c["authorize_s"]) << "\n";
    if (!c["tls"].is_null())
        out << "TLS: " << c["tls"]["protocol"].get<std::string>() << " " << c["tls"]["cipher"].get<std::string>()
            << ", subject " << c["tls"]["subject"].get<std::string>() << ", expires "
            << c["tls"]["expiry"].get<std::string>() << "\n";
    out << "version rolling: " << e["version_rolling"].get<std::string>();
    if (e["version_rolling"] == "granted")
        out << ", mask " << e["mask"].get<std::string>();
    if (e["version_rolling"] == "refused")
        out << " (" << e["configure_error"].get<std::string>() << ")";
    out << "\nsuggested difficulty: " << e["suggest_difficulty"].get<std::string>();
    // Shown whenever a difficulty followed the suggestion, so that an ignored one can be compared
    // with what the pool chose.
    if (!e["difficulty_after"].is_null())
        out << " (suggested " << format_number(e["suggested"].get<double>()) << ", next set_difficulty "
            << format_difficulty(e["difficulty_after"].get<double>()) << ")";
    out << "\nextranonce.subscribe: " << e["extranonce_subscribe"].get<std::string>();
    if (!e["extranonce_error"].get<std::string>().empty())
        out << " (" << e["extranonce_error"].get<std::string>() << ")";
    out << "\nsession resume: " << e["resume"].get<std::string>() << "\n";
    out << "work: first job after " << seconds_or_dash(w["first_job_s"]) << ", " << w["jobs"].get<size_t>()
        << " jobs, one every " << seconds_or_dash(w["job_interval_s"]) << ", clean_jobs on "
        << w["clean_jobs"].get<int>() << "; start difficulty "
        << (w["start_difficulty"].is_null() ? std::string("-") : format_difficulty(w["start_difficulty"].get<double>()));
    // Continues the line after the start difficulty, so a pool that raises it twice reads like 16
    // -> 32 -> 64.
    for (const json& change : w["difficulty_changes"])
        out << " -> " << format_difficulty(change.get<double>());
    out << "; extranonce2 size " << (w["extranonce2_size"].is_null() ? std::string("-") : w["extranonce2_size"].dump())
        << "\n";
    for (const json& output : w["coinbase_outputs"]) {
        // Empty when the script has no address form; the script's hex is printed instead, so the
        // output is still listed.
        const std::string address = output["address"];
        out << "coinbase output: " << output["satoshis"].get<uint64_t>() << " sat to "
            << (address.empty() ? "script " + output["script"].get<std::string>() : address) << "\n";
    }
    out << "verdicts: accepted " << v["accepted"].get<int>() << ", rejected " << v["rejected"].get<int>() << ", stale "
        << v["stale"].get<int>() << "; round trip median " << seconds_or_dash(v["rtt_median_s"]) << ", 95th percentile "
        << seconds_or_dash(v["rtt_p95_s"]) << "; at "
        << rate_text(v["hashrate"].get<double>())
        << " a share every " << format_block_time(v["share_difficulty"].get<double>(), v["hashrate"].get<double>())
        << ", a block every " << format_block_time(v["network_difficulty"].get<double>(), v["hashrate"].get<double>())
        << "\n";
    // One line with the verdict, then an indented one with what was sent and, if the pool
    // answered, the parameters themselves.
    if (r["strict"].is_array())
        for (const json& line : r["strict"])
            out << line["line"].get<std::string>() << "\n    sent " << line["sent"].get<std::string>()
                << (line["params"].get<std::string>().empty() ? "" : ": " + line["params"].get<std::string>()) << "\n";
    for (const json& advice : r["advice"])
        out << "advice: " << advice.get<std::string>() << "\n";
    // Stopped and closed are separate facts, and both lines may appear. Neither decides alone
    // whether the pool is usable.
    if (r["stopped"].get<bool>())
        out << "stopped before the end: the report so far\n";
    if (!r["closed"].get<std::string>().empty())
        out << "the connection ended: " << r["closed"].get<std::string>() << "\n";
    // Comes last, so the result and its reason end the output.
    out << (r["usable"].get<bool>() ? "usable: yes" : "usable: no, " + r["reason"].get<std::string>()) << " (exit status "
        << r["exit_status"].get<int>() << ")\n";
    return out.str();
}
