#include "tensor_stream/tensor_stream.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "quantize/transcode.h"
#include "safetensors/safetensors.h"
#include "tensor_name_map/tensor_name_map.h"

namespace kelvamoor {

namespace {

// Values read, encoded and written in one go by one thread. A multiple of
// every block size, so only a tensor's last piece can end inside a block.
constexpr uint64_t kPieceValues = 1 << 16;
// Smallest write of a task (but for its last).
constexpr size_t kWriteBatch = 128 << 10;
// Pieces per task: a task is a run of consecutive pieces of one tensor.
constexpr uint64_t kRunPieces = 8;
// Tasks queued or running per thread; the loop waits beyond that, so the
// progress report stays close to the work and memory stays flat.
constexpr size_t kTasksPerThread = 2;

// A fixed set of threads taking tasks in order from one queue.
class WorkerPool {
public:
    explicit WorkerPool(unsigned n) {
        for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
    }
    ~WorkerPool() {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }
    void submit(std::function<void()> task) {
        {
            std::lock_guard lock(m_);
            queue_.push_back(std::move(task));
        }
        cv_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                if (queue_.empty()) return;
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// Tasks in flight, bounded, with the first failure among them.
class BoundedTasks {
public:
    explicit BoundedTasks(unsigned threads) : limit_(threads * kTasksPerThread), pool_(threads) {}
    ~BoundedTasks() { wait_all(); }

    // Queues `work` once there is room.
    void run(std::function<Status()> work) {
        {
            std::unique_lock lock(m_);
            done_.wait(lock, [&] { return in_flight_ < limit_; });
            ++in_flight_;
        }
        pool_.submit([this, work = std::move(work)] {
            Status st = work();
            {
                std::lock_guard lock(m_);
                if (!st && status_) status_ = std::move(st);
                --in_flight_;
            }
            done_.notify_all();
        });
    }

    // The first failure of a finished task, if any.
    Status status() {
        std::lock_guard lock(m_);
        return status_;
    }

    // Waits until no task is running (before its source goes away).
    void wait_all() {
        std::unique_lock lock(m_);
        done_.wait(lock, [&] { return in_flight_ == 0; });
    }

private:
    const size_t limit_;
    size_t in_flight_ = 0;
    Status status_;
    std::mutex m_;
    std::condition_variable done_;
    WorkerPool pool_;  // last: its threads stop before the rest goes
};

bool same_entry(const TensorEntry& a, const TensorEntry& b) {
    return a.dtype == b.dtype && a.shape == b.shape && a.data_offsets == b.data_offsets;
}

// Copies `n` values of a tensor whose rows are interleaved by head, in
// stored order from value `first` on, into `dst`. The whole rows of one
// head that the range holds come from two runs of the source, one in each
// half of the head: each run is read in one go into a buffer of at most
// the range's size, and the rows are laid out from there in turn. A row the
// range holds only part of is read on its own.
Status read_interleaved(const SafetensorsReader& shard, const TensorEntry& e, const HeadRowInterleave& order,
                        size_t esz, uint64_t first, uint64_t n, std::span<uint8_t> dst) {
    thread_local std::vector<uint8_t> runs;
    const uint64_t row = order.row_values, head_rows = order.head_rows;
    if (n != 0 && (row == 0 || head_rows < 2)) {
        return fail("внутренняя ошибка: порядок строк тензора " + e.name + " без строк");
    }
    const uint64_t row_bytes = row * esz;
    for (uint64_t done = 0; done < n;) {
        const uint64_t r = (first + done) / row, in_row = (first + done) % row;
        if (in_row != 0 || n - done < row) {
            const uint64_t k = std::min(n - done, row - in_row);
            const uint64_t from = (order.source_row(r) * row + in_row) * esz;
            if (auto st = shard.read(e, from, dst.subspan(done * esz, k * esz)); !st) return st;
            done += k;
            continue;
        }
        // Stored rows [k0, k1) of the head that starts at row `head`: the
        // even ones are the head's rows k / 2, the odd ones its rows
        // head_rows / 2 + k / 2.
        const uint64_t head = r - r % head_rows, k0 = r - head;
        const uint64_t k1 = k0 + std::min((n - done) / row, head_rows - k0);
        const uint64_t even_from = (k0 + 1) / 2, evens = (k1 + 1) / 2 - even_from;
        const uint64_t odd_from = k0 / 2, odds = k1 / 2 - odd_from;
        if (runs.size() < (k1 - k0) * row_bytes) runs.resize((k1 - k0) * row_bytes);
        const std::span<uint8_t> even_rows(runs.data(), evens * row_bytes);
        const std::span<uint8_t> odd_rows(runs.data() + evens * row_bytes, odds * row_bytes);
        if (evens != 0) {
            if (auto st = shard.read(e, (head + even_from) * row_bytes, even_rows); !st) return st;
        }
        if (odds != 0) {
            if (auto st = shard.read(e, (head + head_rows / 2 + odd_from) * row_bytes, odd_rows); !st) return st;
        }
        uint8_t* out = dst.data() + done * esz;
        for (uint64_t k = k0; k < k1; ++k, out += row_bytes) {
            const uint8_t* from = k % 2 == 0 ? even_rows.data() + (k / 2 - even_from) * row_bytes
                                             : odd_rows.data() + (k / 2 - odd_from) * row_bytes;
            std::memcpy(out, from, row_bytes);
        }
        done += (k1 - k0) * row;
    }
    return {};
}

// Copies `n` values of a part, in stored order from value `first` on, out
// of the shard into `dst`.
Status read_values(const SafetensorsReader& shard, const TensorEntry& e, const PlannedTensor& t, size_t esz,
                   uint64_t first, uint64_t n, std::span<uint8_t> dst) {
    if (!t.row_order) return shard.read(e, first * esz, dst);
    return read_interleaved(shard, e, *t.row_order, esz, first, n, dst);
}

// A scale read whole: its values as single precision.
using ScaleValues = std::shared_ptr<const std::vector<float>>;

// Multiplies `n` decoded values of a part, from its value `first` on, by
// their scales. With its rows reordered, a stored row takes the scale of
// the source row it holds.
void apply_scale(const ScaleSource& s, const std::vector<float>& scale, const PlannedTensor& t, uint64_t first,
                 std::span<float> x) {
    const uint64_t per_row = s.blocks_per_row();
    for (uint64_t done = 0; done < x.size();) {
        const uint64_t r = (first + done) / s.cols, c0 = (first + done) % s.cols;
        const uint64_t end = std::min<uint64_t>(x.size() - done, s.cols - c0);
        const uint64_t source_row = t.row_order ? t.row_order->source_row(r) : r;
        const float* row_scales = scale.data() + source_row / s.block_rows * per_row;
        for (uint64_t c = c0; c < c0 + end;) {
            const uint64_t stop = std::min({s.cols, (c / s.block_cols + 1) * s.block_cols, c0 + end});
            const float f = row_scales[c / s.block_cols];
            for (; c < stop; ++c) x[done + c - c0] *= f;
        }
        done += end;
    }
}

void apply_transform(ValueTransform transform, std::span<float> x) {
    switch (transform) {
        case ValueTransform::None: return;
        case ValueTransform::PlusOne:
            for (float& v : x) v += 1.0f;
            return;
    }
}

// Everything one run of a part's values needs.
struct PartRun {
    const SafetensorsReader* shard;
    const TensorEntry* entry;       // in the shard's header as it is now
    const PlannedTensor* tensor;
    const TensorSource* part;
    ScaleValues scale;              // for a part with a scale
    const LevelKernels* kernels;
};

// Reads `count` values of a part from its value `first`, converts them and
// writes them at `at`. A piece at a time, so that the bytes stay in the
// core's cache; writes of at least kWriteBatch bytes, so that the small
// pieces of the block formats do not cost a system call each. Values that
// are scaled or transformed go through single precision; the others are
// transcoded in one pass. A failure to read is returned; a failure to write
// is kept by the sink and ends the run quietly.
Status convert_run(const PartRun& job, uint64_t first, uint64_t count, PositionalSink& sink, uint64_t at) {
    // Buffers only grow: resizing down and up again would clear bytes that
    // are about to be overwritten anyway.
    thread_local std::vector<uint8_t> raw, encoded;
    thread_local std::vector<float> floats;
    auto room = [](auto& v, size_t n) {
        if (v.size() < n) v.resize(n);
    };
    const PlannedTensor& t = *job.tensor;
    const GgmlType type = t.stored_type;
    const DType from = *job.part->type;
    const size_t esz = dtype_size(from);
    const bool via_floats = job.part->scale || t.transform != ValueTransform::None;
    const Kernel kernel = via_floats ? job.kernels->transcoder(from, GgmlType::F32) : job.kernels->transcoder(from, type);
    const FloatEncoder encoder = job.kernels->encoder(type);
    size_t held = 0;  // encoded bytes not yet written
    for (uint64_t done = 0; done < count; done += kPieceValues) {
        const uint64_t n = std::min(kPieceValues, count - done);
        room(raw, n * esz);
        const std::span<uint8_t> src(raw.data(), n * esz);
        if (auto st = read_values(*job.shard, *job.entry, t, esz, first + done, n, src); !st) return st;
        room(encoded, held + encoded_size(type, n));
        if (via_floats) {
            room(floats, n);
            const std::span<float> x(floats.data(), n);
            kernel(src.data(), n, reinterpret_cast<uint8_t*>(x.data()));
            if (job.part->scale) apply_scale(*job.part->scale, *job.scale, t, first + done, x);
            apply_transform(t.transform, x);
            encoder(x.data(), n, encoded.data() + held);
        } else {
            kernel(src.data(), n, encoded.data() + held);
        }
        held += encoded_size(type, n);
        if (held >= kWriteBatch || done + n == count) {
            sink.write_at(at, std::span<const uint8_t>(encoded.data(), held));
            if (sink.failed()) return {};
            at += held;
            held = 0;
        }
    }
    return {};
}

// A shard opened for its tensors' bytes.
struct OpenShard {
    SafetensorsReader reader;
    // The file no longer holds the header the plan was made from: every
    // tensor is checked against the header it holds now.
    bool changed = false;
};

// The header read while planning serves while the file still holds it (a
// cheap check of its size and header bytes); otherwise it is read again.
Result<OpenShard> open_shard(const ModelFolder& sources, const ModelShard& shard) {
    auto source = sources.open(shard.location.name);
    if (!source) return std::unexpected(source.error());
    if (header_unchanged(**source, shard.header)) {
        return OpenShard{SafetensorsReader(std::move(*source), shard.header), false};
    }
    auto reader = SafetensorsReader::open(std::move(*source));
    if (!reader) return std::unexpected(reader.error());
    return OpenShard{std::move(*reader), true};
}

// The shards of a plan, each opened at its first read and judged and
// closed after its last one.
class OpenShards {
public:
    OpenShards(const ConversionPlan& plan, const ModelFolder& sources) : plan_(plan), sources_(sources) {
        last_read_.assign(plan.shards.size(), 0);
        open_.resize(plan.shards.size());
        for (size_t i = 0; i < plan.reads.size(); ++i) last_read_[shard_of(plan.reads[i])] = i;
    }

    size_t shard_of(const PlannedRead& r) const {
        const TensorSource& part = plan_.tensors[r.tensor].parts[r.part];
        return r.scale ? part.scale->shard : part.shard;
    }

    Result<OpenShard*> get(size_t k) {
        if (!open_[k]) {
            auto opened = open_shard(sources_, plan_.shards[k]);
            if (!opened) return std::unexpected(opened.error());
            open_[k].emplace(std::move(*opened));
        }
        return &*open_[k];
    }

    // The entry as the shard holds it now; an entry that differs from the
    // planned one stops the run.
    Result<const TensorEntry*> entry(size_t k, const TensorEntry& planned) {
        auto shard = get(k);
        if (!shard) return std::unexpected(shard.error());
        if (!(*shard)->changed) return &planned;
        const TensorEntry* e = (*shard)->reader.find(planned.name);
        if (!e || !same_entry(*e, planned)) {
            return fail("файл " + escape_controls(plan_.shards[k].location.path) + " изменился во время конвертации");
        }
        return e;
    }

    // The shards whose last read is read `i`, once every task is done.
    // Bytes from the network are judged as a whole once read; after a
    // failure of the output the run fails anyway, and nothing more is
    // fetched to judge them.
    Status close_after(size_t i, BoundedTasks& tasks, bool judge) {
        const PlannedRead& r = plan_.reads[i];
        for (size_t k : {plan_.tensors[r.tensor].parts[r.part].shard, shard_of(r)}) {
            if (last_read_[k] != i || !open_[k]) continue;
            tasks.wait_all();
            if (auto st = tasks.status(); !st) return st;
            if (judge) {
                if (auto st = open_[k]->reader.finish(); !st) return st;
            }
            open_[k].reset();
        }
        return {};
    }

private:
    const ConversionPlan& plan_;
    const ModelFolder& sources_;
    std::vector<size_t> last_read_;  // per shard: its last read
    std::vector<std::optional<OpenShard>> open_;
};

// A scale read whole, as single precision.
Result<ScaleValues> read_scale(OpenShards& shards, const ScaleSource& s, const LevelKernels& kernels) {
    auto e = shards.entry(s.shard, s.entry);
    if (!e) return std::unexpected(e.error());
    auto shard = shards.get(s.shard);
    if (!shard) return std::unexpected(shard.error());
    const size_t esz = dtype_size(s.type);
    std::vector<uint8_t> raw((*e)->nbytes());
    if (auto st = (*shard)->reader.read(**e, 0, raw); !st) return std::unexpected(st.error());
    auto values = std::make_shared<std::vector<float>>(raw.size() / esz);
    kernels.transcoder(s.type, GgmlType::F32)(raw.data(), values->size(), reinterpret_cast<uint8_t*>(values->data()));
    return values;
}

// Writes the padding before a tensor and, for a computed one, its values.
void write_start(const PlannedTensor& t, PositionalSink& sink, const LevelKernels& kernels) {
    static const uint8_t zeros[kGgufAlignment] = {};
    sink.write_at(t.span.gap_begin,
                  std::span<const uint8_t>(zeros, static_cast<size_t>(t.span.begin - t.span.gap_begin)));
    if (t.computed.empty()) return;
    std::vector<uint8_t> encoded(encoded_size(t.stored_type, t.computed.size()));
    kernels.encoder(t.stored_type)(t.computed.data(), t.computed.size(), encoded.data());
    sink.write_at(t.span.begin, encoded);
}

}  // namespace

Result<uint64_t> stream_tensors(const ConversionPlan& plan, const ModelFolder& sources, PositionalSink& sink,
                                StreamListener& listener, const EncodeSettings& settings) {
    unsigned threads = settings.threads;
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    const LevelKernels& kernels = level_kernels(settings.level);
    sink.flush();
    sink.reserve(plan.file.file_size());
    const uint64_t total = plan.tensors.size();
    uint64_t count = 0;  // tensors done
    auto told = [&](const PlannedTensor& t, const TensorEntry* e) {
        ++count;
        if (e && t.parts.size() == 1) {
            listener.tensor_queued({count, total, e->name, t.name, e->shape, t.stored_type});
        } else if (e) {
            listener.tensor_queued({count, total, t.source().entry.name, t.name, t.shape, t.stored_type});
        } else {
            listener.tensor_queued({count, total, t.name.name, t.name, t.shape, t.stored_type});
        }
    };

    // Declared before the tasks, which read them: no task outlives a shard
    // or a scale, whatever happens.
    OpenShards shards(plan, sources);
    std::map<std::pair<size_t, size_t>, ScaleValues> scales;  // read, for the part they scale
    BoundedTasks tasks(threads);

    for (const PlannedTensor& t : plan.tensors) {
        if (!t.parts.empty()) continue;
        if (!sink.failed()) write_start(t, sink, kernels);
        told(t, nullptr);
    }
    // Parts still to be queued, per tensor: a tensor is told once its last is.
    std::vector<size_t> parts_left(plan.tensors.size());
    for (size_t i = 0; i < plan.tensors.size(); ++i) parts_left[i] = plan.tensors[i].parts.size();

    for (size_t i = 0; i < plan.reads.size(); ++i) {
        const PlannedRead& r = plan.reads[i];
        const PlannedTensor& t = plan.tensors[r.tensor];
        const TensorSource& part = t.parts[r.part];
        if (auto st = tasks.status(); !st) return std::unexpected(st.error());
        if (r.scale) {
            if (!sink.failed()) {
                auto values = read_scale(shards, *part.scale, kernels);
                if (!values) return std::unexpected(values.error());
                scales[{r.tensor, r.part}] = std::move(*values);
            }
        } else {
            auto e = shards.entry(part.shard, part.entry);
            if (!e) return std::unexpected(e.error());
            if (t.stop) return std::unexpected(*t.stop);

            // After a failure of the output the rest is only checked.
            if (!sink.failed()) {
                if (r.part == 0) write_start(t, sink, kernels);
                auto shard = shards.get(part.shard);
                if (!shard) return std::unexpected(shard.error());
                PartRun job{&(*shard)->reader, *e, &t, &part, nullptr, &kernels};
                if (part.scale) {
                    auto held = scales.extract({r.tensor, r.part});
                    if (held.empty()) {
                        return fail("внутренняя ошибка: масштаб тензора " + escape_controls(part.entry.name) +
                                    " не прочитан");
                    }
                    job.scale = std::move(held.mapped());
                }
                uint64_t before = 0;  // values of the parts before this one
                for (size_t k = 0; k < r.part; ++k) before += t.parts[k].values;
                const uint64_t run_values = kPieceValues * kRunPieces;
                for (uint64_t first = 0; first < part.values; first += run_values) {
                    const uint64_t n = std::min(run_values, part.values - first);
                    const uint64_t at = t.span.begin + encoded_size(t.stored_type, before + first);
                    tasks.run([job, first, n, &sink, at] { return convert_run(job, first, n, sink, at); });
                }
            }
            if (--parts_left[r.tensor] == 0) told(t, *e);
        }
        if (auto st = shards.close_after(i, tasks, !sink.failed()); !st) return std::unexpected(st.error());
    }
    tasks.wait_all();
    if (auto st = tasks.status(); !st) return std::unexpected(st.error());
    listener.tensors_done(count);
    return count;
}

}  // namespace kelvamoor
