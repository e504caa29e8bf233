#include "main/driver.h"

namespace kelvamoor {

Status convert(const std::string&, const std::string&, QuantType, bool) { return fail("not implemented"); }

}  // namespace kelvamoor
