#include "plan/plan.h"

#include <algorithm>

#include "arch_handlers/arch_registry.h"
#include "common/text.h"
#include "plan/hyperparameters.h"
#include "plan/type_selection.h"

namespace kelvamoor {

namespace {

PlannedTensor plan_tensor(size_t shard, const TensorEntry& entry, const ArchHandler* handler,
                          const TypeRequest& request) {
    PlannedTensor t;
    t.source.shard = shard;
    t.source.entry = entry;
    t.source.type = parse_dtype(entry.dtype);
    t.name = translate_tensor_name(entry.name);
    t.shape = entry.shape;
    if (handler && handler->fix_tensor) t.shape = handler->fix_tensor(t.name.name, std::move(t.shape));
    t.stored_type = select_tensor_type({t.name.name, t.name.role, t.name.layer, t.shape}, request, handler);
    if (t.source.type) {
        t.source.values = entry.nbytes() / dtype_size(*t.source.type);
    } else {
        t.stop = RunError{"safetensors: неизвестный dtype " + escape_controls(entry.dtype)};
    }
    return t;
}

}  // namespace

Result<ConversionPlan> plan_conversion(Model model, const PlanSettings& settings) {
    ConversionPlan plan;
    // The records: "general.architecture", the hyperparameters with the
    // family's own, then the tokenizer's.
    std::vector<GgufKv> metadata;
    metadata.push_back({"general.architecture", GgufValue::string(arch_file_name(model.arch.name))});
    auto hyper = hyperparameter_records(model, file_type_code(settings.quant, settings.kquants));
    if (!hyper) return std::unexpected(hyper.error());
    std::move(hyper->begin(), hyper->end(), std::back_inserter(metadata));
    auto vocab = tokenizer_records(std::move(model.tokenizer), model.folder, model.embedding_rows);
    std::move(vocab.records.begin(), vocab.records.end(), std::back_inserter(metadata));
    for (auto& note : vocab.notes) plan.notes.emplace_back(std::move(note));

    try {
        // The shards with tensors in path order; a shard that could not be
        // read fails the run after the tokenizer's notes.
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

        const TypeRequest request{settings.quant, settings.kquants, model.layer_count};
        std::vector<GgufTensorInfo> infos;
        for (size_t k = 0; k < plan.shards.size(); ++k) {
            for (const TensorEntry& e : plan.shards[k].header.entries()) {
                PlannedTensor t = plan_tensor(k, e, model.arch.handler, request);
                infos.push_back({t.name.name, t.shape, static_cast<uint32_t>(t.stored_type),
                                 encoded_size(t.stored_type, t.source.values)});
                plan.tensors.push_back(std::move(t));
            }
        }
        plan.file = GgufLayout(std::move(metadata), std::move(infos));
        for (size_t i = 0; i < plan.tensors.size(); ++i) plan.tensors[i].span = plan.file.span(i);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return plan;
}

}  // namespace kelvamoor
