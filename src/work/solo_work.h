#pragma once

#include <optional>
#include <string>

#include "chain/bitcoin_block_header.h"
#include "chain/block_template.h"
#include "chain/solo_block.h"
#include "work/mining_work.h"
#include "work/share_outbox.h"

// A node's template as a job, so the miner that mines pool jobs mines it
// unchanged: the coinbase is split around its 8 extranonce bytes,
// which become the job's extranonce2 (no extranonce1).
constexpr uint64_t solo_xnonce2_size = 8;

// The job for this block; nothing (with the reason on standard error) when
// the job cannot be built. The block's extranonce is ignored. The job's own
// lines go to the console when one is given, as for a pool's job.
std::optional<MiningWork> solo_mining_work(const BlockTemplate& block_template, const SoloBlock& block,
                                           const std::string& job_id, bool clean_jobs,
                                           const Console* console = nullptr);

// The difficulty the miner scans at: a hair easier than the block target, so
// that rounding in the conversion to a share target never loses a block. A
// share is held to the exact target with meets_block_target.
double solo_share_difficulty(uint32_t bits);

// Puts the share's extranonce into the block and returns the header it
// solved; nothing when the share's fields are not the ones the job gave out
// (the version included: the template's version does not roll).
std::optional<BitcoinBlockHeader> solo_header_for_share(SoloBlock& block, const Share& share);

// True when the header's hash is at or below the target its bits encode.
bool meets_block_target(const BitcoinBlockHeader& header);
