// Download throughput of the Hub client against `curl -o`, both fetching
// the same 1 GiB file from a server on 127.0.0.1 started here. The client
// runs with its progress line on and standard output sent to /dev/null.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "hf_downloader/hf_downloader.h"

namespace {

constexpr uint64_t kFileSize = uint64_t{1} << 30;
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

class Server {
public:
    Server() : chunk_(1 << 20) {
        for (size_t i = 0; i < chunk_.size(); ++i) chunk_[i] = static_cast<char>(i * 131 + (i >> 12));
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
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
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<size_t>(n));
            }
            bool file = head.find(std::string("GET ") + kFileTarget + " ") == 0;
            std::string body = file ? std::string() : std::string(kListing);
            uint64_t length = file ? kFileSize : body.size();
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) +
                                "\r\nConnection: close\r\n\r\n" + body;
            bool ok = send_all(c, reply.data(), reply.size());
            for (uint64_t sent = 0; ok && file && sent < kFileSize; sent += chunk_.size()) {
                ok = send_all(c, chunk_.data(), std::min<uint64_t>(chunk_.size(), kFileSize - sent));
            }
            ::close(c);
        }
    }

    std::vector<char> chunk_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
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
double run_client(const std::string& cache) {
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
    if (file_size(*r + "/model.safetensors") != kFileSize) return -1;
    return s;
}

double run_curl(const std::string& url, const std::string& out) {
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
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || file_size(out) != kFileSize) return -1;
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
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
    const double mb = static_cast<double>(kFileSize) / 1e6;

    std::printf("file: %llu bytes from %s, %d rounds\n", static_cast<unsigned long long>(kFileSize),
                server.url().c_str(), rounds);
    std::vector<double> ours, theirs;
    for (int i = 0; i < rounds; ++i) {
        double a = run_client(cache);
        ::unlink(client_file.c_str());
        double b = run_curl(server.url() + kFileTarget, curl_file);
        ::unlink(curl_file.c_str());
        if (a < 0 || b < 0) {
            std::fprintf(stderr, "round %d failed\n", i + 1);
            return 1;
        }
        ours.push_back(a);
        theirs.push_back(b);
        std::printf("round %d: client %.1f MB/s (%.2f s), curl -o %.1f MB/s (%.2f s)\n", i + 1, mb / a, a, mb / b, b);
    }
    double a = median(ours), b = median(theirs);
    std::printf("median: client %.1f MB/s, curl -o %.1f MB/s, ratio %.2f\n", mb / a, mb / b, (mb / a) / (mb / b));
    ::rmdir((cache + "/bench--model").c_str());
    ::rmdir(cache.c_str());
    ::rmdir(dir.c_str());
    return 0;
}
