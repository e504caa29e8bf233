// A small HTTP/1.1 server on 127.0.0.1 for the Hub client's tests: a
// thread per connection, one request per connection unless a reply keeps
// it open, replies from a handler. It answers byte ranges of whole replies (unless told not to,
// and honouring "If-Range"), can wait before every reply as a far server
// does, pace, cut or stall a body, counts the body bytes it sent and the
// connections open at once per path, keeps the order in which requests
// came and ended, and can speak TLS with a certificate made for the test
// run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "hf_downloader/remote_file.h"

namespace ktest {

struct HttpRequest {
    std::string method;
    std::string target;  // path and query as sent
    // Values as sent: leading blanks dropped, trailing ones kept.
    std::vector<std::pair<std::string, std::string>> headers;
    // When it came and when its reply ended (0: not yet), on one counter
    // that every arrival and every end moves on: two requests were served
    // at the same time when each came before the other ended.
    uint64_t came = 0;
    uint64_t ended = 0;

    std::optional<std::string> header(std::string_view name) const;
};

struct HttpReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::string body = {};
    // A large body shared between replies; used instead of `body` when set.
    std::shared_ptr<const std::string> shared_body = {};
    // "Content-Length" sent: the body's size unless overridden here (for a
    // whole reply, and for a range reply).
    std::optional<uint64_t> announced = {};
    std::optional<uint64_t> ranged_length = {};
    bool send_length = true;
    // Body sent in pieces of this size with a pause after each (0: at once).
    size_t piece = 0;
    int pause_ms = 0;
    // Body bytes per second on this connection (0: as fast as it goes).
    uint64_t rate = 0;
    // The connection closes after this many body bytes.
    std::optional<uint64_t> drop_after = {};
    // After this many body bytes nothing more is sent for `stall_ms`, then
    // the connection closes.
    std::optional<uint64_t> stall_after = {};
    int stall_ms = 0;
    // The connection stays open for the next request (without
    // "Connection: close"), and these bytes follow the body, beyond its
    // announced length, once that request has come.
    bool keep_alive = false;
    std::string after_body = {};
    // Over TLS: the connection ends with TLS's closing message (false: it
    // ends as a plain TCP close does, which TLS cannot tell from a cut).
    bool tls_close_notify = true;

    const std::string& data() const { return shared_body ? *shared_body : body; }
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

class TestServer {
public:
    struct Tls {
        std::string cert_file;
        std::string key_file;
    };
    explicit TestServer(HttpHandler handler, std::optional<Tls> tls = std::nullopt);
    ~TestServer();
    TestServer(const TestServer&) = delete;

    // "http://127.0.0.1:{port}" (https with TLS).
    std::string url() const;
    // The same server under another host name that resolves to 127.0.0.1
    // ("http://{host}:{port}"), for instance "cdn.localhost".
    std::string url_as(const std::string& host) const;
    std::vector<HttpRequest> requests() const;
    // Targets of the requests in arrival order.
    std::vector<std::string> targets() const;
    // Body bytes sent for a path (the target without its query).
    uint64_t served(const std::string& path) const;
    // The most connections open at once for a path (the target without its
    // query), and for all paths together.
    int most_open(const std::string& path) const;
    int most_open() const;
    // Waits (up to five seconds) until no connection is open, so that the
    // counts include the end of every reply.
    void wait_idle() const;
    // Whether "Range" requests get 206 replies (true at start).
    void set_ranges(bool on) { ranges_ = on; }
    // Every reply waits this long before its head, as over a far link.
    void set_latency_ms(int ms) { latency_ms_ = ms; }

private:
    struct Conn;
    void serve();
    void handle(int fd);
    // How a connection ends after a reply.
    enum class Ending { Close, KeepOpen, Abrupt };
    Ending serve_request(Conn& c, const HttpRequest& req, const std::string& path);

    HttpHandler handler_;
    void* ssl_ctx_ = nullptr;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ranges_{true};
    std::atomic<int> latency_ms_{0};
    std::atomic<int> open_{0};
    mutable std::mutex mu_;
    std::vector<HttpRequest> requests_;
    std::map<std::string, uint64_t> served_;
    uint64_t clock_ = 0;  // the arrival and end counter
    std::map<std::string, int> open_now_, open_most_;
    struct OpenConn {
        std::string path;
        bool counted = false;
    };
    std::map<int, OpenConn> open_fds_;
    int all_now_ = 0, all_most_ = 0;
    std::vector<std::thread> workers_;
    std::thread thread_;
};

// A test certificate authority and a server certificate for 127.0.0.1
// signed by it, made with the openssl command.
struct TestPki {
    std::string ca_file;
    std::string cert_file;
    std::string key_file;
};
TestPki make_test_pki(const std::string& dir);

// SHA-256 of `data`, and the same in lower-case hex as the Hub announces it.
kelvamoor::Sha256 sha256_of(const std::string& data);
std::string sha256_hex(const std::string& data);

// The gzip form of `data`, made with the gzip command.
std::string gzip_bytes(const std::string& data, const std::string& scratch_dir);

}  // namespace ktest
