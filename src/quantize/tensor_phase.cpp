#include "quantize/tensor_phase.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "common/console.h"
#include "quantize/encode.h"
#include "quantize/simd_encode.h"
#include "safetensors/safetensors.h"
#include "tensor_name_map/tensor_name_map.h"

namespace kelvamoor {

namespace {

// Values read and encoded in one go by one thread. A multiple of every block
// size, so only a tensor's last piece can end inside a block.
constexpr uint64_t kPieceValues = 1 << 16;
// Pieces per slot: a slot is the unit written to the output in one go.
constexpr uint64_t kSlotPieces = 16;
// Slots in flight: the writer drains the oldest while the others fill.
constexpr size_t kSlots = 4;

// Remembers whether the wrapped sink has failed, to tell its errors from
// the loop's own.
class WatchedSink : public ByteSink {
public:
    explicit WatchedSink(ByteSink& inner) : inner_(inner) {}
    Status write(std::span<const uint8_t> bytes) override {
        auto st = inner_.write(bytes);
        if (!st) failed = true;
        return st;
    }
    bool failed = false;

private:
    ByteSink& inner_;
};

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

// Part of one tensor's encoded bytes, filled by several pieces.
struct Slot {
    size_t tensor = 0;  // index into the plan
    bool first = false;
    bool last = false;
    std::vector<uint8_t> out;
    size_t out_size = 0;
    int pending = 0;    // pieces not finished; guarded by the pipeline mutex
    std::string error;  // first failure of a piece
};

// Slots in flight, oldest first, with their completion signalling.
class Pipeline {
public:
    explicit Pipeline(unsigned threads) : slots_(kSlots), pool_(threads) {}
    ~Pipeline() { wait_all(); }

    bool full() const { return count_ == kSlots; }
    bool empty() const { return count_ == 0; }

    Slot& push() {
        Slot& s = slots_[(head_ + count_) % kSlots];
        ++count_;
        s.error.clear();
        s.pending = 0;
        s.out_size = 0;
        return s;
    }

    // Queues one piece of `s`; `work` returns an error text or "".
    void run(Slot& s, std::function<std::string()> work) {
        {
            std::lock_guard lock(m_);
            ++s.pending;
        }
        pool_.submit([this, &s, work = std::move(work)] {
            std::string err = work();
            bool finished;
            {
                std::lock_guard lock(m_);
                if (!err.empty() && s.error.empty()) s.error = std::move(err);
                finished = --s.pending == 0;
            }
            // Only a finished slot is worth waking the writer for.
            if (finished) done_.notify_all();
        });
    }

    // Waits for the oldest slot and hands it out; pop() releases it.
    Slot& oldest() {
        Slot& s = slots_[head_];
        std::unique_lock lock(m_);
        done_.wait(lock, [&] { return s.pending == 0; });
        return s;
    }
    void pop() {
        head_ = (head_ + 1) % kSlots;
        --count_;
    }

    // Waits until no piece is running (before its source goes away).
    void wait_all() {
        std::unique_lock lock(m_);
        done_.wait(lock, [&] {
            for (const auto& s : slots_)
                if (s.pending) return false;
            return true;
        });
    }
    void clear() {
        wait_all();
        head_ = count_ = 0;
    }

private:
    std::vector<Slot> slots_;
    size_t head_ = 0;
    size_t count_ = 0;
    std::mutex m_;
    std::condition_variable done_;
    WorkerPool pool_;  // last: its threads stop before the slots go
};

std::string shape_text(const std::vector<uint64_t>& shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

bool same_entry(const TensorEntry& a, const TensorEntry& b) {
    return a.dtype == b.dtype && a.shape == b.shape && a.data_offsets == b.data_offsets;
}

// Reads `count` values of a tensor from value `first` and encodes them into
// out, a piece at a time so that the source bytes stay in the core's cache.
std::string encode_run(const SafetensorsFile& shard, const TensorEntry& e, DType dtype, GgmlType type,
                       uint64_t first, uint64_t count, uint8_t* out) {
    thread_local std::vector<uint8_t> raw;
    const size_t esz = dtype_size(dtype);
    for (uint64_t done = 0; done < count; done += kPieceValues) {
        const uint64_t n = std::min(kPieceValues, count - done);
        raw.resize(n * esz);
        if (auto st = shard.read(e, (first + done) * esz, raw); !st) return st.error().message;
        transcode(dtype, type, raw.data(), n, out + encoded_size(type, done));
    }
    return {};
}

}  // namespace

std::vector<PlannedTensor> plan_tensors(const TensorGroups& groups, QuantType quant,
                                        const ArchHandler* handler, GgufWriter& writer) {
    std::vector<PlannedTensor> plan;
    plan.reserve(groups.total);
    for (size_t g = 0; g < groups.groups.size(); ++g) {
        const auto& tensors = groups.groups[g].tensors;
        for (size_t k = 0; k < tensors.size(); ++k) {
            const TensorEntry& e = tensors[k];
            PlannedTensor p;
            p.group = g;
            p.entry = k;
            p.gguf_name = translate_tensor_name(e.name).name;
            p.shape = e.shape;
            if (handler && handler->fix_tensor) p.shape = handler->fix_tensor(p.gguf_name, std::move(p.shape));
            p.type = select_tensor_type(p.gguf_name, p.shape, quant, handler);
            p.dtype = parse_dtype(e.dtype);
            if (p.dtype) {
                p.n_values = e.nbytes() / dtype_size(*p.dtype);
                p.nbytes = encoded_size(p.type, p.n_values);
            }
            writer.add_tensor(p.gguf_name, p.shape, static_cast<uint32_t>(p.type), p.nbytes);
            plan.push_back(std::move(p));
        }
    }
    return plan;
}

Result<uint64_t> convert_tensors(const TensorGroups& groups, const std::vector<PlannedTensor>& plan,
                                 bool verbose, const GgufWriter& writer, ByteSink& sink, unsigned threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    WatchedSink watched(sink);
    GgufDataStream stream(writer, watched);
    const uint64_t total = plan.size();
    uint64_t count = 0;
    Pipeline pipe(threads);

    // Writes the oldest slot out, in file order.
    auto retire = [&]() -> Status {
        Slot& s = pipe.oldest();
        if (!s.error.empty()) return fail(s.error);
        if (!watched.failed) {
            Status st;
            if (s.first) st = stream.begin_tensor(s.tensor);
            if (st) st = stream.append(std::span<const uint8_t>(s.out.data(), s.out_size));
            if (st && s.last) st = stream.end_tensor();
            if (!st && !watched.failed) return st;
        }
        pipe.pop();
        return {};
    };
    auto retire_all = [&]() -> Status {
        while (!pipe.empty()) {
            if (auto st = retire(); !st) return st;
        }
        return {};
    };

    size_t next = 0;
    for (size_t g = 0; g < groups.groups.size(); ++g) {
        const TensorGroup& group = groups.groups[g];
        if (group.tensors.empty()) continue;
        auto shard = SafetensorsFile::open(group.shard_path);
        if (!shard) {
            pipe.clear();
            return std::unexpected(shard.error());
        }
        // Pieces read this shard: none may outlive it, whatever happens.
        struct Drain {
            Pipeline& p;
            ~Drain() { p.wait_all(); }
        } drain{pipe};

        for (size_t k = 0; k < group.tensors.size(); ++k, ++next) {
            const PlannedTensor& p = plan[next];
            const TensorEntry& planned = group.tensors[k];
            const TensorEntry* e = shard->find(planned.name);
            if (!e || !same_entry(*e, planned)) {
                pipe.clear();
                return fail("файл " + group.shard_path + " изменился во время конвертации");
            }
            if (!p.dtype) {
                pipe.clear();
                return fail("safetensors: неизвестный dtype " + e->dtype);
            }
            std::string gguf_name = map_tensor_name(e->name, verbose);

            if (!watched.failed) {
                const uint64_t slot_values = kPieceValues * kSlotPieces;
                uint64_t done = 0;
                do {
                    if (pipe.full()) {
                        if (auto st = retire(); !st) {
                            pipe.clear();
                            return std::unexpected(st.error());
                        }
                    }
                    const uint64_t n = std::min(slot_values, p.n_values - done);
                    Slot& s = pipe.push();
                    s.tensor = next;
                    s.first = done == 0;
                    s.last = done + n == p.n_values;
                    s.out_size = encoded_size(p.type, n);
                    if (s.out.size() < s.out_size) s.out.resize(s.out_size);
                    // One run of whole pieces per thread: few tasks, few wake-ups.
                    const uint64_t pieces = (n + kPieceValues - 1) / kPieceValues;
                    const uint64_t per_run = (pieces + threads - 1) / threads * kPieceValues;
                    for (uint64_t off = 0; off < n; off += per_run) {
                        const uint64_t m = std::min(per_run, n - off);
                        uint8_t* out = s.out.data() + encoded_size(p.type, off);
                        const uint64_t first = done + off;
                        pipe.run(s, [&shard = *shard, e, &p, first, m, out] {
                            return encode_run(shard, *e, *p.dtype, p.type, first, m, out);
                        });
                    }
                    done += n;
                } while (done < p.n_values);
            }

            ++count;
            if (verbose) {
                print_err(e->name + " → " + gguf_name + "  " + shape_text(e->shape) + " → " +
                          std::string(ggml_type_name(p.type)) + "\n");
            } else if (count % 20 == 0 || count == total) {
                print_out("\r[kelvamoor] " + std::to_string(count) + "/" + std::to_string(total));
            }
        }
        if (auto st = retire_all(); !st) {
            pipe.clear();
            return std::unexpected(st.error());
        }
    }
    print_out("\n");
    return count;
}

}  // namespace kelvamoor
