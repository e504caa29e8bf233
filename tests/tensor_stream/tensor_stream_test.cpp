#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "model/model.h"
#include "plan/plan.h"
#include "tensor_stream/tensor_stream.h"
#include "support/encode.h"
#include "support/quiet.h"
#include "support/test_util.h"
#include "support/vector_sink.h"

using namespace kelvamoor;
using ktest::TempDir;

namespace {

std::vector<uint8_t> values(size_t n, float scale) {
    std::vector<float> v(n);
    // The cycle of 97 shares no factor with the row lengths used here, so nearby rows differ and a
    // misplaced one shows. With rows of 96 values, each row starts one step of the cycle behind
    // the one before.
    for (size_t i = 0; i < n; ++i) v[i] = scale * static_cast<float>(i % 97) - 3.0f;
    return ktest::f32_bytes(v);
}

// Three tensors, the middle one many pieces long.
std::vector<ktest::StTensor> model_tensors() {
    return {{"a.weight", "F32", {8, 64}, values(8 * 64, 0.5f)},
            {"b.weight", "F32", {600, 1024}, values(600 * 1024, 0.01f)},
            {"c.weight", "F32", {64}, values(64, 2.0f)}};
}

// Takes the header, then fails every positional write from the n-th on.
class FailingSink : public PositionalSink {
public:
    explicit FailingSink(int ok_writes) : left_(ok_writes) {}
    void write(std::span<const uint8_t>) override {}
    Status status() const override { return failed_ ? fail("disk full") : Status(); }
    void flush() override {}
    void reserve(uint64_t) override {}
    void write_at(uint64_t, std::span<const uint8_t>) override {
        // The failure is sticky, and failed_ is tested first so that later calls leave the counter
        // alone. With left_ at 1, the first write sees 1 and passes, the second sees 0 and fails.
        // Both fields are atomic because several threads write.
        if (failed_ || left_-- <= 0) failed_ = true;
    }
    bool failed() const override { return failed_; }

private:
    std::atomic<int> left_;
    std::atomic<bool> failed_{false};
};

struct Planned {
    explicit Planned(const std::string& dir) : folder(dir) {}
    LocalFolder folder;
    ConversionPlan plan;
};

// A model folder around the shard, read and planned.
std::unique_ptr<Planned> plan_model(const std::string& dir) {
    ktest::write_file(dir + "/config.json", R"({"architectures":["Qwen3ForCausalLM"],"num_hidden_layers":1,)"
                                            R"("hidden_size":64,"num_attention_heads":4,"num_key_value_heads":2})");
    auto p = std::make_unique<Planned>(dir);
    auto model = read_model(p->folder, ktest::quiet());
    EXPECT_TRUE(model.has_value());
    auto plan = plan_conversion(std::move(*model), {QuantType::Q8_0});
    EXPECT_TRUE(plan.has_value()) << plan.error().message;
    p->plan = std::move(*plan);
    return p;
}

Result<uint64_t> stream(Planned& p, PositionalSink& sink, unsigned threads) {
    return stream_tensors(p.plan, p.folder, sink, ktest::quiet(), {threads});
}

}  // namespace

TEST(TensorStream, FailedOutputStillChecksAndCountsEveryTensor) {
    TempDir dir;
    ktest::write_safetensors(dir / "model.safetensors", model_tensors());
    for (int ok_writes : {0, 1, 5}) {
        for (unsigned threads : {1u, 3u}) {
            auto p = plan_model(dir.path());
            FailingSink sink(ok_writes);
            auto count = stream(*p, sink, threads);
            // A failed output is not an error of the stream: it still returns the full count, and
            // whoever owns the sink has to ask failed() or status().
            ASSERT_TRUE(count.has_value()) << count.error().message;
            EXPECT_EQ(*count, 3u);
            EXPECT_TRUE(sink.failed());
        }
    }
}

TEST(TensorStream, ShardChangedSinceThePlanFails) {
    struct Case {
        const char* what;
        std::vector<ktest::StTensor> now;  // the shard when the loop reopens it
        std::string error;                 // after the shard's path
    };
    auto shorter = model_tensors();
    shorter[1].shape = {599, 1024};
    // The data shrinks with the shape, by one row of 4096 bytes, so the new shard is valid in
    // itself and only the comparison with the plan can reject it.
    shorter[1].data.resize(599 * 1024 * 4);
    auto retyped = model_tensors();
    // I32 is also 4 bytes wide, so the data sizes stay equal and the type alone gives the change
    // away.
    retyped[2].dtype = "I32";
    auto renamed = model_tensors();
    renamed[0].name = "z.weight";
    const Case cases[] = {
        {"a shape changed", shorter, " изменился во время конвертации"},
        {"a type changed", retyped, " изменился во время конвертации"},
        {"a tensor gone", renamed, " изменился во время конвертации"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string shard = dir / "model.safetensors";
        ktest::write_safetensors(shard, model_tensors());
        auto p = plan_model(dir.path());
        ktest::write_safetensors(shard, c.now);
        ktest::VectorSink sink;
        auto count = stream(*p, sink, 2);
        ASSERT_FALSE(count.has_value()) << c.what;
        EXPECT_EQ(count.error().message, "файл " + shard + c.error) << c.what;
    }

    // A shard cut short fails when it is opened again.
    TempDir dir;
    const std::string shard = dir / "model.safetensors";
    ktest::write_safetensors(shard, model_tensors());
    auto p = plan_model(dir.path());
    std::string bytes = ktest::read_file(shard);
    // The last 100 bytes belong to c.weight, whose 256 bytes end the file, so the error names that
    // tensor.
    ktest::write_file(shard, bytes.substr(0, bytes.size() - 100));
    ktest::VectorSink sink;
    auto count = stream(*p, sink, 2);
    ASSERT_FALSE(count.has_value());
    EXPECT_EQ(count.error().message,
              "safetensors: повреждённый файл " + shard + ": данные тензора c.weight выходят за конец файла");
}

namespace {

// A shard source whose verdict on the whole file, asked after the last
// read, is a failure; it notes how many bytes had been read by then.
class JudgedSource : public ByteSource {
public:
    // Both counters belong to the folder and are held by reference, so the folder must outlive its
    // sources; in return the test can read them once the source is gone.
    JudgedSource(std::unique_ptr<ByteSource> inner, std::atomic<uint64_t>& read, uint64_t& read_at_verdict)
        : inner_(std::move(inner)), read_(read), read_at_verdict_(read_at_verdict) {}
    const std::string& name() const override { return inner_->name(); }
    uint64_t size() const override { return inner_->size(); }
    Status read_at(uint64_t offset, std::span<uint8_t> dst) const override {
        // Counts the bytes asked for, before the inner read reports its result. The reference lets
        // this const method add to the counter, which is atomic because reads may come from
        // several threads.
        read_ += dst.size();
        return inner_->read_at(offset, dst);
    }
    Status finish() override {
        read_at_verdict_ = read_;
        return fail("bytes judged bad");
    }

private:
    std::unique_ptr<ByteSource> inner_;
    std::atomic<uint64_t>& read_;
    uint64_t& read_at_verdict_;
};

class JudgedFolder : public ModelFolder {
public:
    explicit JudgedFolder(const std::string& dir) : local_(dir) {}
    const std::string& path() const override { return local_.path(); }
    bool is_regular_file(std::string_view name) const override { return local_.is_regular_file(name); }
    Result<std::string> read_text(std::string_view name) const override { return local_.read_text(name); }
    Result<std::vector<std::string>> list() const override { return local_.list(); }
    Result<std::unique_ptr<ByteSource>> open(std::string_view name) const override {
        auto inner = local_.open(name);
        if (!inner) return inner;
        return std::make_unique<JudgedSource>(std::move(*inner), read, read_at_verdict);
    }

    // Mutable because open is const but hands out writable references to both counters.
    mutable std::atomic<uint64_t> read{0};
    mutable uint64_t read_at_verdict = 0;

private:
    LocalFolder local_;
};

}  // namespace

TEST(TensorStream, ShardJudgedBadAfterItsLastReadFailsTheRun) {
    TempDir dir;
    ktest::write_safetensors(dir / "model.safetensors", model_tensors());
    // Planning goes through its own LocalFolder, so the counters of JudgedFolder hold the reads of
    // the stream alone.
    auto p = plan_model(dir.path());
    JudgedFolder folder(dir.path());
    ktest::VectorSink sink;
    auto count = stream_tensors(p->plan, folder, sink, ktest::quiet(), {3});
    ASSERT_FALSE(count.has_value());
    EXPECT_EQ(count.error().message, "bytes judged bad");
    // Equal totals mean that no read came after the verdict; the lower bound, the 2457600 bytes of
    // b.weight, rules out a verdict asked too early.
    EXPECT_EQ(folder.read_at_verdict, folder.read.load());
    EXPECT_GT(folder.read_at_verdict, 600u * 1024 * 4);
}

// A plan may store a tensor's rows interleaved by head: the file gets
// exactly the bytes of the reordered source, whether the pieces the stream
// reads in hold whole heads, cross heads, or cut rows.
TEST(TensorStream, RowsInThePlansOrder) {
    struct Case {
        size_t tensor;  // in model_tensors()
        HeadRowInterleave order;
    } cases[] = {
        {0, {64, 4}},     // "a.weight": 8 rows of 64 values, two heads, one piece
        {0, {64, 8}},     // one head
        {1, {1024, 100}}, // "b.weight": pieces of 64 rows cross heads of 100
        {1, {1024, 2}},   // the order of the source
        {1, {96, 64}},    // rows of 96 values: pieces end inside rows
        {2, {1, 16}},     // "c.weight", a vector: rows of one value
    };
    TempDir dir;
    const std::vector<ktest::StTensor> tensors = model_tensors();
    ktest::write_safetensors(dir / "model.safetensors", tensors);
    for (const auto& c : cases) {
        for (unsigned threads : {1u, 3u}) {
            SCOPED_TRACE(tensors[c.tensor].name + " rows of " + std::to_string(c.order.row_values) + " in heads of " +
                         std::to_string(c.order.head_rows) + ", threads " + std::to_string(threads));
            auto p = plan_model(dir.path());
            PlannedTensor& t = p->plan.tensors[c.tensor];
            ASSERT_EQ(t.source().entry.name, tensors[c.tensor].name);
            t.row_order = c.order;
            ktest::VectorSink sink;
            auto count = stream(*p, sink, threads);
            ASSERT_TRUE(count.has_value()) << count.error().message;

            // Stored row h·D + 2i + j is the source's row h·D + j·D/2 + i.
            const std::vector<uint8_t>& source = tensors[c.tensor].data;
            const uint64_t row = c.order.row_values, d = c.order.head_rows, rows = source.size() / 4 / row;
            std::vector<float> reordered(rows * row);
            for (uint64_t h = 0; h < rows / d; ++h) {
                for (uint64_t i = 0; i < d / 2; ++i) {
                    for (uint64_t j = 0; j < 2; ++j) {
                        std::memcpy(&reordered[(h * d + 2 * i + j) * row], source.data() + (h * d + j * d / 2 + i) * row * 4,
                                    row * 4);
                    }
                }
            }
            std::vector<uint8_t> want(encoded_size(t.stored_type, reordered.size()));
            ktest::encode_into(t.stored_type, reordered, want.data());
            ASSERT_GE(sink.data.size(), t.span.begin + t.span.size);
            EXPECT_EQ(std::vector<uint8_t>(sink.data.begin() + static_cast<std::ptrdiff_t>(t.span.begin),
                                           sink.data.begin() + static_cast<std::ptrdiff_t>(t.span.begin + t.span.size)),
                      want);
        }
    }
}

namespace {

// The plan's tensors made anew: each from the named checkpoint tensors
// (looked up in the planned shards) or from computed values, stored as
// `type` with an optional scale and transform, laid out in this order.
struct HandTensor {
    std::string name;
    std::vector<std::string> parts;
    GgmlType type;
    std::vector<float> computed = {};
    std::optional<std::string> scale = {};  // the scale of the single part
    uint64_t block_rows = 1, block_cols = 1;
    ValueTransform transform = ValueTransform::None;
};

void replan(ConversionPlan& plan, const std::vector<HandTensor>& hand) {
    auto find = [&](const std::string& name) {
        for (size_t k = 0; k < plan.shards.size(); ++k) {
            if (const TensorEntry* e = plan.shards[k].header.find(name)) {
                const DType type = *parse_dtype(e->dtype);
                return TensorSource{k, *e, type, e->nbytes() / dtype_size(type)};
            }
        }
        ADD_FAILURE() << name;
        return TensorSource{};
    };
    plan.tensors.clear();
    std::vector<GgufTensorInfo> infos;
    for (const HandTensor& h : hand) {
        PlannedTensor t;
        for (const auto& part : h.parts) t.parts.push_back(find(part));
        if (h.scale) {
            const TensorSource s = find(*h.scale);
            const auto& shape = t.parts[0].entry.shape;
            t.parts[0].scale = ScaleSource{s.shard, s.entry, *s.type, shape[0], shape[1], h.block_rows, h.block_cols};
        }
        t.computed = h.computed;
        t.name.name = h.name;
        t.shape = {t.values()};
        t.stored_type = h.type;
        t.transform = h.transform;
        infos.push_back({h.name, t.shape, static_cast<uint32_t>(h.type), encoded_size(h.type, t.values())});
        plan.tensors.push_back(std::move(t));
    }
    plan.file = GgufLayout(plan.file.metadata(), std::move(infos));
    for (size_t i = 0; i < plan.tensors.size(); ++i) plan.tensors[i].span = plan.file.span(i);
    plan.reads = read_order(plan.tensors);
}

std::vector<float> floats_of(const std::vector<uint8_t>& bytes) {
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), bytes.size());
    return v;
}

}  // namespace

// A tensor may be stacked from tensors of several shards, in any order of
// theirs; a part may be scaled by a tensor of another shard, and values may
// be transformed or computed by the plan: the file holds the values so
// made, encoded as planned, for any number of threads.
TEST(TensorStream, PartsScalesTransformsAndComputedValues) {
    TempDir dir;
    const auto e0 = values(4 * 64, 0.25f), e1 = values(4 * 64, -0.5f), w = values(6 * 96, 0.125f);
    const auto n = values(64, 1.5f);
    // One scale per block of 4 rows and 64 columns: 2 by 2, the last ones partial.
    const std::vector<float> scales = {2.0f, -1.0f, 0.5f, 4.0f};
    ktest::write_file(dir / "model.safetensors.index.json",
                      R"({"weight_map":{"e1":"a.safetensors","e0":"b.safetensors"}})");
    ktest::write_safetensors(dir / "a.safetensors", {{"e1", "F32", {4, 64}, e1},
                                                     {"n", "F32", {64}, n},
                                                     {"w.scale", "F32", {2, 2}, ktest::f32_bytes(scales)}});
    ktest::write_safetensors(dir / "b.safetensors", {{"e0", "F32", {4, 64}, e0}, {"w", "F32", {6, 96}, w}});
    ktest::write_file(dir / "config.json", R"({"architectures":["Qwen3ForCausalLM"],"num_hidden_layers":1,)"
                                           R"("hidden_size":64,"num_attention_heads":4,"num_key_value_heads":2})");

    std::vector<float> stacked = floats_of(e0), scaled = floats_of(w), plus_one = floats_of(n);
    const std::vector<float> e1f = floats_of(e1);
    stacked.insert(stacked.end(), e1f.begin(), e1f.end());
    for (size_t r = 0; r < 6; ++r) {
        for (size_t c = 0; c < 96; ++c) scaled[r * 96 + c] *= scales[r / 4 * 2 + c / 64];
    }
    for (float& v : plus_one) v += 1.0f;
    const std::vector<float> freqs = {1.0f, 0.5f, 0.25f, 0.125f};

    for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        auto p = plan_model(dir.path());
        replan(p->plan, {{"stack", {"e0", "e1"}, GgmlType::Q8_0},
                         {"scaled", {"w"}, GgmlType::F32, {}, "w.scale", 4, 64},
                         {"norm", {"n"}, GgmlType::F32, {}, {}, 1, 1, ValueTransform::PlusOne},
                         {"freqs", {}, GgmlType::F32, freqs}});
        // The stack's second part is read first, in the first shard, and the
        // scale before the weight it scales.
        EXPECT_EQ(p->plan.reads, (std::vector<PlannedRead>{{0, 1}, {2, 0}, {1, 0, true}, {0, 0}, {1, 0}}));
        ktest::VectorSink sink;
        // Each tensor is told once its last part is queued: a stacked one by
        // its first part's name and its own shape.
        struct Told final : StreamListener {
            std::vector<std::string> lines;
            void tensor_queued(const TensorQueued& t) override {
                std::string line = std::string(t.source_name) + " " + t.gguf_name.name;
                for (uint64_t d : t.source_shape) line += " " + std::to_string(d);
                lines.push_back(line);
            }
            void tensors_done(uint64_t) override {}
        } told;
        auto count = stream_tensors(p->plan, p->folder, sink, told, {threads});
        ASSERT_TRUE(count.has_value()) << count.error().message;
        EXPECT_EQ(*count, 4u);
        EXPECT_EQ(told.lines, (std::vector<std::string>{"freqs freqs 4", "n norm 64", "e0 stack 512", "w scaled 6 96"}));
        const std::vector<float>* want[] = {&stacked, &scaled, &plus_one, &freqs};
        for (size_t i = 0; i < 4; ++i) {
            const PlannedTensor& t = p->plan.tensors[i];
            std::vector<uint8_t> bytes(encoded_size(t.stored_type, want[i]->size()));
            ktest::encode_into(t.stored_type, *want[i], bytes.data());
            ASSERT_GE(sink.data.size(), t.span.begin + t.span.size);
            EXPECT_EQ(std::vector<uint8_t>(sink.data.begin() + static_cast<std::ptrdiff_t>(t.span.begin),
                                           sink.data.begin() + static_cast<std::ptrdiff_t>(t.span.begin + t.span.size)),
                      bytes)
                << t.name.name;
        }
    }
}
