#include "plan/plan.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "arch_handlers/arch_registry.h"
#include "common/text.h"
#include "plan/engine_families.h"
#include "plan/experts.h"
#include "plan/float8_scales.h"
#include "plan/hyperparameters.h"
#include "plan/rotary_records.h"
#include "plan/type_selection.h"

namespace kelvamoor {

namespace {

// A checkpoint tensor as a source: its element type as the profile reads
// it, and its values.
TensorSource source_of(size_t shard, const TensorEntry& entry, Profile profile) {
    TensorSource source{shard, entry, parse_dtype(entry.dtype, profile)};
    if (source.type) source.values = entry.nbytes() / dtype_size(*source.type);
    return source;
}

PlannedTensor plan_tensor(size_t shard, const TensorEntry& entry, MappedName name, const ArchHandler* handler,
                          const TypeRequest& request, Profile profile) {
    PlannedTensor t;
    const TensorSource& source = t.parts.emplace_back(source_of(shard, entry, profile));
    t.name = std::move(name);
    t.shape = entry.shape;
    if (handler && handler->fix_tensor) t.shape = handler->fix_tensor(t.name.name, std::move(t.shape));
    t.stored_type = select_tensor_type({t.name.name, t.name.role, t.name.layer, t.shape}, request, handler);
    if (!source.type) t.stop = RunError{"safetensors: неизвестный dtype " + escape_controls(entry.dtype)};
    return t;
}

// A layer's experts of one projection as one tensor: their values one
// after the other, expert 0 first, in the shape [experts, ...an expert's].
PlannedTensor stacked_tensor(const ExpertStack& stack, const ExpertProjection& projection, const ArchHandler* handler,
                             const TypeRequest& request, Profile profile) {
    PlannedTensor t;
    for (const ShardTensor& e : stack.experts) t.parts.push_back(source_of(e.shard, *e.entry, profile));
    const std::string role(projection.role);
    t.name = {"blk." + std::to_string(stack.layer) + "." + role, true, role, stack.layer};
    const TensorEntry& first = *stack.experts.front().entry;
    t.shape.push_back(stack.experts.size());
    t.shape.insert(t.shape.end(), first.shape.begin(), first.shape.end());
    t.stored_type = select_tensor_type({t.name.name, t.name.role, t.name.layer, t.shape, true}, request, handler);
    // Each expert is encoded at its own place: experts whose bytes do not
    // fill their shape would make blocks straddle two of them.
    const uint64_t block = ggml_block_values(t.stored_type);
    if (std::any_of(t.parts.begin(), t.parts.end(), [&](const TensorSource& p) { return p.values % block != 0; })) {
        t.stored_type = GgmlType::F16;
    }
    if (!t.source().type) t.stop = RunError{"safetensors: неизвестный dtype " + escape_controls(first.dtype)};
    return t;
}

// The projections a rotary embedding turns, each with the record that gives
// its head count.
struct RotaryProjection {
    std::string_view role;
    std::string_view heads_record;
};
constexpr RotaryProjection kRotaryProjections[] = {
    {"attn_q.weight", "attention.head_count"},
    {"attn_k.weight", "attention.head_count_kv"},
};

// The role of the weight a tensor goes with: a translated name's own, that
// of its weight for a translated bias; for a bias that keeps the
// checkpoint's name, the role of the weight of the same name.
std::string weight_role(std::string_view source_name, const MappedName& name) {
    constexpr std::string_view kBias = ".bias";
    if (name.mapped) {
        if (!name.role.ends_with(kBias)) return name.role;
        return name.role.substr(0, name.role.size() - kBias.size()) + ".weight";
    }
    if (!source_name.ends_with(kBias)) return {};
    std::string weight(source_name.substr(0, source_name.size() - kBias.size()));
    weight += ".weight";
    return translate_tensor_name(weight).role;
}

std::optional<uint64_t> u32_record(const std::vector<GgufKv>& records, std::string_view key) {
    for (const GgufKv& kv : records) {
        if (kv.key != key) continue;
        if (const auto* v = std::get_if<uint32_t>(&kv.value.value)) return *v;
    }
    return std::nullopt;
}

// The rows of a tensor of `values` values and this shape split into
// `heads` heads of an even number of rows, or nothing when they do not.
std::optional<HeadRowInterleave> head_interleave(const std::vector<uint64_t>& shape, uint64_t values,
                                                 std::optional<uint64_t> heads) {
    if (shape.empty() || !heads || *heads == 0) return std::nullopt;
    const uint64_t rows = shape[0];
    if (rows % *heads != 0) return std::nullopt;
    const uint64_t head_rows = rows / *heads;
    if (head_rows == 0 || head_rows % 2 != 0) return std::nullopt;
    uint64_t row_values = 1, all = 0;
    for (size_t i = 1; i < shape.size(); ++i) {
        if (__builtin_mul_overflow(row_values, shape[i], &row_values)) return std::nullopt;
    }
    // The rows must be the tensor's values exactly.
    if (__builtin_mul_overflow(rows, row_values, &all) || all != values) return std::nullopt;
    return HeadRowInterleave{row_values, head_rows};
}

// A query or key projection, or its bias, gets its rows paired for a
// rotary embedding that turns adjacent values; one whose shape does not
// split into its heads keeps its order, with a note.
void pair_rotary_rows(PlannedTensor& t, const std::vector<GgufKv>& records, std::string_view arch,
                      std::vector<PlanNote>& notes) {
    const TensorSource& source = t.source();
    if (!source.type) return;  // the run stops at it
    const std::string role = weight_role(source.entry.name, t.name);
    for (const RotaryProjection& p : kRotaryProjections) {
        if (role != p.role) continue;
        const auto heads = u32_record(records, arch_key(arch, p.heads_record));
        if (auto order = head_interleave(source.entry.shape, source.values, heads)) {
            t.row_order = *order;
        } else {
            notes.emplace_back(RowsNotReordered{source.entry.name, source.entry.shape, heads});
        }
        return;
    }
}

bool contains(std::span<const std::string_view> list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

bool starts_with_any(std::string_view name, std::span<const std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
}

// The checkpoint's tensors over the planned shards.
std::vector<ShardTensor> shard_tensors(const std::vector<ModelShard>& shards) {
    std::vector<ShardTensor> out;
    for (size_t k = 0; k < shards.size(); ++k) {
        for (const TensorEntry& e : shards[k].header.entries()) out.push_back({k, &e});
    }
    return out;
}

// The experts of a mixture-of-experts family, stacked: each checkpoint
// expert with the stack it is expert 0 of, or nothing for the others.
struct Experts {
    std::vector<ExpertStack> stacks;
    std::map<const TensorEntry*, std::optional<size_t>> of;
};

// Fails for experts that do not stack, and for a count the configuration
// does not give when there are experts.
Result<Experts> stacked_experts(const EngineFamily& family, const HfConfig& config,
                                const std::vector<ModelShard>& shards) {
    Experts out;
    const std::span<const ExpertProjection> projections = family.experts.projections;
    const std::vector<ShardTensor> tensors = shard_tensors(shards);
    const bool any = std::any_of(tensors.begin(), tensors.end(), [&](const ShardTensor& t) {
        return match_expert(t.entry->name, projections).has_value();
    });
    if (!any) return out;
    auto count = expert_count(family, config);
    if (!count) return std::unexpected(count.error());
    auto stacks = stack_experts(tensors, projections, *count);
    if (!stacks) return std::unexpected(stacks.error());
    out.stacks = std::move(*stacks);
    for (size_t k = 0; k < out.stacks.size(); ++k) {
        const auto& experts = out.stacks[k].experts;
        for (size_t e = 0; e < experts.size(); ++e) {
            out.of[experts[e].entry] = e == 0 ? std::optional<size_t>(k) : std::nullopt;
        }
    }
    return out;
}

// Every part of an 8-bit float type gets its scale.
void attach_scales(std::vector<PlannedTensor>& tensors, const Float8Scales& scales) {
    for (PlannedTensor& t : tensors) {
        for (TensorSource& part : t.parts) {
            const auto it = scales.by_weight.find(part.entry.name);
            if (it != scales.by_weight.end() && part.type && is_float8(*part.type)) part.scale = it->second;
        }
    }
}

// The tensor of the frequency divisors of a rotary scaling, which the
// plan computed.
PlannedTensor frequency_divisors(std::vector<float> values, const TypeRequest& request) {
    PlannedTensor t;
    constexpr std::string_view kName = "rope_freqs.weight";
    t.name = {std::string(kName), true, std::string(kName), {}};
    t.shape = {values.size()};
    t.computed = std::move(values);
    t.stored_type = select_tensor_type({t.name.name, t.name.role, t.name.layer, t.shape}, request, nullptr);
    return t;
}

}  // namespace

std::vector<PlannedRead> read_order(const std::vector<PlannedTensor>& tensors) {
    struct Keyed {
        std::pair<size_t, uint64_t> at;  // shard, then data offset
        PlannedRead read;
    };
    std::vector<Keyed> keyed;
    for (size_t i = 0; i < tensors.size(); ++i) {
        const auto& parts = tensors[i].parts;
        for (size_t k = 0; k < parts.size(); ++k) {
            std::pair<size_t, uint64_t> at{parts[k].shard, parts[k].entry.data_offsets.first};
            if (const auto& scale = parts[k].scale) {
                const std::pair<size_t, uint64_t> scale_at{scale->shard, scale->entry.data_offsets.first};
                keyed.push_back({scale_at, {i, k, true}});
                at = std::max(at, scale_at);
            }
            keyed.push_back({at, {i, k, false}});
        }
    }
    // Equal places keep the tensors' order, and a scale comes before its part.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.at < b.at; });
    std::vector<PlannedRead> out;
    out.reserve(keyed.size());
    for (const Keyed& k : keyed) out.push_back(k.read);
    return out;
}

namespace {

// What the engine profile decides before any tensor: the family's row (the
// configuration filled with its defaults), its records and the rotary
// scaling's, with their notes. Nothing without the profile.
struct FamilyChoice {
    const EngineFamily* family = nullptr;
    ExtraRecords extra;
    std::vector<float> frequency_divisors;  // of a llama3 rotary scaling
};

FamilyChoice choose_family(Model& model, Profile profile, std::string_view arch, std::vector<PlanNote>& notes) {
    FamilyChoice c;
    if (profile != Profile::Engine) return c;
    c.family = engine_family(model.arch.class_name);
    if (!c.family) {
        // Planned as without the profile.
        notes.emplace_back(EngineNote{EngineNote::Kind::UnknownFamily, model.arch.class_name, model.arch.name});
        return c;
    }
    model.config = model.config.with_defaults(c.family->config_defaults);
    RotaryRecords rotary = rotary_records(model.config, arch);
    if (rotary.note) notes.emplace_back(std::move(*rotary.note));
    if (auto routing = routing_note(*c.family, model.config, arch)) notes.emplace_back(std::move(*routing));
    c.extra = {std::move(rotary.records), family_records(*c.family, model.config, arch)};
    c.frequency_divisors = std::move(rotary.frequency_divisors);
    return c;
}

// The shards with tensors, in path order; a shard that could not be read
// fails the run at its note, after the tokenizer's.
void take_shards(Model& model, ConversionPlan& plan) {
    for (auto& shard : model.shards) {
        if (!shard) {
            plan.notes.emplace_back(std::move(shard.error()));
            break;
        }
        if (!shard->header.entries().empty()) plan.shards.push_back(std::move(*shard));
    }
    std::stable_sort(plan.shards.begin(), plan.shards.end(), [](const ModelShard& a, const ModelShard& b) {
        return path_less(a.location.path, b.location.path);
    });
}

// What the tensors of a conversion are planned by.
struct TensorRules {
    const FamilyChoice& choice;
    const ArchHandler* handler;
    TypeRequest request;
    Profile profile;
    bool pair_rows;
    std::string_view arch;
    std::string_view class_name;
    const Float8Scales& scales;
    const Experts& experts;
};

// The checkpoint's tensors in file order, shard by shard: each under its
// name, or stacked with its layer's other experts at the place of expert
// 0, or left out with a note (a name the family's layout does not have,
// the image side once for all its tensors, the scales read beside their
// weights).
void plan_checkpoint_tensors(ConversionPlan& plan, const std::vector<GgufKv>& metadata, const TensorRules& r) {
    const EngineFamily* family = r.choice.family;
    std::optional<size_t> image_note;
    uint64_t image_tensors = 0;
    for (size_t k = 0; k < plan.shards.size(); ++k) {
        for (const TensorEntry& e : plan.shards[k].header.entries()) {
            if (r.scales.beside.contains(e.name)) continue;
            if (!family) {
                plan.tensors.push_back(plan_tensor(k, e, translate_tensor_name(e.name), r.handler, r.request, r.profile));
            } else if (starts_with_any(e.name, family->image_prefixes)) {
                if (!image_note) {
                    image_note = plan.notes.size();
                    plan.notes.emplace_back(EngineNote{EngineNote::Kind::ImageSideLeftOut, std::string(r.class_name)});
                }
                ++image_tensors;
                continue;
            } else if (const auto expert = r.experts.of.find(&e); expert != r.experts.of.end()) {
                if (!expert->second) continue;  // in the tensor of its expert 0
                const ExpertStack& stack = r.experts.stacks[*expert->second];
                plan.tensors.push_back(stacked_tensor(stack, family->experts.projections[stack.projection], r.handler,
                                                      r.request, r.profile));
            } else if (MappedName name = translate_tensor_name(e.name, family->names); !name.mapped) {
                plan.notes.emplace_back(EngineNote{EngineNote::Kind::TensorLeftOut, e.name, std::string(r.arch)});
                continue;
            } else {
                plan.tensors.push_back(plan_tensor(k, e, std::move(name), r.handler, r.request, r.profile));
                if (contains(family->plus_one, plan.tensors.back().name.role)) {
                    plan.tensors.back().transform = ValueTransform::PlusOne;
                }
            }
            if (r.pair_rows) pair_rotary_rows(plan.tensors.back(), metadata, r.arch, plan.notes);
        }
    }
    if (image_note) std::get<EngineNote>(plan.notes[*image_note]).detail = std::to_string(image_tensors);
}

// The file's layout from its records and tensors, each tensor's place in
// it, and the order of the reads.
void lay_out(ConversionPlan& plan, std::vector<GgufKv> metadata) {
    std::vector<GgufTensorInfo> infos;
    for (const PlannedTensor& t : plan.tensors) {
        infos.push_back({t.name.name, t.shape, static_cast<uint32_t>(t.stored_type),
                         encoded_size(t.stored_type, t.values())});
    }
    plan.file = GgufLayout(std::move(metadata), std::move(infos));
    for (size_t i = 0; i < plan.tensors.size(); ++i) plan.tensors[i].span = plan.file.span(i);
    plan.reads = read_order(plan.tensors);
}

}  // namespace

Result<ConversionPlan> plan_conversion(Model model, const PlanSettings& settings) {
    ConversionPlan plan;
    const std::string arch = arch_file_name(model.arch.name);
    const FamilyChoice choice = choose_family(model, settings.profile, arch, plan.notes);
    const EngineFamily* family = choice.family;
    // The records: "general.architecture", the hyperparameters with the
    // family's own, then the tokenizer's.
    std::vector<GgufKv> metadata;
    metadata.push_back({"general.architecture", GgufValue::string(arch)});
    auto hyper = hyperparameter_records(model, file_type_code(settings.quant, settings.kquants), choice.extra);
    if (!hyper) return std::unexpected(hyper.error());
    std::move(hyper->begin(), hyper->end(), std::back_inserter(metadata));
    auto vocab = tokenizer_records(std::move(model.tokenizer), model.folder, model.embedding_rows, settings.profile);
    std::move(vocab.records.begin(), vocab.records.end(), std::back_inserter(metadata));
    for (auto& note : vocab.notes) plan.notes.emplace_back(std::move(note));

    try {
        take_shards(model, plan);
        // Weights in 8-bit floats are read with their scales, which are no
        // tensors of the file (the engine profile alone reads such weights).
        Float8Scales scales;
        if (settings.profile == Profile::Engine) {
            auto paired = pair_float8_scales(shard_tensors(plan.shards), float8_block_size(model.config));
            if (!paired) return std::unexpected(paired.error());
            scales = std::move(*paired);
            for (const std::string& orphan : scales.orphans) {
                plan.notes.emplace_back(EngineNote{EngineNote::Kind::ScaleWithoutWeight, orphan});
            }
        }
        // A mixture of experts: experts that do not stack end the run after
        // the notes before them, with no tensor planned.
        Experts experts;
        if (family && !family->experts.projections.empty()) {
            auto found = stacked_experts(*family, model.config, plan.shards);
            if (!found) {
                plan.notes.emplace_back(std::move(found.error()));
                lay_out(plan, std::move(metadata));
                return plan;
            }
            experts = std::move(*found);
        }
        const TensorRules rules{
            .choice = choice,
            .handler = model.arch.handler,
            .request = {settings.quant, settings.kquants, model.layer_count, family != nullptr,
                        family ? family->f32_roles : std::span<const std::string_view>{}},
            .profile = settings.profile,
            .pair_rows = family ? family->pair_rotary_rows : settings.llama_rope_pairs && arch == "llama",
            .arch = arch,
            .class_name = model.arch.class_name,
            .scales = scales,
            .experts = experts,
        };
        // Computed tensors come before the checkpoint's.
        if (!choice.frequency_divisors.empty()) {
            plan.tensors.push_back(frequency_divisors(choice.frequency_divisors, rules.request));
        }
        plan_checkpoint_tensors(plan, metadata, rules);
        attach_scales(plan.tensors, scales);
        lay_out(plan, std::move(metadata));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return plan;
}

}  // namespace kelvamoor
