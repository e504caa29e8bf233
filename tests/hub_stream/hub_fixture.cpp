/*
 * Builds a small deterministic model on disk and serves it over a local HTTP server. write_model
 * fills tensors with pseudo-random weights and returns the file names, and a Hub built from those
 * names reads each file into memory and starts the server. Requests then go through reply, which
 * tries the test's hook first, then the listing, then the files. Only the hook and the replacement
 * bytes change after construction, so they alone are guarded by the mutex.
 */
#include "hub_stream/hub_fixture.h"

#include <nlohmann/json.hpp>

#include "support/test_util.h"

namespace hubtest {

namespace {

using ktest::HttpReply;
using ktest::HttpRequest;

// Plausible weights: small magnitudes of either sign, in the file's type.
std::vector<uint8_t> weights(const std::string& dtype, uint64_t n, uint32_t seed) {
    const size_t width = dtype == "F32" ? 4 : 2;
    std::vector<uint8_t> out(n * width);
    // Unsigned arithmetic wraps, so a seed gives the same bytes on every run.
    uint32_t x = seed * 2654435761u + 12345;
    for (uint64_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        // Sign, exponent and mantissa come from separate bits of x. The exponent stays within 117
        // to 124, so magnitudes run from 2^-10 to just under 0.25, with no zero, infinity or NaN.
        const uint32_t sign = (x >> 31) << 31, exp = 117 + ((x >> 28) & 7), mant = (x >> 5) & 0x7fffff;
        const uint32_t f32 = sign | exp << 23 | mant;
        uint32_t v = f32;
        if (dtype == "BF16") v = f32 >> 16;
        // Rebiases the exponent from 127 to 15: 117 becomes 5 and 124 becomes 12, both normal
        // half-precision exponents. The low 13 mantissa bits are cut off, not rounded.
        if (dtype == "F16") v = (sign >> 16) | (exp - 112) << 10 | (mant >> 13);
        // Low byte first whatever the host's byte order, as safetensors stores values.
        for (size_t b = 0; b < width; ++b) out[i * width + b] = static_cast<uint8_t>(v >> (8 * b));
    }
    return out;
}

ktest::StTensor tensor(const std::string& name, const std::string& dtype, std::vector<uint64_t> shape) {
    uint64_t n = 1;
    for (auto d : shape) n *= d;
    // Seeding from the name gives a tensor the same bytes in every layout. The cast keeps the
    // result independent of whether char is signed.
    uint32_t seed = 0;
    for (char c : name) seed = seed * 31 + static_cast<uint8_t>(c);
    return {name, dtype, std::move(shape), weights(dtype, n, seed)};
}

}  // namespace

std::vector<std::string> write_model(const std::string& dir, Layout layout, const std::string& arch) {
    const std::string l = "model.layers.0.";
    const std::vector<ktest::StTensor> first = {
        tensor("model.embed_tokens.weight", "BF16", {128, 256}),
        tensor(l + "input_layernorm.weight", "F32", {256}),
        tensor(l + "self_attn.q_proj.weight", "BF16", {256, 256}),
        tensor(l + "self_attn.k_proj.weight", "BF16", {128, 256}),
        tensor(l + "self_attn.v_proj.weight", "BF16", {128, 256}),
        tensor(l + "self_attn.o_proj.weight", "F16", {256, 256}),
    };
    const std::vector<ktest::StTensor> second = {
        tensor(l + "mlp.gate_proj.weight", "BF16", {512, 256}),
        tensor(l + "mlp.up_proj.weight", "BF16", {512, 256}),
        tensor(l + "mlp.down_proj.weight", "BF16", {256, 512}),
        tensor(l + "post_attention_layernorm.weight", "F32", {256}),
        tensor("model.norm.weight", "BF16", {256}),
    };
    ktest::make_dirs(dir);
    // These numbers must agree with the shapes above: 4 heads of 64 give q_proj its 256 rows, 2
    // key-value heads give k_proj and v_proj 128. `arch` is pasted in unescaped.
    ktest::write_file(dir + "/config.json",
                      R"({"architectures":[")" + arch + R"("],"num_hidden_layers":1,"hidden_size":256,)"
                      R"("intermediate_size":512,"num_attention_heads":4,"num_key_value_heads":2,"head_dim":64,)"
                      R"("vocab_size":128,"rms_norm_eps":1e-06,"rope_theta":1000000})");
    std::vector<std::string> names{"config.json"};
    if (layout == Layout::Single) {
        auto all = first;
        all.insert(all.end(), second.begin(), second.end());
        ktest::write_safetensors(dir + "/model.safetensors", all);
        names.push_back("model.safetensors");
        return names;
    }
    const std::string a = "model-00001-of-00002.safetensors", b = "model-00002-of-00002.safetensors";
    if (layout == Layout::Indexed) {
        nlohmann::json index = {{"metadata", {{"total_size", 0}}}, {"weight_map", nlohmann::json::object()}};
        for (const auto& t : first) index["weight_map"][t.name] = a;
        for (const auto& t : second) index["weight_map"][t.name] = b;
        ktest::write_file(dir + "/model.safetensors.index.json", index.dump());
        names.push_back("model.safetensors.index.json");
    }
    // Both two-shard layouts come here; Scanned differs only in having no index.
    ktest::write_safetensors(dir + "/" + a, first);
    ktest::write_safetensors(dir + "/" + b, second);
    names.push_back(a);
    names.push_back(b);
    return names;
}

Hub::Hub(const std::string& dir, const std::vector<std::string>& names) {
    nlohmann::json listing = {{"id", kRepo}, {"siblings", nlohmann::json::array()}};
    for (const auto& n : names) {
        files_[n] = ktest::read_file(dir + "/" + n);
        listing["siblings"].push_back({{"rfilename", n}});
    }
    listing_ = listing.dump();
    // Started last, because the handler reads files_ and listing_ without the lock. server_ is
    // also the last member declared, so it is destroyed before the data its handler uses.
    server_ = std::make_unique<ktest::TestServer>([this](const HttpRequest& r) { return reply(r); });
}

void Hub::set_hook(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
}

void Hub::serve_instead(const std::string& name, std::string bytes) {
    std::lock_guard lock(mu_);
    instead_[name] = std::move(bytes);
}

HttpReply Hub::reply(const HttpRequest& r) {
    Hook hook;
    std::map<std::string, std::string> instead;
    {
        // Copies are taken so that the hook runs unlocked: a slow one doesn't hold up other
        // requests, and it may itself call set_hook or serve_instead.
        std::lock_guard lock(mu_);
        hook = hook_;
        instead = instead_;
    }
    if (hook) {
        if (auto h = hook(r)) return *h;
    }
    if (r.target == "/api/models/" + kRepo) return HttpReply{.body = listing_};
    for (const auto& [name, data] : files_) {
        // Targets are compared whole, so a path with a query such as "?sig=1" matches nothing here
        // and gets the 404 unless the hook answers it.
        if (r.target == kFiles + name) {
            if (!name.ends_with(".safetensors")) return HttpReply{.body = data};
            // Appended, not summed: GCC 12 misreads the sum as an
            // overlapping copy in the sanitizer build.
            std::string linked_etag = "\"";
            linked_etag += ktest::sha256_hex(data);
            linked_etag += '"';
            return HttpReply{.status = 302,
                             .headers = {{"Location", blob_path(name)},
                                         {"X-Linked-Etag", linked_etag},
                                         {"X-Linked-Size", std::to_string(data.size())},
                                         {"ETag", "\"hub-etag\""}}};
        }
        if (r.target == blob_path(name)) {
            // Replacements apply on the storage path only; a small file fetched from its Hub URL
            // keeps its own bytes.
            auto it = instead.find(name);
            return HttpReply{.headers = {{"ETag", "\"blob-etag\""}},
                             .body = it == instead.end() ? data : it->second};
        }
    }
    return HttpReply{.status = 404, .body = "Entry not found"};
}

size_t Hub::requests_for(const std::string& name) const {
    size_t n = 0;
    // Each comparison adds 0 or 1, so one lookup followed by three range requests to the storage
    // counts as 4.
    for (const auto& t : server_->targets()) n += t == kFiles + name || t == blob_path(name);
    return n;
}

}  // namespace hubtest
