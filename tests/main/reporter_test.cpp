// The reporter's texts, and which events it shows in a verbose run and
// which in a quiet one.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "main/reporter.h"

using namespace kelvamoor;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Each name goes through translate_tensor_name first, so the rows rest on the real mapping. The
// q_proj bias has no mapping and still loses its "model." prefix, the rotary name comes back
// unchanged, and the q_proj weight is mapped and gets no extra line.
TEST(Reporter, NameWithoutTranslationOnlyInAVerboseRun) {
    struct Case {
        const char* name;
        bool verbose;
        std::string message;  // before the tensor's own line
    };
    const Case cases[] = {
        {"model.layers.0.self_attn.q_proj.bias", true,
         "[kelvamoor] Нет маппинга, оставляю: model.layers.0.self_attn.q_proj.bias → "
         "layers.0.self_attn.q_proj.bias\n"},
        {"model.layers.0.self_attn.q_proj.bias", false, ""},
        {"rotary.inv_freq", true, "[kelvamoor] Нет маппинга, оставляю: rotary.inv_freq → rotary.inv_freq\n"},
        {"model.layers.0.self_attn.q_proj.weight", true, ""},
    };
    const std::vector<uint64_t> shape = {64, 1, 3};
    for (const auto& c : cases) {
        const MappedName m = translate_tensor_name(c.name);
        ConsoleReporter reporter(c.verbose);
        CaptureStderr();
        CaptureStdout();
        // Tensor 1 of 2 is neither a twentieth nor the last. With 1 of 1 a quiet run would already
        // print its counter.
        reporter.tensor_queued({1, 2, c.name, m, shape, GgmlType::Q8_0});
        // Both captures are ended before the first expectation. googletest prints its failures to
        // stdout, so a failure reported while the capture was still on would land in the captured
        // text instead of the test log.
        const std::string out = GetCapturedStdout();
        const std::string err = GetCapturedStderr();
        if (c.verbose) {
            EXPECT_EQ(err, c.message + c.name + " → " + m.name + "  [64, 1, 3] → Q8_0\n") << c.name;
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(err, "");
            EXPECT_EQ(out, "");  // 1 of 2: no progress yet
        }
    }
}

TEST(Reporter, TokenizerNotesAndTheirVerbosity) {
    struct Case {
        VocabNote note;
        // True for notes a quiet run drops altogether; here these are the padding and the
        // vocabulary summary. False means the text is printed in both runs, though the detail
        // still needs a verbose one.
        bool verbose_only;
        std::string text;
        std::string detail = "";  // after the text in a verbose run
    };
    // VocabPadded{1, 4} prints +3, which is 4 - 1. In the VocabSummary row unk is 0 and must come
    // out as Some(0), since only an absent id prints None. VocabNotImported without a reason
    // leaves out the parentheses as well.
    const Case cases[] = {
        {NoTokenizerFile{"m/", std::nullopt}, false,
         "[kelvamoor] Не найден tokenizer.json в m/ — словарь не записан.\n"},
        // A file that is there but cannot be used: the same line, and in a
        // verbose run the reason.
        {NoTokenizerFile{"m/", "битый JSON: parse error at line 1, column 513: nesting deeper than 512 levels"},
         false, "[kelvamoor] Не найден tokenizer.json в m/ — словарь не записан.\n",
         "[kelvamoor] tokenizer.json: битый JSON: parse error at line 1, column 513: nesting deeper than 512 "
         "levels\n"},
        {NoVocabulary{}, false, "[kelvamoor] tokenizer.json без model.vocab — словарь не записан.\n"},
        {TokenIdsSkipped{3, 16777216}, false,
         "[kelvamoor] ВНИМАНИЕ: id токенов не меньше 16777216 не поддерживаются — пропущено записей: 3.\n"},
        {EmbeddingOverLimit{20000000, 16777216}, false,
         "[kelvamoor] ВНИМАНИЕ: строк в эмбеддинге (20000000) больше предела словаря (16777216) — паддинг только "
         "до 16777216.\n"},
        {VocabPadded{1, 4}, true, "[kelvamoor] Паддинг словаря: 1 -> 4 (+3 служебных [PAD] токенов)\n"},
        {VocabLargerThanEmbedding{9, 4}, false,
         "[kelvamoor] ВНИМАНИЕ: словарь (9) больше, чем строк в эмбеддинге (4) — нестандартно, оставляю как есть.\n"},
        {VocabSummary{5, 8, 2, std::nullopt, 7, 0, std::nullopt}, true,
         "[kelvamoor] Словарь: 5 реальных токенов, 8 всего (с паддингом), 2 merges, bos=None eos=Some(7) "
         "unk=Some(0) pad=None\n"},
        {VocabNotImported{"std::bad_alloc"}, false, "[kelvamoor] ВНИМАНИЕ: словарь не импортирован (std::bad_alloc).\n"},
        {VocabNotImported{}, false, "[kelvamoor] ВНИМАНИЕ: словарь не импортирован.\n"},
        {UnknownPreTokenizer{"m\x1b/tokenizer.json"}, false,
         "[kelvamoor] ВНИМАНИЕ: правило предразбиения текста в m\\u{1b}/tokenizer.json профилю engine не известно — "
         "tokenizer.ggml.pre не записан, движок будет делить текст своим правилом по умолчанию.\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vocab_note_text(c.note), c.text);
        EXPECT_EQ(vocab_note_detail(c.note), c.detail);
        EXPECT_EQ(verbose_only(c.note), c.verbose_only) << c.text;
        for (bool verbose : {false, true}) {
            ConsoleReporter reporter(verbose);
            CaptureStderr();
            reporter.vocab_note(c.note);
            // Verbose gives text plus detail. Quiet gives the text alone, or nothing for a
            // verbose-only note: VocabPadded{1, 4} prints its line in one run and an empty string
            // in the other.
            EXPECT_EQ(GetCapturedStderr(), verbose ? c.text + c.detail : c.verbose_only ? "" : c.text) << c.text;
        }
    }
}

// The warning for a projection whose rows keep their order, on standard
// error in any run, with the name's control characters escaped.
TEST(Reporter, RowsNotReorderedWarning) {
    struct Case {
        // Holds the tensor's name, its shape and the head count, which may be absent. The three
        // rows give three wordings: 64 rows do not divide by 3 heads, a count of 0 is named as
        // such, and a missing count is told apart from 0. An empty shape prints as [].
        RowsNotReordered note;
        std::string text;
    } cases[] = {
        {{"model.layers.0.self_attn.q_proj.weight", {64, 48}, 3},
         "[kelvamoor] ВНИМАНИЕ: model.layers.0.self_attn.q_proj.weight [64, 48], голов: 3 — строки не делятся на "
         "головы с чётным числом строк, порядок строк не изменён.\n"},
        {{"q\n\x1b[2J.bias", {30}, 0},
         "[kelvamoor] ВНИМАНИЕ: q\\n\\u{1b}[2J.bias [30]: число голов равно 0 — порядок строк не изменён.\n"},
        {{"k", {}, std::nullopt}, "[kelvamoor] ВНИМАНИЕ: k []: число голов не задано — порядок строк не изменён.\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rows_not_reordered_text(c.note), c.text);
        for (bool verbose : {false, true}) {
            ConsoleReporter reporter(verbose);
            CaptureStdout();
            CaptureStderr();
            reporter.rows_not_reordered(c.note);
            EXPECT_EQ(GetCapturedStderr(), c.text);
            EXPECT_EQ(GetCapturedStdout(), "");
        }
    }
}

// The kind decides what the strings after it stand for: a tensor name and a layout for
// TensorLeftOut, a scaling type and a field name for RopeScalingUnusable.
TEST(Reporter, EngineNotes) {
    struct Case {
        // Where an escape character comes before a capital F, the literal is split in two. A hex
        // escape takes in every hex digit that follows, so "\x1bF" in one piece would be read as a
        // single value too big for a char; closing the literal after \x1b ends the escape in the
        // right place.
        EngineNote note;
        std::string text;
    } cases[] = {
        {{EngineNote::Kind::UnknownFamily, "Foo\x1b" "ForCausalLM", "LLAMA"},
         "[kelvamoor] ВНИМАНИЕ: профиль engine не знает семейство Foo\\u{1b}ForCausalLM (LLAMA) — файл записан как "
         "без профиля и может не загрузиться в движке.\n"},
        {{EngineNote::Kind::TensorLeftOut, "model.layers.0.self_attn.rotary_emb.inv_freq", "qwen2"},
         "[kelvamoor] ВНИМАНИЕ: у тензора model.layers.0.self_attn.rotary_emb.inv_freq нет имени в раскладке qwen2 — "
         "не записан.\n"},
        {{EngineNote::Kind::ImageSideLeftOut, "Gemma3\x1b" "ForConditionalGeneration", "440"},
         "[kelvamoor] ВНИМАНИЕ: из Gemma3\\u{1b}ForConditionalGeneration записана только языковая модель — часть для "
         "изображений (тензоров: 440) не записана.\n"},
        {{EngineNote::Kind::RopeScalingDynamic, "dynamic", "4096"},
         "[kelvamoor] ВНИМАНИЕ: масштабирование RoPE типа dynamic движку не передать — записано без масштабирования: "
         "дальше max_position_embeddings (4096) позиций модель будет считать не так, как исходная.\n"},
        {{EngineNote::Kind::RopeScalingDynamic, "dynamic", ""},
         "[kelvamoor] ВНИМАНИЕ: масштабирование RoPE типа dynamic движку не передать — записано без масштабирования: "
         "дальше max_position_embeddings позиций модель будет считать не так, как исходная.\n"},
        {{EngineNote::Kind::RopeScalingUnknown, "long\"rope\x1b"},
         "[kelvamoor] ВНИМАНИЕ: масштабирование RoPE типа \"long\\\"rope\\u{1b}\" профиль engine не знает — записано "
         "без масштабирования, модель может считать не так, как исходная.\n"},
        {{EngineNote::Kind::RopeScalingUnknown, ""},
         "[kelvamoor] ВНИМАНИЕ: масштабирование RoPE типа \"\" профиль engine не знает — записано без "
         "масштабирования, модель может считать не так, как исходная.\n"},
        {{EngineNote::Kind::RopeScalingUnusable, "llama3", "low_freq_factor"},
         "[kelvamoor] ВНИМАНИЕ: в rope_scaling типа llama3 нет пригодного значения low_freq_factor — записано без "
         "масштабирования, модель может считать не так, как исходная.\n"},
        {{EngineNote::Kind::ScaleWithoutWeight, "model.layers.0.mlp.up_proj.weight_scale_inv"},
         "[kelvamoor] ВНИМАНИЕ: масштаб model.layers.0.mlp.up_proj.weight_scale_inv без своего тензора в 8-битных "
         "числах — не записан.\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(engine_note_text(c.note), c.text);
        // A quiet reporter is the stricter choice: what it prints shows that none of these notes
        // depends on a verbose run.
        ConsoleReporter reporter(false);
        CaptureStdout();
        CaptureStderr();
        reporter.engine_note(c.note);
        EXPECT_EQ(GetCapturedStderr(), c.text);
        EXPECT_EQ(GetCapturedStdout(), "");
    }
}

TEST(Reporter, SettingThatCannotBeUsed) {
    struct Case {
        // A numeric setting lists name, value, lowest, highest and kept number; an upper bound of
        // ~0ULL counts as no bound, so the text says only "от 0" and names no maximum. A setting
        // that takes words fills words and kept_word by name, and the text lists the words in
        // place of a range.
        IgnoredSetting setting;
        std::string text;
    } cases[] = {
        {{"KELVAMOOR_HF_CONNECTIONS", "eight", 1, 64, 8},
         "[kelvamoor] Предупреждение: KELVAMOOR_HF_CONNECTIONS=\"eight\" не подходит (нужно целое число от 1 до 64); "
         "оставляю 8\n"},
        {{"KELVAMOOR_HF_PARALLEL_MIN", "-1", 0, ~0ULL, 67108864},
         "[kelvamoor] Предупреждение: KELVAMOOR_HF_PARALLEL_MIN=\"-1\" не подходит (нужно целое число от 0); "
         "оставляю 67108864\n"},
        {{.name = "KELVAMOOR_PROFILE", .value = "Engine\x1b", .words = {"exact", "engine"}, .kept_word = "exact"},
         "[kelvamoor] Предупреждение: KELVAMOOR_PROFILE=\"Engine\\u{1b}\" не подходит (нужно одно из: exact, engine); "
         "оставляю exact\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(setting_ignored_text(c.setting), c.text);
        ConsoleReporter reporter(false);
        CaptureStdout();
        CaptureStderr();
        reporter.setting_ignored(c.setting);
        EXPECT_EQ(GetCapturedStderr(), c.text);
        EXPECT_EQ(GetCapturedStdout(), "");
    }
}

TEST(Reporter, ProgressCountsEveryTwentiethAndTheLastUnlessVerbose) {
    const MappedName name{"t", true};
    const std::vector<uint64_t> shape = {4};
    for (bool verbose : {false, true}) {
        ConsoleReporter reporter(verbose);
        CaptureStdout();
        CaptureStderr();
        // Tensors are counted from 1. Of 45, numbers 20 and 40 are multiples of twenty and 45 is
        // the last, which gives the three counters expected from a quiet run.
        for (uint64_t i = 1; i <= 45; ++i) reporter.tensor_queued({i, 45, "t", name, shape, GgmlType::F16});
        reporter.tensors_done(45);
        const std::string err = GetCapturedStderr();
        const std::string out = GetCapturedStdout();
        if (verbose) {
            // tensors_done ends the line even in a verbose run, which printed no counter, so
            // stdout is one bare newline. The 45 tensor lines went to stderr instead.
            EXPECT_EQ(out, "\n");
            std::string lines;
            for (int i = 0; i < 45; ++i) lines += "t → t  [4] → F16\n";
            EXPECT_EQ(err, lines);
        } else {
            // Each counter starts with a carriage return and has no newline, so on a screen it
            // overwrites the one before; the single newline comes from tensors_done.
            EXPECT_EQ(out, "\r[kelvamoor] 20/45\r[kelvamoor] 40/45\r[kelvamoor] 45/45\n");
            EXPECT_EQ(err, "");
        }
    }
}
// Percentages and megabytes are rounded down, and the percentage stops at 100. One byte under 1
// MiB out of 5 MiB is shown as 19% and 0MB; 5 MiB received of 2 announced would be 250% and is
// shown as 100%, with the real sizes in the parentheses.
TEST(Reporter, DownloadProgressLine) {
    const uint64_t MiB = 1 << 20;
    struct Case {
        uint64_t received, announced;
        const char* text;
    } cases[] = {
        {MiB, 3 * MiB, "\r[kelvamoor]   a/b.json: 33% (1MB/3MB)"},
        {2 * MiB, 3 * MiB, "\r[kelvamoor]   a/b.json: 66% (2MB/3MB)"},
        {3 * MiB, 3 * MiB, "\r[kelvamoor]   a/b.json: 100% (3MB/3MB)"},
        {700 * 1024, 700 * 1024, "\r[kelvamoor]   a/b.json: 100% (0MB/0MB)"},
        {MiB - 1, 5 * MiB, "\r[kelvamoor]   a/b.json: 19% (0MB/5MB)"},
        // decoded gzip bytes can outrun the encoded length announced
        {5 * MiB, 2 * MiB, "\r[kelvamoor]   a/b.json: 100% (5MB/2MB)"},
        // received * 100 does not wrap
        {UINT64_MAX / 2, UINT64_MAX, "\r[kelvamoor]   a/b.json: 49% (8796093022207MB/17592186044415MB)"},
    };
    for (const auto& c : cases) EXPECT_EQ(progress_line("a/b.json", c.received, c.announced), c.text);
}

// On a terminal a line for standard error first ends a progress line left
// open on standard output; elsewhere the bytes are those of any run.
TEST(Reporter, TerminalGetsTheProgressLineEndedBeforeAnError) {
    const MappedName name{"t", true};
    const std::vector<uint64_t> shape = {4};
    const RunError error{"boom"};
    struct Case {
        const char* what;
        // Drives the reporter through one sequence of calls. It runs once for each terminal
        // setting with a new reporter, so it must not change what it captures by reference.
        std::function<void(ConsoleReporter&)> events;
        std::string out_on_terminal;
        std::string out_elsewhere;
    };
    const Case cases[] = {
        {"failure mid-way",
         [&](ConsoleReporter& r) {
             // Stops at 21 of 45: the counter last printed is 20/45 and its line is still open
             // when the failure arrives. The terminal run closes it with a newline first; the
             // other run adds nothing.
             for (uint64_t i = 1; i <= 21; ++i) r.tensor_queued({i, 45, "t", name, shape, GgmlType::F16});
             r.failed(error);
         },
         "\r[kelvamoor] 20/45\n", "\r[kelvamoor] 20/45"},
        {"failure after the line was ended",
         [&](ConsoleReporter& r) {
             for (uint64_t i = 1; i <= 2; ++i) r.tensor_queued({i, 2, "t", name, shape, GgmlType::F16});
             r.tensors_done(2);
             r.failed(error);
         },
         "\r[kelvamoor] 2/2\n", "\r[kelvamoor] 2/2\n"},
        {"failure before any progress", [&](ConsoleReporter& r) { r.failed(error); }, "", ""},
#ifdef KELVAMOOR_HUB
        {"warning during a download",
         [&](ConsoleReporter& r) {
             // Half of the file has arrived, which leaves an open 50% line for the retry warning
             // to end. The download then starts a new progress line, and download_arrived ends
             // that one in both settings.
             r.download_progress("a.bin", 1 << 20, 2 << 20);
             r.retrying({"a.bin", error, 1, 6, std::chrono::milliseconds(1000)});
             r.download_progress("a.bin", 2 << 20, 2 << 20);
             r.download_arrived("a.bin", 2 << 20);
         },
         "\r[kelvamoor]   a.bin: 50% (1MB/2MB)\n\r[kelvamoor]   a.bin: 100% (2MB/2MB)\n",
         "\r[kelvamoor]   a.bin: 50% (1MB/2MB)\r[kelvamoor]   a.bin: 100% (2MB/2MB)\n"},
#endif
    };
    for (const auto& c : cases) {
        for (bool terminal : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (terminal ? " on a terminal" : " on a pipe"));
            ConsoleReporter reporter(false, terminal);
            CaptureStdout();
            CaptureStderr();
            c.events(reporter);
            const std::string err = GetCapturedStderr();
            const std::string out = GetCapturedStdout();
            EXPECT_EQ(out, terminal ? c.out_on_terminal : c.out_elsewhere);
            EXPECT_NE(err.find("boom"), std::string::npos);
        }
    }
}

// Texts from the model's files (family and tensor names) are shown with
// their control characters escaped.
TEST(Reporter, NamesFromTheModelAreEscaped) {
    EXPECT_EQ(family_text({"LLAMA", nullptr, "A\x1b[2JB\nC", FamilyStatus::Unknown}),
              "[kelvamoor] НЕИЗВЕСТНАЯ архитектура: A\\u{1b}[2JB\\nC\n"
              "[kelvamoor] Пробую как LLAMA (может не работать)\n");
    const std::string evil = "w.\x07\xc2\x9b.bias";
    const MappedName m = translate_tensor_name(evil);
    ASSERT_FALSE(m.mapped);
    const std::vector<uint64_t> shape = {2};
    ConsoleReporter reporter(true);
    CaptureStderr();
    reporter.tensor_queued({1, 1, evil, m, shape, GgmlType::F32});
    EXPECT_EQ(GetCapturedStderr(),
              "[kelvamoor] Нет маппинга, оставляю: w.\\u{7}\\u{9b}.bias → w.\\u{7}\\u{9b}.bias\n"
              "w.\\u{7}\\u{9b}.bias → w.\\u{7}\\u{9b}.bias  [2] → F32\n");
}
