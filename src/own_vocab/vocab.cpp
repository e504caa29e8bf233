#include "own_vocab/vocab.h"
// Placeholder until the tokenizer import lands: prints and adds nothing.
namespace kelvamoor {
void Vocab::import(const std::string&, std::optional<uint64_t>, bool, GgufWriter&) {}
}  // namespace kelvamoor
