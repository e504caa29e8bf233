/*
 * Pins down what the JSON layer accepts and the exact wording of its refusals. Documents go
 * through parse_json, which gives either a value or a fault string; json_u64 and json_number then
 * read single values out of a parsed document. read_text_file is tried on real files in a
 * temporary folder, where a refusal by the system shows up as its message and error number.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/fs.h"
#include "common/json.h"
#include "support/test_util.h"

using namespace kelvamoor;

TEST(Json, DocumentBoundaries) {
    EXPECT_TRUE(parse_json(" {\"a\":1}\r\n\t ").has_value());
    // The explicit lengths 7 and 8 keep the NUL byte and what follows it. Built from the literal
    // alone, "{}\0junk" would shrink to the valid document "{}".
    for (std::string bad : {std::string("{} x"), std::string("{}\0junk", 7), std::string("{\"a\0\":1}", 8),
                            std::string(""), std::string("[1,]")}) {
        EXPECT_FALSE(parse_json(bad).has_value()) << bad;
    }
    // Pathological nesting is refused before anything walks it.
    EXPECT_FALSE(parse_json(std::string(100000, '[') + std::string(100000, ']')).has_value());
    EXPECT_TRUE(parse_json(std::string(64, '[') + std::string(64, ']')).has_value());
    // Brackets inside strings do not count.
    EXPECT_TRUE(parse_json("\"" + std::string(10000, '[') + "\"").has_value());
}

// Every fault names its kind, line and column the way the reader's own
// syntax errors do (the column of the last byte read), the faults the
// program finds itself included.
TEST(Json, FaultsSayWhereTheyAre) {
    const std::string deep = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
    EXPECT_TRUE(parse_json(deep).has_value());
    struct Case {
        std::string text;
        std::string fault;
    };
    // Columns count from 1 on each line. In the 513 case the object is level 1 and a space fills
    // column 1, so the 512th bracket, at column 513, opens level 513. In the 518 case the closed
    // [{}] no longer counts: the object and the array at column 7 are two levels, and the 511th
    // brace after them is level 513. The depth fault wins there although "{{" is no valid JSON.
    const std::vector<Case> cases = {
        {"{\n  \"a\": x}", "parse error at line 2, column 8: syntax error while parsing value - invalid literal; "
                           "last read: '\"a\": x'"},
        {std::string("{\n  \"ab\": 1,\0\n}", 15), "parse error at line 2, column 11: unexpected NUL byte"},
        {std::string("\"\0\"", 3), "parse error at line 1, column 2: unexpected NUL byte"},
        {std::string("{\"a\":\n\n ") + std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']') + "}",
         "parse error at line 3, column 513: nesting deeper than 512 levels"},
        {std::string("{\"x\": [{}],\n \"b\": [") + std::string(kMaxJsonDepth - 1, '{') + "\"",
         "parse error at line 2, column 518: nesting deeper than 512 levels"},
        {"{\"rope_theta\":\n  1e400}", "parse error at line 2, column 7: number overflow parsing '1e400'"},
        {"[1, -2.5e308, 3]", "parse error at line 1, column 12: number overflow parsing '-2.5e308'"},
    };
    for (const auto& c : cases) {
        auto got = parse_json(c.text);
        ASSERT_FALSE(got.has_value()) << c.fault;
        EXPECT_EQ(got.error(), c.fault);
    }
    EXPECT_EQ(nul_byte_fault(std::string("ab\ncd\0", 6)), "parse error at line 2, column 3: unexpected NUL byte");
    EXPECT_EQ(nul_byte_fault("ab\ncd"), std::nullopt);
}

TEST(Json, NumberClassesAndDuplicateKeys) {
    auto doc = parse_json(R"({"u":4096,"f":4096.0,"e":4.096e3,"n":-1,"z":-0,"big":18446744073709551616,"d":1,"d":2})");
    ASSERT_TRUE(doc.has_value());
    const Json& j = *doc;
    EXPECT_EQ(json_u64(j["u"]), 4096u);
    // json_u64 goes by how a number is written: 4096.0 and 4.096e3 equal 4096 and are still
    // refused, as are a minus sign, even on zero, and 2^64, one more than the type holds. The five
    // stay readable as doubles.
    for (const char* k : {"f", "e", "n", "z", "big"}) {
        EXPECT_FALSE(json_u64(j[k]).has_value()) << k;
        EXPECT_TRUE(json_number(j[k]).has_value()) << k;
    }
    EXPECT_EQ(json_number(j["n"]), -1.0);
    EXPECT_EQ(json_number(j["big"]), 18446744073709551616.0);
    EXPECT_EQ(json_u64(j["d"]), 2u);  // the last of a repeated key
    EXPECT_FALSE(json_number(Json("1")).has_value());
}

TEST(Json, TextFilesArePlainUtf8Files) {
    ktest::TempDir dir;
    ktest::write_file(dir / "ok.json", "{\"a\":\"ж\"}");
    EXPECT_EQ(read_text_file(dir / "ok.json").value(), "{\"a\":\"ж\"}");
    // E9 opens a three-byte sequence in UTF-8, and the quote after it is no continuation byte.
    ktest::write_file(dir / "latin1.json", "{\"a\":\"\xe9\"}");
    EXPECT_EQ(read_text_file(dir / "latin1.json").error().message, "stream did not contain valid UTF-8");
    EXPECT_EQ(read_text_file(dir / "missing.json").error().message, "No such file or directory (os error 2)");
    EXPECT_EQ(read_text_file(dir.path()).error().message, "Is a directory (os error 21)");
    // A pipe is refused at once instead of waiting for a writer.
    ASSERT_EQ(mkfifo((dir / "pipe.json").c_str(), 0600), 0);
    EXPECT_FALSE(read_text_file(dir / "pipe.json").has_value());
}
