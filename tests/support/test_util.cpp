/*
 * Builds fixture files for tests and takes apart what a program leaves behind, be it files, GGUF
 * contents or process output. The safetensors writers stack up: write_listing_shard makes tensors
 * for write_safetensors, which lays out header and data for write_safetensors_raw, which hands the
 * bytes to write_file. read_gguf loads a whole file and moves one Cursor forward through it, so
 * its reads must keep the order of the format. The process runners fork, gather output until the
 * child's side is closed, and then wait for the exit status; a program that cannot be started
 * gives exit code 127, not an exception.
 */
#include "support/test_util.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace ktest {

// An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so it needs a writable,
// null-terminated buffer, and path_ is taken from that buffer afterwards.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvtest-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

// Uses the error_code forms throughout, because an exception leaving a destructor would end the
// test run.
TempDir::~TempDir() {
    std::error_code ec;
    // Make everything removable again (tests may drop permissions).
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The mode is changed before the iterator steps into the folder, so a locked folder can be
        // listed by the next increment. Links are skipped because chmod follows them and would
        // change a folder outside this tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
    }
    // The loop visits only what lies below the root, and removing entries needs write permission
    // on the root too.
    chmod(path_.c_str(), 0755);
    std::filesystem::remove_all(path_, ec);
}

// Replaces an existing file. The parent folder must exist; otherwise the open fails and this
// throws.
void write_file(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& content) {
    write_file(path, std::string(content.begin(), content.end()));
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    // For an empty file this inserts nothing and sets the fail bit on ss, which does no harm:
    // str() still gives an empty string.
    ss << f.rdbuf();
    return ss.str();
}

// lstat does not follow links, so a dangling link counts as existing.
bool path_exists(const std::string& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0;
}

void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }

// Links to folders are neither listed nor entered: is_directory follows the link, while the
// iterator by default does not. Sorting is needed because folder iteration has no fixed order.
std::vector<std::string> tree(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Taken apart as text: a file that goes away meanwhile (the tree
        // may be watched while a run works in it) still has its name.
        if (!it->is_directory(ec)) out.push_back(it->path().lexically_relative(dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

static std::string json_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // An escape takes six characters and a terminator, which fits in eight bytes.
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Builds the JSON header and the data block side by side. One F32 tensor "a" of shape [2] with 8
// bytes gives {"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}}. Shape and data size are not
// checked against each other, which write_listing_shard relies on.
void write_safetensors(const std::string& path, const std::vector<StTensor>& tensors) {
    std::string header = "{";
    std::vector<uint8_t> data;
    bool first = true;
    for (const auto& t : tensors) {
        if (!first) header += ",";
        first = false;
        // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict) about
        // a literal put before a temporary string.
        header += '"';
        header += json_escape(t.name) + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":[";
        for (size_t i = 0; i < t.shape.size(); ++i) {
            if (i) header += ",";
            header += std::to_string(t.shape[i]);
        }
        // Offsets count from the start of the data block, not of the file, and the end is
        // exclusive; each tensor starts where the one before it ended.
        uint64_t begin = data.size();
        data.insert(data.end(), t.data.begin(), t.data.end());
        header += "],\"data_offsets\":[" + std::to_string(begin) + "," + std::to_string(data.size()) + "]}";
    }
    // Trailing spaces are valid JSON white space and bring the header to a multiple of 8: the 54
    // characters of the example above become 56. This must happen before the length is written.
    header += "}";
    while (header.size() % 8) header += ' ';
    write_safetensors_raw(path, header, data);
}

// Neither checks nor pads the header, so malformed ones can be written as well.
void write_safetensors_raw(const std::string& path, const std::string& header,
                           const std::vector<uint8_t>& data) {
    std::string out;
    uint64_t n = header.size();
    // The header length goes first as eight little-endian bytes: 300 becomes 2C 01 and six zeros.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(n >> (8 * i)));
    out += header;
    out.append(data.begin(), data.end());
    write_file(path, out);
}

void write_listing_shard(const std::string& path,
                         const std::vector<std::pair<std::string, std::vector<uint64_t>>>& tensors) {
    std::vector<StTensor> ts;
    // The four bytes are 1.0 as a little-endian float (0x3F800000).
    for (const auto& [name, shape] : tensors) ts.push_back({name, "F32", shape, {0, 0, 128, 63}});
    write_safetensors(path, ts);
}

std::vector<uint8_t> tensor_bytes(const kelvamoor::SafetensorsReader& file, const kelvamoor::TensorEntry& e) {
    std::vector<uint8_t> out(e.nbytes());
    if (auto st = file.read(e, 0, out); !st) throw std::runtime_error(st.error().message);
    return out;
}

// A linear congruential generator modulo 2^32, so the same size and seed give the same bytes
// everywhere. Seed 0 starts from x = 1, and its first byte is 60.
std::string patterned(size_t size, unsigned seed) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after very short
        // periods.
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// Copies the bits unchanged, NaN payloads included, in the byte order of the host.
std::vector<uint8_t> f32_bytes(const std::vector<float>& values) {
    std::vector<uint8_t> out(values.size() * 4);
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

namespace {

// A reading position over bytes it does not own; the vector must outlive it. Reads go through
// need() first, so pos stays within the vector.
struct Cursor {
    const std::vector<uint8_t>& b;
    size_t pos = 0;
    void need(size_t n) {
        // Comparing with the remainder, not pos + n with the size, keeps a huge length from a
        // broken file from wrapping round. The subtraction cannot wrap since pos is at most the
        // size.
        if (b.size() - pos < n) throw std::runtime_error("gguf: truncated at " + std::to_string(pos));
    }
    // Reads n bytes, at most 8, lowest first: 2C 01 00 00 gives 300.
    uint64_t le(int n) {
        need(static_cast<size_t>(n));
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(b[pos + i]) << (8 * i);
        pos += static_cast<size_t>(n);
        return v;
    }
    uint32_t u32() { return static_cast<uint32_t>(le(4)); }
    uint64_t u64() { return le(8); }
    float f32() {
        uint32_t x = u32();
        float f;
        std::memcpy(&f, &x, 4);
        return f;
    }
    // A 64-bit length, then that many bytes without a terminator. The length is checked before the
    // string is allocated.
    std::string str() {
        uint64_t n = u64();
        need(n);
        std::string s(b.begin() + static_cast<long>(pos), b.begin() + static_cast<long>(pos + n));
        pos += n;
        return s;
    }
};

}  // namespace

// Gives the first match when a key occurs twice. The pointer goes into kvs and is valid only while
// that vector is alive and unchanged.
const GgufKvRead* GgufRead::find(const std::string& key) const {
    for (const auto& kv : kvs)
        if (kv.key == key) return &kv;
    return nullptr;
}

// Offsets are relative to data_start: with data_start 128 and offset 32 the span begins at byte
// 160. An index out of range throws std::out_of_range from at().
std::vector<uint8_t> GgufRead::tensor_span(size_t i, uint64_t length) const {
    uint64_t start = data_start + tensors.at(i).offset;
    if (start + length > bytes.size()) throw std::runtime_error("tensor past end of file");
    return std::vector<uint8_t>(bytes.begin() + static_cast<long>(start),
                                bytes.begin() + static_cast<long>(start + length));
}

GgufRead read_gguf(const std::string& path) {
    GgufRead g;
    std::string s = read_file(path);
    g.bytes.assign(s.begin(), s.end());
    // The cursor refers to g.bytes, so that vector must not change while parsing goes on.
    Cursor c{g.bytes};
    c.need(4);
    if (std::memcmp(g.bytes.data(), "GGUF", 4) != 0) throw std::runtime_error("bad magic");
    c.pos = 4;
    g.version = c.u32();
    // The tensor count is stored before the key count, although the keys themselves come first in
    // the file.
    uint64_t nt = c.u64(), nkv = c.u64();
    for (uint64_t i = 0; i < nkv; ++i) {
        GgufKvRead kv;
        kv.key = c.str();
        kv.type = c.u32();
        switch (kv.type) {
            case 4: kv.value = c.u32(); break;
            case 6: kv.value = c.f32(); break;
            case 7: c.need(1); kv.value = g.bytes[c.pos++] != 0; break;
            case 8: kv.value = c.str(); break;
            case 9: {
                kv.elem_type = c.u32();
                uint64_t n = c.u64();
                // Elements are read one by one, so a count larger than the file can hold ends in
                // the truncation error, not in one huge allocation.
                if (kv.elem_type == 4) {
                    std::vector<uint32_t> v;
                    for (uint64_t k = 0; k < n; ++k) v.push_back(c.u32());
                    kv.value = v;
                } else if (kv.elem_type == 5) {
                    std::vector<int32_t> v;
                    for (uint64_t k = 0; k < n; ++k) v.push_back(static_cast<int32_t>(c.u32()));
                    kv.value = v;
                } else if (kv.elem_type == 6) {
                    std::vector<float> v;
                    for (uint64_t k = 0; k < n; ++k) v.push_back(c.f32());
                    kv.value = v;
                } else if (kv.elem_type == 8) {
                    std::vector<std::string> v;
                    for (uint64_t k = 0; k < n; ++k) v.push_back(c.str());
                    kv.value = v;
                } else {
                    throw std::runtime_error("unexpected array element type");
                }
                break;
            }
            default: throw std::runtime_error("unexpected value type " + std::to_string(kv.type));
        }
        g.kvs.push_back(std::move(kv));
    }
    for (uint64_t i = 0; i < nt; ++i) {
        GgufTensorRead t;
        t.name = c.str();
        uint32_t nd = c.u32();
        for (uint32_t k = 0; k < nd; ++k) t.dims.push_back(c.u64());
        t.type = c.u32();
        t.offset = c.u64();
        g.tensors.push_back(std::move(t));
    }
    // Tensor data begins at the next multiple of 32: position 100 gives 128, and 128 stays 128.
    g.data_start = (c.pos + 31) / 32 * 32;
    return g;
}

// argv must not be empty, and its first entry is a path, since execv does not search PATH.
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::string& cwd) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the pipe's own descriptors out of the new program. The copies made by
    // dup2 do not inherit the flag, so standard output and error stay open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // _exit leaves without flushing stdio buffers copied from the parent, which would
        // otherwise be written twice.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        for (const auto& e : env) {
            // Splits at the first sign only: "A=b=c" sets A to "b=c", and "A=" sets it to an empty
            // string.
            auto eq = e.find('=');
            if (eq == std::string::npos) unsetenv(e.c_str());
            else setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // While the parent holds a write end, its reads would never see the end of the output.
    close(out_pipe[1]);
    close(err_pipe[1]);
    RunResult r;
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_count = 2;
    char buf[65536];
    // Both pipes are served together: reading one to its end first could hang, as the child blocks
    // once the other pipe is full.
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll ignores negative descriptors, so the finished stream drops out while the
                // other goes on.
                fds[i].fd = -1;
                --open_count;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal is told apart by adding 128: signal 9 gives 137.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

RunResult run_kelvamoor(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        const std::string& cwd) {
    std::vector<std::string> argv{KELVAMOOR_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, env, cwd);
}

// Both streams arrive mixed in `out`, in the order written; `err` stays empty.
RunResult run_kelvamoor_on_terminal(const std::vector<std::string>& args) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[256];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        throw std::runtime_error("no pseudo-terminal");
    }
    int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) throw std::runtime_error("cannot open the pseudo-terminal");
    termios mode{};
    tcgetattr(slave, &mode);
    // Set before the fork, so it already holds for the child's first byte.
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(slave, TCSANOW, &mode);
    std::vector<std::string> argv{KELVAMOOR_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        std::vector<char*> cargs;
        for (const auto& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
        cargs.push_back(nullptr);
        execv(cargs[0], cargs.data());
        _exit(127);
    }
    // The parent's copy must go, or the read below would keep waiting after the program has ended.
    close(slave);
    RunResult r;
    char buf[65536];
    for (;;) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) r.out.append(buf, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR) continue;
        else break;  // EIO once the program has closed its side
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

std::vector<uint8_t> every_16bit_pattern() {
    std::vector<uint8_t> out(2 * 65536);
    // The counter is wider than 16 bits because it must reach 65536 to stop. Pattern 0x0102 (258)
    // lands at bytes 516 and 517 as 02 01.
    for (uint32_t h = 0; h < 65536; ++h) {
        out[2 * h] = static_cast<uint8_t>(h);
        out[2 * h + 1] = static_cast<uint8_t>(h >> 8);
    }
    return out;
}

}  // namespace ktest
