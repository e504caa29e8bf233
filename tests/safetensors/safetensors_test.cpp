/*
 * Checks the safetensors reader on files built in a temporary directory: how it lists and looks up
 * entries, reads tensor bytes, and words its refusals. A typical case writes a header and data
 * through the ktest helpers, opens the path, and compares the entries or the error message. The
 * malformed-file table composes whole files itself, so that the length prefix can disagree with
 * the text that follows. The last test works on bytes in memory, calling header_length first
 * because parse_header needs the text cut to that length.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "safetensors/safetensors.h"
#include "support/test_util.h"

using namespace kelvamoor;
using ktest::TempDir;

namespace {

// Byte i is 7 * i + 1 modulo 256: 1, 8, 15 and so on. As 7 is odd, no value repeats within 256
// bytes, so a read from a wrong offset shows up as different bytes.
std::vector<uint8_t> iota_bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
    return v;
}

std::vector<std::string> names(const SafetensorsReader& f) {
    std::vector<std::string> out;
    for (const auto& e : f.entries()) out.push_back(e.name);
    return out;
}

// The header's length prefix, lowest byte first whatever the host's byte order: 3 gives the byte 3
// and then seven zero bytes.
std::string le64(uint64_t n) {
    std::string s;
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(n >> (8 * i)));
    return s;
}

}  // namespace

TEST(SafetensorsReader, ReadsHeaderFieldsAndBytes) {
    TempDir dir;
    const std::string path = dir / "m.safetensors";
    // Each entry bends one thing the reader must tolerate: a missing dtype, a missing shape, a
    // shape that is a string, extra elements after the two offsets, an empty range at the very end
    // of the data. "no_dtype" holds 4 bytes for four elements read as F32, so the byte range comes
    // from the offsets and is not checked against dtype and shape. The two spaces after the
    // closing brace belong to the header and count in its length.
    const std::string header =
        R"({"__metadata__":{"format":"pt"},)"
        R"("w":{"dtype":"BF16","shape":[2,3],"data_offsets":[0,12]},)"
        R"("no_dtype":{"shape":[4],"data_offsets":[12,16]},)"
        R"("no_shape":{"dtype":"I8","data_offsets":[16,20,"extra",{}]},)"
        R"("odd":{"dtype":"F8_E4M3","shape":"x","data_offsets":[20,24]},)"
        R"("empty":{"dtype":"F32","shape":[],"data_offsets":[24,24]}}  )";
    const auto data = iota_bytes(24);
    ktest::write_safetensors_raw(path, header, data);

    // The moved-from object dies first: the source must go with the move.
    std::optional<SafetensorsReader> holder;
    {
        auto opened = SafetensorsReader::open(path);
        ASSERT_TRUE(opened) << opened.error().message;
        holder.emplace(std::move(*opened));
    }
    const SafetensorsReader& f = *holder;

    EXPECT_EQ(f.path(), path);
    // The data begins after the 8-byte prefix and the whole header text, trailing spaces included.
    EXPECT_EQ(f.data_start(), 8 + header.size());
    EXPECT_EQ(names(f), (std::vector<std::string>{"w", "no_dtype", "no_shape", "odd", "empty"}));
    ASSERT_EQ(f.entries().size(), 5u);
    EXPECT_EQ(f.find("__metadata__"), nullptr);
    EXPECT_EQ(f.find("missing"), nullptr);

    struct Want {
        std::string name, dtype;
        std::vector<uint64_t> shape;
        uint64_t begin, end;
    };
    // A missing dtype reads as F32; a missing shape and one that is not an array both read as
    // empty.
    const std::vector<Want> want = {
        {"w", "BF16", {2, 3}, 0, 12},
        {"no_dtype", "F32", {4}, 12, 16},
        {"no_shape", "I8", {}, 16, 20},
        {"odd", "F8_E4M3", {}, 20, 24},
        {"empty", "F32", {}, 24, 24},
    };
    for (const auto& w : want) {
        SCOPED_TRACE(w.name);
        const TensorEntry* e = f.find(w.name);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->name, w.name);
        EXPECT_EQ(e->dtype, w.dtype);
        EXPECT_EQ(e->shape, w.shape);
        EXPECT_EQ(e->data_offsets, std::make_pair(w.begin, w.end));
        // Offsets count from the start of the data, not of the file, so they index data directly:
        // "w" is bytes 0 to 11, and "empty" gives an empty vector.
        EXPECT_EQ(ktest::tensor_bytes(f, *e), std::vector<uint8_t>(data.begin() + w.begin, data.begin() + w.end));
    }
}

// Entries sort by where their data begins, then by name. Both "c" [0,4] and "d" [0,0] begin at 0,
// and "c" comes first although "d" ends earlier, so the end offset takes no part; "b" at 4 and "a"
// at 8 follow.
TEST(SafetensorsReader, NamesFollowDataOffsetThenName) {
    TempDir dir;
    const std::string path = dir / "m.safetensors";
    // Header keys come in byte order; the listing must follow the data instead.
    ktest::write_safetensors_raw(path,
                                 R"({"a":{"data_offsets":[8,12]},"b":{"data_offsets":[4,8]},)"
                                 R"("d":{"data_offsets":[0,0]},"c":{"data_offsets":[0,4]}})",
                                 iota_bytes(12));
    // The second opening must list the same order as the first.
    for (int round = 0; round < 2; ++round) {
        auto f = SafetensorsReader::open(path);
        ASSERT_TRUE(f) << f.error().message;
        EXPECT_EQ(names(*f), (std::vector<std::string>{"c", "d", "b", "a"}));
        ASSERT_EQ(f->entries().size(), 4u);
        EXPECT_EQ(f->entries()[2].name, "b");
    }
}

// Every case is a complete file that must fail to open, with a message naming both the path and
// the exact reason.
TEST(SafetensorsReader, RejectsMalformedFiles) {
    struct Case {
        const char* what;
        std::string raw;  // whole file
        std::string reason;
    };
    // The prefix gives the true header length here, so the framing holds and the refusal has to
    // come from the tensor's description. The data is 8 zero bytes unless told otherwise, which
    // makes an end offset of 9 the first one out of range.
    auto with_header = [](const std::string& h, size_t data = 8) {
        return le64(h.size()) + h + std::string(data, '\0');
    };
    // The edges matter most. A length of 3 before "{}" is one byte too long. The largest 64-bit
    // length plus the 8-byte prefix would wrap round to 7 and seem to fit in the 10-byte file. As
    // an offset, 18446744073709551616 no longer fits 64 bits and fails as a number, while
    // 18446744073709551615 fits and fails as a range. The offset 4.0 is refused although its value
    // is whole.
    const std::vector<Case> cases = {
        {"empty file", "", "файл короче 8 байт"},
        {"seven bytes", std::string(7, '\0'), "файл короче 8 байт"},
        {"header past end", le64(3) + "{}", "длина заголовка 3 выходит за конец файла"},
        {"header length overflow", le64(~0ull) + "{}",
         "длина заголовка 18446744073709551615 выходит за конец файла"},
        {"tensor not object", with_header(R"({"t":[0,4]})"), "описание тензора t не является объектом"},
        {"offsets missing", with_header(R"({"t":{"dtype":"F32"}})"), "у тензора t нет data_offsets из двух чисел"},
        {"offsets not array", with_header(R"({"t":{"data_offsets":4}})"), "у тензора t нет data_offsets из двух чисел"},
        {"offsets short", with_header(R"({"t":{"data_offsets":[4]}})"), "у тензора t нет data_offsets из двух чисел"},
        {"offset negative", with_header(R"({"t":{"data_offsets":[-1,4]}})"),
         "у тензора t в data_offsets не неотрицательное целое"},
        {"offset float", with_header(R"({"t":{"data_offsets":[0,4.0]}})"),
         "у тензора t в data_offsets не неотрицательное целое"},
        {"offset string", with_header(R"({"t":{"data_offsets":["0",4]}})"),
         "у тензора t в data_offsets не неотрицательное целое"},
        {"offset beyond u64", with_header(R"({"t":{"data_offsets":[0,18446744073709551616]}})"),
         "у тензора t в data_offsets не неотрицательное целое"},
        {"shape negative", with_header(R"({"t":{"shape":[2,-1],"data_offsets":[0,4]}})"),
         "у тензора t в shape не неотрицательное целое"},
        {"shape string", with_header(R"({"t":{"shape":["2"],"data_offsets":[0,4]}})"),
         "у тензора t в shape не неотрицательное целое"},
        {"end before begin", with_header(R"({"t":{"data_offsets":[4,2]}})"),
         "у тензора t конец данных раньше начала"},
        {"end past data", with_header(R"({"t":{"data_offsets":[0,9]}})"),
         "данные тензора t выходят за конец файла"},
        {"huge end", with_header(R"({"t":{"data_offsets":[0,18446744073709551615]}})"),
         "данные тензора t выходят за конец файла"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One path serves all cases, so write_file has to replace what the case before left there.
        const std::string path = dir / "bad.safetensors";
        ktest::write_file(path, c.raw);
        auto f = SafetensorsReader::open(path);
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().message, "safetensors: повреждённый файл " + path + ": " + c.reason);
    }
}

// Separates text that is not JSON, which is an error, from valid JSON that describes no tensors,
// which opens with an empty list. An array or null at the top level falls in the second group, and
// so does a "__metadata__" that is not an object.
TEST(SafetensorsReader, HeaderJsonFaultsAndOddHeaders) {
    struct Case {
        std::string header;
        bool ok;
        size_t tensors;
    };
    // The string of three bytes is built with an explicit length so that its NUL is kept. That NUL
    // counts as text after the value and is refused, while a space, tab, carriage return or line
    // feed there is accepted.
    const std::vector<Case> cases = {
        {"", false, 0},
        {"{", false, 0},
        {R"({"t":{"data_offsets":[0,0]}} x)", false, 0},
        {"{} {}", false, 0},
        {std::string("{}\0", 3), false, 0},
        {"{} \t\r\n", true, 0},
        {"[1,2]", true, 0},
        {"null", true, 0},
        {R"({"__metadata__":[1]})", true, 0},
        {R"({"__metadata__":{},"t":{"data_offsets":[0,0]}})", true, 1},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const std::string path = dir / "h.safetensors";
        ktest::write_safetensors_raw(path, c.header, {});
        auto f = SafetensorsReader::open(path);
        if (c.ok) {
            ASSERT_TRUE(f) << f.error().message;
            EXPECT_EQ(f->entries().size(), c.tensors);
        } else {
            ASSERT_FALSE(f);
            EXPECT_TRUE(f.error().message.starts_with("safetensors: битый JSON-заголовок: ")) << f.error().message;
            // Some detail has to follow the prefix, but its wording is left open.
            EXPECT_GT(f.error().message.size(), std::strlen("safetensors: битый JSON-заголовок: "));
        }
    }
}

// The first two refusals are compared with os_error() for the expected errno, so the test does not
// spell out the system's own text. The pipe has no such errno and gets a message of the reader's.
TEST(SafetensorsReader, RefusesWhatIsNotARegularFile) {
    TempDir dir;
    auto missing = SafetensorsReader::open(dir / "none.safetensors");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, os_error(ENOENT).message);

    ktest::make_dirs(dir / "folder.safetensors");
    auto folder = SafetensorsReader::open(dir / "folder.safetensors");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message, os_error(EISDIR).message);

    // A FIFO must be refused at once, not block waiting for a writer.
    const std::string fifo = dir / "pipe.safetensors";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto pipe = SafetensorsReader::open(fifo);
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error().message, "safetensors: " + fifo + " не является обычным файлом");
}

TEST(SafetensorsReader, ReadsStayInsideTheTensorAndNoticeAShorterFile) {
    TempDir dir;
    const std::string path = dir / "m.safetensors";
    ktest::write_safetensors(path, {{"a", "U8", {4}, {1, 2, 3, 4}}, {"b", "U8", {4}, {5, 6, 7, 8}}});
    auto f = SafetensorsReader::open(path);
    ASSERT_TRUE(f);
    const TensorEntry& b = *f->find("b");
    std::vector<uint8_t> two(2);
    // The offset counts from the start of "b" and the length is that of the span: 2 + 2 reaches
    // the tensor's end exactly.
    ASSERT_TRUE(f->read(b, 2, two));
    EXPECT_EQ(two, (std::vector<uint8_t>{7, 8}));

    // An entry that does not fit this file reads nothing.
    const std::string outside = "safetensors: чтение за пределами тензора ";
    // The four bytes asked for lie inside both this entry and the file's 8 bytes of data, so the
    // refusal must come from checking the entry's own range of 64.
    TensorEntry stale{"t", "U8", {64}, {0, 64}};
    std::vector<uint8_t> buf(4);
    EXPECT_EQ(f->read(stale, 0, buf).error().message, outside + "t в " + path);
    // Here 3 + 2 is 5, one byte past the end of a 4-byte tensor.
    EXPECT_EQ(f->read(b, 3, two).error().message, outside + "b в " + path);

    // The file cut short after opening: the read says so.
    ::truncate(path.c_str(), static_cast<off_t>(f->data_start() + 5));
    // Five data bytes are left, the four of "a" and the first of "b", so a read of all of "b"
    // comes up short.
    EXPECT_EQ(f->read(b, 0, buf).error().message, "файл " + path + " изменился во время конвертации");
}

TEST(SafetensorsHeader, ParsesFromBytesAsFromAFile) {
    // The two pieces a reader fetches apart (the length, then the text)
    // give the same header as the file.
    TempDir dir;
    const std::string path = dir / "m.safetensors";
    const std::string header = R"({"t":{"dtype":"F16","shape":[2],"data_offsets":[0,4]}})";
    ktest::write_safetensors_raw(path, header, {1, 2, 3, 4});
    // The prefix, the text and four bytes of data, as the file has them.
    const uint64_t size = 8 + header.size() + 4;
    const std::string raw = ktest::read_file(path);
    // The span and the views taken below point into raw, which must outlive them.
    const std::span<const uint8_t, 8> prefix(reinterpret_cast<const uint8_t*>(raw.data()), 8);

    auto len = header_length(prefix, size, "x");
    ASSERT_TRUE(len);
    EXPECT_EQ(*len, header.size());
    auto h = parse_header(std::string_view(raw).substr(8, *len), size, "x");
    ASSERT_TRUE(h) << h.error().message;
    EXPECT_EQ(h->data_start(), 8 + header.size());
    ASSERT_EQ(h->entries().size(), 1u);
    EXPECT_EQ(h->entries()[0].data_offsets, std::make_pair(uint64_t{0}, uint64_t{4}));

    // Every range is checked against the size given, not against the text.
    EXPECT_EQ(header_length(prefix, size - 5 - header.size(), "x").error().message,
              "safetensors: повреждённый файл x: длина заголовка " + std::to_string(header.size()) +
                  " выходит за конец файла");
    // One byte less leaves three data bytes for a tensor that ends at 4. The size in the check
    // before this one comes to 7, less than the prefix itself, where subtracting 8 from the size
    // would wrap round and let the length through.
    EXPECT_EQ(parse_header(std::string_view(raw).substr(8, *len), size - 1, "x").error().message,
              "safetensors: повреждённый файл x: данные тензора t выходят за конец файла");
}
