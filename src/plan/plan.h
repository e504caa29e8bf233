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

}  // namespace kelvamoor
