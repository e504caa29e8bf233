/*
 * Turns events and errors into Russian console text. Free functions build each message as a
 * string, and the ConsoleReporter methods choose the stream and decide whether the message is
 * shown at all. Text then passes through out or err, which share line_open_ so that a warning does
 * not land on the end of an unfinished progress line. Hub errors go from error_text to
 * hub_error_text, which words some faults itself and passes the others to a helper for replies or
 * one for files.
 */
#include "main/reporter.h"

#include <type_traits>
#include <variant>

#include "common/console.h"
#include "common/text.h"
#ifdef KELVAMOOR_HUB
#include "hf_downloader/http_client.h"
#include "hf_downloader/remote_file.h"
#endif

namespace kelvamoor {

namespace {

// Divisions by this are integer divisions, so sizes are rounded down: 1572864 bytes shows as 1.
constexpr uint64_t kMiB = uint64_t{1} << 20;

// Separators go before each element but the first, so {4096, 32000} gives "[4096, 32000]" and an
// empty shape gives "[]".
std::string shape_text(std::span<const uint64_t> shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

// An id of 0 is a real value and prints as "Some(0)"; only an absent id prints as "None".
std::string show_id(const std::optional<uint32_t>& id) {
    return id ? "Some(" + std::to_string(*id) + ")" : std::string("None");
}

std::string n(uint64_t v) { return std::to_string(v); }

#ifdef KELVAMOOR_HUB
// Whole seconds are shown as seconds and everything else stays in milliseconds, so no precision is
// lost: 2000 gives "2 с", 1500 gives "1500 мс".
std::string format_delay(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " с";
    return std::to_string(d.count()) + " мс";
}
#endif

}  // namespace

std::string usage_text() {
    return "kelvamoor — HF -> GGUF конвертер\n"
           "\n"
           "Использование:\n"
           "  kelvamoor [--hf] [--cache-dir DIR] [-v] <source> <output> [quant_type]\n"
           "\n"
           "  source       путь к папке модели, либо repo_id (с --hf)\n"
           "  output       путь к выходному .gguf\n"
           "  quant_type   f32/f16/bf16/q4_k_m/... (по умолчанию f16)\n";
}

// Zero hours and zero minutes are left out, but seconds are always written, so the result is never
// empty: 3725 gives "1ч 2м 5с", 3600 gives "1ч 0с" and 0 gives "0с".
std::string format_elapsed(uint64_t s) {
    uint64_t h = s / 3600, m = (s % 3600) / 60, c = s % 60;
    std::string out;
    if (s >= 3600) out += std::to_string(h) + "ч ";
    if (m != 0) out += std::to_string(m) + "м ";
    out += std::to_string(c) + "с";
    return out;
}

std::string family_text(const ArchInfo& arch) {
    switch (arch.status) {
        case FamilyStatus::Known: return "";
        case FamilyStatus::Unknown:
            return "[kelvamoor] НЕИЗВЕСТНАЯ архитектура: " + escape_controls(arch.class_name) +
                   "\n"
                   "[kelvamoor] Пробую как LLAMA (может не работать)\n";
        case FamilyStatus::Risky:
            return "[kelvamoor] ⚠ Сложная/рискованная архитектура: " + escape_controls(arch.class_name) + " → " +
                   arch.name +
                   "\n"
                   "[kelvamoor]   Конвертация экспериментальная. Результат может быть битым.\n";
    }
    // Reached only when status holds a value that no case names; the function must still return a
    // string there.
    return "";
}

// The visitor picks its branch at compile time from the type the note holds. The lambda's explicit
// std::string return type lets branches that return a literal and branches that return a
// concatenation live together.
std::string vocab_note_text(const VocabNote& note) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, NoTokenizerFile>) {
                return "[kelvamoor] Не найден tokenizer.json в " + v.folder + " — словарь не записан.\n";
            } else if constexpr (std::is_same_v<T, NoVocabulary>) {
                return "[kelvamoor] tokenizer.json без model.vocab — словарь не записан.\n";
            } else if constexpr (std::is_same_v<T, TokenIdsSkipped>) {
                return "[kelvamoor] ВНИМАНИЕ: id токенов не меньше " + n(v.limit) +
                       " не поддерживаются — пропущено записей: " + n(v.count) + ".\n";
            } else if constexpr (std::is_same_v<T, EmbeddingOverLimit>) {
                return "[kelvamoor] ВНИМАНИЕ: строк в эмбеддинге (" + n(v.rows) + ") больше предела словаря (" +
                       n(v.limit) + ") — паддинг только до " + n(v.limit) + ".\n";
            } else if constexpr (std::is_same_v<T, VocabPadded>) {
                // The subtraction is unsigned, so padded_to must not be below tokens. With 32000
                // tokens padded to 32064 the line ends in "+64".
                return "[kelvamoor] Паддинг словаря: " + n(v.tokens) + " -> " + n(v.padded_to) + " (+" +
                       n(v.padded_to - v.tokens) + " служебных [PAD] токенов)\n";
            } else if constexpr (std::is_same_v<T, VocabLargerThanEmbedding>) {
                return "[kelvamoor] ВНИМАНИЕ: словарь (" + n(v.tokens) + ") больше, чем строк в эмбеддинге (" +
                       n(v.rows) + ") — нестандартно, оставляю как есть.\n";
            } else if constexpr (std::is_same_v<T, VocabSummary>) {
                return "[kelvamoor] Словарь: " + n(v.tokens) + " реальных токенов, " + n(v.total) +
                       " всего (с паддингом), " + n(v.merges) + " merges, bos=" + show_id(v.bos) +
                       " eos=" + show_id(v.eos) + " unk=" + show_id(v.unk) + " pad=" + show_id(v.pad) + "\n";
            } else if constexpr (std::is_same_v<T, UnknownPreTokenizer>) {
                return "[kelvamoor] ВНИМАНИЕ: правило предразбиения текста в " + escape_controls(v.file) +
                       " профилю engine не известно — tokenizer.ggml.pre не записан, движок будет делить текст "
                       "своим правилом по умолчанию.\n";
            } else {
                // The last branch accepts just this one type, so adding an alternative to
                // VocabNote without a branch of its own stops the build instead of printing the
                // wrong warning.
                static_assert(std::is_same_v<T, VocabNotImported>);
                if (v.reason) return "[kelvamoor] ВНИМАНИЕ: словарь не импортирован (" + *v.reason + ").\n";
                return "[kelvamoor] ВНИМАНИЕ: словарь не импортирован.\n";
            }
        },
        note);
}

std::string rows_not_reordered_text(const RowsNotReordered& note) {
    const std::string head = "[kelvamoor] ВНИМАНИЕ: " + escape_controls(note.tensor) + " " + shape_text(note.shape);
    // The three cases must stay in this order: the optional has to be tested before it is read,
    // and zero heads gets its own wording before the general message about rows that do not
    // divide.
    if (!note.heads) return head + ": число голов не задано — порядок строк не изменён.\n";
    if (*note.heads == 0) return head + ": число голов равно 0 — порядок строк не изменён.\n";
    return head + ", голов: " + n(*note.heads) +
           " — строки не делятся на головы с чётным числом строк, порядок строк не изменён.\n";
}

// The meaning of detail depends on the kind: a tensor count for ImageSideLeftOut, a layout name
// for TensorLeftOut, a "true" or other value for RoutingDiffers. Whoever creates a note must fill
// it to match the sentence used here.
std::string engine_note_text(const EngineNote& note) {
    const std::string subject = escape_controls(note.subject);
    switch (note.kind) {
        case EngineNote::Kind::UnknownFamily:
            return "[kelvamoor] ВНИМАНИЕ: профиль engine не знает семейство " + subject + " (" + note.detail +
                   ") — файл записан как без профиля и может не загрузиться в движке.\n";
        case EngineNote::Kind::TensorLeftOut:
            return "[kelvamoor] ВНИМАНИЕ: у тензора " + subject + " нет имени в раскладке " + note.detail +
                   " — не записан.\n";
        case EngineNote::Kind::ImageSideLeftOut:
            return "[kelvamoor] ВНИМАНИЕ: из " + subject + " записана только языковая модель — часть для изображений (" +
                   "тензоров: " + note.detail + ") не записана.\n";
        case EngineNote::Kind::RopeScalingDynamic:
            // detail is optional for this kind: when it is empty the brackets are dropped too,
            // otherwise the value follows max_position_embeddings as " (32768)".
            return "[kelvamoor] ВНИМАНИЕ: масштабирование RoPE типа " + subject +
                   " движку не передать — записано без масштабирования: дальше max_position_embeddings" +
                   (note.detail.empty() ? "" : " (" + note.detail + ")") +
                   " позиций модель будет считать не так, как исходная.\n";
        case EngineNote::Kind::RopeScalingUnknown:
            // Quotes the raw note.subject and not the local copy, which has already been through
            // escape_controls; using the copy would process the text twice.
            return "[kelvamoor] ВНИМАНИЕ: масштабирование RoPE типа " + quote_for_message(note.subject) +
                   " профиль engine не знает — записано без масштабирования, модель может считать не так, как "
                   "исходная.\n";
        case EngineNote::Kind::ScaleWithoutWeight:
            return "[kelvamoor] ВНИМАНИЕ: масштаб " + subject + " без своего тензора в 8-битных числах — не записан.\n";
        case EngineNote::Kind::RoutingDiffers:
            // detail is compared as text: exactly "true" selects the wording that the engine does
            // not renormalize, and any other value selects the opposite one.
            return "[kelvamoor] ВНИМАНИЕ: у модели norm_topk_prob = " + note.detail + ", а движок для " + subject +
                   (note.detail == "true" ? " веса выбранных экспертов не перенормирует"
                                          : " всегда перенормирует веса выбранных экспертов") +
                   " — модель будет считать не так, как исходная.\n";
        case EngineNote::Kind::RopeScalingUnusable:
            return "[kelvamoor] ВНИМАНИЕ: в rope_scaling типа " + subject + " нет пригодного значения " + note.detail +
                   " — записано без масштабирования, модель может считать не так, как исходная.\n";
    }
    return "";
}

// Only a NoTokenizerFile note that carries a reason yields text. vocab_note appends the result to
// the main line in a verbose run, so the empty string means nothing is added.
std::string vocab_note_detail(const VocabNote& note) {
    const auto* missing = std::get_if<NoTokenizerFile>(&note);
    if (!missing || !missing->reason) return "";
    return "[kelvamoor] tokenizer.json: " + *missing->reason + "\n";
}

std::string unmapped_name_text(std::string_view name, const MappedName& mapped) {
    return "[kelvamoor] Нет маппинга, оставляю: " + escape_controls(name) + " → " + escape_controls(mapped.name) +
           "\n";
}

// The leading "\r" returns to the start of the line and no newline follows, so each call redraws
// the previous one and leaves the line open. The product is taken in 128 bits because received *
// 100 can overflow 64. For 3 MiB of 8 MiB the percentage is 300 / 8, cut to 37, followed by
// "(3MB/8MB)".
std::string progress_line(std::string_view name, uint64_t received, uint64_t announced) {
    // Never more than 100%, whatever a reply brings beyond what it announced.
    unsigned __int128 pct = static_cast<unsigned __int128>(received) * 100 / announced;
    // With 250 bytes received of 200 announced the quotient is 125 and is shown as 100; the
    // megabyte figures are not capped. The cap also comes before the cast to 64 bits, so the cast
    // cannot lose digits.
    if (pct > 100) pct = 100;
    std::string line = "\r[kelvamoor]   ";
    line += escape_controls(name);
    line += ": " + std::to_string(static_cast<uint64_t>(pct)) + "% (" + std::to_string(received / kMiB) +
            "MB/" + std::to_string(announced / kMiB) + "MB)";
    return line;
}

#ifdef KELVAMOOR_HUB
namespace {

std::string file_text(const HubError& e) { return "Файл " + escape_controls(e.file); }

// The Hub's errors about a reply: "{url}: ...".
std::string reply_text(const HubError& e) {
    const std::string u = url_for_message(e.url) + ": ";
    switch (e.fault) {
        case HubFault::Stalled: return u + "ни одного байта за " + n(e.count) + " с";
        case HubFault::Status: {
            std::string t = u + "status code " + std::to_string(e.status);
            // first_url is filled in when the failing address was reached through a redirect;
            // otherwise the suffix is left out.
            if (!e.first_url.empty()) t += " (redirected from " + url_for_message(e.first_url) + ")";
            return t;
        }
        case HubFault::TooManyRedirects: return u + "слишком много перенаправлений (больше " + n(e.count) + ")";
        case HubFault::RedirectBroken:
            // An empty text is the signal for running out of memory, so a redirect failure with
            // any other cause has to carry a non-empty text.
            if (e.text.empty()) return u + "не удалось перейти по перенаправлению (не хватает памяти)";
            return u + "не удалось перейти по перенаправлению: " + escape_controls(e.text);
        case HubFault::BadLength: return u + "недопустимая длина ответа (Content-Length: \"" + escape_controls(e.text) + "\")";
        // In the messages that compare two sizes, count is the size that came and of is the size
        // expected. Filling them the other way round would still compile and would reverse the
        // meaning.
        case HubFault::TotalDiffers: return u + "в ответе файл из " + n(e.count) + " байт, а объявлено " + n(e.of);
        case HubFault::LengthDiffers: return u + "ответ длиной " + n(e.count) + " байт, а объявлено " + n(e.of);
        case HubFault::SpanDiffers: return u + "ответ длиной " + n(e.count) + " байт на диапазон из " + n(e.of) + " байт";
        case HubFault::WrongRange: return u + "ответ не на тот диапазон (Content-Range: \"" + escape_controls(e.text) + "\")";
        case HubFault::NotRanged: return u + "ответ без диапазона на запрос диапазона (status code " + std::to_string(e.status) + ")";
        case HubFault::LongerThanFile: return u + "ответ длиннее файла (" + n(e.count) + " байт)";
        case HubFault::NoHead: return u + "ответ без полного заголовка";
        case HubFault::EndedShort: return u + "ответ кончился на " + n(e.count) + " байтах из " + n(e.of);
        case HubFault::TlsCut: return u + "соединение оборвалось после " + n(e.count) + " байт, без завершения TLS";
        // Here count is in MiB, unlike the neighbouring cases, where it is in bytes.
        case HubFault::ListingTooLarge: return u + "ответ больше " + n(e.count) + " МиБ";
        default: return u;
    }
}

// The Hub's errors about a file: "Файл {name} ...".
std::string stored_file_text(const HubError& e) {
    // The tail shared by the two hash mismatch messages: the computed hash comes first, then the
    // one Hugging Face reported.
    const std::string sums = to_hex(e.got) + ", а Hugging Face сообщил " + to_hex(e.want);
    switch (e.fault) {
        case HubFault::Changed: return file_text(e) + " изменился на Hugging Face во время скачивания";
        case HubFault::Incomplete: return file_text(e) + " скачан не полностью: " + n(e.count) + " байт из " + n(e.of);
        case HubFault::HashDiffers: return file_text(e) + " скачан с ошибкой: SHA-256 " + sums;
        case HubFault::StreamHashDiffers: return file_text(e) + " пришёл с ошибкой: SHA-256 " + sums;
        // The cause is an error in its own right and goes back through error_text, so a nested Hub
        // error is worded in full. Without a cause the message ends after the colon.
        case HubFault::HashUnread: return file_text(e) + ": " + (e.cause ? error_text(*e.cause) : std::string());
        case HubFault::WholeOnly:
            return file_text(e) + " нельзя читать по частям: сервер не отвечает на запросы диапазонов; "
                                  "без KELVAMOOR_HF_STREAM он будет скачан целиком";
        case HubFault::OutsideWindow: return file_text(e) + ": байты вне окна";
        case HubFault::ReadOutside: return "чтение за пределами файла " + escape_controls(e.file);
        case HubFault::NoWindowMemory: return "потоковое чтение " + escape_controls(e.file) + ": не хватает памяти на окно";
        case HubFault::Interrupted: return "Скачивание " + escape_controls(e.file) + " прервано";
        case HubFault::OfflineNoFile:
            return "HF_HUB_OFFLINE: в кэше нет файла " + escape_controls(e.file) + ": " + e.path;
        // A fault with no wording anywhere ends up here and shows just the file name, so a new
        // HubFault needs a case in one of these three functions.
        default: return file_text(e);
    }
}

}  // namespace

std::string hub_error_text(const HubError& e) {
    switch (e.fault) {
        case HubFault::ClientDown: return "не удалось запустить HTTP-клиент";
        case HubFault::ClientSetup: return "не удалось настроить HTTP-клиент";
        case HubFault::Transport: return escape_controls(e.text);
        case HubFault::HashFailed: return "не удалось вычислить SHA-256";
        case HubFault::OutsideRange: return "байты вне запрошенного диапазона";
        case HubFault::ReadPastEnd: return "чтение за концом файла " + url_for_message(e.url);
        case HubFault::HeaderTooLarge: return "safetensors: " + url_for_message(e.url) + ": " + e.text;
        case HubFault::ListingJson: return "Failed to read JSON: " + e.text;
        case HubFault::NothingWanted: return "Не нашёл нужных файлов в репозитории " + e.repo;
        case HubFault::TokenControl:
            return "HF_TOKEN содержит управляющий символ (например, перевод строки): такой токен не отправляю";
        case HubFault::BadRepoId: return "Недопустимый id репозитория: \"" + e.repo + "\"";
        case HubFault::OfflineNoRepo: return "HF_HUB_OFFLINE: в кэше нет папки репозитория " + e.repo + ": " + e.path;
        // This list has to match the cases of reply_text. A fault missing from it would go to
        // stored_file_text, which has no wording for it and would drop the address and the sizes.
        case HubFault::Stalled: case HubFault::Status: case HubFault::TooManyRedirects: case HubFault::RedirectBroken:
        case HubFault::BadLength: case HubFault::TotalDiffers: case HubFault::LengthDiffers:
        case HubFault::SpanDiffers: case HubFault::WrongRange: case HubFault::NotRanged:
        case HubFault::LongerThanFile: case HubFault::NoHead: case HubFault::EndedShort: case HubFault::TlsCut:
        case HubFault::ListingTooLarge:
            return reply_text(e);
        default: return stored_file_text(e);
    }
}
#endif

// The Hub value is looked for first, because its words are built from its fields when they are
// needed; error.message is used only when the error holds no such value.
std::string error_text(const RunError& error) {
#ifdef KELVAMOOR_HUB
    if (const HubError* hub = hub_error_of(error)) return hub_error_text(*hub);
#endif
    return error.message;
}

void ConsoleReporter::out(std::string_view text) {
    // Besides having nothing to print, an empty text has no last character, and calling back() on
    // it would be undefined. Returning here also keeps line_open_ as the last real text left it.
    if (text.empty()) return;
    line_open_ = text.back() != '\n';
    print_out(text);
}

void ConsoleReporter::err(std::string_view text) {
    // terminal_ is tested first, so on a pipe or file the flag is not touched and no extra byte is
    // written. exchange reads and clears the flag in one step, so when several threads report at
    // once only one of them ends the line. The newline goes to standard output, where the open
    // line is.
    if (terminal_ && line_open_.exchange(false)) print_out("\n");
    print_err(text);
}

void ConsoleReporter::usage() { err(usage_text()); }

void ConsoleReporter::failed(const RunError& error) { err("[kelvamoor] Ошибка: " + error_text(error) + "\n"); }

void ConsoleReporter::hub_fetch_started(std::string_view repo_id) {
    out("[kelvamoor] Скачивание " + std::string(repo_id) + " с Hugging Face...\n");
}

std::string setting_ignored_text(const IgnoredSetting& s) {
    std::string wanted, kept;
    // An empty words list marks a numeric setting, described by low, high and kept; a filled one
    // marks a choice, described by words and kept_word. With low 1 and high 16 the text reads
    // "целое число от 1 до 16".
    if (s.words.empty()) {
        wanted = "целое число от " + std::to_string(s.low);
        // The largest 64-bit value stands for no upper limit, so only the lower bound is named.
        if (s.high != ~0ULL) wanted += " до " + std::to_string(s.high);
        kept = std::to_string(s.kept);
    } else {
        wanted = "одно из: ";
        for (size_t i = 0; i < s.words.size(); ++i) wanted += (i ? ", " : "") + std::string(s.words[i]);
        kept = s.kept_word;
    }
    return "[kelvamoor] Предупреждение: " + s.name + "=" + quote_for_message(s.value) + " не подходит (нужно " +
           wanted + "); оставляю " + kept + "\n";
}

void ConsoleReporter::setting_ignored(const IgnoredSetting& setting) { err(setting_ignored_text(setting)); }

void ConsoleReporter::finished(std::string_view output, uint64_t seconds) {
    out("[kelvamoor] Готово: " + std::string(output) + "\n");
    out("[kelvamoor] Время: " + format_elapsed(seconds) + "\n");
}

void ConsoleReporter::family_detected(const ArchInfo& arch) {
    // The check is more than a shortcut: err would end an open progress line even if family_text
    // returned an empty string.
    if (arch.status != FamilyStatus::Known) err(family_text(arch));
}

void ConsoleReporter::vocab_note(const VocabNote& note) {
    // Both texts are joined into one err call, so they are handed to the console as one piece.
    // Outside a verbose run, notes that verbose_only picks out are dropped and the others are
    // shown without the detail.
    if (verbose_) err(vocab_note_text(note) + vocab_note_detail(note));
    else if (!verbose_only(note)) err(vocab_note_text(note));
}

void ConsoleReporter::rows_not_reordered(const RowsNotReordered& note) { err(rows_not_reordered_text(note)); }

void ConsoleReporter::engine_note(const EngineNote& note) { err(engine_note_text(note)); }

void ConsoleReporter::conversion_started(uint64_t tensors, QuantType quant) {
    out("[kelvamoor] Конвертация " + n(tensors) + " тензоров → " + std::string(quant_type_name(quant)) +
        "...\n");
}

void ConsoleReporter::tensor_queued(const TensorQueued& t) {
    if (verbose_) {
        std::string text;
        // The missing-name notice is put in front of the tensor's own line and both leave in a
        // single err call, which keeps them next to each other.
        if (!t.gguf_name.mapped) text = unmapped_name_text(t.source_name, t.gguf_name);
        err(text + escape_controls(t.source_name) + " → " + escape_controls(t.gguf_name.name) + "  " +
            shape_text(t.source_shape) + " → " + std::string(ggml_type_name(t.type)) + "\n");
    } else if (t.count % 20 == 0 || t.count == t.total) {
        // The counter redraws itself with "\r" at every twentieth tensor and at the last one, so
        // 45 tensors show 20, 40 and 45. Without the second condition it would stop at 40.
        out("\r[kelvamoor] " + n(t.count) + "/" + n(t.total));
    }
}

// Ends the counter line that tensor_queued leaves open. The count is not used here because
// conversion_written prints it.
void ConsoleReporter::tensors_done(uint64_t) { out("\n"); }

void ConsoleReporter::conversion_written(uint64_t count) {
    out("[kelvamoor] Записано: " + n(count) + " тензоров\n");
}

#ifdef KELVAMOOR_HUB
void ConsoleReporter::retrying(const RetryNotice& r) {
    // The wording of the failure comes from error_text, so a retry shows the same words that a
    // final failure with this error would.
    err("[kelvamoor] Предупреждение: " + escape_controls(r.what) + ": " + error_text(r.error) + "; повтор " +
        std::to_string(r.attempt) + " из " + std::to_string(r.of) + " через " + format_delay(r.delay) + "\n");
}

void ConsoleReporter::file_cached(std::string_view name) {
    out("[kelvamoor] Уже скачано: " + escape_controls(name) + "\n");
}

void ConsoleReporter::file_left_remote(std::string_view name) {
    out("[kelvamoor] Читаю по сети при конвертации, без записи на диск: " + escape_controls(name) + "\n");
}

void ConsoleReporter::download_started(std::string_view name) {
    out("[kelvamoor] Скачивание " + escape_controls(name) + "...\n");
}

void ConsoleReporter::download_resumed(std::string_view name, uint64_t bytes) {
    out("[kelvamoor] Продолжаю " + escape_controls(name) + " с " + n(bytes / kMiB) + " MB\n");
}

void ConsoleReporter::download_progress(std::string_view name, uint64_t received, uint64_t total) {
    // total reaches progress_line as the divisor, so the caller must not report progress with a
    // total of 0.
    out(progress_line(name, received, total));
}

void ConsoleReporter::download_arrived(std::string_view, std::optional<uint64_t> total) {
    // The newline closes the progress line and is printed only when a total was known; a download
    // without one adds no blank line.
    if (total) out("\n");
}

void ConsoleReporter::download_restarted(const RunError& mismatch) {
    // This goes through err, so on a terminal a progress line still open is ended before the
    // warning appears.
    err("[kelvamoor] Предупреждение: " + error_text(mismatch) + "; скачиваю файл заново\n");
}
#endif

}  // namespace kelvamoor
