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

TEST(Json, ALoneSurrogateGoesBackAsItsEscapeAndPairsAsTheirCharacter) {
  struct Case {
    std::string json;     // the string as the game sends it
    std::string bytes;    // what the reader keeps
    std::string written;  // what the writer sends back
  };
  const std::vector<Case> cases{
      {R"("\ud800")", "\xed\xa0\x80", R"("\ud800")"},
      {R"("\uDFFF")", "\xed\xbf\xbf", R"("\udfff")"},
      {R"("a\ud800b")", "a\xed\xa0\x80" "b", R"("a\ud800b")"},
      {R"("\ud800\u0041")", "\xed\xa0\x80" "A", R"("\ud800A")"},
      {R"("\udc00\ud800")", "\xed\xb0\x80\xed\xa0\x80", R"("\udc00\ud800")"},  // low before high: no pair
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},       // a pair: its character
      {R"("\ud7ff\ue000")", "\xed\x9f\xbf\xee\x80\x80", "\"\xed\x9f\xbf\xee\x80\x80\""},  // next to the surrogates
      // The same bytes arriving raw are no UTF-8 either: written as the escape.
      {"\"\xed\xa0\x80\"", "\xed\xa0\x80", R"("\ud800")"},
      {"\"\xed\xa0\"", "\xed\xa0", "\"\xed\xa0\""},  // not a whole sequence: as it came
  };
  for (const auto& c : cases) {
    auto j = parseJsonValue(c.json);
    ASSERT_TRUE(j) << c.json;
    EXPECT_EQ(j->text, c.bytes) << c.json;
    std::string written = writeJson(*j);
    EXPECT_EQ(written, c.written) << c.json;
    EXPECT_EQ(parseJsonValue(written)->text, c.bytes) << c.json << ": reads back as the same bytes";
  }
  // Member names are texts too.
  EXPECT_EQ(writeJson(*parseJson(R"({"\ud800":1})")), R"({"\ud800":1})");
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
