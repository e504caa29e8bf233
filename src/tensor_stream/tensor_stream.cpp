#include "tensor_stream/tensor_stream.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "model/model.h"
#include "quantize/encode.h"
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
class Pipeline {
public:
    explicit Pipeline(unsigned threads) : limit_(threads * kTasksPerThread), pool_(threads) {}
    ~Pipeline() { wait_all(); }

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

// Reads `count` values of a tensor from value `first`, encodes them and
// writes them at `at`. A piece at a time, so that the bytes stay in the
// core's cache; writes of at least kWriteBatch bytes, so that the small
// pieces of the block formats do not cost a system call each. A failure to
// read is returned; a failure to write is kept by the sink and ends the run
// quietly.
Status encode_run(const SafetensorsFile& shard, const TensorEntry& e, DType dtype, GgmlType type, Kernel kernel,
                  uint64_t first, uint64_t count, PositionalSink& sink, uint64_t at) {
    // Buffers only grow: resizing down and up again would clear bytes that
    // are about to be overwritten anyway.
    thread_local std::vector<uint8_t> raw, encoded;
    auto room = [](std::vector<uint8_t>& v, size_t n) {
        if (v.size() < n) v.resize(n);
    };
    const size_t esz = dtype_size(dtype);
    size_t held = 0;  // encoded bytes not yet written
    for (uint64_t done = 0; done < count; done += kPieceValues) {
        const uint64_t n = std::min(kPieceValues, count - done);
        room(raw, n * esz);
        const std::span<uint8_t> src(raw.data(), n * esz);
        if (auto st = shard.read(e, (first + done) * esz, src); !st) return st;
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

}  // namespace

Result<uint64_t> stream_tensors(const ModelFolder& folder, const TensorPlan& plan, const GgufWriter& writer,
                                const EncodeSettings& settings, PositionalSink& sink, StreamListener& listener) {
    unsigned threads = settings.threads;
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    const LevelKernels& kernels = level_kernels(settings.level);
    sink.flush();
    sink.reserve(writer.file_size());
    const uint64_t total = plan.total;
    uint64_t count = 0;  // tensors done; also the next one's index in the file
    Pipeline pipe(threads);

    for (const PlannedShard& planned : plan.shards) {
        auto shard = open_shard(folder, planned.file);
        if (!shard) return std::unexpected(shard.error());
        // Tasks read this shard: none may outlive it, whatever happens.
        struct Drain {
            Pipeline& p;
            ~Drain() { p.wait_all(); }
        } drain{pipe};

        for (const PlannedTensor& p : planned.tensors) {
            if (auto st = pipe.status(); !st) return std::unexpected(st.error());
            const TensorEntry* e = shard->find(p.entry.name);
            if (!e || !same_entry(*e, p.entry)) {
                return fail("файл " + escape_controls(planned.file.path) + " изменился во время конвертации");
            }
            if (!p.dtype) return fail("safetensors: неизвестный dtype " + escape_controls(e->dtype));

            // After a failure of the output the rest is only checked.
            if (!sink.failed()) {
                const TensorSpan span = writer.tensor_span(count);
                static const uint8_t zeros[kGgufAlignment] = {};
                sink.write_at(span.gap_begin,
                              std::span<const uint8_t>(zeros, static_cast<size_t>(span.begin - span.gap_begin)));
                const uint64_t run_values = kPieceValues * kRunPieces;
                const Kernel kernel = kernels.transcoder(*p.dtype, p.type);
                for (uint64_t first = 0; first < p.n_values; first += run_values) {
                    const uint64_t n = std::min(run_values, p.n_values - first);
                    const uint64_t at = span.begin + encoded_size(p.type, first);
                    pipe.run([&shard = *shard, e, &p, kernel, first, n, &sink, at] {
                        return encode_run(shard, *e, *p.dtype, p.type, kernel, first, n, sink, at);
                    });
                }
            }

            ++count;
            listener.tensor_queued({count, total, e->name, p.gguf_name, e->shape, p.type});
        }
        pipe.wait_all();
        if (auto st = pipe.status(); !st) return std::unexpected(st.error());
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
