#include "main/driver.h"

#include <cstdlib>

#include "common/console.h"
#include "common/fs.h"
#include "common/text.h"
#include "gguf_writer/gguf_writer.h"
#include "gguf_writer/output_file.h"
#include "model/model.h"
#include "plan/plan.h"
#include "tensor_stream/tensor_stream.h"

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

// The output's folder with its missing ancestors. It is made once the
// model's description has been read, and stays when a later step fails.
Status create_output_folder(const std::string& out_path) {
    auto parent = path_parent(out_path);
    if (!parent || parent->empty()) return {};
    return create_dirs(*parent);
}

}  // namespace

Status convert(const ModelFolder& folder, const std::string& out_path, QuantType quant, bool verbose) {
    // Read: the configuration, the family, the shard headers, the tokenizer.
    auto model = read_model(folder);
    if (!model) return std::unexpected(model.error());
    if (auto st = create_output_folder(out_path); !st) return st;

    // Plan: every metadata record, then every tensor's type and place.
    auto meta = plan_metadata(*model, std::move(model->tokenizer), quant, verbose);
    if (!meta) return std::unexpected(meta.error());
    for (const auto& line : meta->tokenizer_messages) print_err(line);
    auto tensors = plan_tensors(*model, quant, meta->writer);
    if (!tensors) return std::unexpected(tensors.error());
    print_out("[kelvamoor] Конвертация " + std::to_string(tensors->total) + " тензоров → " +
              std::string(quant_type_name(quant)) + "...\n");

    // Stream: the header, then the tensors at their places. A failure of
    // the output is kept by the file and reported when it is committed.
    auto out = OutputFile::create(out_path);
    if (!out) return std::unexpected(out.error());
    meta->writer.write_header(*out);
    meta->writer.release_metadata();
    auto count = stream_tensors(folder, *tensors, meta->writer, verbose, *out, encoding_threads());
    if (!count) return std::unexpected(count.error());
    print_out("[kelvamoor] Записано: " + std::to_string(*count) + " тензоров\n");
    return out->commit();
}

}  // namespace kelvamoor
