// A small model in the Hugging Face layout and a Hub on 127.0.0.1 that
// serves it as the repository org/model: the listing, the small files
// from the Hub's own URLs, and the weight files the way the Hub serves
// large files (a redirect to their storage, with the SHA-256 and the size
// announced).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/test_server.h"

namespace hubtest {

inline const std::string kRepo = "org/model";
inline const std::string kFiles = "/org/model/resolve/main/";

// How the weights of the model are laid out.
enum class Layout {
    Indexed,  // two shards and "model.safetensors.index.json"
    Scanned,  // two shards, no index: found by listing the folder
    Single,   // "model.safetensors"
};

// Writes config.json and the weights (BF16 Qwen3 tensors whose rows are
// 256 values, several hundred KiB in all) into `dir`; returns the names
// of the files written, small files first. `arch` is the class the
// configuration names.
std::vector<std::string> write_model(const std::string& dir, Layout layout,
                                     const std::string& arch = "Qwen3ForCausalLM");

class Hub {
public:
    // Serves the files `names` of `dir` as they are now.
    Hub(const std::string& dir, const std::vector<std::string>& names);

    std::string url() const { return server_->url(); }
    ktest::TestServer& server() { return *server_; }
    // Where the storage serves a weight file.
    static std::string blob_path(const std::string& name) { return "/blob/" + name; }
    // Requests that named the file, on the Hub's URL or the storage.
    size_t requests_for(const std::string& name) const;

    using Hook = std::function<std::optional<ktest::HttpReply>(const ktest::HttpRequest&)>;
    // Asked first for every request (from the server's threads); nothing:
    // the file as it is.
    void set_hook(Hook hook);
    // Bytes the storage serves instead of a weight file's own (the
    // SHA-256 announced stays that of the real file).
    void serve_instead(const std::string& name, std::string bytes);

    const std::string& bytes(const std::string& name) const { return files_.at(name); }

private:
    ktest::HttpReply reply(const ktest::HttpRequest& r);

    std::map<std::string, std::string> files_;
    std::string listing_;
    std::mutex mu_;
    Hook hook_;
    std::map<std::string, std::string> instead_;
    std::unique_ptr<ktest::TestServer> server_;
};

}  // namespace hubtest
