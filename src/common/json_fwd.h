// The JSON value type by name alone, for headers that only hold or pass
// values: the whole reader (common/json.h) costs every source that
// includes it seconds of compile time.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace kelvamoor {

using Json = nlohmann::json;

}  // namespace kelvamoor
