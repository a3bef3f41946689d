#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>

#include "base/console.h"
#include "base/shutdown.h"
#include "net/connection_settings.h"
#include "net/network_loop.h"
#include "net/poll_set.h"
#include "stratum/mining_link.h"
#include "stratum/pool_rotation.h"
#include "stratum/pool_supervisor.h"
#include "stratum/stratum_session.h"
#include "work/current_work.h"
#include "work/miner_stats.h"
#include "work/share_outbox.h"

namespace stratum_v1 {

// The pool side on the network loop: owns the links (the pool in use and,
// while at a backup, a trial of the preferred pool), carries out what the
// PoolSupervisor decides, and hands jobs, difficulty and version mask to the
// mining threads through CurrentWork. Shares come back through ShareOutbox.
class StratumClient : public LoopClient {
public:
    // A reply is never awaited longer than this, whatever the pool timeout.
    static constexpr std::chrono::seconds max_reply_wait{30};

    StratumClient(CurrentWork& work, ShareOutbox& outbox, SessionExtensions extensions = {});

    // Where the lines (and the work's) and figures go, and the stop that ends
    // the loop; until then lines are printed as a console that is not quiet
    // would, and nobody counts.
    void report_to(const Console& console, MinerStats& stats, const StopRequest& stop);
    // Pool silence longer than this means the connection is dead.
    void set_pool_timeout(std::chrono::milliseconds timeout) { _pool_timeout = timeout; }
    // The pools, and the settings every connection is opened with.
    void use_pools(PoolRotation& rotation, const ConnectionSettings& settings);

    // The loop, until the stop given to report_to is requested.
    void run();
    // After the hashing has stopped: sends the shares still waiting and waits
    // at most wait for the verdicts still due.
    void send_last_shares(std::chrono::milliseconds wait);

    // A session in use, past its handshake.
    bool is_connected() const { return _active && _active->ready(); }
    // A preferred pool is being tried beside the one in use.
    bool trying_failback() const { return _trial != nullptr; }

    void before_wait(Clock::time_point now) override;
    void watch(PollSet& set) const override;
    Clock::time_point deadline() const override;
    void after_wait(const PollSet& set, Clock::time_point now) override;

private:
    std::chrono::milliseconds reply_wait() const;
    void carry_out(Clock::time_point now);
    void carry_out(const PoolAction& action, Clock::time_point now);
    void open_link(const PoolAction& action, Clock::time_point now);
    static void leave_and_drop(std::unique_ptr<MiningLink>& link, Clock::time_point now);
    void drop_active_link(Clock::time_point now);
    void print(const PoolAction& action) const;
    void connected(const PoolAction& action, Clock::time_point now);

    void handle_active_events(Clock::time_point now);
    void handle_trial_events(Clock::time_point now);
    void publish_job(const MiningWork& job);
    void take_found_shares();
    std::unique_ptr<MiningLink> make_link(const PoolAction& action, const Console& console, Clock::time_point now);

    CurrentWork& _work;
    ShareOutbox& _outbox;
    SessionExtensions _extensions;
    ConnectionSettings _connection_settings;
    std::chrono::milliseconds _pool_timeout{std::chrono::minutes(5)};

    std::unique_ptr<PoolSupervisor> _supervisor;
    std::unique_ptr<MiningLink> _active;
    std::unique_ptr<MiningLink> _trial;
    NetworkLoop _loop;
    bool _stopping = false;

    MinerStats _unreported_stats{"", 0};
    MinerStats* _stats = &_unreported_stats;
    const Console* _console;
    // A trial's lines under -q: only its outcome is printed.
    std::ostream _discard{nullptr};
    Console _trial_quiet_console{_discard, _discard, true, false};
    const StopRequest* _stop = nullptr;
};

}  // namespace stratum_v1

// The pool side's client as the layers above name it: only Stratum's own
// code names its protocol's namespace.
using PoolClient = stratum_v1::StratumClient;
