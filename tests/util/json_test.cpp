#include "util/json.hpp"

#include <gtest/gtest.h>

namespace brackwen {
namespace {

TEST(Json, MembersKeepOrderAndDuplicatesAndLookupsTakeTheFirst) {
  auto j = parseJson(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(j);
  ASSERT_EQ(j->members.size(), 3u);
  EXPECT_EQ(j->members[0].first, "b");
  EXPECT_EQ(j->members[2].second.text, "3");
  EXPECT_EQ(j->find("b")->text, "1");
  EXPECT_EQ(j->find("c"), nullptr);
  EXPECT_EQ(writeJson(*j), R"({"b":1,"a":2,"b":3})");
}

TEST(Json, NumbersKeepTheirExactText) {
  const std::vector<std::string> numbers = {"0", "-0", "1.50", "1e400", "12345678901234567890123", "-2.5E-3"};
  for (const auto& n : numbers) {
    auto j = parseJson("[" + n + "]");
    ASSERT_TRUE(j) << n;
    EXPECT_EQ(j->items[0].text, n);
    EXPECT_EQ(writeJson(*j), "[" + n + "]");
  }
  EXPECT_EQ(parseJson("[2.5]")->items[0].asRoundedInt(), 2);  // half to even
  EXPECT_EQ(parseJson("[3.5]")->items[0].asRoundedInt(), 4);
  EXPECT_EQ(parseJson("[-7]")->items[0].asRoundedInt(), -7);
}

TEST(Json, StringsHoldAnyBytes) {
  auto j = parseJson("[\"\xff\xfe caf\xc3\xa9 \\u00e9\\ud83d\\ude00\\n\\\"\\/\"]");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->items[0].text, "\xff\xfe caf\xc3\xa9 \xc3\xa9\xf0\x9f\x98\x80\n\"/");
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  std::string written = writeJson(Json::array({Json::ofString(bytes)}));
  auto back = parseJson(written);
  ASSERT_TRUE(back) << written;
  EXPECT_EQ(back->items[0].text, bytes);
}

TEST(Json, StrictAboutTheWholeText) {
  const std::vector<std::string> refused = {" {}", "\n{}", "1", "\"s\"", "true", "{}x", "{} {}", "{",
                                            "{\"a\"}", "[1,]", "[01]", "[1.]", "{'a':1}", "[\"\x01\"]", ""};
  for (const auto& t : refused) EXPECT_FALSE(parseJson(t).has_value()) << t;
  EXPECT_TRUE(parseJson("{}\n").has_value());
  EXPECT_TRUE(parseJson("[ 1 , {\"a\" : [ ] } ]").has_value());
  EXPECT_THROW(parseJsonOrThrow("x"), JsonError);
  EXPECT_TRUE(parseJsonValue("\"s\"").has_value());
}

// Hostile texts with the reader's limit: 512 containers open at one time.
TEST(Json, NestingIsBoundedAt512) {
  auto nested = [](size_t depth, const std::string& inner) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += i % 2 ? "{\"k\":" : "[";
    s += inner;
    for (size_t i = depth; i-- > 0;) s += i % 2 ? "}" : "]";
    return s;
  };
  EXPECT_TRUE(parseJson(nested(512, "1")).has_value());
  EXPECT_TRUE(parseJson(nested(511, "[]")).has_value());
  EXPECT_FALSE(parseJson(nested(512, "[]")).has_value());
  EXPECT_FALSE(parseJson(nested(513, "1")).has_value());
  EXPECT_FALSE(parseJson(nested(200000, "1")).has_value());
  EXPECT_FALSE(parseJson(std::string(200000, '[')).has_value());
  EXPECT_FALSE(parseJsonValue(std::string(200000, '[')).has_value());
  try {
    parseJsonOrThrow(std::string(600, '['));
    FAIL() << "no failure";
  } catch (const JsonError& e) {
    EXPECT_EQ(std::string(e.what()), "JSON error at offset 512: nested too deeply");
  }
}

TEST(Json, WritesCompactly) {
  Json v = Json::object({{"name", Json::ofString("a\"b")},
                         {"n", Json::ofInt(-3)},
                         {"l", Json::array({Json::ofBool(true), Json::null()})}});
  EXPECT_EQ(writeJson(v), R"({"name":"a\"b","n":-3,"l":[true,null]})");
}

}  // namespace
}  // namespace brackwen
