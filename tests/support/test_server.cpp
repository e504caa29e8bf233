/*
 * Runs a scripted HTTP server on the loopback interface and makes the certificates, digests and
 * gzip data that go with it. One thread accepts connections and starts a worker for each; the
 * worker reads a request head, records it, lets serve_request() ask the handler and send the
 * reply, and loops only if the returned Ending keeps the connection open. The request log and the
 * counters are shared between workers under mu_, while the switches a test may flip during a run
 * are atomics. Shutdown joins the accepting thread first, then the workers.
 */
#include "support/test_server.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "hf_downloader/sha256.h"
#include "support/test_util.h"

namespace ktest {

namespace {

// Compares ASCII header names without regard to case. The casts matter because std::tolower is
// undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Status text for the reply's first line; a code not listed still gets a word, so the line keeps
// its three fields.
const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 206: return "Partial Content";
        case 302: return "Found";
        case 307: return "Temporary Redirect";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 410: return "Gone";
        case 416: return "Range Not Satisfiable";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}


// Parses a request line and its headers. The target lies between the first and the last space: in
// "GET /a?x=1 HTTP/1.1" these are at 3 and 10, which gives the six characters "/a?x=1". A line
// with fewer than two spaces gives nullopt, and so does the empty head left when a client closes
// without asking.
std::optional<HttpRequest> parse_request(const std::string& head) {
    HttpRequest r;
    size_t pos = head.find("\r\n");
    std::string line = head.substr(0, pos);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    while (pos != std::string::npos && pos + 2 < head.size()) {
        // pos stands on the line break before the header, so each header starts two characters
        // further on.
        size_t next = head.find("\r\n", pos + 2);
        std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        pos = next;
        // The blank line ends the headers; a line without a colon is skipped rather than failing
        // the request.
        if (h.empty()) break;
        size_t colon = h.find(':');
        if (colon == std::string::npos) continue;
        size_t v = colon + 1;
        while (v < h.size() && (h[v] == ' ' || h[v] == '\t')) ++v;
        r.headers.emplace_back(h.substr(0, colon), h.substr(v));
    }
    return r;
}

// Waits until `until`; false as soon as the peer has closed its end.
bool wait_unless_gone(int fd, std::chrono::steady_clock::time_point until) {
    for (;;) {
        // The cast drops fractions, so less than a millisecond left counts as time up.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        // POLLRDHUP reports that the peer has shut down its sending side, even while unread data
        // is still waiting.
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            return false;
        }
    }
}

// "If-Range" (when sent) names the version the reply is of: its ETag, or
// its Last-Modified date. Otherwise the whole reply is sent.
bool unchanged_since(const HttpRequest& req, const HttpReply& rep) {
    auto if_range = req.header("If-Range");
    if (!if_range) return true;
    // A quoted value is compared with the ETag, anything else with Last-Modified. A weak tag (W/)
    // never matches, because a range needs byte-for-byte equality. If the reply lacks the header
    // in question, the result is false and the whole body goes out.
    const bool is_tag = if_range->starts_with("\"") || if_range->starts_with("W/");
    for (const auto& [k, v] : rep.headers) {
        if (iequals(k, is_tag ? "ETag" : "Last-Modified")) return !if_range->starts_with("W/") && v == *if_range;
    }
    return false;
}

// "bytes=a-b" or "bytes=a-" against a body of `size` bytes: [first, end).
std::optional<std::pair<uint64_t, uint64_t>> parse_range(const std::string& value, uint64_t size) {
    unsigned long long a = 0, b = 0;
    char dash = 0;
    int used = 0;
    // %n stores how many characters were read up to and including the dash and does not add to the
    // returned count, hence the 2. Whatever follows the dash is the optional last position.
    if (std::sscanf(value.c_str(), "bytes=%llu%c%n", &a, &dash, &used) != 2 || dash != '-') return std::nullopt;
    uint64_t end = size;
    if (static_cast<size_t>(used) < value.size()) {
        if (std::sscanf(value.c_str() + used, "%llu", &b) != 1) return std::nullopt;
        // The last position is inclusive in the header and exclusive here: "bytes=0-99" against 50
        // bytes gives min(100, 50), so [0, 50).
        end = std::min<uint64_t>(b + 1, size);
    }
    // A start at or past the end cannot be met, which includes any range of an empty body; the
    // caller answers nullopt with 416.
    if (a >= end) return std::nullopt;
    return std::pair<uint64_t, uint64_t>{a, end};
}

}  // namespace

// Plain socket or TLS session over it.
struct TestServer::Conn {
    // Borrowed: the worker started in serve() closes the descriptor, and handle() frees the
    // session.
    int fd;
    SSL* ssl = nullptr;

    // Zero or less means a closed connection, an error or the receive timeout; the caller treats
    // them alike.
    long recv_some(char* buf, size_t n) {
        if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
        return ::recv(fd, buf, n, 0);
    }
    // Repeats until everything is written, since a plain send may take only part of the data.
    // False means that the connection is of no more use.
    bool send_all(std::string_view data) {
        while (!data.empty()) {
            long w = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                         : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (w <= 0) {
                if (!ssl && w < 0 && errno == EINTR) continue;
                return false;
            }
            data.remove_prefix(static_cast<size_t>(w));
        }
        return true;
    }
};

// The first header of that name wins; the value is returned as a copy.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

TestServer::TestServer(HttpHandler handler, std::optional<Tls> tls) : handler_(std::move(handler)) {
    // Holds for the whole process. Plain sends pass MSG_NOSIGNAL, but SSL_write has no such flag,
    // and a client that hangs up would otherwise end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    if (tls) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, tls->cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            if (ctx) SSL_CTX_free(ctx);
            throw std::runtime_error("test server: TLS setup failed");
        }
        ssl_ctx_ = ctx;
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname() then reads back, so that
    // servers running side by side do not collide.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("test server: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, since serve() uses the listening socket at once.
    thread_ = std::thread([this] { serve(); });
}

// The accepting thread must end first because it alone appends to workers_; after that the list
// can be walked without a lock. Each worker must then finish before the TLS context goes. A worker
// waiting in a read notices no stop, so this can take until the five-second socket timeout.
TestServer::~TestServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
    if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string TestServer::url() const {
    return std::string(ssl_ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string TestServer::url_as(const std::string& host) const {
    return std::string(ssl_ctx_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
}

uint64_t TestServer::served(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = served_.find(path);
    return it == served_.end() ? 0 : it->second;
}

int TestServer::most_open(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = open_most_.find(path);
    return it == open_most_.end() ? 0 : it->second;
}

int TestServer::most_open() const {
    std::lock_guard lock(mu_);
    return all_most_;
}

void TestServer::wait_idle() const {
    for (int i = 0; i < 500 && open_ > 0; ++i) ::usleep(10'000);
}

// Returns a copy, so a test can look through it while workers go on adding.
std::vector<HttpRequest> TestServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::vector<std::string> TestServer::targets() const {
    std::vector<std::string> out;
    // requests() takes mu_ itself; taking it here too would deadlock, as the mutex is not
    // recursive.
    for (const auto& r : requests()) out.push_back(r.target);
    return out;
}

void TestServer::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms limit bounds how long the loop takes to notice stop_.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // A silent peer must not hold the server forever.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        // Counted before the worker starts, so that wait_idle() cannot see zero between the accept
        // and the thread's first step.
        ++open_;
        workers_.emplace_back([this, fd] {
            handle(fd);
            ::close(fd);
            --open_;
        });
    }
}

void TestServer::handle(int fd) {
    Conn c{fd};
    if (ssl_ctx_) {
        c.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
        SSL_set_fd(c.ssl, fd);
        // A failed handshake ends the connection before any request is recorded, so requests()
        // shows nothing of it.
        if (SSL_accept(c.ssl) != 1) {  // for instance a client that does not trust us
            SSL_free(c.ssl);
            ERR_clear_error();
            return;
        }
    }
    std::string head;
    char buf[4096];
    for (bool again = true; again;) {
        again = false;
        // Reads up to the blank line after the headers, or until the head reaches 64 KiB, the
        // client closes or the read times out.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1 << 16)) {
            long n = c.recv_some(buf, sizeof buf);
            if (n <= 0) break;
            head.append(buf, static_cast<size_t>(n));
        }
        const size_t end = head.find("\r\n\r\n");
        auto req = parse_request(head.substr(0, end == std::string::npos ? head.size() : end + 4));
        // Bytes past the blank line stay in head and begin the next round's request.
        head.erase(0, end == std::string::npos ? head.size() : end + 4);
        if (!req) break;
        const std::string path = req->target.substr(0, req->target.find('?'));
        size_t index = 0;
        {
            std::lock_guard lock(mu_);
            req->came = ++clock_;
            // An index, not a pointer: other workers append to requests_ while this reply is being
            // sent, and the vector may move its elements.
            index = requests_.size();
            requests_.push_back(*req);
            // Connections the client has closed already, though their
            // threads have not noticed yet, are not open any more.
            for (auto& [other, open] : open_fds_) {
                pollfd p{other, POLLRDHUP, 0};
                if (open.counted && ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
                    // Clearing the flag makes sure that each connection is subtracted once, either
                    // here by another worker or below by its own.
                    open.counted = false;
                    --open_now_[open.path];
                    --all_now_;
                }
            }
            open_fds_[fd] = OpenConn{path, true};
            // A connection counts from the arrival of a request to the end of its reply, so one
            // kept open but idle adds nothing. The maximum is taken after the increment: with one
            // open and a second arriving, it becomes 2.
            open_most_[path] = std::max(open_most_[path], ++open_now_[path]);
            all_most_ = std::max(all_most_, ++all_now_);
        }
        // Runs without mu_, so replies to several clients can overlap and a handler may call the
        // server's own query methods.
        const Ending ending = serve_request(c, *req, path);
        again = ending == Ending::KeepOpen;
        std::lock_guard lock(mu_);
        requests_[index].ended = ++clock_;
        if (open_fds_[fd].counted) {
            --open_now_[path];
            --all_now_;
        }
        // Removed before the worker closes the descriptor, since the system may give the same
        // number to the next connection at once.
        open_fds_.erase(fd);
        if (ending == Ending::Abrupt && c.ssl) {
            // As a plain TCP close: no TLS closing message.
            SSL_free(c.ssl);
            ERR_clear_error();
            c.ssl = nullptr;
            return;
        }
    }
    if (c.ssl) {
        // Sends TLS's closing message, which tells the client that the data ended on purpose.
        SSL_shutdown(c.ssl);
        SSL_free(c.ssl);
        ERR_clear_error();
    } else {
        ::shutdown(fd, SHUT_WR);
    }
}

TestServer::Ending TestServer::serve_request(Conn& c, const HttpRequest& request, const std::string& path) {
    const HttpRequest* req = &request;
    const int fd = c.fd;
    {
        if (const int wait = latency_ms_; wait > 0) {
            // A far server: nothing comes back for a while, whatever is asked.
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        }
        HttpReply rep = handler_(*req);
        std::string_view body = rep.data();
        const uint64_t total = body.size();
        std::optional<std::string> content_range;
        // Only a 200 is cut to a range; redirects and errors from the handler pass through whole.
        if (rep.status == 200 && ranges_ && unchanged_since(*req, rep)) {
            if (auto range = req->header("Range")) {
                if (auto r = parse_range(*range, total)) {
                    rep.status = 206;
                    // The header's last position is inclusive: [0, 50) of 200 bytes reads "bytes
                    // 0-49/200".
                    content_range = "bytes " + std::to_string(r->first) + "-" + std::to_string(r->second - 1) + "/" +
                                    std::to_string(total);
                    body = body.substr(r->first, r->second - r->first);
                } else {
                    rep = HttpReply{.status = 416, .headers = {{"Content-Range", "bytes */" + std::to_string(total)}}};
                    // The old view pointed into the reply just replaced, so it must not be used
                    // any more.
                    body = {};
                }
            }
        }
        std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " " + reason(rep.status) + "\r\n";
        for (const auto& [k, v] : rep.headers) out += k + ": " + v + "\r\n";
        if (content_range) out += "Content-Range: " + *content_range + "\r\n";
        if (rep.send_length) {
            // The length is settled before the body is cut by drop_after or stall_after, so the
            // client sees fewer bytes than it was promised.
            const uint64_t length = content_range ? rep.ranged_length.value_or(body.size())
                                                  : rep.announced.value_or(body.size());
            out += "Content-Length: " + std::to_string(length) + "\r\n";
        }
        out += rep.keep_alive ? "\r\n" : "Connection: close\r\n\r\n";
        bool ok = c.send_all(out);
        size_t piece = rep.piece ? rep.piece : body.size();
        // A paced body goes out in steps of at most a fiftieth of a second: a rate of 100000 gives
        // pieces of up to 2000 bytes. The lower bound of 1 keeps rates under 50 from giving empty
        // pieces, which would never finish.
        if (rep.rate) piece = std::max<size_t>(1, std::min<size_t>(piece, rep.rate / 50));
        // The smallest limit wins: of 1000 bytes, with drop_after 300 and stall_after 500, 300 are
        // sent.
        uint64_t limit = std::min<uint64_t>(rep.drop_after.value_or(body.size()), body.size());
        if (rep.stall_after) limit = std::min<uint64_t>(limit, *rep.stall_after);
        body = body.substr(0, limit);
        const auto start = std::chrono::steady_clock::now();
        uint64_t sent = 0;
        while (ok && !body.empty() && !stop_) {
            size_t n = std::min(piece, body.size());
            ok = c.send_all(body.substr(0, n));
            if (!ok) break;
            body.remove_prefix(n);
            sent += n;
            {
                std::lock_guard lock(mu_);
                // Added only once the whole piece has been written; a piece that fails part way is
                // not counted.
                served_[path] += n;
            }
            if (rep.pause_ms > 0) ::usleep(static_cast<useconds_t>(rep.pause_ms) * 1000);
            if (rep.rate && !body.empty()) {
                // Paced: wait for the next piece's time, unless the client hangs up meanwhile.
                const auto next = start + std::chrono::microseconds(sent * 1'000'000 / rep.rate);
                ok = wait_unless_gone(fd, next);
            }
        }
        if (ok && rep.stall_after) {
            // Silent until the time is up or the client hangs up.
            for (int waited = 0; waited < rep.stall_ms && !stop_; waited += 10) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 10) > 0) break;
            }
        }
        if (ok && !rep.after_body.empty()) {
            // Once the next request has come, so that its reply starts with them.
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 2000);
            ok = c.send_all(rep.after_body);
        }
        if (!rep.tls_close_notify) return Ending::Abrupt;
        // After a cut or stalled body the client may still be waiting for the rest, so another
        // reply on the same connection would be read as part of it.
        return ok && rep.keep_alive && !rep.drop_after && !rep.stall_after ? Ending::KeepOpen : Ending::Close;
    }
}

namespace {

// Tries each PATH directory in order and returns the first match that may be executed.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t colon = dirs.find(':', start);
        if (colon == std::string::npos) colon = dirs.size();
        std::string candidate = dirs.substr(start, colon - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = colon + 1;
    }
    throw std::runtime_error(name + " not found in PATH");
}

// Takes argv by value because the program's name is replaced by its full path; a failure carries
// the command's error output.
void run_checked(std::vector<std::string> argv) {
    argv[0] = find_program(argv[0]);
    RunResult r = run(argv);
    if (r.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
}

}  // namespace

// The order matters: the authority's key and certificate come first, then the server's key and
// request, and last the signing that needs them all. With -nodes the keys are stored without a
// passphrase, so no step stops to ask for one.
TestPki make_test_pki(const std::string& dir) {
    TestPki p{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
    const std::string ca_key = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/server.ext";
    run_checked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", ca_key, "-out", p.ca_file, "-days", "2", "-subj", "/CN=kelvamoor test CA"});
    run_checked({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", p.key_file, "-out", csr, "-subj", "/CN=127.0.0.1"});
    // Clients that connect to an address check it against the IP entries of subjectAltName, not
    // against the common name.
    write_file(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    run_checked({"openssl", "x509", "-req", "-in", csr, "-CA", p.ca_file, "-CAkey", ca_key, "-set_serial", "2",
                 "-days", "2", "-extfile", ext, "-out", p.cert_file});
    return p;
}

kelvamoor::Sha256 sha256_of(const std::string& data) {
    kelvamoor::Sha256Hasher h;
    h.update(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    auto digest = h.finish();
    if (!digest) throw std::runtime_error("SHA-256 failed");
    return *digest;
}

std::string sha256_hex(const std::string& data) { return kelvamoor::to_hex(sha256_of(data)); }

// The -n option leaves the file's name and time out of the gzip header, so equal data gives equal
// bytes from the same gzip. Each call overwrites plain.bin, so calls running at the same time need
// separate directories.
std::string gzip_bytes(const std::string& data, const std::string& scratch_dir) {
    const std::string path = scratch_dir + "/plain.bin";
    write_file(path, data);
    RunResult r = run({find_program("gzip"), "-c", "-n", path});
    if (r.exit_code != 0) throw std::runtime_error("gzip failed: " + r.err);
    return r.out;
}

}  // namespace ktest
