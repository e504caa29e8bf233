// Download throughput of the Hub client against `curl -o`, both fetching
// the same file from a server on 127.0.0.1 started here, in interleaved
// rounds. Three cases: a 1 GiB file as fast as the machine goes, the same
// file with its SHA-256 announced (so the client verifies it), and a
// 256 MiB file from a server that paces every connection to 8 MiB/s, as a
// throttling CDN does. The client runs with its progress line on and
// standard output sent to /dev/null. Arguments: the number of rounds (3),
// and a case number to run that case alone.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>

#include "hf_downloader/hf_downloader.h"
#include "hf_downloader/remote_file.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr const char* kListing = R"({"siblings":[{"rfilename":"model.safetensors"}]})";
constexpr const char* kFileTarget = "/bench/model/resolve/main/model.safetensors";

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
        thread_.join();
        std::lock_guard lock(mu_);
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
    // SHA-256 of the first `size` bytes of the file.
    std::string sha256(uint64_t size) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        for (uint64_t at = 0; at < size; at += chunk_.size()) {
            EVP_DigestUpdate(ctx, chunk_.data(), std::min<uint64_t>(chunk_.size(), size - at));
        }
        kelvamoor::Sha256 md{};
        unsigned len = 0;
        EVP_DigestFinal_ex(ctx, md.data(), &len);
        EVP_MD_CTX_free(ctx);
        return kelvamoor::to_hex(md);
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
        std::string sha;
        {
            std::lock_guard lock(mu_);
            size = size_;
            rate = rate_;
            sha = sha_;
        }
        const bool file = head.find(std::string("GET ") + kFileTarget + " ") == 0;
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
        }
        const std::string body = file ? std::string() : std::string(kListing);
        reply += "Content-Length: " + std::to_string(file ? end - first : body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        bool ok = send_all(c, reply.data(), reply.size());
        // Pieces of 64 KiB when paced, so the pace holds within a second.
        const uint64_t piece = rate ? 64 * 1024 : chunk_.size();
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t at = first; ok && at < end && !stop_;) {
            const uint64_t off = at % chunk_.size();
            const uint64_t n = std::min({piece, chunk_.size() - off, end - at});
            ok = send_all(c, chunk_.data() + off, n);
            at += n;
            if (rate) {
                std::this_thread::sleep_until(start + std::chrono::microseconds((at - first) * 1'000'000 / rate));
            }
        }
        ::close(c);
    }

    std::vector<char> chunk_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    uint64_t size_ = 0, rate_ = 0;
    std::string sha_;
    std::vector<std::thread> conns_;
    std::thread thread_;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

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
    auto r = kelvamoor::download_repo("bench/model", cache);
    double s = seconds_since(t0);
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
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("curl", "curl", "-s", "--noproxy", "*", "-o", out.c_str(), url.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    double s = seconds_since(t0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || file_size(out) != size) return -1;
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Case {
    const char* name;
    uint64_t size;
    uint64_t rate;  // per connection, 0: none
    bool sha;
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int only = argc > 2 ? std::atoi(argv[2]) : 0;  // one case by its number (1 to 3), 0 for all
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
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("\npeak RSS of this process (server and client): %.1f MB\n", static_cast<double>(ru.ru_maxrss) / 1024);
    ::rmdir((cache + "/bench--model").c_str());
    ::rmdir(cache.c_str());
    ::rmdir(dir.c_str());
    return 0;
}
