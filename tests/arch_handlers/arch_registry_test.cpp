/*
 * Checks how a model's class name becomes an architecture name, a warning text and an optional
 * handler. One table drives the lookup by name through known classes, risky ones and the fallback
 * for unknown ones. Two shorter tests take the class name from a parsed configuration and turn an
 * architecture name into its lower-case file form.
 */
#include <gtest/gtest.h>

#include "arch_handlers/arch_registry.h"
#include "arch_handlers/lfm2.h"
#include "main/reporter.h"

using namespace kelvamoor;

namespace {

std::string unknown(const std::string& c) {
    return "[kelvamoor] НЕИЗВЕСТНАЯ архитектура: " + c +
           "\n[kelvamoor] Пробую как LLAMA (может не работать)\n";
}

std::string risky(const std::string& c, const std::string& g) {
    return "[kelvamoor] ⚠ Сложная/рискованная архитектура: " + c + " → " + g +
           "\n[kelvamoor]   Конвертация экспериментальная. Результат может быть битым.\n";
}

}  // namespace

TEST(ArchRegistry, LookupAndWarnings) {
    struct Case {
        std::string class_name;
        std::string arch;
        std::string stderr_text;
        // Set only for Lfm2ForCausalLM; Lfm2MoeForCausalLM, despite the similar name, must come
        // back with a null handler.
        bool lfm2_handler = false;
    };
    // MistralForCausalLM and BertModel both end as LLAMA, so the warning text is what tells a
    // known class from the fallback. Names must match exactly: a leading space, a missing suffix
    // or "Lm" in place of "LM" already makes a class unknown.
    const Case cases[] = {
        {"Qwen3ForCausalLM", "QWEN3", ""},
        {"MistralForCausalLM", "LLAMA", ""},
        {"MixtralForCausalLM", "LLAMA", ""},
        {"LlavaForConditionalGeneration", "LLAMA", ""},
        {"InternVL", "LLAMA", ""},  // "VL" in a class name is no marker: only the family is tested
        {"CohereForCausalLM", "COMMAND_R", ""},
        {"GPTBigCodeForCausalLM", "STARCODER", ""},
        {"PhiForCausalLM", "PHI2", ""},
        {"Lfm2ForCausalLM", "LFM2", "", true},
        {"Qwen2_5_VLForConditionalGeneration", "QWEN2VL", risky("Qwen2_5_VLForConditionalGeneration", "QWEN2VL")},
        {"DeciLMForCausalLM", "DECI", risky("DeciLMForCausalLM", "DECI")},
        {"Lfm2MoeForCausalLM", "LFM2MOE", risky("Lfm2MoeForCausalLM", "LFM2MOE")},
        {"BailingMoeV2ForCausalLM", "BAILINGMOE2", risky("BailingMoeV2ForCausalLM", "BAILINGMOE2")},
        {"Llama4ForConditionalGeneration", "LLAMA4", risky("Llama4ForConditionalGeneration", "LLAMA4")},
        {"LlamaForCausalLm", "LLAMA", unknown("LlamaForCausalLm")},
        {"BertModel", "LLAMA", unknown("BertModel")},
        {"T5ForConditionalGeneration", "LLAMA", unknown("T5ForConditionalGeneration")},
        {" Qwen3ForCausalLM", "LLAMA", unknown(" Qwen3ForCausalLM")},
        {"Qwen3", "LLAMA", unknown("Qwen3")},
    };
    for (const auto& c : cases) {
        ArchInfo info = detect_architecture_name(c.class_name);
        EXPECT_EQ(info.class_name, c.class_name);
        EXPECT_EQ(family_text(info), c.stderr_text) << c.class_name;
        EXPECT_EQ(info.name, c.arch) << c.class_name;
        // Compares addresses, so lfm2_handler() has to return the same object on each call.
        EXPECT_EQ(info.handler, c.lfm2_handler ? &lfm2_handler() : nullptr) << c.class_name;
    }
}

TEST(ArchRegistry, FromConfig) {
    auto cfg = HfConfig::parse(R"({"architectures": ["GPT2LMHeadModel"]})");
    ASSERT_TRUE(cfg);
    auto info = detect_architecture(*cfg);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "GPT2");

    // The list must stand at the top level: the same one nested in text_config is reported as
    // missing.
    auto bare = HfConfig::parse(R"({"text_config": {"architectures": ["GPT2LMHeadModel"]}})");
    ASSERT_TRUE(bare);
    auto missing = detect_architecture(*bare);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "В config.json отсутствует поле 'architectures'");
}

TEST(ArchRegistry, FileName) {
    for (auto [upper, lower] : {std::pair{"COMMAND_R", "command_r"}, {"GLM4_MOE", "glm4_moe"},
                                {"QWEN3MOE", "qwen3moe"}, {"STARCODER2", "starcoder2"}}) {
        EXPECT_EQ(arch_file_name(upper), lower);
    }
}
