#include <gtest/gtest.h>

#include "common/json.h"

using namespace kelvamoor;

TEST(Json, DocumentBoundaries) {
    EXPECT_TRUE(parse_json(" {\"a\":1}\r\n\t ").has_value());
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

TEST(Json, NumberClassesAndDuplicateKeys) {
    auto doc = parse_json(R"({"u":4096,"f":4096.0,"e":4.096e3,"n":-1,"z":-0,"big":18446744073709551616,"d":1,"d":2})");
    ASSERT_TRUE(doc.has_value());
    const Json& j = *doc;
    EXPECT_EQ(json_u64(j["u"]), 4096u);
    for (const char* k : {"f", "e", "n", "z", "big"}) {
        EXPECT_FALSE(json_u64(j[k]).has_value()) << k;
        EXPECT_TRUE(json_number(j[k]).has_value()) << k;
    }
    EXPECT_EQ(json_number(j["n"]), -1.0);
    EXPECT_EQ(json_number(j["big"]), 18446744073709551616.0);
    EXPECT_EQ(json_u64(j["d"]), 2u);  // the last of a repeated key
    EXPECT_FALSE(json_number(Json("1")).has_value());
}
