// The one place that words what the program tells the user: every event
// of the stages, and the main flow's own lines, turned into the program's
// texts in the order they happen and written through the console. Progress
// and results go to standard output; warnings, errors, the usage text and
// every verbose-only line to standard error.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "arch_handlers/arch_handler.h"
#include "common/run_error.h"
#include "common/types.h"
#include "main/settings.h"
#include "model/model.h"
#include "plan/conversion_plan.h"
#include "tensor_stream/tensor_stream.h"
#include "vocab/vocab.h"
#ifdef KELVAMOOR_HUB
#include "hf_downloader/hf_downloader.h"
#endif

namespace kelvamoor {

#ifdef KELVAMOOR_HUB
using ReporterBase = RepoListener;
#else
// Without the Hub client there are no download events to hear.
class ReporterBase {
public:
    virtual ~ReporterBase() = default;
};
#endif

class ConsoleReporter final : public ReadListener, public StreamListener, public ReporterBase {
public:
    // `verbose`: the per-tensor lines, the names without a translation and
    // the tokenizer's padding and summary are shown too. `terminal`:
    // standard output is a terminal, where a line for standard error first
    // ends a progress line left open (on a pipe or in a file the bytes are
    // those of any other run).
    explicit ConsoleReporter(bool verbose, bool terminal = false) : verbose_(verbose), terminal_(terminal) {}

    // The main flow.
    void usage();
    void failed(const RunError& error);
    void hub_fetch_started(std::string_view repo_id);
    // A variable set to a value that cannot be used, whose default stays.
    void setting_ignored(const IgnoredSetting& setting);
    void finished(std::string_view output, uint64_t seconds);

    // The conversion.
    void family_detected(const ArchInfo& arch) override;
    void vocab_note(const VocabNote& note);
    void rows_not_reordered(const RowsNotReordered& note);
    void engine_note(const EngineNote& note);
    void conversion_started(uint64_t tensors, QuantType quant);
    void tensor_queued(const TensorQueued& tensor) override;
    void tensors_done(uint64_t count) override;
    void conversion_written(uint64_t count);

#ifdef KELVAMOOR_HUB
    // The Hub.
    void retrying(const RetryNotice& notice) override;
    void file_cached(std::string_view name) override;
    void file_left_remote(std::string_view name) override;
    void download_started(std::string_view name) override;
    void download_resumed(std::string_view name, uint64_t bytes) override;
    void download_progress(std::string_view name, uint64_t received, uint64_t total) override;
    void download_arrived(std::string_view name, std::optional<uint64_t> total) override;
    void download_restarted(const RunError& mismatch) override;
#endif

private:
    // Every line goes through these two.
    void out(std::string_view text);
    void err(std::string_view text);

    const bool verbose_;
    const bool terminal_;
    // Standard output's last text did not end its line (a progress line).
    // Set from any thread that reports.
    std::atomic<bool> line_open_ = false;
};

// The texts, for the reporter and for the tests that check them alone.

// The usage text.
std::string usage_text();
// The warning for a variable whose value cannot be used.
std::string setting_ignored_text(const IgnoredSetting& setting);
// "1ч 2м 5с" style duration.
std::string format_elapsed(uint64_t seconds);
// The warning lines for an unknown or risky family; "" for a known one.
std::string family_text(const ArchInfo& arch);
// The line of one tokenizer note.
std::string vocab_note_text(const VocabNote& note);
// The warning for a projection whose rows keep their order.
std::string rows_not_reordered_text(const RowsNotReordered& note);
// The warning of a note of the engine profile.
std::string engine_note_text(const EngineNote& note);
// What a verbose run adds to the note: why a tokenizer.json that is there
// was not used. "" for every other note.
std::string vocab_note_detail(const VocabNote& note);
// The note for a name that has no translation.
std::string unmapped_name_text(std::string_view name, const MappedName& mapped);
// "\r[kelvamoor]   {name}: {pct}% ({received MiB}MB/{announced MiB}MB)";
// `announced` must not be 0.
std::string progress_line(std::string_view name, uint64_t received, uint64_t announced);
// The words of an error: its own, or those of the module's error value it holds.
std::string error_text(const RunError& error);
#ifdef KELVAMOOR_HUB
std::string hub_error_text(const HubError& error);
#endif

}  // namespace kelvamoor
