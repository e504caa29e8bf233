/*
 * Turns a configuration class name into a family name, a status and, for one family, a set of
 * hooks. detect_architecture takes the name from the configuration and hands it to
 * detect_architecture_name, which looks it up in a fixed table and then rates the family it found,
 * not the class. The tables are compile-time constants, so lookups share no mutable state. A new
 * family needs a row in kClasses; to count as Known it must also be in kSafeArchs and contain none
 * of the kRiskMarkers.
 */
#include "arch_handlers/arch_registry.h"

#include <array>

#include "arch_handlers/lfm2.h"

namespace kelvamoor {

namespace {

// Several classes may share one family, as both Llama4 classes do. The row count in the type of
// kClasses must match its rows: too small a count does not compile, while too large a one leaves
// rows with empty names, which an empty class name would match.
struct ClassRow {
    std::string_view class_name;
    std::string_view arch;  // upper-case GGUF name
};

// Every configuration class name the converter recognises, with its family.
constexpr std::array<ClassRow, 70> kClasses = {{
    {"InternVL", "LLAMA"},
    {"LlamaModel", "LLAMA"},
    {"LlamaForCausalLM", "LLAMA"},
    {"MistralForCausalLM", "LLAMA"},
    {"MixtralForCausalLM", "LLAMA"},
    {"LlavaForConditionalGeneration", "LLAMA"},
    {"Qwen2Model", "QWEN2"},
    {"Qwen2ForCausalLM", "QWEN2"},
    {"Qwen3Model", "QWEN3"},
    {"Qwen3ForCausalLM", "QWEN3"},
    {"GemmaForCausalLM", "GEMMA"},
    {"Gemma2ForCausalLM", "GEMMA2"},
    {"Gemma3ForCausalLM", "GEMMA3"},
    {"Gemma3ForConditionalGeneration", "GEMMA3"},
    {"PhiForCausalLM", "PHI2"},
    {"Phi3ForCausalLM", "PHI3"},
    {"StableLmForCausalLM", "STABLELM"},
    {"StableLMEpochForCausalLM", "STABLELM"},
    {"OlmoForCausalLM", "OLMO"},
    {"Olmo2ForCausalLM", "OLMO2"},
    {"OpenELMForCausalLM", "OPENELM"},
    {"GPT2LMHeadModel", "GPT2"},
    {"GPTNeoXForCausalLM", "GPTNEOX"},
    {"FalconForCausalLM", "FALCON"},
    {"BaichuanForCausalLM", "BAICHUAN"},
    {"InternLM2ForCausalLM", "INTERNLM2"},
    {"MiniCPMForCausalLM", "MINICPM"},
    {"MiniCPM3ForCausalLM", "MINICPM3"},
    {"OrionForCausalLM", "ORION"},
    {"CohereForCausalLM", "COMMAND_R"},
    {"Cohere2ForCausalLM", "COHERE2"},
    {"GraniteForCausalLM", "GRANITE"},
    {"SmolLM3ForCausalLM", "SMOLLM3"},
    {"GPTBigCodeForCausalLM", "STARCODER"},
    {"Starcoder2ForCausalLM", "STARCODER2"},
    {"Lfm2ForCausalLM", "LFM2"},
    {"BailingMoeForCausalLM", "BAILINGMOE"},
    {"BailingMoeV2ForCausalLM", "BAILINGMOE2"},
    {"BitnetForCausalLM", "BITNET"},
    {"BloomForCausalLM", "BLOOM"},
    {"ChameleonForConditionalGeneration", "CHAMELEON"},
    {"CodeShellForCausalLM", "CODESHELL"},
    {"CogVLMForCausalLM", "COGVLM"},
    {"DbrxForCausalLM", "DBRX"},
    {"DeciLMForCausalLM", "DECI"},
    {"DeepseekV2ForCausalLM", "DEEPSEEK2"},
    {"DeepseekV3ForCausalLM", "DEEPSEEK3"},
    {"ExaoneMoEForCausalLM", "EXAONE_MOE"},
    {"Glm4MoeForCausalLM", "GLM4_MOE"},
    {"GraniteMoeForCausalLM", "GRANITE_MOE"},
    {"JambaForCausalLM", "JAMBA"},
    {"Lfm2MoeForCausalLM", "LFM2MOE"},
    {"Llama4ForCausalLM", "LLAMA4"},
    {"Llama4ForConditionalGeneration", "LLAMA4"},
    {"MambaForCausalLM", "MAMBA"},
    {"Mamba2ForCausalLM", "MAMBA2"},
    {"OlmoeForCausalLM", "OLMOE"},
    {"PersimmonForCausalLM", "PERSIMMON"},
    {"PhiMoEForCausalLM", "PHIMOE"},
    {"PlamoForCausalLM", "PLAMO"},
    {"Plamo2ForCausalLM", "PLAMO2"},
    {"Qwen2MoeForCausalLM", "QWEN2MOE"},
    {"Qwen2VLForConditionalGeneration", "QWEN2VL"},
    {"Qwen2_5_VLForConditionalGeneration", "QWEN2VL"},
    {"Qwen3MoeForCausalLM", "QWEN3MOE"},
    {"Qwen3VLForConditionalGeneration", "QWEN3VL"},
    {"RefactForCausalLM", "REFACT"},
    {"Rwkv6ForCausalLM", "RWKV6"},
    {"Rwkv7ForCausalLM", "RWKV7"},
    {"XverseForCausalLM", "XVERSE"},
}};

// Families whose conversion is well trodden, in table order.
constexpr std::array<std::string_view, 27> kSafeArchs = {
    "LLAMA", "QWEN2", "QWEN3", "GEMMA", "GEMMA2", "GEMMA3", "PHI2", "PHI3", "STABLELM", "OLMO",
    "OLMO2", "OPENELM", "GPT2", "GPTNEOX", "FALCON", "BAICHUAN", "INTERNLM2", "MINICPM", "MINICPM3",
    "ORION", "COMMAND_R", "COHERE2", "GRANITE", "SMOLLM3", "STARCODER", "STARCODER2", "LFM2"};

// Substrings of a family name that mark it as experimental, tested in order.
constexpr std::array<std::string_view, 12> kRiskMarkers = {
    "MOE", "MAMBA", "RWKV", "VL", "VISION", "JAMBA", "HYBRID", "BAILING", "DFLASH", "DSPARK", "T5",
    "BERT"};

// Compares whole names, case included, and gives the first match. The pointer leads into the
// constant table, so it stays valid for the whole run; null means the class is not listed.
const ClassRow* find_class(std::string_view class_name) {
    for (const auto& row : kClasses) {
        if (row.class_name == class_name) return &row;
    }
    return nullptr;
}

// Markers are tested before the list, so a family whose name contains one is risky even if it is
// also in kSafeArchs. "QWEN2VL" stops at "VL"; "QWEN2" has no marker and is found in the list,
// giving false.
bool is_risky(std::string_view arch) {
    for (auto marker : kRiskMarkers) {
        if (arch.find(marker) != std::string_view::npos) return true;
    }
    for (auto safe : kSafeArchs) {
        if (safe == arch) return false;
    }
    // A family in neither table counts as risky: "DBRX" contains no marker, yet it is not in
    // kSafeArchs.
    return true;
}

}  // namespace

ArchInfo detect_architecture_name(std::string_view class_name) {
    const ClassRow* row = find_class(class_name);
    // The class name is kept beside the substituted family, so a caller can still tell which class
    // was not recognised.
    if (!row) return ArchInfo{"LLAMA", nullptr, std::string(class_name), FamilyStatus::Unknown};
    ArchInfo info{std::string(row->arch), nullptr, std::string(class_name),
                  is_risky(row->arch) ? FamilyStatus::Risky : FamilyStatus::Known};
    // The comparison is exact, so "LFM2MOE" keeps a null handler. Storing a plain pointer is fine
    // because the handler is a constant that lives as long as the program.
    if (row->arch == "LFM2") info.handler = &lfm2_handler();
    return info;
}

Result<ArchInfo> detect_architecture(const HfConfig& config) {
    auto class_name = config.architecture();
    if (!class_name) return std::unexpected(class_name.error());
    return detect_architecture_name(*class_name);
}

// Changes only ASCII letters, whatever the locale; digits and underscores pass through.
std::string arch_file_name(std::string_view upper) {
    std::string out(upper);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace kelvamoor
