#include "plan/plan.h"

#include <algorithm>

#include "arch_handlers/arch_registry.h"
#include "arch_handlers/hyperparams.h"
#include "plan/type_selection.h"

namespace kelvamoor {

Result<MetadataPlan> plan_metadata(const Model& model, TokenizerFiles tokenizer, QuantType quant) {
    MetadataPlan plan{GgufWriter(arch_file_name(model.arch.name)), {}};
    GgufWriter& writer = plan.writer;
    writer.add("general.architecture", GgufValue::string(writer.arch()));
    if (auto st = emit_hyperparameters(writer, model.config, model.arch, model.layer_count, model.embedding_rows,
                                       model.folder, file_type_code(quant));
        !st) {
        return std::unexpected(st.error());
    }
    auto records = tokenizer_records(std::move(tokenizer), model.folder, model.embedding_rows);
    for (auto& kv : records.records) writer.add(std::move(kv.key), std::move(kv.value));
    plan.tokenizer_notes = std::move(records.notes);
    return plan;
}

Result<TensorPlan> plan_tensors(const Model& model, QuantType quant, GgufWriter& writer) {
    if (model.unread_shard) return std::unexpected(*model.unread_shard);
    const ArchHandler* handler = model.arch.handler;
    TensorPlan plan;
    try {
        for (const Shard& shard : model.shards) {
            const auto& entries = shard.header.entries();
            plan.total += entries.size();
            if (entries.empty()) continue;
            PlannedShard& planned = plan.shards.emplace_back(PlannedShard{shard.file, {}});
            planned.tensors.reserve(entries.size());
            for (const TensorEntry& e : entries) {
                PlannedTensor p;
                p.entry = e;
                p.gguf_name = translate_tensor_name(e.name);
                p.shape = e.shape;
                if (handler && handler->fix_tensor) p.shape = handler->fix_tensor(p.gguf_name.name, std::move(p.shape));
                p.type = select_tensor_type(p.gguf_name.name, p.shape, quant, handler);
                p.dtype = parse_dtype(e.dtype);
                if (p.dtype) {
                    p.n_values = e.nbytes() / dtype_size(*p.dtype);
                    p.nbytes = encoded_size(p.type, p.n_values);
                }
                planned.tensors.push_back(std::move(p));
            }
        }
        std::stable_sort(plan.shards.begin(), plan.shards.end(), [](const PlannedShard& a, const PlannedShard& b) {
            return path_less(a.file.path, b.file.path);
        });
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    for (const PlannedShard& shard : plan.shards) {
        for (const PlannedTensor& p : shard.tensors) {
            writer.add_tensor(p.gguf_name.name, p.shape, static_cast<uint32_t>(p.type), p.nbytes);
        }
    }
    return plan;
}

}  // namespace kelvamoor
