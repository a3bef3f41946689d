#pragma once

#include <memory>

#include "current_work.h"
#include "share_outbox.h"
#include "stratum_client.h"

// Feeds the client's jobs and difficulty into the CurrentWork, and sends the
// outbox's shares of the client's current connection, on threads of its own
// that run for the life of the process.
void bridge_pool_and_miner(const std::shared_ptr<stratum_v1::StratumClient>& client, CurrentWork& current,
                           ShareOutbox& outbox);
