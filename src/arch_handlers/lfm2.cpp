#include "arch_handlers/lfm2.h"
// Placeholder until the handler lands.
namespace kelvamoor {
const ArchHandler& lfm2_handler() { static ArchHandler h{}; return h; }
}  // namespace kelvamoor
