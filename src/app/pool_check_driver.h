#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/check_miner.h"
#include "app/pool_check.h"
#include "base/console.h"
#include "net/connection_settings.h"
#include "net/line_framer.h"
#include "net/network_loop.h"
#include "net/pool_connection.h"
#include "work/share_rate_limit.h"

struct PoolCheckTarget {
    PoolUrl url;
    std::string user;
    std::string password;
    ConnectionSettings connection;
};

// Carries out what the pool check asks, on the network loop: one connection
// (a second for the resume), Stratum spoken line by line so that every answer
// is seen as the pool wrote it, shares from the check's own miner. Everything
// it sees goes to the check as an observation; the check decides what next.
class PoolCheckDriver : public LoopClient {
public:
    PoolCheckDriver(PoolCheckTarget target, PoolCheck& check, CheckMiner& miner, const Console& job_console,
                    Clock::time_point now);

    void before_wait(Clock::time_point now) override;
    void watch(PollSet& set) const override;
    Clock::time_point deadline() const override;
    void after_wait(const PollSet& set, Clock::time_point now) override;

private:
    enum class Request { configure, subscribe, suggestion, authorize, extranonce, submit, resume };
    struct Pending {
        Request request;
        Probe probe = Probe::good_share;
        Clock::time_point sent_at;
        std::string sent;
        std::optional<Share> share;
    };

    void observe(const CheckObservation& observation, Clock::time_point now);
    void report_route(Clock::time_point now);
    void report_end_of_connection(Clock::time_point now);
    void take_lines(Clock::time_point now);
    void take_line(const std::string& line, Clock::time_point now);
    void take_notification(const nlohmann::json& message, Clock::time_point now);
    void take_job(const nlohmann::json& params, Clock::time_point now);
    void take_difficulty(const nlohmann::json& params, Clock::time_point now);
    void take_response(const nlohmann::json& message, Clock::time_point now);
    void take_verdict(const Pending& pending, const nlohmann::json& message, Clock::time_point now);
    void take_finds(Clock::time_point now);

    void act(Clock::time_point now);
    void act_once(Clock::time_point now);
    void send(Request request, const char* method, nlohmann::json params, Clock::time_point now,
              Probe probe = Probe::good_share, std::optional<Share> share = std::nullopt);
    void submit(const Share& share, const std::string& worker, Probe probe, Clock::time_point now);
    void submit_probe(Clock::time_point now);
    void mine_probe(Probe probe);
    bool mining() const;
    void mine_good_shares();
    std::optional<CheckMiningTask> task_for_current_job(uint64_t first_xnonce2);
    void send_resume_subscribe(Clock::time_point now);

    const PoolCheckTarget _target;
    PoolCheck& _check;
    CheckMiner& _miner;
    const Console& _job_console;
    std::unique_ptr<PoolConnection> _connection;
    bool _resume_connection = false, _resume_sent = false;
    LineFramer _framer;
    bool _route_reported = false, _connect_reported = false, _tls_reported = false;

    // The action and probe last carried out, so each is done once.
    std::optional<std::pair<CheckAction, Probe>> _acted;
    int32_t _next_id = 0;
    std::map<int32_t, Pending> _pending;

    std::string _xnonce1;
    uint64_t _xnonce2_size = 0;
    uint32_t _version_mask = 0;
    double _difficulty = 0;
    std::optional<MiningWork> _job;
    // The miner's task: its tag, and what it mines for.
    uint64_t _task_tag = 0;
    std::optional<Probe> _task_probe;
    uint64_t _good_rounds = 0;
    std::optional<Share> _accepted;
    // Honest shares go out at the miner's pace at most, whatever difficulty the pool sets.
    ShareRateLimit _share_pace;
};
