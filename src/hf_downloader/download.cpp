#include "hf_downloader/download.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "common/console.h"
#include "common/fs.h"
#include "common/text.h"
#include "hf_downloader/http_client.h"

namespace kelvamoor {

namespace {

constexpr uint64_t kMiB = 1 << 20;
// Room left in a file name for the temporary prefix and suffix.
constexpr size_t kMaxTempStem = 200;

bool is_unencoded(const ReplyHead& head) {
    auto enc = head.header("content-encoding");
    return !enc || enc->empty() || *enc == "identity";
}

// Writes the reply body into a temporary file beside the target.
class FileSink : public ReplySink {
public:
    FileSink(const std::string& url, const std::string& target, std::string_view name)
        : url_(url), target_(target), name_(name) {}
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;
    ~FileSink() override {
        if (fd_ >= 0) ::close(fd_);
        if (!temp_.empty() && !committed_) ::unlink(temp_.c_str());
    }

    Status begin(const ReplyHead& head) override {
        announced_ = parse_announced_size(head.header("content-length"));
        unencoded_ = is_unencoded(head);
        return create_temp();
    }

    Status body(std::string_view piece) override {
        if (auto st = write_all(fd_, std::span(reinterpret_cast<const uint8_t*>(piece.data()), piece.size())); !st) {
            return st;
        }
        received_ += piece.size();
        if (announced_ && *announced_ > 0) print_out(progress_line(name_, received_, *announced_));
        return {};
    }

    // The body has arrived: end the progress line and put the file in place.
    Status finish() {
        if (fd_ < 0) return fail(url_ + ": no reply body");
        // For an encoded reply the announced length counts the encoded bytes.
        if (announced_ && unencoded_ && received_ != *announced_) {
            return fail(url_ + ": body ended after " + std::to_string(received_) + " of " +
                        std::to_string(*announced_) + " bytes");
        }
        if (announced_) print_out("\n");
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) return fail_os(errno);
        if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail_os(errno);
        committed_ = true;
        return {};
    }

private:
    Status create_temp() {
        std::string stem = last_component(target_);
        if (stem.size() > kMaxTempStem) stem.resize(kMaxTempStem);
        std::string path = path_join(path_parent(target_).value_or(""), "." + stem + ".kelvamoor-XXXXXX");
        const int fd = make_temp_file(path);
        if (fd < 0) return fail_os(errno);
        fd_ = fd;
        temp_ = std::move(path);
        // The usual permissions of a new file, as a plain create gives.
        if (::fchmod(fd, 0666 & ~process_umask()) != 0) return fail_os(errno);
        return {};
    }

    const std::string& url_;
    const std::string& target_;
    std::string_view name_;
    std::optional<uint64_t> announced_;
    bool unencoded_ = true;
    uint64_t received_ = 0;
    int fd_ = -1;
    std::string temp_;
    bool committed_ = false;
};

}  // namespace

std::string cache_root(const std::optional<std::string>& cache_dir, const char* home) {
    if (cache_dir) return *cache_dir;
    return path_join(home ? home : ".", ".cache/kelvamoor/hf");
}

Result<std::string> repo_folder_name(std::string_view repo_id) {
    std::string folder;
    for (char c : repo_id) {
        if (c == '/') folder += "--";
        else folder.push_back(c);
    }
    if (folder.empty() || folder == "." || folder == "..") {
        return fail("Недопустимый id репозитория: \"" + std::string(repo_id) + "\"");
    }
    return folder;
}

std::string file_url(std::string_view base, std::string_view repo_id, std::string_view name) {
    std::string url(base);
    url += '/';
    url += repo_id;
    url += "/resolve/main/";
    url += name;
    return url;
}

std::optional<uint64_t> parse_announced_size(std::optional<std::string_view> header) {
    unsigned long long v = 0;
    if (!header || !parse_plain_u64(*header, v)) return std::nullopt;
    return static_cast<uint64_t>(v);
}

std::string progress_line(std::string_view name, uint64_t received, uint64_t announced) {
    // A gzip reply announces its encoded length, which the decoded bytes may
    // exceed; the line never shows more than 100%.
    unsigned __int128 pct = static_cast<unsigned __int128>(received) * 100 / announced;
    if (pct > 100) pct = 100;
    std::string line = "\r[kelvamoor]   ";
    line += name;
    line += ": " + std::to_string(static_cast<uint64_t>(pct)) + "% (" + std::to_string(received / kMiB) +
            "MB/" + std::to_string(announced / kMiB) + "MB)";
    return line;
}

Status download_file(const std::string& url, const std::optional<std::string>& token,
                     const std::string& target, std::string_view name) {
    FileSink sink(url, target, name);
    if (auto st = hub_request(url, token, sink); !st) return st;
    return sink.finish();
}

}  // namespace kelvamoor
