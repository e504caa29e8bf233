// The plan stage: the model's description turned into a conversion plan.
#pragma once

#include "common/run_error.h"
#include "model/model.h"
#include "plan/conversion_plan.h"

namespace kelvamoor {

// Plans the conversion of the model, which it takes over (the tokenizer's
// texts and the shards' headers move into the plan). Fails only with the
// configuration faults of the metadata records.
Result<ConversionPlan> plan_conversion(Model model, const PlanSettings& settings);

// The order in which the stream reads the tensors' parts and scales:
// shard by shard, each by data offset, so that a shard is read front to
// back; a part comes after its scale (at the later of the two places), and
// equal places keep the tensors' order.
std::vector<PlannedRead> read_order(const std::vector<PlannedTensor>& tensors);

}  // namespace kelvamoor
