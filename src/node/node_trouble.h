#pragma once

#include <optional>
#include <string>
#include <utility>

#include "node/json_rpc.h"

// Which of the node's failures are news. Every retry of a trouble fails the
// same way, so a console that should not repeat itself shows a trouble when
// it starts or changes and says once that the node answers again. An
// unreachable node is one trouble however the connection failed (refused,
// cut, timed out): those details change from retry to retry.
class NodeTrouble {
public:
    // True when this failure is not the trouble noted last.
    bool note_failure(const RpcReply& failure);
    // A call succeeded; true when that ends a trouble.
    bool note_success();

private:
    std::optional<std::pair<RpcOutcome, std::string>> _current;
};
