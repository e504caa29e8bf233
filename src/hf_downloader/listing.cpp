#include "hf_downloader/listing.h"

#include <array>

#include "common/fs.h"
#include "common/json.h"
#include "common/text.h"
#include "hf_downloader/hf_downloader.h"
#include "hf_downloader/http_client.h"
#include "hf_downloader/hub_error.h"

namespace kelvamoor {

namespace {

// The listing is a small document; anything near this size is not one.
constexpr size_t kMaxListingBytes = size_t{64} << 20;

constexpr std::array<std::string_view, 4> kWantedSuffixes = {".json", ".safetensors", ".model", ".txt"};
constexpr std::array<std::string_view, 4> kWantedPrefixes = {"tokenizer", "merges", "vocab", "license"};
// The chat template newer repositories keep beside the tokenizer.
constexpr std::string_view kChatTemplateName = "chat_template.jinja";


// The listing in memory; every attempt starts it over.
class CollectSink final : public FileSink {
public:
    explicit CollectSink(const std::string& url) : url_(url) {}
    Result<std::vector<ByteRange>> plan(const RemoteFile&, uint64_t, bool) override {
        text_.clear();
        return std::vector<ByteRange>{{0, kOpenEnd}};
    }
    Status write_at(uint64_t, std::span<const uint8_t> piece) override {
        if (piece.size() > kMaxListingBytes - text_.size()) {
            return fail(HubError{.fault = HubFault::ListingTooLarge, .url = url_, .count = kMaxListingBytes >> 20});
        }
        text_.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return {};
    }
    const std::string& text() const { return text_; }

private:
    const std::string& url_;
    std::string text_;
};

}  // namespace

bool is_wanted_file(std::string_view name, Profile profile) {
    if (name.empty() || has_unsafe_path_part(name)) return false;
    if (profile == Profile::Engine && name == kChatTemplateName) return true;
    const std::string lower = unicode_lower(name);
    for (auto s : kWantedSuffixes)
        if (lower.ends_with(s)) return true;
    for (auto p : kWantedPrefixes)
        if (lower.starts_with(p)) return true;
    return false;
}

Status check_token(const std::optional<std::string>& token) {
    if (!token) return {};
    for (unsigned char c : *token) {
        if (c < 0x20 || c == 0x7f) {
            return fail(HubError{HubFault::TokenControl});
        }
    }
    return {};
}

Result<std::vector<std::string>> select_listed_files(std::string_view body, const std::string& repo_id,
                                                     Profile profile) {
    auto doc = parse_json(body);
    if (!doc) return fail(HubError{.fault = HubFault::ListingJson, .text = doc.error()});
    const HubError none{.fault = HubFault::NothingWanted, .repo = repo_id};
    if (!doc->is_object()) return fail(none);
    auto siblings = doc->find("siblings");
    if (siblings == doc->end() || !siblings->is_array()) return fail(none);
    std::vector<std::string> names;
    for (const auto& item : *siblings) {
        if (!item.is_object()) continue;
        auto name = item.find("rfilename");
        if (name == item.end() || !name->is_string()) continue;
        const auto& text = name->get_ref<const std::string&>();
        if (is_wanted_file(text, profile)) names.push_back(text);
    }
    if (names.empty()) return fail(none);
    return names;
}

Result<std::vector<std::string>> list_repo_files(TransferScheduler& scheduler, std::string_view base_url,
                                                 const std::string& repo_id, const std::optional<std::string>& token,
                                                 Profile profile) {
    const std::string url = std::string(base_url) + "/api/models/" + repo_id;
    CollectSink sink(url);
    FileRequest request;
    request.hub = HubFile{url, token, repo_id};
    request.parallel = false;
    request.whole_only = true;
    if (auto st = scheduler.wait(scheduler.add(std::move(request), sink)); !st) return std::unexpected(st.error());
    return select_listed_files(sink.text(), repo_id, profile);
}

}  // namespace kelvamoor
