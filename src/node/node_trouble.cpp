/*
 * Remembers the last failure as outcome plus message and reports a failure only when that pair
 * changes; a success clears it, so the same failure counts as new afterwards.
 */
#include "node/node_trouble.h"

#include <cassert>

bool NodeTrouble::note_failure(const RpcReply& failure) {
    assert(!failure.ok());
    const std::string detail = failure.outcome == RpcOutcome::unreachable ? std::string() : failure.message;
    const std::pair<RpcOutcome, std::string> trouble{failure.outcome, detail};
    if (_current == trouble)
        return false;
    _current = trouble;
    return true;
}

bool NodeTrouble::note_success() {
    const bool ended = _current.has_value();
    _current.reset();
    return ended;
}
