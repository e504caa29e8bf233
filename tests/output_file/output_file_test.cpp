#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "output_file/output_file.h"
#include "support/test_util.h"

using namespace kelvamoor;
using ktest::TempDir;

namespace {

// The temporary folders a run without TMPDIR tries.
const std::vector<std::string> kTempDirs = {"/tmp"};

// Writes in order; the file's state after it.
Status put(OutputFile& f, const std::string& text) {
    f.write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return f.status();
}

mode_t mode_of(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa{}, sb{};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

size_t entries_in(const std::string& dir) {
    auto r = ktest::run({"/bin/sh", "-c", "ls -A '" + dir + "' | wc -l"});
    return std::stoul(r.out);
}

}  // namespace

TEST(OutputFile, CommitPutsTheFileInPlaceWithUsualPermissions) {
    TempDir dir;
    mode_t old = umask(022);
    std::string out = dir / "model.gguf";
    {
        auto f = OutputFile::create(out, kTempDirs);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(ktest::path_exists(out), false);  // nothing at the output until commit
        ASSERT_TRUE(put(*f, "hello").has_value());
        ASSERT_TRUE(f->commit().has_value());
    }
    umask(old);
    EXPECT_EQ(ktest::read_file(out), "hello");
    EXPECT_EQ(mode_of(out), 0644u);
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(OutputFile, ReplacedFileKeepsItsPermissions) {
    TempDir dir;
    std::string out = dir / "model.gguf";
    ktest::write_file(out, "old");
    chmod(out.c_str(), 0640);
    auto f = OutputFile::create(out, kTempDirs);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(put(*f, "new").has_value());
    ASSERT_TRUE(f->commit().has_value());
    EXPECT_EQ(ktest::read_file(out), "new");
    EXPECT_EQ(mode_of(out), 0640u);
}

TEST(OutputFile, UncommittedFileLeavesNothingAndKeepsTheOldOne) {
    TempDir dir;
    std::string out = dir / "model.gguf";
    ktest::write_file(out, "precious");
    {
        auto f = OutputFile::create(out, kTempDirs);
        ASSERT_TRUE(f.has_value());
        ASSERT_TRUE(put(*f, std::string(3 << 20, 'x')).has_value());
    }
    EXPECT_EQ(ktest::read_file(out), "precious");
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(OutputFile, StagesOfTheSameOutputThatNoRunHoldsAreReclaimed) {
    // A run killed with -9 leaves its staging file; the next run to the
    // same output takes it away, unless a run still writes it or it was
    // made a moment ago (its maker may not hold it yet).
    TempDir dir;
    const std::string out = dir / "out.gguf";
    auto stage = [&](const std::string& suffix, bool old) {
        const std::string path = dir / (".out.gguf.kelvamoor-" + suffix);
        ktest::write_file(path, "left behind");
        if (old) {
            const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 60, 0}};
            EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        return path;
    };
    const std::string stale = stage("aB3xY9", true), fresh = stage("Qw12Er", false),
                      held = stage("Zz0099", true), other = dir / ".other.gguf.kelvamoor-aB3xY9",
                      longer = stage("aB3xY9x", true);
    ktest::write_file(other, "another output's");
    const int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    auto f = OutputFile::create(out, kTempDirs);
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_FALSE(ktest::path_exists(stale));
    for (const auto& kept : {fresh, held, other, longer}) EXPECT_TRUE(ktest::path_exists(kept)) << kept;
    ASSERT_TRUE(put(*f, "new"));
    ASSERT_TRUE(f->commit());
    EXPECT_EQ(ktest::read_file(out), "new");
    ::close(holder);
}

TEST(OutputFile, NonRegularTargetsAreOpenedOnlyAtCommit) {
    TempDir dir;
    // A folder at the output path: the error of opening it, at commit.
    ktest::make_dirs(dir / "taken");
    auto f = OutputFile::create(dir / "taken", kTempDirs);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(put(*f, "data").has_value());
    auto st = f->commit();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "Is a directory (os error 21)");
    EXPECT_EQ(entries_in(dir.path()), 1u);

    // A device is written through.
    auto null = OutputFile::create("/dev/null", kTempDirs);
    ASSERT_TRUE(null.has_value());
    ASSERT_TRUE(put(*null, "data").has_value());
    EXPECT_TRUE(null->commit().has_value());

    // A missing folder: the open error, at commit, also when there is
    // nowhere to stage and the output is opened at once.
    for (const auto& temp_dirs : {std::vector<std::string>{"/tmp"}, std::vector<std::string>{}}) {
        auto missing = OutputFile::create(dir / "no/such/model.gguf", temp_dirs);
        ASSERT_TRUE(missing.has_value());
        EXPECT_EQ(missing->staging_path().empty(), temp_dirs.empty());
        auto err = missing->commit();
        ASSERT_FALSE(err.has_value());
        EXPECT_EQ(err.error().message, "No such file or directory (os error 2)");
    }
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

// A symbolic link leads to the file that is replaced: staged beside it and
// renamed onto it, the link left as it is, with no temporary folder needed.
TEST(OutputFile, SymbolicLinksAreFollowedToTheFileTheyName) {
    TempDir dir;
    ktest::make_dirs(dir / "files");
    ktest::make_dirs(dir / "links");
    // Restored however the test ends.
    struct Umask {
        mode_t mask = umask(022);
        ~Umask() { umask(mask); }
    } restored;
    // No temporary folder to stage in.
    const std::vector<std::string> nowhere = {"/nonexistent"};
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // link, content; the first is the output
        std::string target;
        bool exists;
    };
    const Case cases[] = {
        {"absolute", {{"links/abs", dir / "files/a"}}, "files/a", true},
        {"relative to the link's folder", {{"links/rel", "../files/b"}}, "files/b", true},
        {"chain", {{"links/first", "second"}, {"links/second", "../files/c"}}, "files/c", true},
        {"dangling", {{"links/dangling", "../files/new"}}, "files/new", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.exists) {
            ktest::write_file(dir / c.target, "old");
            chmod((dir / c.target).c_str(), 0640);
        }
        for (const auto& [link, content] : c.links) ASSERT_EQ(symlink(content.c_str(), (dir / link).c_str()), 0);
        const std::string out = dir / c.links.front().first;
        auto f = OutputFile::create(out, nowhere);
        ASSERT_TRUE(f.has_value()) << f.error().message;
        const std::string& staged = f->staging_path();
        EXPECT_TRUE(same_file(staged.substr(0, staged.rfind('/')), dir / "files")) << staged;
        ASSERT_TRUE(put(*f, "new").has_value());
        ASSERT_TRUE(f->commit().has_value());
        EXPECT_EQ(ktest::read_file(dir / c.target), "new");
        EXPECT_EQ(mode_of(dir / c.target), c.exists ? 0640u : 0644u);
        for (const auto& [link, content] : c.links) {
            char buf[4096];
            ssize_t n = readlink((dir / link).c_str(), buf, sizeof buf);
            ASSERT_GT(n, 0);
            EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), content);
        }
    }
    EXPECT_EQ(entries_in(dir / "files"), 4u);

    // A loop leads nowhere: the error of opening it, at commit.
    ASSERT_EQ(symlink("loop", (dir / "links/loop").c_str()), 0);
    auto loop = OutputFile::create(dir / "links/loop", nowhere);
    ASSERT_TRUE(loop.has_value());
    auto st = loop->commit();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(entries_in(dir / "links"), 6u);
}

TEST(OutputFile, PositionalWritesFromSeveralThreadsMakeTheWholeFile) {
    // A buffered header, then blocks of uneven sizes (some larger than one
    // write call takes) placed by four threads in an order unlike the
    // file's; the output goes through both staging routes, and straight
    // into a pipe when there is nowhere to stage.
    TempDir dir;
    std::string want = "header";
    std::vector<std::pair<uint64_t, std::string>> blocks;
    for (int i = 0; i < 64; ++i) {
        std::string b(static_cast<size_t>(i * 9973 % 50000 + (i % 8 == 0 ? 300000 : 1)), char('a' + i % 26));
        blocks.push_back({want.size(), b});
        want += b;
    }
    ktest::make_dirs(dir / "folder");
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    const std::string pipe_path = "/proc/self/fd/" + std::to_string(pipe_fds[1]);
    for (const std::string& out : {dir / "model.gguf", dir / "folder", pipe_path}) {
        SCOPED_TRACE(out);
        const bool straight = out == pipe_path;
        auto f = straight ? OutputFile::create(out, {}) : OutputFile::create(out, kTempDirs);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->staging_path().empty(), straight);
        std::string piped;
        std::thread reader;
        if (straight) {
            close(pipe_fds[1]);  // the output holds its own end now
            reader = std::thread([&] {
                char buf[65536];
                ssize_t n;
                while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) piped.append(buf, static_cast<size_t>(n));
            });
        }
        ASSERT_TRUE(put(*f, "header").has_value());
        f->flush();
        f->reserve(want.size());
        ASSERT_TRUE(f->status().has_value());
        std::vector<std::thread> pool;
        for (int t = 0; t < 4; ++t) {
            pool.emplace_back([&, t] {
                for (size_t i = blocks.size(); i-- > 0;) {
                    if (static_cast<int>(i % 4) != t) continue;
                    const auto& [at, b] = blocks[i];
                    f->write_at(at, std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
                }
            });
        }
        for (auto& th : pool) th.join();
        EXPECT_TRUE(f->status().has_value());
        auto c = f->commit();
        if (straight) {
            reader.join();
            close(pipe_fds[0]);
            ASSERT_TRUE(c.has_value()) << c.error().message;
            EXPECT_TRUE(piped == want);
        } else if (out == dir / "model.gguf") {
            ASSERT_TRUE(c.has_value()) << c.error().message;
            EXPECT_TRUE(ktest::read_file(out) == want);
        } else {
            ASSERT_FALSE(c.has_value());  // a folder: all written, then the open fails
            EXPECT_EQ(c.error().message, "Is a directory (os error 21)");
        }
    }
}

TEST(OutputFile, WriteFailureIsKeptUntilCommit) {
    TempDir dir;
    std::string out = dir / "model.gguf";
    ktest::write_file(out, "precious");
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit small = old;
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

    auto f = OutputFile::create(out, kTempDirs);
    ASSERT_TRUE(f.has_value());
    auto st = put(*f, std::string(3 << 20, 'x'));
    EXPECT_FALSE(st.has_value());
    EXPECT_TRUE(f->failed());
    EXPECT_FALSE(put(*f, "more").has_value());
    auto c = f->commit();

    // The same through positional writes, which keep the first failure for
    // the later writes and the commit.
    auto g = OutputFile::create(out, kTempDirs);
    ASSERT_TRUE(g.has_value());
    const std::string block(4096, 'y');
    const std::span bytes(reinterpret_cast<const uint8_t*>(block.data()), block.size());
    g->write_at(0, bytes);
    EXPECT_TRUE(g->status().has_value());
    g->write_at(2 << 20, bytes);
    EXPECT_FALSE(g->status().has_value());
    EXPECT_TRUE(g->failed());
    g->write_at(4096, bytes);
    EXPECT_FALSE(g->status().has_value());
    auto gc = g->commit();

    // Room set aside beyond the limit fails at once, and so does the rest.
    auto h = OutputFile::create(out, kTempDirs);
    ASSERT_TRUE(h.has_value());
    h->reserve(2 << 20);
    EXPECT_FALSE(h->status().has_value());
    h->write_at(0, bytes);
    EXPECT_FALSE(h->status().has_value());
    auto hc = h->commit();

    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message, "File too large (os error 27)");
    for (const auto& r : {gc, hc}) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "File too large (os error 27)");
    }
    EXPECT_EQ(ktest::read_file(out), "precious");
    EXPECT_EQ(entries_in(dir.path()), 1u);
}
