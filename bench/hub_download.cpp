// The Hub client against a server on 127.0.0.1 started here, in
// interleaved rounds, with a closing note that sets every figure against
// its goal:
//
// 1. A 1 GiB file as fast as the machine goes: the client against `curl -o`.
// 2. The same with its SHA-256 announced (so the client verifies it),
//    against `curl -o` and against one core's SHA-256 rate (a 1 MiB buffer
//    hashed over and over, as `openssl speed` does), measured in each round.
// 3. 256 MiB from a server that paces every connection to 8 MiB/s, as a
//    throttling CDN does: the client against `curl -o`.
// 4. (on request) A sharded BF16 model of 1.2 GB converted to q4_0 straight
//    from the same kind of paced server (KELVAMOOR_HF_STREAM=1), against the
//    parallel download of the same files alone and against the download
//    followed by the conversion: wall time, peak memory, bytes on disk.
// 5. A far link: every reply waits 250 ms and every connection is paced to
//    4 MiB/s; a BF16 model of about 300 MB in two weight files, served the
//    way the Hub serves them (a redirect to the storage, SHA-256 and size
//    announced). The program downloads it, and converts it to q4_0 while
//    streaming it; each against the line rate, the weights' size divided by
//    connections times the rate per connection, with a tenth more and the
//    three round trips any client waits for one after another (the listing,
//    the redirect, the first bytes) allowed.
// 6. kill -9 at half way: a 128 MiB file over 8 connections of 4 MiB/s, the
//    download killed when the server has sent half of it, then run again:
//    what the client read from its connections in the two runs, against the
//    file. What the server wrote is shown beside it: it is more, by what a
//    request cut short still had in the kernel's socket buffers, which the
//    client never reads.
// 7. A file that fails its SHA-256 once: 256 MiB behind a redirect with its
//    SHA-256 announced, one byte of the first pass flipped, so that the
//    client fetches it, refuses it and fetches it again.
//
// Every case says what the server sent (the bodies of the files) as a
// multiple of the files' bytes: what a metered link pays for. The far link
// also says how many round trips went by before the first byte of a weight
// file went out.
//
// The client runs with its progress line on and standard output sent to
// /dev/null; the downloads and conversions of cases 4 to 6 run as programs
// of their own, so their peak memory is theirs.
//
// Arguments: the number of rounds (3), and a case number to run that case
// alone (0 for all but the fourth, "all" for every case).
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "hf_downloader/hf_downloader.h"
#include "hf_downloader/remote_file.h"
#include "hf_downloader/sha256.h"
#include "main/reporter.h"
#include "main/settings.h"

// Bytes a download process read from its connections: libcurl's calls to
// recv() land here in that process, and the count goes to a shared page
// that outlives a kill -9. Nothing is counted elsewhere.
namespace {
std::atomic<uint64_t>* g_recv_count = nullptr;
}  // namespace

extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags) {
    const long got = ::syscall(SYS_recvfrom, fd, buf, n, flags, nullptr, nullptr);
    if (got > 0 && g_recv_count) g_recv_count->fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
    return got;
}

namespace {

// The program's client, with the settings a run makes from this process's
// environment (which the benchmark sets) and its messages.
kelvamoor::Result<std::string> download(const std::string& cache) {
    kelvamoor::CliOptions cli;
    cli.positionals = {"bench/model", "out.gguf"};
    cli.cache_dir = cache;
    const auto settings = kelvamoor::read_settings(cli, kelvamoor::QuantType::F16, kelvamoor::process_environment);
    kelvamoor::ConsoleReporter reporter(false);
    return kelvamoor::download_repo("bench/model", settings.hub, reporter);
}

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr const char* kListing = R"({"siblings":[{"rfilename":"model.safetensors"}]})";
constexpr const char* kFileTarget = "/bench/model/resolve/main/model.safetensors";
constexpr std::string_view kFilesPrefix = "/bench/model/resolve/main/";
constexpr std::string_view kBlobPrefix = "/blob/";

bool send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The file is one 1 MiB pattern over and over, or a repository of files on
// disk; every connection gets its own thread, and answers "Range: bytes=a-b"
// with 206. A weight file of a repository is served as the Hub serves large
// files: a redirect to its storage path, with its size and SHA-256.
class Server {
public:
    Server() : chunk_(kMiB) {
        for (size_t i = 0; i < chunk_.size(); ++i) chunk_[i] = static_cast<char>(i * 131 + (i >> 12));
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            std::perror("listen");
            std::exit(1);
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~Server() {
        stop_ = true;
        // Once the accept loop is over nothing else touches `conns_`; a
        // connection still reading its settings takes `mu_`, so it is not held.
        thread_.join();
        for (auto& t : conns_) t.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The file the next requests get: its size, the pace of each
    // connection (0: none) and the SHA-256 announced (empty: none).
    void set_file(uint64_t size, uint64_t rate, const std::string& sha, bool redirect = false) {
        std::lock_guard lock(mu_);
        size_ = size;
        rate_ = rate;
        sha_ = sha;
        redirect_ = redirect;
        repo_.clear();
    }
    // A repository of files on disk instead of the one file: the listing
    // names them, every connection is paced to `rate`, and each file's
    // SHA-256 is announced, as the Hub does for large files.
    struct RepoFile {
        std::string name;
        std::string path;
        uint64_t size = 0;
        std::string sha;
    };
    void set_repo(std::vector<RepoFile> files, uint64_t rate) {
        std::string listing = R"({"siblings":[)";
        for (const auto& f : files) listing += (listing.back() == '[' ? "" : ",") + std::string(R"({"rfilename":")") + f.name + "\"}";
        listing += "]}";
        std::lock_guard lock(mu_);
        repo_ = std::move(files);
        listing_ = std::move(listing);
        rate_ = rate;
    }
    void set_rate(uint64_t rate) {
        std::lock_guard lock(mu_);
        rate_ = rate;
    }
    // Every reply waits this long before its head.
    void set_latency(std::chrono::milliseconds ms) { latency_ms_ = ms.count(); }
    // File body bytes sent so far.
    uint64_t served() const { return served_; }
    // The next reply that carries byte `offset` of a weight file gets it
    // flipped, once: a file that fails its SHA-256 the first time.
    void corrupt_once(uint64_t offset) { corrupt_at_ = offset; }
    // When the first byte of a weight file's body went out after `since`
    // (nothing: none yet).
    void mark(std::chrono::steady_clock::time_point since) {
        since_ns_ = since.time_since_epoch().count();
        first_weight_ns_ = -1;
    }
    std::optional<double> first_weight_byte() const {
        const int64_t ns = first_weight_ns_;
        if (ns < 0) return std::nullopt;
        return static_cast<double>(ns) / 1e9;
    }
    // SHA-256 of the first `size` bytes of the file.
    std::string sha256(uint64_t size) const {
        kelvamoor::Sha256Hasher h;
        for (uint64_t at = 0; at < size; at += chunk_.size()) {
            h.update(reinterpret_cast<const uint8_t*>(chunk_.data()), std::min<uint64_t>(chunk_.size(), size - at));
        }
        return kelvamoor::to_hex(h.finish().value_or(kelvamoor::Sha256{}));
    }

private:
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard lock(mu_);
            conns_.emplace_back([this, c] { serve(c); });
        }
    }

    void serve(int c) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<size_t>(n));
        }
        uint64_t size, rate;
        std::string sha, listing;
        std::vector<RepoFile> repo;
        bool redirect;
        {
            std::lock_guard lock(mu_);
            size = size_;
            rate = rate_;
            sha = sha_;
            repo = repo_;
            listing = listing_;
            redirect = redirect_;
        }
        if (const long wait = latency_ms_; wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        const size_t sp = head.find(' ');
        const std::string target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
        // What is asked for: the one file (the pattern), a file of the
        // repository (read from disk), its storage path, or the listing.
        int fd = -1;
        bool file = target == kFileTarget && repo.empty() && !redirect;
        std::string reply = "HTTP/1.1 200 OK\r\n";
        if (repo.empty() && redirect && target == kFileTarget) {
            reply = "HTTP/1.1 302 Found\r\nLocation: /blob/model.safetensors\r\nX-Linked-Size: " + std::to_string(size) +
                    "\r\nX-Linked-Etag: \"" + sha + "\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            send_all(c, reply.data(), reply.size());
            ::close(c);
            return;
        }
        if (repo.empty() && redirect && target == "/blob/model.safetensors") file = true;
        for (const auto& f : repo) {
            const bool weights = f.name.ends_with(".safetensors");
            if (weights && target == std::string(kFilesPrefix) + f.name) {
                reply = "HTTP/1.1 302 Found\r\nLocation: " + std::string(kBlobPrefix) + f.name +
                        "\r\nX-Linked-Size: " + std::to_string(f.size) + "\r\nX-Linked-Etag: \"" + f.sha +
                        "\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                send_all(c, reply.data(), reply.size());
                ::close(c);
                return;
            }
            if (target != (weights ? std::string(kBlobPrefix) : std::string(kFilesPrefix)) + f.name) continue;
            fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
            file = fd >= 0;
            size = f.size;
            sha = f.sha;
        }
        const bool weights_body = file && (target == kFileTarget || target.starts_with(kBlobPrefix));
        uint64_t first = 0, end = file ? size : 0;
        if (file) {
            unsigned long long a = 0, b = 0;
            const size_t r = head.find("\r\nRange: bytes=");
            if (r != std::string::npos && std::sscanf(head.c_str() + r + 15, "%llu-%llu", &a, &b) >= 1) {
                first = a;
                if (std::sscanf(head.c_str() + r + 15, "%llu-%llu", &a, &b) == 2) end = std::min<uint64_t>(b + 1, size);
                reply = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                        std::to_string(end - 1) + "/" + std::to_string(size) + "\r\n";
            }
            if (!sha.empty() && !redirect && repo.empty()) reply += "X-Linked-Etag: \"" + sha + "\"\r\n";
            reply += "ETag: \"v1\"\r\n";
        } else if (!target.starts_with("/api/models/")) {
            reply = "HTTP/1.1 404 Not Found\r\n";
        }
        const std::string body = file || !target.starts_with("/api/models/")
                                     ? std::string()
                                     : (repo.empty() ? std::string(kListing) : listing);
        reply += "Content-Length: " + std::to_string(file ? end - first : body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        bool ok = send_all(c, reply.data(), reply.size());
        // Pieces of 64 KiB when paced, so the pace holds within a second.
        const uint64_t piece = rate ? 64 * 1024 : chunk_.size();
        std::vector<char> from_disk(fd >= 0 ? piece : 0);
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t at = first; ok && at < end && !stop_;) {
            const char* p;
            uint64_t n;
            if (fd >= 0) {
                n = std::min(piece, end - at);
                const ssize_t got = ::pread(fd, from_disk.data(), n, static_cast<off_t>(at));
                if (got <= 0) break;
                n = static_cast<uint64_t>(got);
                p = from_disk.data();
            } else {
                const uint64_t off = at % chunk_.size();
                n = std::min({piece, chunk_.size() - off, end - at});
                p = chunk_.data() + off;
            }
            std::vector<char> flipped;
            if (uint64_t bad = corrupt_at_; weights_body && bad >= at && bad < at + n &&
                                            corrupt_at_.compare_exchange_strong(bad, UINT64_MAX)) {
                flipped.assign(p, p + n);
                flipped[bad - at] ^= 0x20;
                p = flipped.data();
            }
            if (weights_body && first_weight_ns_ < 0) {
                int64_t none = -1;
                const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
                first_weight_ns_.compare_exchange_strong(none, now - since_ns_.load());
            }
            ok = send_all(c, p, n);
            if (ok) served_ += n;
            at += n;
            if (rate && at < end) {
                std::this_thread::sleep_until(start + std::chrono::microseconds((at - first) * 1'000'000 / rate));
            }
        }
        if (fd >= 0) ::close(fd);
        ::close(c);
    }

    std::vector<char> chunk_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<long> latency_ms_{0};
    std::atomic<uint64_t> served_{0};
    std::atomic<uint64_t> corrupt_at_{UINT64_MAX};
    std::atomic<int64_t> first_weight_ns_{-1};
    std::atomic<int64_t> since_ns_{0};
    std::mutex mu_;
    uint64_t size_ = 0, rate_ = 0;
    std::string sha_;
    bool redirect_ = false;
    std::vector<RepoFile> repo_;
    std::string listing_;
    std::vector<std::thread> conns_;
    std::thread thread_;
};

uint64_t file_size(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The Hub client, standard output on /dev/null; seconds, or a negative value.
double run_client(const std::string& cache, uint64_t size) {
    std::fflush(stdout);
    int saved = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
    auto t0 = std::chrono::steady_clock::now();
    auto r = download(cache);
    double s = benchutil::since(t0);
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    if (!r) {
        kelvamoor::ConsoleReporter(false).failed(r.error());
        return -1;
    }
    if (file_size(*r + "/model.safetensors") != size) return -1;
    return s;
}

double run_curl(const std::string& url, const std::string& out, uint64_t size) {
    const auto r = benchutil::run({"curl", "-s", "--noproxy", "*", "-o", out, url});
    if (r.status != 0 || file_size(out) != size) return -1;
    return r.seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One core's SHA-256 rate in MB/s: a 1 MiB buffer hashed over and over for
// about half a second.
double sha256_rate() {
    std::vector<uint8_t> buf(kMiB, 0x5a);
    kelvamoor::Sha256Hasher h;
    uint64_t bytes = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (benchutil::since(t0) < 0.5) {
        h.update(buf.data(), buf.size());
        bytes += buf.size();
    }
    const double secs = benchutil::since(t0);
    (void)h.finish();
    return static_cast<double>(bytes) / 1e6 / secs;
}

std::string sha256_of_file(const std::string& path) {
    kelvamoor::Sha256Hasher h;
    std::vector<uint8_t> buf(4 * kMiB);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buf.data(), buf.size())) > 0;) h.update(buf.data(), static_cast<size_t>(n));
    if (fd >= 0) ::close(fd);
    return kelvamoor::to_hex(h.finish().value_or(kelvamoor::Sha256{}));
}

// Bytes the files below `dirs` take on disk.
uint64_t disk_bytes(const std::vector<std::string>& dirs) {
    uint64_t n = 0;
    for (const auto& d : dirs) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(d, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            struct stat st{};
            if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) n += static_cast<uint64_t>(st.st_blocks) * 512;
        }
    }
    return n;
}

// Runs a program while the disk use below `dirs` is polled; its peak goes
// to `peak`.
benchutil::RunStats run_watched(const std::vector<std::string>& argv, const std::vector<std::string>& dirs,
                                uint64_t& peak) {
    std::atomic<bool> done{false};
    std::atomic<uint64_t> most{0};
    std::thread watcher([&] {
        while (!done) {
            most = std::max<uint64_t>(most, disk_bytes(dirs));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    auto r = benchutil::run(argv);
    done = true;
    watcher.join();
    peak = std::max<uint64_t>(most, disk_bytes(dirs));
    return r;
}

// The files of a model folder as the server offers them, the weights' SHA-256 announced.
std::vector<Server::RepoFile> repo_files(const std::string& model, uint64_t& weights) {
    std::vector<Server::RepoFile> files;
    weights = 0;
    for (const auto& e : std::filesystem::directory_iterator(model)) {
        Server::RepoFile f{e.path().filename(), e.path(), e.file_size(), ""};
        if (f.name.ends_with(".safetensors")) {
            f.sha = sha256_of_file(f.path);
            weights += f.size;
        }
        files.push_back(std::move(f));
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return files;
}

// A conversion of a model served by `server`, three ways, in interleaved
// rounds.
int streamed_case(Server& server, const std::string& dir, int rounds, double& streamed_sent) {
    constexpr uint64_t kRate = 8 * kMiB;  // per connection
    const std::string model = dir + "/model", cache = dir + "/cache", tmp = dir + "/tmp", out = dir + "/out.gguf";
    std::printf("\nmaking a 1.2 GB BF16 model in %s ...\n", model.c_str());
    std::fflush(stdout);
    benchutil::make_model(model, 1.2, 600'000'000);
    uint64_t weights = 0;
    auto files = repo_files(model, weights);
    uint64_t all_bytes = 0;
    for (const auto& f : files) all_bytes += f.size;
    server.set_repo(files, kRate);
    std::filesystem::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);

    struct Mode {
        const char* name;
        bool stream;
        std::vector<std::string> argv;
        std::vector<benchutil::RunStats> runs = {};
        std::vector<uint64_t> disk = {};
        std::vector<double> sent = {};  // what the server sent, x the files
        uint64_t out = 0;
    };
    const std::vector<std::string> convert = {KELVAMOOR_BINARY, "--hf", "bench/model", out, "q4_0", "--cache-dir", cache};
    Mode modes[] = {
        {"streamed conversion", true, convert},
        {"parallel download alone", false, {"/proc/self/exe", "--download-only", cache}},
        {"download, then convert", false, convert},
    };
    const char* conns = std::getenv("KELVAMOOR_HF_CONNECTIONS");
    std::printf("%.2f GB of weights in %zu files, to q4_0; each connection paced to %llu MiB/s, %s connections\n",
                weights / 1e9, files.size(), static_cast<unsigned long long>(kRate / kMiB), conns ? conns : "8");
    for (int i = 0; i < rounds; ++i) {
        for (auto& m : modes) {
            if (m.stream) ::setenv("KELVAMOOR_HF_STREAM", "1", 1);
            else ::unsetenv("KELVAMOOR_HF_STREAM");
            uint64_t peak = 0;
            const uint64_t before = server.served();
            m.runs.push_back(run_watched(m.argv, {cache, tmp}, peak));
            m.sent.push_back(static_cast<double>(server.served() - before) / static_cast<double>(all_bytes));
            m.disk.push_back(peak);
            if (m.runs.back().status != 0) {
                std::fprintf(stderr, "%s failed (status %d)\n", m.name, m.runs.back().status);
                return 1;
            }
            std::error_code ec;
            m.out = std::filesystem::exists(out, ec) ? std::filesystem::file_size(out, ec) : 0;
            std::filesystem::remove_all(cache);
            std::filesystem::remove(out);
            std::printf("  round %d: %-24s %7.2f s  peak RSS %6.1f MB  disk %8.2f MB  server sent %.3fx the files\n",
                        i + 1, m.name, m.runs.back().seconds, m.runs.back().max_rss_kb / 1024.0, peak / 1e6,
                        m.sent.back());
            std::fflush(stdout);
        }
    }
    ::unsetenv("KELVAMOOR_HF_STREAM");
    std::printf("\n%-24s %9s %16s %12s %14s %10s %12s\n", "median", "seconds", "x download", "peak RSS MB",
                "disk peak MB", "output MB", "sent x files");
    for (auto& m : modes) {
        std::vector<double> ratios;
        for (int i = 0; i < rounds; ++i) ratios.push_back(m.runs[i].seconds / modes[1].runs[i].seconds);
        auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
        const benchutil::RunStats med = benchutil::median(m.runs);
        char spread[64];
        std::snprintf(spread, sizeof spread, "%.2f (%.2f-%.2f)", median(ratios), *lo, *hi);
        std::printf("%-24s %9.2f %16s %12.1f %14.2f %10.1f %12.3f\n", m.name, med.seconds, spread,
                    med.max_rss_kb / 1024.0, *std::max_element(m.disk.begin(), m.disk.end()) / 1e6, m.out / 1e6,
                    median(m.sent));
    }
    streamed_sent = median(modes[0].sent);
    std::filesystem::remove_all(model);
    std::filesystem::remove_all(tmp);
    return 0;
}

// A BF16 model in the Hugging Face layout of about 300 MB of weights in two
// files (a smaller Qwen3 shape: 1024-wide, 32000 tokens, ten layers).
void make_far_model(const std::string& dir) {
    const uint64_t hidden = 1024, ffn = 2816, kv = 256, vocab = 32000, layers = 10;
    std::filesystem::create_directories(dir);
    std::vector<std::vector<benchutil::Tensor>> shards(2);
    shards[0].push_back({"model.embed_tokens.weight", {vocab, hidden}});
    for (uint64_t l = 0; l < layers; ++l) {
        auto& s = shards[l < layers / 2 ? 0 : 1];
        for (benchutil::Tensor& t : benchutil::layer_tensors(l, hidden, kv, ffn)) s.push_back(std::move(t));
    }
    shards[1].push_back({"model.norm.weight", {hidden}});
    std::string index = "{\"metadata\":{},\"weight_map\":{";
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (size_t s = 0; s < shards.size(); ++s) {
        const std::string name = "model-0000" + std::to_string(s + 1) + "-of-00002.safetensors";
        benchutil::write_shard(dir + "/" + name, shards[s], state);
        for (const auto& t : shards[s]) index += (index.back() == '{' ? "\"" : ",\"") + t.name + "\":\"" + name + "\"";
    }
    index += "}}";
    std::ofstream(dir + "/model.safetensors.index.json") << index;
    std::ofstream(dir + "/config.json")
        << "{\"architectures\":[\"Qwen3ForCausalLM\"],\"hidden_size\":" << hidden << ",\"intermediate_size\":" << ffn
        << ",\"num_hidden_layers\":" << layers
        << ",\"num_attention_heads\":8,\"num_key_value_heads\":2,\"head_dim\":128,"
           "\"max_position_embeddings\":40960,\"rms_norm_eps\":1e-06,\"rope_theta\":1000000,\"vocab_size\":"
        << vocab << "}";
}

struct FarLink {
    double line = 0;  // seconds at the line rate
    double trip = 0;  // seconds a reply is late
    double download = 0;   // median seconds
    double streamed = 0;
    double download_rss = 0, streamed_rss = 0;  // MB
    double download_sent = 0, streamed_sent = 0;  // median bytes the server sent, x the repository's files
    // Median wait before the first byte of a weight file went out, in round trips.
    double download_wait = 0, streamed_wait = 0;
    double curls = 0;  // curl processes, a share each: what the server gives now
};

// The far link: a model downloaded, and converted while streamed.
bool far_link_case(Server& server, const std::string& dir, int rounds, FarLink& result) {
    constexpr uint64_t kRate = 4 * kMiB;  // per connection
    constexpr auto kLatency = std::chrono::milliseconds(250);
    const std::string model = dir + "/far", cache = dir + "/far-cache", out = dir + "/far.gguf";
    make_far_model(model);
    uint64_t weights = 0;
    auto files = repo_files(model, weights);
    size_t small = 0, weight_files = 0;
    uint64_t all_bytes = 0;
    for (const auto& f : files) {
        (f.name.ends_with(".safetensors") ? weight_files : small) += 1;
        all_bytes += f.size;
    }
    server.set_repo(files, kRate);
    server.set_latency(kLatency);
    const char* conns_env = std::getenv("KELVAMOOR_HF_CONNECTIONS");
    const unsigned conns = conns_env ? static_cast<unsigned>(std::atoi(conns_env)) : 8;
    result.line = static_cast<double>(weights) / (static_cast<double>(conns) * kRate);
    const double trip = std::chrono::duration<double>(kLatency).count();
    result.trip = trip;
    std::printf("\nfar link: every reply 250 ms late, each connection paced to %llu MiB/s, %u connections\n"
                "%.1f MB of weights in %zu files (and %zu small files); line rate %.2f s\n",
                static_cast<unsigned long long>(kRate / kMiB), conns, weights / 1e6, weight_files, small, result.line);
    // What the server itself gives on this machine now: every weight file
    // fetched by `conns` curl processes at once, each taking an equal share
    // in one range straight from the storage, file after file.
    auto curl_line = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        for (const auto& f : files) {
            if (!f.name.ends_with(".safetensors")) continue;
            std::vector<pid_t> kids;
            for (unsigned k = 0; k < conns; ++k) {
                const uint64_t a = f.size * k / conns, b = f.size * (k + 1) / conns;
                const std::string range = std::to_string(a) + "-" + std::to_string(b - 1);
                const std::string url = server.url() + std::string(kBlobPrefix) + f.name;
                const pid_t pid = fork();
                if (pid == 0) {
                    freopen("/dev/null", "w", stderr);
                    execlp("curl", "curl", "-s", "--noproxy", "*", "-o", "/dev/null", "-r", range.c_str(), url.c_str(),
                           static_cast<char*>(nullptr));
                    _exit(127);
                }
                kids.push_back(pid);
            }
            for (pid_t p : kids) ::waitpid(p, nullptr, 0);
        }
        return benchutil::since(t0);
    };
    std::vector<benchutil::RunStats> dl, st;
    std::vector<double> ideal, dl_sent, st_sent, dl_wait, st_wait;
    // A run of the program: what the server sent for it (x the files), and
    // how many round trips went by before a weight file's first byte.
    auto measured = [&](const std::vector<std::string>& argv, std::vector<double>& sent, std::vector<double>& wait) {
        const uint64_t before = server.served();
        server.mark(std::chrono::steady_clock::now());
        auto r = benchutil::run(argv);
        sent.push_back(static_cast<double>(server.served() - before) / static_cast<double>(all_bytes));
        wait.push_back(server.first_weight_byte().value_or(-trip) / trip);
        return r;
    };
    for (int i = 0; i < rounds; ++i) {
        ideal.push_back(curl_line());
        ::unsetenv("KELVAMOOR_HF_STREAM");
        dl.push_back(measured({"/proc/self/exe", "--download-only", cache}, dl_sent, dl_wait));
        std::filesystem::remove_all(cache);
        ::setenv("KELVAMOOR_HF_STREAM", "1", 1);
        st.push_back(measured({KELVAMOOR_BINARY, "--hf", "bench/model", out, "q4_0", "--cache-dir", cache}, st_sent,
                              st_wait));
        ::unsetenv("KELVAMOOR_HF_STREAM");
        const uint64_t out_size = file_size(out);
        std::filesystem::remove_all(cache);
        std::filesystem::remove(out);
        if (dl.back().status != 0 || st.back().status != 0 || out_size == 0) {
            std::fprintf(stderr, "far link round %d failed (status %d, %d)\n", i + 1, dl.back().status, st.back().status);
            return false;
        }
        std::printf("  round %d: %u curls, a share each, file after file %6.2f s (%.2fx line)\n"
                    "           download %6.2f s (%.2fx line), first weight byte after %.1f round trips, server sent "
                    "%.3fx the files, peak RSS %5.1f MB\n"
                    "           streamed q4_0 %6.2f s (%.2fx line), first weight byte after %.1f round trips, server "
                    "sent %.3fx the files, peak RSS %5.1f MB\n",
                    i + 1, conns, ideal.back(), ideal.back() / result.line, dl.back().seconds,
                    dl.back().seconds / result.line, dl_wait.back(), dl_sent.back(), dl.back().max_rss_kb / 1024.0,
                    st.back().seconds, st.back().seconds / result.line, st_wait.back(), st_sent.back(),
                    st.back().max_rss_kb / 1024.0);
        std::fflush(stdout);
    }
    const auto d = benchutil::median(dl), s = benchutil::median(st);
    result.curls = median(ideal);
    result.download = d.seconds;
    result.streamed = s.seconds;
    result.download_rss = d.max_rss_kb / 1024.0;
    result.streamed_rss = s.max_rss_kb / 1024.0;
    result.download_sent = median(dl_sent);
    result.streamed_sent = median(st_sent);
    result.download_wait = median(dl_wait);
    result.streamed_wait = median(st_wait);
    // Beyond the line rate: waiting, in round trips.
    std::printf("  median: download %.2f s = %.2fx line, %.1f round trips beyond it; streamed %.2f s = %.2fx line, %.1f "
                "round trips beyond it\n",
                d.seconds, d.seconds / result.line, (d.seconds - result.line) / trip, s.seconds, s.seconds / result.line,
                (s.seconds - result.line) / trip);
    server.set_latency(std::chrono::milliseconds(0));
    std::filesystem::remove_all(model);
    return true;
}

// A counter of 8 bytes in a file, shared with a download process that
// adds what it reads from its connections.
class RecvCounter {
public:
    explicit RecvCounter(const std::string& path) : path_(path) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0 && ::ftruncate(fd, sizeof(uint64_t)) == 0) {
            void* p = ::mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED) count_ = static_cast<std::atomic<uint64_t>*>(p);
        }
        if (fd >= 0) ::close(fd);
    }
    ~RecvCounter() {
        if (count_) ::munmap(count_, sizeof(uint64_t));
        ::unlink(path_.c_str());
    }
    uint64_t value() const { return count_ ? count_->load() : 0; }
    bool ok() const { return count_ != nullptr; }

private:
    std::string path_;
    std::atomic<uint64_t>* count_ = nullptr;
};

// kill -9 at half way, then the run again: what the client read in all,
// and what the server wrote.
bool kill_case(Server& server, const std::string& dir, double& ratio, double& sent_ratio) {
    constexpr uint64_t kSize = 128 * kMiB;
    const std::string cache = dir + "/kill-cache";
    const std::string count_path = dir + "/kill-recv-count";
    RecvCounter counter(count_path);
    if (!counter.ok()) {
        std::perror("recv counter");
        return false;
    }
    server.set_file(kSize, 4 * kMiB, server.sha256(kSize), true);
    const uint64_t before = server.served();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        execl("/proc/self/exe", "bench_hub_download", "--download-only", cache.c_str(), count_path.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto t0 = std::chrono::steady_clock::now();
    while (server.served() - before < kSize / 2 && benchutil::since(t0) < 120) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server notices the closed connections
    const uint64_t first = server.served() - before;
    const uint64_t read_first = counter.value();
    server.set_rate(0);
    const auto again = benchutil::run({"/proc/self/exe", "--download-only", cache, count_path});
    const uint64_t total = server.served() - before;
    const uint64_t read_total = counter.value();
    const bool ok = again.status == 0 && file_size(cache + "/bench--model/model.safetensors") == kSize;
    std::filesystem::remove_all(cache);
    ratio = static_cast<double>(read_total) / kSize;
    sent_ratio = static_cast<double>(total) / kSize;
    std::printf("\nkill -9 at half way: 128 MiB, 8 connections of 4 MiB/s; the client read %.1f MiB in the killed run "
                "and %.1f MiB in the resumed one = %.3fx the file%s\n",
                read_first / double(kMiB), (read_total - read_first) / double(kMiB), ratio,
                ok ? "" : " (the second run FAILED)");
    std::printf("  the server wrote %.1f MiB of body into its sockets (%.1f MiB in the killed run) = %.3fx the file\n",
                total / double(kMiB), first / double(kMiB), static_cast<double>(total) / kSize);
    return ok;
}

// A file that fails its SHA-256 once: 256 MiB behind a redirect with its
// SHA-256 announced, one byte of the first pass flipped; what the server
// sent for the download, against the file.
bool hash_fail_case(Server& server, const std::string& dir, double& ratio) {
    constexpr uint64_t kSize = 256 * kMiB;
    const std::string cache = dir + "/hash-cache";
    server.set_file(kSize, 0, server.sha256(kSize), true);
    server.corrupt_once(kSize / 2 + 12345);
    const uint64_t before = server.served();
    const auto r = benchutil::run({"/proc/self/exe", "--download-only", cache});
    const uint64_t sent = server.served() - before;
    const bool ok = r.status == 0 && file_size(cache + "/bench--model/model.safetensors") == kSize;
    std::filesystem::remove_all(cache);
    ratio = static_cast<double>(sent) / kSize;
    std::printf("\na file that fails its SHA-256 once: 256 MiB, fetched, refused, fetched again in %.2f s%s; the server "
                "sent %.1f MiB = %.3fx the file\n",
                r.seconds, ok ? "" : " (FAILED)", sent / double(kMiB), ratio);
    return ok;
}

struct Case {
    const char* name;
    uint64_t size;
    uint64_t rate;  // per connection, 0: none
    bool sha;
};

double load_now() {
    double l[1] = {0};
    return ::getloadavg(l, 1) == 1 ? l[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 3 || argc == 4) && std::string(argv[1]) == "--download-only") {
        // A download in a process of its own; with a counter file, what it
        // reads from its connections is added there.
        if (argc == 4) {
            const int fd = ::open(argv[3], O_RDWR | O_CLOEXEC);
            void* p = fd >= 0 ? ::mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
            if (fd >= 0) ::close(fd);
            if (p != MAP_FAILED) g_recv_count = static_cast<std::atomic<uint64_t>*>(p);
        }
        auto r = download(argv[2]);
        if (!r) kelvamoor::ConsoleReporter(false).failed(r.error());
        return r ? 0 : 1;
    }
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    // One case by its number; 0 for all but the fourth, "all" for every one.
    const bool every = argc > 2 && std::string(argv[2]) == "all";
    const int only = argc > 2 && !every ? std::atoi(argv[2]) : 0;
    auto wanted = [&](int k) { return every || (only ? only == k : k != 4); };
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvbench-XXXXXX";
    if (!::mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    Server server;
    ::setenv("HF_ENDPOINT", server.url().c_str(), 1);
    ::unsetenv("HF_TOKEN");
    const std::string cache = dir + "/cache";
    const std::string client_file = cache + "/bench--model/model.safetensors";
    const std::string curl_file = dir + "/curl.bin";
    const double load_start = load_now();

    const Case cases[] = {
        {"1 GiB, unthrottled", uint64_t{1} << 30, 0, false},
        {"1 GiB, unthrottled, SHA-256 announced", uint64_t{1} << 30, 0, true},
        {"256 MiB, each connection paced to 8 MiB/s", uint64_t{256} << 20, 8 * kMiB, false},
    };
    std::printf("server %s, %d rounds per case, client with %s connections, load average %.2f\n", server.url().c_str(),
                rounds, std::getenv("KELVAMOOR_HF_CONNECTIONS") ? std::getenv("KELVAMOOR_HF_CONNECTIONS") : "8 (default)",
                load_start);
    double ratio_plain = -1, ratio_sha = -1, ratio_paced = -1;
    double sent_fast = -1;  // the most the server sent for the client in cases 1 to 3, x the file
    for (int k = 1; k <= 3; ++k) {
        if (!wanted(k)) continue;
        const Case& c = cases[k - 1];
        server.set_file(c.size, c.rate, c.sha ? server.sha256(c.size) : "");
        const double mb = static_cast<double>(c.size) / 1e6;
        std::printf("\n%s\n", c.name);
        std::vector<double> ours, theirs, ratios, sha_ratios, sent;
        for (int i = 0; i < rounds; ++i) {
            const uint64_t served_before = server.served();
            double a = run_client(cache, c.size);
            sent.push_back(static_cast<double>(server.served() - served_before) / static_cast<double>(c.size));
            ::unlink(client_file.c_str());
            double b = run_curl(server.url() + kFileTarget, curl_file, c.size);
            ::unlink(curl_file.c_str());
            if (a < 0 || b < 0) {
                std::fprintf(stderr, "round %d failed\n", i + 1);
                return 1;
            }
            ours.push_back(mb / a);
            theirs.push_back(mb / b);
            ratios.push_back(b / a);
            std::printf("  round %d: client %.1f MB/s (%.2f s, server sent %.3fx the file), curl -o %.1f MB/s (%.2f s)",
                        i + 1, mb / a, a, sent.back(), mb / b, b);
            if (c.sha) {
                const double sha = sha256_rate();
                sha_ratios.push_back((mb / a) / std::min(mb / b, sha));
                std::printf(", one core's SHA-256 %.1f MB/s: %.2fx the lesser", sha, sha_ratios.back());
            }
            std::printf("\n");
            std::fflush(stdout);
        }
        auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
        std::printf("  median: client %.1f MB/s, curl -o %.1f MB/s, ratio %.2f (rounds %.2f to %.2f); the server sent "
                    "%.3fx the file for the client\n",
                    median(ours), median(theirs), median(ratios), *lo, *hi, median(sent));
        sent_fast = std::max(sent_fast, median(sent));
        if (k == 1) ratio_plain = median(ratios);
        if (k == 2) {
            ratio_sha = median(sha_ratios);
            std::printf("  median against the lesser of curl and one core's SHA-256: %.2f\n", ratio_sha);
        }
        if (k == 3) ratio_paced = median(ratios);
    }
    double streamed_sent = -1;
    if (wanted(4) && streamed_case(server, dir, rounds, streamed_sent) != 0) return 1;
    FarLink far;
    bool far_ok = false;
    if (wanted(5)) far_ok = far_link_case(server, dir, rounds, far);
    double kill_ratio = -1, kill_sent = -1;
    bool kill_ok = false;
    if (wanted(6)) kill_ok = kill_case(server, dir, kill_ratio, kill_sent);
    double hash_ratio = -1;
    bool hash_ok = false;
    if (wanted(7)) hash_ok = hash_fail_case(server, dir, hash_ratio);

    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("\npeak RSS of this process (server and client of cases 1 to 3): %.1f MB\n",
                static_cast<double>(ru.ru_maxrss) / 1024);
    std::printf("\nclosing note (load average %.2f at the start, %.2f at the end):\n", load_start, load_now());
    auto line = [](const char* what, double value, const char* goal, bool ok) {
        std::printf("  %-58s %8.2f  %-22s %s\n", what, value, goal, ok ? "met" : "NOT MET");
    };
    if (ratio_paced >= 0) line("throttled (8 MiB/s per connection): x curl", ratio_paced, ">= 7", ratio_paced >= 7);
    if (ratio_plain >= 0) line("unthrottled: x curl", ratio_plain, ">= 1.0", ratio_plain >= 1.0);
    if (ratio_sha >= 0) line("unthrottled, SHA-256: x min(curl, one core's SHA-256)", ratio_sha, ">= 0.9", ratio_sha >= 0.9);
    if (sent_fast >= 0) line("fast link, download: server sent, x the file (most of cases 1-3)", sent_fast, "<= 1.03",
                             sent_fast <= 1.03);
    if (far_ok) {
        // The listing, the redirect and the first bytes: three round trips
        // that any client waits for one after another.
        const double allowed = 1.10 * far.line + 3 * far.trip;
        std::printf("  far link: line rate %.2f s; allowed 1.10x that plus three round trips: %.2f s\n", far.line,
                    allowed);
        std::printf("  far link: %s curl processes taking a share each need %.2fx the line rate on this machine now\n",
                    std::getenv("KELVAMOOR_HF_CONNECTIONS") ? std::getenv("KELVAMOOR_HF_CONNECTIONS") : "8",
                    far.curls / far.line);
        line("far link, download: x line rate", far.download / far.line, "<= 1.10 + 3 trips", far.download <= allowed);
        line("far link, streamed conversion to q4_0: x line rate", far.streamed / far.line, "<= 1.10 + 3 trips",
             far.streamed <= allowed);
        line("far link, download: round trips before the weights flow", far.download_wait, "<= 3",
             far.download_wait <= 3.2);
        line("far link, streamed: round trips before the weights flow", far.streamed_wait, "<= 3",
             far.streamed_wait <= 3.2);
        line("far link, download: server sent, x the files", far.download_sent, "<= 1.03", far.download_sent <= 1.03);
        line("far link, streamed: server sent, x the files", far.streamed_sent, "<= 1.03", far.streamed_sent <= 1.03);
        line("peak RSS, download (MB)", far.download_rss, "< 100", far.download_rss < 100);
        line("peak RSS, streamed conversion (MB)", far.streamed_rss, "< 300", far.streamed_rss < 300);
    }
    if (streamed_sent >= 0) {
        line("paced local link, streamed conversion: server sent, x the files", streamed_sent, "<= 1.03",
             streamed_sent <= 1.03);
    }
    if (kill_ratio >= 0) {
        line("kill -9 at half way: read by the client, x the file", kill_ratio, "<= 1.1", kill_ok && kill_ratio <= 1.1);
        std::printf("  %-58s %8.2f\n", "kill -9 at half way: server sent, x the file", kill_sent);
    }
    if (hash_ratio >= 0) {
        line("a file that fails its SHA-256 once: server sent, x the file", hash_ratio, "<= 2.03",
             hash_ok && hash_ratio <= 2.03);
    }
    ::rmdir((cache + "/bench--model").c_str());
    ::rmdir(cache.c_str());
    std::filesystem::remove_all(dir);
    return 0;
}
