/*
 * Exercises OutputFile on real files: bytes go in through ordered or positional writes, and
 * nothing changes at the output path until commit. A write returns no result to the caller; the
 * first failure is kept in the object, shows in status() and failed(), and comes back from commit.
 * Dropping the object without a commit leaves an existing file as it was. For a folder, a device,
 * a symbolic link or a missing folder, create succeeds and the path is opened at commit.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <thread>
#include <sys/stat.h>

#include "gguf_writer/output_file.h"
#include "support/test_util.h"

using namespace kelvamoor;
using ktest::TempDir;

namespace {

// Writes in order; the file's state after it.
Status put(OutputFile& f, const std::string& text) {
    f.write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return f.status();
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. st
// starts zeroed, so a failed stat yields mode 0 besides the recorded failure.
mode_t mode_of(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// ls -A lists dot files but not "." and "..", so a hidden temporary file left behind would raise
// the count.
size_t entries_in(const std::string& dir) {
    auto r = ktest::run({"/bin/sh", "-c", "ls -A '" + dir + "' | wc -l"});
    return std::stoul(r.out);
}

}  // namespace

TEST(OutputFile, CommitPutsTheFileInPlaceWithUsualPermissions) {
    TempDir dir;
    // The umask belongs to the whole process. 022 is set here so that a new file must get 0666 &
    // ~022 = 0644, and the old value is put back after the block.
    mode_t old = umask(022);
    std::string out = dir / "model.gguf";
    {
        auto f = OutputFile::create(out);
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
    // 0640 differs from the 0644 a new file gets under the common umask 022, so a match shows the
    // mode was taken from the old file.
    chmod(out.c_str(), 0640);
    auto f = OutputFile::create(out);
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
        auto f = OutputFile::create(out);
        ASSERT_TRUE(f.has_value());
        // 3 MiB is written and the block ends without a commit, so the destructor alone has to
        // clean up.
        ASSERT_TRUE(put(*f, std::string(3 << 20, 'x')).has_value());
    }
    EXPECT_EQ(ktest::read_file(out), "precious");
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(OutputFile, NonRegularTargetsAreOpenedOnlyAtCommit) {
    TempDir dir;
    // A folder at the output path: the error of opening it, at commit.
    ktest::make_dirs(dir / "taken");
    auto f = OutputFile::create(dir / "taken");
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(put(*f, "data").has_value());
    auto st = f->commit();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "Is a directory (os error 21)");
    // f is still alive here, so the staged bytes are not visible beside the folder even before the
    // object is destroyed.
    EXPECT_EQ(entries_in(dir.path()), 1u);

    // A device is written through.
    auto null = OutputFile::create("/dev/null");
    ASSERT_TRUE(null.has_value());
    ASSERT_TRUE(put(*null, "data").has_value());
    EXPECT_TRUE(null->commit().has_value());

    // A symbolic link is written through, not replaced.
    ktest::write_file(dir / "target", "old");
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    auto linked = OutputFile::create(dir / "link");
    ASSERT_TRUE(linked.has_value());
    ASSERT_TRUE(put(*linked, "new").has_value());
    ASSERT_TRUE(linked->commit().has_value());
    EXPECT_EQ(ktest::read_file(dir / "target"), "new");
    struct stat lst{};
    // lstat looks at the link itself; stat would follow it and could not show that the link
    // survived.
    ASSERT_EQ(lstat((dir / "link").c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));

    // A missing folder: the open error, at commit.
    auto missing = OutputFile::create(dir / "no/such/model.gguf");
    ASSERT_TRUE(missing.has_value());
    auto err = missing->commit();
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().message, "No such file or directory (os error 2)");
}

TEST(OutputFile, PositionalWritesFromSeveralThreadsMakeTheWholeFile) {
    // A buffered header, then blocks of uneven sizes (some larger than one
    // write call takes) placed by four threads in an order unlike the
    // file's; the output goes through both staging routes.
    TempDir dir;
    std::string want = "header";
    std::vector<std::pair<uint64_t, std::string>> blocks;
    for (int i = 0; i < 64; ++i) {
        // Sizes jump about: block 0 has 300000 bytes, block 1 has 9974, block 6 has 9839 and block
        // 8 has 329784. The added 1 keeps the other blocks from being empty.
        std::string b(static_cast<size_t>(i * 9973 % 50000 + (i % 8 == 0 ? 300000 : 1)), char('a' + i % 26));
        blocks.push_back({want.size(), b});
        want += b;
    }
    ktest::make_dirs(dir / "folder");
    for (const std::string& out : {dir / "model.gguf", dir / "folder"}) {
        auto f = OutputFile::create(out);
        ASSERT_TRUE(f.has_value());
        ASSERT_TRUE(put(*f, "header").has_value());
        // The 6 header bytes are flushed before any thread starts, and the first block's offset is
        // 6.
        f->flush();
        f->reserve(want.size());
        ASSERT_TRUE(f->status().has_value());
        std::vector<std::thread> pool;
        for (int t = 0; t < 4; ++t) {
            pool.emplace_back([&, t] {
                for (size_t i = blocks.size(); i-- > 0;) {
                    // Thread t takes the blocks whose index leaves t when divided by 4, from the
                    // end: thread 3 writes 63, 59 and so on. No two threads touch the same bytes.
                    if (static_cast<int>(i % 4) != t) continue;
                    const auto& [at, b] = blocks[i];
                    f->write_at(at, std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
                }
            });
        }
        for (auto& th : pool) th.join();
        EXPECT_TRUE(f->status().has_value());
        auto c = f->commit();
        if (out == dir / "model.gguf") {
            ASSERT_TRUE(c.has_value()) << c.error().message;
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of text.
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
    // By default SIGXFSZ ends the process when a write passes the size limit. With the signal
    // ignored, the write fails with EFBIG, error 27, which is what the test needs.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit small = old;
    // Lowering just the soft limit lets the test raise it again later without privileges.
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

    auto f = OutputFile::create(out);
    ASSERT_TRUE(f.has_value());
    auto st = put(*f, std::string(3 << 20, 'x'));
    EXPECT_FALSE(st.has_value());
    EXPECT_TRUE(f->failed());
    EXPECT_FALSE(put(*f, "more").has_value());
    auto c = f->commit();

    // The same through positional writes, which keep the first failure for
    // the later writes and the commit.
    auto g = OutputFile::create(out);
    ASSERT_TRUE(g.has_value());
    const std::string block(4096, 'y');
    const std::span bytes(reinterpret_cast<const uint8_t*>(block.data()), block.size());
    g->write_at(0, bytes);
    EXPECT_TRUE(g->status().has_value());
    // 2 MiB lies past the 1 MiB limit, while the block at 0 fitted.
    g->write_at(2 << 20, bytes);
    EXPECT_FALSE(g->status().has_value());
    EXPECT_TRUE(g->failed());
    // Bytes 4096 to 8191 are within the limit, so the error still seen here is the kept one and
    // not a new failure.
    g->write_at(4096, bytes);
    EXPECT_FALSE(g->status().has_value());
    auto gc = g->commit();

    // Room set aside beyond the limit fails at once, and so does the rest.
    auto h = OutputFile::create(out);
    ASSERT_TRUE(h.has_value());
    h->reserve(2 << 20);
    EXPECT_FALSE(h->status().has_value());
    h->write_at(0, bytes);
    EXPECT_FALSE(h->status().has_value());
    auto hc = h->commit();

    // The limit and the handler go back before the commit results are asserted, because a failed
    // ASSERT leaves the test at once and later tests share this process.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message, "File too large (os error 27)");
    for (const auto& r : {gc, hc}) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "File too large (os error 27)");
    }
    // Three commits to the same path have failed by now, and the old contents must have outlived
    // them all.
    EXPECT_EQ(ktest::read_file(out), "precious");
    EXPECT_EQ(entries_in(dir.path()), 1u);
}
