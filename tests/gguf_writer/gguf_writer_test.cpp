/*
 * Compares the GGUF layout and header writer with expected bytes that are put together by hand. A
 * test fills Records, turns it into a GgufLayout, and either reads spans from that layout or
 * passes it to write_all, which returns the whole file as a byte vector. The expected side is
 * built with the little-endian helpers, so it shares no encoding code with the writer. Two rules
 * run through the tests: the data section starts on a multiple of 32, and zero bytes fill the gap
 * before a tensor but never follow the last one.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "gguf_writer/gguf_writer.h"
#include "support/vector_sink.h"

using namespace kelvamoor;

namespace {

// Low byte first, whatever the byte order of the host: le(0x3FC00000, 4) gives 00 00 C0 3F. n must
// not exceed 8, because a shift by 64 or more is undefined for a 64-bit value.
std::vector<uint8_t> le(uint64_t v, int n) {
    std::vector<uint8_t> b;
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

void append(std::vector<uint8_t>& dst, const std::vector<uint8_t>& src) { dst.insert(dst.end(), src.begin(), src.end()); }

// A string is an 8-byte length followed by its bytes, with no terminator, so an empty string is
// eight zero bytes.
void append_str(std::vector<uint8_t>& dst, const std::string& s) {
    append(dst, le(s.size(), 8));
    dst.insert(dst.end(), s.begin(), s.end());
}

// Records in the order they are added, laid out on demand.
struct Records {
    std::vector<GgufKv> kvs;
    std::vector<GgufTensorInfo> tensors;
    void add(std::string key, GgufValue value) { kvs.push_back({std::move(key), std::move(value)}); }
    void add_tensor(std::string name, std::vector<uint64_t> dims, uint32_t type_id, uint64_t size) {
        tensors.push_back({std::move(name), std::move(dims), type_id, size});
    }
    GgufLayout layout() const { return GgufLayout(kvs, tensors); }
};

// Writes the header, then every tensor's gap and bytes at their places,
// last tensor first, so the result cannot depend on the order of writes.
std::vector<uint8_t> write_all(const GgufLayout& w, const std::vector<std::vector<uint8_t>>& data) {
    ktest::VectorSink sink;
    write_header(w, sink);
    // The header's own padding counts as part of header_size(), so this must hold before any
    // tensor byte is written.
    EXPECT_EQ(sink.data.size(), w.header_size());
    sink.flush();
    // The decrement sits in the condition because i is unsigned; with no tensors the body never
    // runs.
    for (size_t i = data.size(); i-- > 0;) {
        const TensorSpan span = w.span(i);
        EXPECT_EQ(span.size, data[i].size());
        sink.write_at(span.gap_begin, std::vector<uint8_t>(span.begin - span.gap_begin, 0));
        sink.write_at(span.begin, data[i]);
    }
    EXPECT_EQ(sink.data.size(), w.file_size());
    return sink.data;
}

}  // namespace

TEST(GgufWriter, MetadataOnlyFileIsPaddedTo32) {
    Records r;
    r.add("general.architecture", GgufValue::string("qwen3"));
    auto bytes = write_all(r.layout(), {});
    std::vector<uint8_t> want = {'G', 'G', 'U', 'F'};
    append(want, le(3, 4));
    append(want, le(0, 8));
    append(want, le(1, 8));
    append_str(want, "general.architecture");
    append(want, le(8, 4));
    append_str(want, "qwen3");
    // 24 fixed bytes, 8 + 20 for the key, 4 for the type and 8 + 5 for the value make 69, which
    // rounds up to 96.
    want.resize(96, 0);
    EXPECT_EQ(bytes, want);
}

TEST(GgufWriter, EveryValueKindIsEncoded) {
    Records r;
    EXPECT_EQ(arch_key("llama", "block_count"), "llama.block_count");
    r.add("u", GgufValue::u32(0xDEADBEEF));
    r.add("f", GgufValue::f32(1.5f));
    r.add("b", GgufValue::boolean(true));
    r.add("s", GgufValue::string(""));
    r.add("au", GgufValue::array_u32({0, 8}));
    r.add("ai", GgufValue::array_i32({-1}));
    r.add("af", GgufValue::array_f32({}));
    r.add("as", GgufValue::array_string({"a", ""}));
    r.add("u", GgufValue::u32(7));  // written twice, counted twice
    auto bytes = write_all(r.layout(), {});

    std::vector<uint8_t> want = {'G', 'G', 'U', 'F'};
    append(want, le(3, 4));
    append(want, le(0, 8));
    append(want, le(9, 8));
    // Starts a record with its key and value type; the caller appends the value. For type 9, an
    // array, the value opens with the element type and an 8-byte count.
    auto key = [&](const std::string& k, uint32_t type) {
        append_str(want, k);
        append(want, le(type, 4));
    };
    key("u", 4); append(want, le(0xDEADBEEF, 4));
    // 1.5f has exponent 127 and the top fraction bit set, which is 0x3FC00000.
    key("f", 6); append(want, le(0x3FC00000, 4));
    key("b", 7); want.push_back(1);
    key("s", 8); append(want, le(0, 8));
    key("au", 9); append(want, le(4, 4)); append(want, le(2, 8)); append(want, le(0, 4)); append(want, le(8, 4));
    key("ai", 9); append(want, le(5, 4)); append(want, le(1, 8)); append(want, le(0xFFFFFFFF, 4));
    key("af", 9); append(want, le(6, 4)); append(want, le(0, 8));
    key("as", 9); append(want, le(8, 4)); append(want, le(2, 8)); append_str(want, "a"); append_str(want, "");
    key("u", 4); append(want, le(7, 4));
    while (want.size() % 32) want.push_back(0);
    EXPECT_EQ(bytes, want);
}

TEST(GgufWriter, TensorOffsetsAndPadding) {
    Records r;
    r.add_tensor("a", {10}, 0, 10);
    r.add_tensor("b", {4096, 11008}, 1, 40);
    r.add_tensor("c", {}, 2, 0);  // empty: same offset as the next one
    r.add_tensor("d", {1, 2, 5}, 8, 5);
    const GgufLayout w = r.layout();
    // Offsets from the start of the data section.
    auto offset = [&](size_t i) { return w.span(i).begin - w.header_size(); };
    // a ends at 10, so b starts at 32; b ends at 72, so c starts at 96; c has no bytes, so d
    // starts at 96 too and ends at 101.
    EXPECT_EQ(offset(0), 0u);
    EXPECT_EQ(offset(1), 32u);
    EXPECT_EQ(offset(2), 96u);
    EXPECT_EQ(offset(3), 96u);

    std::vector<std::vector<uint8_t>> data = {std::vector<uint8_t>(10, 0xA1), std::vector<uint8_t>(40, 0xB2), {},
                                              std::vector<uint8_t>(5, 0xC3)};
    auto bytes = write_all(w, data);
    uint64_t start = w.header_size();
    EXPECT_EQ(start % 32, 0u);
    ASSERT_EQ(bytes.size(), start + 101);  // ends with the last tensor's last byte
    for (uint64_t i = 0; i < 101; ++i) {
        uint8_t want = i < 10 ? 0xA1 : i < 32 ? 0 : i < 72 ? 0xB2 : i < 96 ? 0 : 0xC3;
        ASSERT_EQ(bytes[start + i], want) << i;
    }

    // Infos: dims innermost first, then type id and offset.
    std::vector<uint8_t> info_b;
    append_str(info_b, "b");
    append(info_b, le(2, 4));
    // b was added with dims {4096, 11008}; the file holds them in reverse order.
    append(info_b, le(11008, 8));
    append(info_b, le(4096, 8));
    append(info_b, le(1, 4));
    append(info_b, le(32, 8));
    // The record is looked for anywhere in the file, so this check does not depend on the sizes of
    // the records before it.
    auto it = std::search(bytes.begin(), bytes.end(), info_b.begin(), info_b.end());
    EXPECT_NE(it, bytes.end());
}

TEST(GgufWriter, EmptyLastTensorStillGetsItsPadding) {
    Records r;
    r.add_tensor("a", {3}, 0, 3);
    r.add_tensor("z", {0}, 0, 0);
    const GgufLayout w = r.layout();
    auto bytes = write_all(w, {{1, 2, 3}, {}});
    // a ends 3 bytes into the data and z starts at 32, so 29 zeros close the file.
    EXPECT_EQ(bytes.size(), w.header_size() + 32);
}

TEST(GgufWriter, NoPaddingWhenInfosEndOnBoundary) {
    // 24 header bytes + one record of 8 + 20 + 4 + 4 bytes ends at 60; a key
    // four bytes longer lands exactly on 64.
    Records r;
    r.add("general.architecture1234", GgufValue::u32(1));
    const GgufLayout w = r.layout();
    EXPECT_EQ(w.header_size(), 64u);
    auto bytes = write_all(w, {});
    EXPECT_EQ(bytes.size(), 64u);
}

TEST(GgufWriter, TensorSpansTileTheFileOnAlignedOffsets) {
    Records r;
    r.add("k", GgufValue::u32(1));
    const uint64_t sizes[] = {5, 0, 32, 7, 0};
    for (size_t i = 0; i < std::size(sizes); ++i) r.add_tensor(std::string(1, char('a' + i)), {sizes[i]}, 0, sizes[i]);
    const GgufLayout w = r.layout();
    // Spans must join without holes or overlaps: each gap begins where the tensor before it ended,
    // and the first at the end of the header. The data offsets come out as 0, 32, 32, 64 and 96.
    uint64_t end = w.header_size();
    for (size_t i = 0; i < std::size(sizes); ++i) {
        const TensorSpan span = w.span(i);
        EXPECT_EQ(span.gap_begin, end) << i;
        EXPECT_EQ(span.begin % kGgufAlignment, 0u) << i;
        EXPECT_LT(span.begin - span.gap_begin, kGgufAlignment) << i;
        EXPECT_EQ(span.size, sizes[i]) << i;
        end = span.begin + span.size;
    }
    // A last tensor of no bytes still has its padding before it.
    EXPECT_EQ(end, w.file_size());
    // This holds because the last tensor is empty. A last tensor with bytes ends the file wherever
    // its data ends.
    EXPECT_EQ(w.file_size() % kGgufAlignment, 0u);
}
