// The files of a model as the read stage sees them: small files read whole,
// weight files opened as byte sources, and the folder's listing. A local
// folder, or a Hub repository whose weight files are read from the Hub
// while its small files come from the cache (hub_stream); the same rules
// find the same files in either.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/run_error.h"
#include "common/byte_source.h"

namespace kelvamoor {

class ModelFolder {
public:
    virtual ~ModelFolder() = default;

    // The folder as the user named it: messages, the model's name, and the
    // paths of its files.
    virtual const std::string& path() const = 0;
    // Whether `name` is a regular file (symbolic links followed).
    virtual bool is_regular_file(std::string_view name) const = 0;
    // A whole file as UTF-8 text.
    virtual Result<std::string> read_text(std::string_view name) const = 0;
    // The names of the folder's entries but "." and "..", in listing order,
    // not checked to be files. A read error while listing ends the listing:
    // the names found so far are kept.
    virtual Result<std::vector<std::string>> list() const = 0;
    // A weight file's bytes.
    virtual Result<std::unique_ptr<ByteSource>> open(std::string_view name) const = 0;

    // path() joined with the name: how messages show a file of the folder.
    std::string file_path(std::string_view name) const;
};

class LocalFolder final : public ModelFolder {
public:
    explicit LocalFolder(std::string path) : path_(std::move(path)) {}

    const std::string& path() const override { return path_; }
    bool is_regular_file(std::string_view name) const override;
    Result<std::string> read_text(std::string_view name) const override;
    Result<std::vector<std::string>> list() const override;
    Result<std::unique_ptr<ByteSource>> open(std::string_view name) const override;

private:
    std::string path_;
};

}  // namespace kelvamoor
