#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/pool_check.h"

// The pool check's report: one JSON document (--json) and the same facts as
// lines for people, rendered from that document so the two never disagree.
// Pool text (errors, TLS subject) is data: control bytes escaped, cut at 160 bytes.
//
// JSON fields (also in docs/pool-check.md):
//   connection: addresses[], answered, connect_s, tls_s, subscribe_s, authorize_s (seconds since the start,
//               null when not reached), tls {protocol, cipher, subject, expiry} or null
//   extensions: version_rolling ("granted" | "not granted" | "refused" | "no answer"), mask, configure_error,
//               suggest_difficulty ("honoured" | "ignored" | "not sent" | "no answer"), suggested, difficulty_after,
//               extranonce_subscribe ("answered" | "refused" | "silent" | "not asked"), extranonce_error,
//               resume ("same extranonce1" | "new extranonce1" | "no answer" | "not tried")
//   work:       first_job_s, jobs, job_interval_s (mean, null below two jobs), clean_jobs, start_difficulty,
//               difficulty_changes[], extranonce2_size, coinbase_outputs[{address (empty: none), script, satoshis}]
//   verdicts:   accepted, rejected, stale, rtt_median_s, rtt_p95_s, hashrate, share_time_s, block_time_s
//   strict:     [{check, sent, params (the submit as sent, empty without an answer), answer,
//                 verdict ("ACCEPTED" | "rejected" | "no answer"), checks (bool or null), line}]
//   advice[]    plain sentences
//   usable, exit_status (0 usable, 2 not), reason, elapsed_s, stopped, closed
nlohmann::json pool_check_json(const PoolCheck& check);
std::string pool_check_text(const nlohmann::json& report);
int pool_check_exit_status(const nlohmann::json& report);
