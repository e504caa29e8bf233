// A conversion plan as text, one line per record, shard, tensor and note,
// so that a whole plan compares with a golden one in one assertion and a
// readable diff.
#pragma once

#include <string>

#include "plan/plan.h"

namespace ktest {

std::string plan_text(const kelvamoor::ConversionPlan& plan);

}  // namespace ktest
