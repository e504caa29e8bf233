// The LFM2 family's hooks.
#pragma once

#include <cstdint>
#include <optional>

#include "arch_handlers/arch_handler.h"
#include "hf_config/hf_config.h"

namespace kelvamoor {

const ArchHandler& lfm2_handler();

// The feed-forward width the handler writes: the base width ("block_ff_dim",
// else the intermediate size), adjusted when "block_auto_adjust_ff_dim" is
// true. Nothing when there is no base width.
Result<std::optional<uint64_t>> lfm2_feed_forward_length(const HfConfig& config);

}  // namespace kelvamoor
