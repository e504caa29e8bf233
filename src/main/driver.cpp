#include "main/driver.h"

#include "common/fs.h"
#include "gguf_writer/gguf_writer.h"
#include "gguf_writer/output_file.h"
#include "model/model.h"
#include "plan/plan.h"
#include "tensor_stream/tensor_stream.h"

namespace kelvamoor {

namespace {

// The output's folder with its missing ancestors. It is made once the
// model's description has been read, and stays when a later step fails.
Status create_output_folder(const std::string& out_path) {
    auto parent = path_parent(out_path);
    if (!parent || parent->empty()) return {};
    return create_dirs(*parent);
}

}  // namespace

Status convert(const ModelFolder& folder, const Settings& settings, ConsoleReporter& reporter) {
    const std::string& out_path = settings.cli.positionals[1];
    // Read: the configuration, the family, the shard headers, the tokenizer.
    auto model = read_model(folder, reporter);
    if (!model) return std::unexpected(model.error());
    if (auto st = create_output_folder(out_path); !st) return st;

    // Plan: every metadata record, then every tensor's type and place.
    auto meta = plan_metadata(*model, std::move(model->tokenizer), settings.quant);
    if (!meta) return std::unexpected(meta.error());
    for (const auto& note : meta->tokenizer_notes) reporter.vocab_note(note);
    auto tensors = plan_tensors(*model, settings.quant, meta->writer);
    if (!tensors) return std::unexpected(tensors.error());
    reporter.conversion_started(tensors->total, settings.quant);

    // Stream: the header, then the tensors at their places. A failure of
    // the output is kept by the file and reported when it is committed.
    auto out = OutputFile::create(out_path, settings.temp_dirs);
    if (!out) return std::unexpected(out.error());
    meta->writer.write_header(*out);
    meta->writer.release_metadata();
    auto count = stream_tensors(folder, *tensors, meta->writer, settings.encode, *out, reporter);
    if (!count) return std::unexpected(count.error());
    reporter.conversion_written(*count);
    return out->commit();
}

}  // namespace kelvamoor
