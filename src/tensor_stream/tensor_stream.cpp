#include "tensor_stream/tensor_stream.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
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

// Copies `n` values of a tensor, in stored order from value `first` on,
// out of the shard into `dst`.
Status read_values(const SafetensorsReader& shard, const TensorEntry& e, const PlannedTensor& t, size_t esz,
                   uint64_t first, uint64_t n, std::span<uint8_t> dst) {
    if (!t.row_order) return shard.read(e, first * esz, dst);
    return read_interleaved(shard, e, *t.row_order, esz, first, n, dst);
}

// Reads `count` values of a tensor from value `first`, converts them and
// writes them at `at`. A piece at a time, so that the bytes stay in the
// core's cache; writes of at least kWriteBatch bytes, so that the small
// pieces of the block formats do not cost a system call each. A failure to
// read is returned; a failure to write is kept by the sink and ends the run
// quietly.
Status convert_run(const SafetensorsReader& shard, const TensorEntry& e, const PlannedTensor& t, Kernel kernel,
                   uint64_t first, uint64_t count, PositionalSink& sink, uint64_t at) {
    // Buffers only grow: resizing down and up again would clear bytes that
    // are about to be overwritten anyway.
    thread_local std::vector<uint8_t> raw, encoded;
    auto room = [](std::vector<uint8_t>& v, size_t n) {
        if (v.size() < n) v.resize(n);
    };
    const GgmlType type = t.stored_type;
    const size_t esz = dtype_size(*t.source.type);
    size_t held = 0;  // encoded bytes not yet written
    for (uint64_t done = 0; done < count; done += kPieceValues) {
        const uint64_t n = std::min(kPieceValues, count - done);
        room(raw, n * esz);
        const std::span<uint8_t> src(raw.data(), n * esz);
        if (auto st = read_values(shard, e, t, esz, first + done, n, src); !st) return st;
        room(encoded, held + encoded_size(type, n));
        kernel(src.data(), n, encoded.data() + held);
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
    BoundedTasks tasks(threads);

    for (size_t k = 0, next = 0; k < plan.shards.size(); ++k) {
        const ModelShard& planned = plan.shards[k];
        auto opened = open_shard(sources, planned);
        if (!opened) return std::unexpected(opened.error());
        SafetensorsReader* shard = &opened->reader;
        const bool changed = opened->changed;
        // Tasks read this shard: none may outlive it, whatever happens.
        struct Drain {
            BoundedTasks& t;
            ~Drain() { t.wait_all(); }
        } drain{tasks};

        for (; next < plan.tensors.size() && plan.tensors[next].source.shard == k; ++next) {
            const PlannedTensor& t = plan.tensors[next];
            if (auto st = tasks.status(); !st) return std::unexpected(st.error());
            const TensorEntry* e = &t.source.entry;
            if (changed) {
                e = shard->find(e->name);
                if (!e || !same_entry(*e, t.source.entry)) {
                    return fail("файл " + escape_controls(planned.location.path) + " изменился во время конвертации");
                }
            }
            if (t.stop) return std::unexpected(*t.stop);

            // After a failure of the output the rest is only checked.
            if (!sink.failed()) {
                static const uint8_t zeros[kGgufAlignment] = {};
                sink.write_at(t.span.gap_begin, std::span<const uint8_t>(
                                                    zeros, static_cast<size_t>(t.span.begin - t.span.gap_begin)));
                const uint64_t run_values = kPieceValues * kRunPieces;
                const Kernel kernel = kernels.transcoder(*t.source.type, t.stored_type);
                for (uint64_t first = 0; first < t.source.values; first += run_values) {
                    const uint64_t n = std::min(run_values, t.source.values - first);
                    const uint64_t at = t.span.begin + encoded_size(t.stored_type, first);
                    tasks.run([&shard = *shard, e, &t, kernel, first, n, &sink, at] {
                        return convert_run(shard, *e, t, kernel, first, n, sink, at);
                    });
                }
            }

            ++count;
            listener.tensor_queued({count, total, e->name, t.name, e->shape, t.stored_type});
        }
        tasks.wait_all();
        if (auto st = tasks.status(); !st) return std::unexpected(st.error());
        // Bytes from the network are judged as a whole once read. After a
        // failure of the output the run fails anyway, and nothing more is
        // fetched to judge them.
        if (!sink.failed()) {
            if (auto st = shard->finish(); !st) return std::unexpected(st.error());
        }
    }
    listener.tensors_done(count);
    return count;
}

}  // namespace kelvamoor
