/*
 * Walks the plan once, in its own order, and appends each part to one string: metadata records,
 * shards, tensors, notes, then the header and file sizes. Nothing is sorted, so a changed order
 * shows in a comparison as well as a changed value. Optional properties add words only when they
 * are set, which keeps the lines of ordinary tensors short.
 */
#include "support/plan_text.h"

#include "main/reporter.h"
#include "support/kv_text.h"

namespace ktest {

namespace {

// Sizes in the order stored, as "[4,16]"; an empty shape gives "[]".
std::string dims(const std::vector<uint64_t>& shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ',';
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

}  // namespace

std::string plan_text(const kelvamoor::ConversionPlan& plan) {
    using namespace kelvamoor;
    std::string out;
    // Arrays of more than eight elements come out shortened, so a change in the middle of one does
    // not show here.
    for (const auto& kv : plan.file.metadata()) out += "record " + kv.key + "=" + kvtext::render(kv.value) + "\n";
    for (const auto& shard : plan.shards) {
        out += "shard " + shard.location.name + " data@" + std::to_string(shard.header.data_start()) + " size " +
               std::to_string(shard.header.file_size()) + "\n";
    }
    for (const auto& t : plan.tensors) {
        out += "tensor " + t.name.name + (t.name.mapped ? "" : " (passed through)");
        if (!t.name.role.empty()) out += " role " + t.name.role;
        if (t.name.layer) out += " layer " + std::to_string(*t.name.layer);
        out += " <-";
        // Each part reads "shard:name dtype[shape] @offset+bytes", for instance "0:w F32[4,4]
        // @128+64"; further parts follow after " +".
        for (size_t k = 0; k < t.parts.size(); ++k) {
            const TensorSource& s = t.parts[k];
            out += std::string(k ? " +" : "") + " " + std::to_string(s.shard) + ":" + s.entry.name + " " +
                   s.entry.dtype + dims(s.entry.shape) + " @" + std::to_string(s.entry.data_offsets.first) + "+" +
                   std::to_string(s.entry.nbytes());
            if (const auto& sc = s.scale) {
                out += " scaled by " + std::to_string(sc->shard) + ":" + sc->entry.name + " " + sc->entry.dtype +
                       dims(sc->entry.shape) + " blocks " + std::to_string(sc->block_rows) + "x" +
                       std::to_string(sc->block_cols);
            }
        }
        // render() starts the list with "f32", which substr(3) cuts off to leave "[...]".
        if (!t.computed.empty()) {
            out += " computed " + kvtext::render(GgufValue::array_f32(t.computed)).substr(3);
        }
        out += " -> " + std::string(ggml_type_name(t.stored_type)) + dims(t.shape) + " @" +
               std::to_string(t.span.begin) + "+" + std::to_string(t.span.size) + " after " +
               std::to_string(t.span.gap_begin);
        if (t.row_order) {
            out += " rows of " + std::to_string(t.row_order->row_values) + " interleaved in heads of " +
                   std::to_string(t.row_order->head_rows);
        }
        if (t.transform == ValueTransform::PlusOne) out += " plus one";
        if (t.stop) out += " STOP " + t.stop->message;
        out += "\n";
    }
    for (const auto& note : plan.notes) {
        // Only this branch adds a newline; the other texts are appended just as their functions
        // return them.
        if (const auto* failure = std::get_if<RunError>(&note)) {
            out += "FAIL " + failure->message + "\n";
        } else if (const auto* kept = std::get_if<RowsNotReordered>(&note)) {
            out += "note " + rows_not_reordered_text(*kept);
        } else if (const auto* engine = std::get_if<EngineNote>(&note)) {
            out += "note " + engine_note_text(*engine);
        } else {
            // The last alternative is taken without a test: std::get throws if the note holds some
            // other type.
            const auto& v = std::get<VocabNote>(note);
            out += std::string(verbose_only(v) ? "note (verbose) " : "note ") + vocab_note_text(v);
        }
    }
    out += "header " + std::to_string(plan.file.header_size()) + ", file " + std::to_string(plan.file.file_size()) +
           "\n";
    return out;
}

}  // namespace ktest
