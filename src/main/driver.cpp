#include "main/driver.h"

#include "common/fs.h"
#include "gguf_writer/gguf_writer.h"
#include "model/model.h"
#include "output_file/output_file.h"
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

// Tells the plan's notes in order; a failure among them ends the run there.
Status report_notes(const std::vector<PlanNote>& notes, ConsoleReporter& reporter) {
    for (const PlanNote& note : notes) {
        if (const auto* failure = std::get_if<RunError>(&note)) return std::unexpected(*failure);
        if (const auto* kept = std::get_if<RowsNotReordered>(&note)) {
            reporter.rows_not_reordered(*kept);
        } else if (const auto* engine = std::get_if<EngineNote>(&note)) {
            reporter.engine_note(*engine);
        } else {
            reporter.vocab_note(std::get<VocabNote>(note));
        }
    }
    return {};
}

}  // namespace

Status convert(const ModelFolder& folder, const Settings& settings, ConsoleReporter& reporter) {
    const std::string& out_path = settings.cli.positionals[1];
    auto model = read_model(folder, reporter);
    if (!model) return std::unexpected(model.error());
    if (auto st = create_output_folder(out_path); !st) return st;
    auto plan = plan_conversion(std::move(*model), {.quant = settings.quant,
                                                    .kquants = settings.kquants,
                                                    .llama_rope_pairs = settings.llama_rope_pairs,
                                                    .profile = settings.profile});
    if (!plan) return std::unexpected(plan.error());
    if (auto st = report_notes(plan->notes, reporter); !st) return st;
    reporter.conversion_started(plan->tensors.size(), settings.quant);

    // A failure of the output is kept by the file and reported when it is
    // committed, after every tensor was read.
    auto out = OutputFile::create(out_path, settings.temp_dirs);
    if (!out) return std::unexpected(out.error());
    write_header(plan->file, *out);
    auto count = stream_tensors(*plan, folder, *out, reporter, settings.encode);
    if (!count) return std::unexpected(count.error());
    reporter.conversion_written(*count);
    return out->commit();
}

}  // namespace kelvamoor
