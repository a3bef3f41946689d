#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "chain/block_template.h"
#include "chain/solo_block.h"
#include "node/pending_blocks.h"

// What the node supervisor decided, for the one place that writes the
// console, the statistics, the current job and found-blocks.txt.
struct NodeEvent {
    enum class Kind {
        line,             // text at level
        job,              // a new job from a template
        clear_job,        // nothing to mine until the next template
        connected,        // the node answers (url)
        disconnected,     // the node stopped answering
        block_found,      // a block met the target (block)
        write_block,      // write the block down, then call block_written
        block_submitted,  // its first attempt is about to go out
        verdict,          // the node accepted or refused the block
        block_stale,      // the tip moved past the block's parent
        share_stale,      // found on a replaced template, not sent
    };
    enum class Level { verbose, event, error };

    Kind kind = Kind::line;
    Level level = Level::event;
    std::string text;
    // A retry's line that a quiet console leaves out.
    bool repeat = false;

    // A job: the template and the block it makes, mined under job_id.
    std::optional<BlockTemplate> block_template;
    std::optional<SoloBlock> solo_block;
    std::string job_id;
    bool new_tip = false;
    uint32_t bits = 0;
    uint32_t height = 0;
    double share_difficulty = 0;
    double network_difficulty = 0;

    std::string url;
    FoundBlock block;
    bool accepted = false;
    // A refused block's reason.
    std::string reason;

    static NodeEvent line(Level level, std::string text, bool repeat = false) {
        NodeEvent event;
        event.level = level;
        event.text = std::move(text);
        event.repeat = repeat;
        return event;
    }
    static NodeEvent about(Kind kind, FoundBlock block = {}) {
        NodeEvent event;
        event.kind = kind;
        event.block = std::move(block);
        return event;
    }
};
