// Tiny random checkpoints of the families the engine profile knows, in
// the exact Hugging Face layout of their releases: the class name, the
// configuration's keys (with small sizes), the tensor names and shapes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/test_util.h"

namespace ktest {

struct Checkpoint {
    std::string config;  // config.json
    // The weight files: one is "model.safetensors"; more are
    // "model-0000i-of-0000n.safetensors" with an index.
    std::vector<std::vector<StTensor>> shards;
};

// The checkpoints by name: "qwen2", "qwen3", "llama", "mistral", "gemma2",
// "gemma3", "gemma3-vision" (the image side and the text model under
// "language_model.model.", as the first releases have it),
// "gemma3-vision-new" (the same tensors with the values of
// "gemma3-vision", under "model.language_model." and
// "model.vision_tower."), "phi3", "granite", "olmo2", "smollm3",
// "starcoder2", and the mixtures of experts "mixtral", "qwen3moe" (rows of
// 256 values), "olmoe", "qwen2moe" (two weight files, a layer's experts
// split between them). Fails the test for another name.
Checkpoint family_checkpoint(std::string_view name);

// The names family_checkpoint knows, but the variants of "gemma3-vision".
std::vector<std::string> family_checkpoint_names();

// Writes config.json and the weight files into `dir` (created); returns the
// names of the files written, config.json first.
std::vector<std::string> write_checkpoint(const std::string& dir, const Checkpoint& checkpoint);

}  // namespace ktest
