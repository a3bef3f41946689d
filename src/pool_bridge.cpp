/*
 * Connects a Stratum client to the miner with two detached threads, one publishing the client's
 * jobs and one sending shares back. The connection number published with a job returns in its
 * shares, which is how outdated ones are recognised.
 */
#include "pool_bridge.h"

#include <poll.h>

#include <thread>

using stratum_v1::StratumClient;

namespace {

[[noreturn]] void publish_jobs(std::shared_ptr<StratumClient> client, CurrentWork& current) {
    for (;;) {
        uint64_t connection = 0;
        const stratum_v1::MiningWork job = client->get_work(&connection);
        current.publish_job(job, connection);
    }
}

// A share of an earlier connection is not ours to send any more.
[[noreturn]] void send_shares(std::shared_ptr<StratumClient> client, ShareOutbox& outbox) {
    uint64_t accepted = 0;
    for (;;) {
        pollfd wake{outbox.wake_fd(), POLLIN, 0};
        // The time-out keeps the accepted count below up to date even when no new share wakes the
        // thread.
        poll(&wake, 1, 100);
        for (const Share& share : outbox.take())
            if (share.connection == client->session())
                client->mining_submit(share.job_id, share.extranonce2, share.ntime, share.nonce);
        for (; accepted < client->accepted_shares(); ++accepted)
            outbox.count_accepted();
    }
}

}  // namespace

void bridge_pool_and_miner(const std::shared_ptr<StratumClient>& client, CurrentWork& current, ShareOutbox& outbox) {
    // Difficulty is set before the job thread starts, so no job is published without one.
    current.set_difficulty(client->get_difficulty());
    client->new_difficulty_callback = [&current](double difficulty) { current.set_difficulty(difficulty); };
    std::thread(publish_jobs, client, std::ref(current)).detach();
    std::thread(send_shares, client, std::ref(outbox)).detach();
}
