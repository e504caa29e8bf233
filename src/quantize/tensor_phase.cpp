#include "quantize/tensor_phase.h"

#include <algorithm>

#include "common/console.h"
#include "quantize/encode.h"
#include "safetensors/safetensors.h"
#include "tensor_name_map/tensor_name_map.h"

namespace kelvamoor {

namespace {

// Values decoded and encoded at a time: a multiple of every block size, so
// only a tensor's last chunk can end inside a block.
constexpr uint64_t kChunkValues = 1 << 18;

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
                                 bool verbose, const GgufWriter& writer, ByteSink& sink) {
    WatchedSink watched(sink);
    GgufDataStream stream(writer, watched);
    const uint64_t total = plan.size();
    uint64_t count = 0;
    std::vector<float> values;
    std::vector<uint8_t> encoded;

    size_t next = 0;
    for (size_t g = 0; g < groups.groups.size(); ++g) {
        const TensorGroup& group = groups.groups[g];
        if (group.tensors.empty()) continue;
        auto shard = SafetensorsFile::open(group.shard_path);
        if (!shard) return std::unexpected(shard.error());

        for (size_t k = 0; k < group.tensors.size(); ++k, ++next) {
            const PlannedTensor& p = plan[next];
            const TensorEntry& planned = group.tensors[k];
            const TensorEntry* e = shard->find(planned.name);
            if (!e || !same_entry(*e, planned)) {
                return fail("файл " + group.shard_path + " изменился во время конвертации");
            }
            if (!p.dtype) return fail("safetensors: неизвестный dtype " + e->dtype);
            std::string gguf_name = map_tensor_name(e->name, verbose);

            if (!watched.failed) {
                auto st = stream.begin_tensor(next);
                const size_t esz = dtype_size(*p.dtype);
                auto bytes = shard->bytes(*e);
                for (uint64_t done = 0; st && done < p.n_values;) {
                    uint64_t n = std::min(kChunkValues, p.n_values - done);
                    values.resize(n);
                    decode_elements(*p.dtype, bytes.data() + done * esz, values);
                    encoded.resize(encoded_size(p.type, n));
                    encode_into(p.type, values, encoded.data());
                    st = stream.append(encoded);
                    shard->release(bytes.subspan(done * esz, n * esz));
                    done += n;
                }
                if (st) st = stream.end_tensor();
                if (!st && !watched.failed) return std::unexpected(st.error());
            }

            ++count;
            if (verbose) {
                print_err(e->name + " → " + gguf_name + "  " + shape_text(e->shape) + " → " +
                          std::string(ggml_type_name(p.type)) + "\n");
            } else if (count % 20 == 0 || count == total) {
                print_out("\r[kelvamoor] " + std::to_string(count) + "/" + std::to_string(total));
            }
        }
    }
    print_out("\n");
    return count;
}

}  // namespace kelvamoor
