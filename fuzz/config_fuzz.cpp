// Fuzzes config.json: the parse with its "text_config" merge, every getter,
// family detection, the generic hyperparameter records and the LFM2
// handler's records, then the GGUF header those records make.
#include "arch_handlers/arch_registry.h"
#include "plan/hyperparameters.h"
#include "arch_handlers/lfm2.h"
#include "fuzz_common.h"
#include "gguf_writer/gguf_writer.h"
#include "hf_config/hf_config.h"
#include "support/vector_sink.h"

using namespace kelvamoor;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    kfuzz::quiet_program_output(argc, argv);
    return 0;
}

namespace {

void write_out(std::vector<GgufKv> records) {
    const GgufLayout layout(std::move(records), {});
    ktest::VectorSink sink;
    write_header(layout, sink);
    KFUZZ_CHECK(sink.data.size() == layout.header_size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto cfg = HfConfig::parse(kfuzz::as_text(data, size));
    if (!cfg) return 0;

    (void)cfg->architecture();
    (void)cfg->get("text_config");
    auto layers = cfg->num_layers();
    (void)cfg->hidden_size();
    (void)cfg->num_attention_heads();
    (void)cfg->num_kv_heads();
    (void)cfg->intermediate_size();
    (void)cfg->rms_norm_eps();
    (void)cfg->layer_norm_eps();
    (void)cfg->context_length();
    (void)cfg->rope_theta();
    (void)cfg->vocab_size();
    (void)cfg->head_dim();
    (void)lfm2_feed_forward_length(*cfg);

    ArchInfo arch;
    arch.name = "LLAMA";
    if (auto detected = detect_architecture(*cfg)) arch = *detected;
    KFUZZ_CHECK(!arch.name.empty());

    Model model;
    model.config = *cfg;
    model.arch = arch;
    model.layer_count = layers ? *layers : 0;
    model.embedding_rows = cfg->vocab_size();
    model.folder = "models/fuzz";
    if (auto records = hyperparameter_records(model, 7)) write_out(std::move(*records));

    // The handler's records, whatever family the file names.
    if (auto records = lfm2_handler().records(*cfg, "lfm2")) write_out(std::move(*records));
    return 0;
}
