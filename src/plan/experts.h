// The experts of a mixture-of-experts layer as a checkpoint stores them,
// one tensor per expert and projection, and their grouping into one
// stacked tensor per layer and projection, expert 0 first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/run_error.h"
#include "plan/conversion_plan.h"

namespace kelvamoor {

// One projection of the experts: the checkpoint name of expert e of layer
// N is "model.layers.N." + prefix + e + suffix.
struct ExpertProjection {
    std::string_view prefix;  // "mlp.experts."
    std::string_view suffix;  // ".gate_proj.weight"
    std::string_view role;    // of the stacked tensor: "ffn_gate_exps.weight"
};

struct ExpertName {
    uint64_t layer = 0;
    uint64_t expert = 0;
    size_t projection = 0;  // in the projections matched against
    friend bool operator==(const ExpertName&, const ExpertName&) = default;
};

// The layer, expert and projection a checkpoint name stands for, or nothing.
std::optional<ExpertName> match_expert(std::string_view name, std::span<const ExpertProjection> projections);

// A layer's experts of one projection, expert 0 first.
struct ExpertStack {
    uint64_t layer = 0;
    size_t projection = 0;
    std::vector<ShardTensor> experts;
};

// Every layer's experts of every projection that the tensors hold any of,
// in the order their first expert is met. Fails, naming the layer and the
// expert, for an expert missing among 0 .. count - 1, an expert number of
// count or more, the same expert twice, or an expert whose element type or
// shape differs from expert 0's.
Result<std::vector<ExpertStack>> stack_experts(std::span<const ShardTensor> tensors,
                                               std::span<const ExpertProjection> projections, uint64_t count);

}  // namespace kelvamoor
