/*
 * Turns the model configuration into an ordered list of metadata records and derives the model's
 * name from its folder path. hyperparameter_records appends to a single vector, so the order of
 * its statements is the order of the records. A failing getter for the hidden size, head counts or
 * head size ends it with that error, while other absent values just leave their record out. An
 * architecture handler can claim certain records through provides and append its own near the end.
 */
#include "plan/hyperparameters.h"

#include "arch_handlers/arch_registry.h"
#include "common/text.h"

namespace kelvamoor {

namespace {

// Metadata integers are 32 bits wide: larger values keep their low bits.
GgufValue low_u32(uint64_t v) { return GgufValue::u32(static_cast<uint32_t>(v)); }
GgufValue single(double v) { return GgufValue::f32(static_cast<float>(v)); }

}  // namespace

std::string model_name_from_path(std::string_view model_dir) {
    std::string_view last;
    bool found = false;
    size_t pos = 0;
    // The bound is inclusive so that an empty path or a trailing slash gives one last empty part,
    // which is skipped. "/models/foo/./" ends with "foo".
    while (pos <= model_dir.size()) {
        size_t slash = model_dir.find('/', pos);
        if (slash == std::string_view::npos) slash = model_dir.size();
        std::string_view part = model_dir.substr(pos, slash - pos);
        if (!part.empty() && part != ".") {
            last = part;
            found = true;
        }
        pos = slash + 1;
    }
    // A final ".." does not say what the folder is called, so it gives the fallback; one in the
    // middle does no harm, as "a/../b" gives "b".
    if (!found || last == ".." || !is_valid_utf8(last)) return "model";
    return std::string(last);
}

Result<std::vector<GgufKv>> hyperparameter_records(const Model& model, uint32_t file_type, const ExtraRecords& extra) {
    const HfConfig& config = model.config;
    const ArchHandler* handler = model.arch.handler;
    const std::string arch = arch_file_name(model.arch.name);
    auto provided = [handler](std::string_view tag) { return handler && handler->provides(tag); };
    std::vector<GgufKv> out;
    auto add = [&](std::string_view suffix, GgufValue value) { out.push_back({arch_key(arch, suffix), std::move(value)}); };

    out.push_back({"general.name", GgufValue::string(model_name_from_path(model.folder))});
    add("block_count", low_u32(model.layer_count));

    auto hidden = config.hidden_size();
    if (!hidden) return std::unexpected(hidden.error());
    add("embedding_length", low_u32(*hidden));

    auto heads = config.num_attention_heads();
    if (!heads) return std::unexpected(heads.error());
    add("attention.head_count", low_u32(*heads));

    // Skipping the record skips its getter too, so a configuration that would fail there does not
    // stop a family that supplies its own value.
    if (!provided("head_count_kv")) {
        auto kv = config.num_kv_heads();
        if (!kv) return std::unexpected(kv.error());
        add("attention.head_count_kv", low_u32(*kv));
    }
    if (!provided("feed_forward_length")) {
        if (auto ff = config.intermediate_size()) add("feed_forward_length", low_u32(*ff));
    }
    if (auto ctx = config.context_length()) add("context_length", low_u32(*ctx));

    // The embedding matrix may be padded past the configured vocabulary; its
    // row count is what a reader must index.
    std::optional<uint64_t> vocab = model.embedding_rows ? model.embedding_rows : config.vocab_size();
    if (vocab) add("vocab_size", low_u32(*vocab));

    // At most one epsilon is written, and the RMS one wins when the configuration has both.
    if (!provided("layer_norm_rms_eps")) {
        if (auto eps = config.rms_norm_eps()) {
            add("attention.layer_norm_rms_epsilon", single(*eps));
        } else if (auto ln_eps = config.layer_norm_eps()) {
            add("attention.layer_norm_epsilon", single(*ln_eps));
        }
    }
    if (auto theta = config.rope_theta()) add("rope.freq_base", single(*theta));
    out.insert(out.end(), extra.rotary.begin(), extra.rotary.end());

    auto head_dim = config.head_dim();
    if (!head_dim) return std::unexpected(head_dim.error());
    add("attention.key_length", low_u32(*head_dim));
    add("attention.value_length", low_u32(*head_dim));

    out.push_back({"general.file_type", GgufValue::u32(file_type)});

    if (handler && handler->records) {
        auto own = handler->records(config, arch);
        if (!own) return std::unexpected(own.error());
        // Nothing here looks for repeated keys, so a handler that writes one of the claimable
        // records must also report it through provides.
        for (auto& kv : *own) out.push_back(std::move(kv));
    }
    out.insert(out.end(), extra.family.begin(), extra.family.end());
    return out;
}

}  // namespace kelvamoor
