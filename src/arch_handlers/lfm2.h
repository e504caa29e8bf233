// The LFM2 family's hooks.
#pragma once

#include "arch_handlers/arch_handler.h"

namespace kelvamoor {

const ArchHandler& lfm2_handler();

}  // namespace kelvamoor
