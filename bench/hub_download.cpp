// Download throughput of the Hub client against `curl -o`, both fetching
// the same file from a server on 127.0.0.1 started here, in interleaved
// rounds. Three cases: a 1 GiB file as fast as the machine goes, the same
// file with its SHA-256 announced (so the client verifies it), and a
// 256 MiB file from a server that paces every connection to 8 MiB/s, as a
// throttling CDN does. The client runs with its progress line on and
// standard output sent to /dev/null.
//
// A fourth case converts a sharded BF16 model of 1.2 GB to q4_0 straight
// from the same kind of paced server (KELVAMOOR_HF_STREAM=1), and sets it
// against the parallel download of the same files alone and against the
// download followed by the conversion, in interleaved rounds: wall time,
// peak memory of the program, and the bytes on disk (cache and TMPDIR,
// polled while it runs; the output apart).
//
// Arguments: the number of rounds (3), and a case number to run that case
// alone (the fourth runs only when asked for: 4).
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "hf_downloader/hf_downloader.h"
#include "hf_downloader/remote_file.h"
#include "hf_downloader/sha256.h"
#include "main/reporter.h"
#include "main/settings.h"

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

bool send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The file is one 1 MiB pattern over and over; every connection gets its
// own thread, and answers "Range: bytes=a-b" with 206.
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
    void set_file(uint64_t size, uint64_t rate, const std::string& sha) {
        std::lock_guard lock(mu_);
        size_ = size;
        rate_ = rate;
        sha_ = sha;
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
        {
            std::lock_guard lock(mu_);
            size = size_;
            rate = rate_;
            sha = sha_;
            repo = repo_;
            listing = listing_;
        }
        const size_t sp = head.find(' ');
        const std::string target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
        // What is asked for: the one file (the pattern), a file of the
        // repository (read from disk), or the listing.
        int fd = -1;
        bool file = target == kFileTarget && repo.empty();
        if (target.starts_with(kFilesPrefix)) {
            for (const auto& f : repo) {
                if (target.substr(kFilesPrefix.size()) != f.name) continue;
                fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
                file = fd >= 0;
                size = f.size;
                sha = f.sha;
            }
        }
        uint64_t first = 0, end = file ? size : 0;
        std::string reply = "HTTP/1.1 200 OK\r\n";
        if (file) {
            unsigned long long a = 0, b = 0;
            const size_t r = head.find("\r\nRange: bytes=");
            if (r != std::string::npos && std::sscanf(head.c_str() + r + 15, "%llu-%llu", &a, &b) >= 1) {
                first = a;
                if (std::sscanf(head.c_str() + r + 15, "%llu-%llu", &a, &b) == 2) end = std::min<uint64_t>(b + 1, size);
                reply = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                        std::to_string(end - 1) + "/" + std::to_string(size) + "\r\n";
            }
            if (!sha.empty()) reply += "X-Linked-Etag: \"" + sha + "\"\r\n";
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
            ok = send_all(c, p, n);
            at += n;
            if (rate) {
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
    std::mutex mu_;
    uint64_t size_ = 0, rate_ = 0;
    std::string sha_;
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
        std::fprintf(stderr, "client failed: %s\n", r.error().message.c_str());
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

// A conversion of a model served by `server`, three ways, in interleaved
// rounds.
int streamed_case(Server& server, const std::string& dir, int rounds) {
    constexpr uint64_t kRate = 8 * kMiB;  // per connection
    const std::string model = dir + "/model", cache = dir + "/cache", tmp = dir + "/tmp", out = dir + "/out.gguf";
    std::printf("\nmaking a 1.2 GB BF16 model in %s ...\n", model.c_str());
    std::fflush(stdout);
    const uint64_t weights = benchutil::make_model(model, 1.2, 600'000'000);
    std::vector<Server::RepoFile> files;
    for (const auto& e : std::filesystem::directory_iterator(model)) {
        Server::RepoFile f{e.path().filename(), e.path(), e.file_size(), ""};
        if (f.name.ends_with(".safetensors")) f.sha = sha256_of_file(f.path);
        files.push_back(std::move(f));
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    server.set_repo(files, kRate);
    std::filesystem::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);

    struct Mode {
        const char* name;
        bool stream;
        std::vector<std::string> argv;
        std::vector<benchutil::RunStats> runs = {};
        std::vector<uint64_t> disk = {};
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
            m.runs.push_back(run_watched(m.argv, {cache, tmp}, peak));
            m.disk.push_back(peak);
            if (m.runs.back().status != 0) {
                std::fprintf(stderr, "%s failed (status %d)\n", m.name, m.runs.back().status);
                return 1;
            }
            std::error_code ec;
            m.out = std::filesystem::exists(out, ec) ? std::filesystem::file_size(out, ec) : 0;
            std::filesystem::remove_all(cache);
            std::filesystem::remove(out);
            std::printf("  round %d: %-24s %7.2f s  peak RSS %6.1f MB  disk %8.2f MB\n", i + 1, m.name,
                        m.runs.back().seconds, m.runs.back().max_rss_kb / 1024.0, peak / 1e6);
            std::fflush(stdout);
        }
    }
    std::printf("\n%-24s %9s %16s %12s %14s %10s\n", "median", "seconds", "x download", "peak RSS MB",
                "disk peak MB", "output MB");
    for (auto& m : modes) {
        std::vector<double> ratios;
        for (int i = 0; i < rounds; ++i) ratios.push_back(m.runs[i].seconds / modes[1].runs[i].seconds);
        auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
        const benchutil::RunStats med = benchutil::median(m.runs);
        char spread[64];
        std::snprintf(spread, sizeof spread, "%.2f (%.2f-%.2f)", median(ratios), *lo, *hi);
        std::printf("%-24s %9.2f %16s %12.1f %14.2f %10.1f\n", m.name, med.seconds, spread, med.max_rss_kb / 1024.0,
                    *std::max_element(m.disk.begin(), m.disk.end()) / 1e6, m.out / 1e6);
    }
    std::filesystem::remove_all(model);
    std::filesystem::remove_all(tmp);
    return 0;
}

struct Case {
    const char* name;
    uint64_t size;
    uint64_t rate;  // per connection, 0: none
    bool sha;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--download-only") {
        // The fourth case's parallel download alone, in a process of its own.
        auto r = download(argv[2]);
        if (!r) std::fprintf(stderr, "%s\n", r.error().message.c_str());
        return r ? 0 : 1;
    }
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int only = argc > 2 ? std::atoi(argv[2]) : 0;  // one case by its number (1 to 4), 0 for 1 to 3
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

    const Case cases[] = {
        {"1 GiB, unthrottled", uint64_t{1} << 30, 0, false},
        {"1 GiB, unthrottled, SHA-256 announced", uint64_t{1} << 30, 0, true},
        {"256 MiB, each connection paced to 8 MiB/s", uint64_t{256} << 20, 8 * kMiB, false},
    };
    std::printf("server %s, %d rounds per case, client with %s connections\n", server.url().c_str(), rounds,
                std::getenv("KELVAMOOR_HF_CONNECTIONS") ? std::getenv("KELVAMOOR_HF_CONNECTIONS") : "8 (default)");
    for (int k = 1; k <= 3; ++k) {
        if (only && only != k) continue;
        const Case& c = cases[k - 1];
        server.set_file(c.size, c.rate, c.sha ? server.sha256(c.size) : "");
        const double mb = static_cast<double>(c.size) / 1e6;
        std::printf("\n%s\n", c.name);
        std::vector<double> ours, theirs, ratios;
        for (int i = 0; i < rounds; ++i) {
            double a = run_client(cache, c.size);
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
            std::printf("  round %d: client %.1f MB/s (%.2f s), curl -o %.1f MB/s (%.2f s)\n", i + 1, mb / a, a, mb / b, b);
        }
        auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
        std::printf("  median: client %.1f MB/s, curl -o %.1f MB/s, ratio %.2f (rounds %.2f to %.2f)\n", median(ours),
                    median(theirs), median(ratios), *lo, *hi);
    }
    if (only == 4 && streamed_case(server, dir, rounds) != 0) return 1;
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("\npeak RSS of this process (server and client): %.1f MB\n", static_cast<double>(ru.ru_maxrss) / 1024);
    ::rmdir((cache + "/bench--model").c_str());
    ::rmdir(cache.c_str());
    ::rmdir(dir.c_str());
    return 0;
}
