#include "main/driver.h"

#include <cstdlib>

#include "arch_handlers/arch_registry.h"
#include "arch_handlers/hyperparams.h"
#include "common/console.h"
#include "common/fs.h"
#include "common/text.h"
#include "gguf_writer/gguf_writer.h"
#include "gguf_writer/output_file.h"
#include "hf_config/hf_config.h"
#include "own_vocab/vocab.h"
#include "quantize/tensor_phase.h"
#include "tensor_source/tensor_source.h"

namespace kelvamoor {

namespace {

// KELVAMOOR_THREADS caps the encoding threads (diagnostics and benchmarks;
// the output is the same for any count). Unset or invalid: one per core.
unsigned encoding_threads() {
    unsigned long long n = 0;
    const char* v = std::getenv("KELVAMOOR_THREADS");
    if (!v || !parse_plain_u64(v, n) || n > 1024) return 0;
    return static_cast<unsigned>(n);
}

}  // namespace

Status convert(const std::string& model_dir, const std::string& out_path, QuantType quant, bool verbose) {
    // Read: the description of the model, before any weight file is opened.
    auto config = HfConfig::load(model_dir);
    if (!config) return std::unexpected(config.error());
    auto arch = detect_architecture(*config);
    if (!arch) return std::unexpected(arch.error());
    auto layers = config->num_layers();
    if (!layers) return std::unexpected(layers.error());
    auto rows = TensorSource::embedding_rows(model_dir);
    if (!rows) return std::unexpected(rows.error());

    if (auto parent = path_parent(out_path); parent && !parent->empty()) {
        if (auto st = create_dirs(*parent); !st) return st;
    }

    // Plan: every metadata record, then every tensor record with its type
    // and byte length, all decided before a byte is encoded.
    GgufWriter writer(arch_file_name(arch->name));
    writer.add("general.architecture", GgufValue::string(writer.arch()));
    if (auto st = emit_hyperparameters(writer, *config, *arch, *layers, *rows, model_dir, quant); !st) {
        return st;
    }
    Vocab::import(model_dir, *rows, verbose, writer);

    auto groups = TensorSource::tensor_groups(model_dir);
    if (!groups) return std::unexpected(groups.error());
    auto plan = plan_tensors(*groups, quant, arch->handler, writer);

    print_out("[kelvamoor] Конвертация " + std::to_string(groups->total) + " тензоров → " +
              std::string(quant_type_name(quant)) + "...\n");

    // Stream: header, then the tensors in order. A failure of the output is
    // kept by the file and reported at the final step.
    auto out = OutputFile::create(out_path);
    if (!out) return std::unexpected(out.error());
    (void)writer.write_header(*out);
    writer.release_metadata();

    auto count = convert_tensors(*groups, plan, verbose, writer, *out, encoding_threads());
    if (!count) return std::unexpected(count.error());
    print_out("[kelvamoor] Записано: " + std::to_string(*count) + " тензоров\n");

    return out->commit();
}

}  // namespace kelvamoor
