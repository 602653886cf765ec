#include "zoz/value_text.hpp"

#include <gtest/gtest.h>

#include "zoz/util.hpp"

namespace brackwen {
namespace {

struct TextCase {
  std::string text;
  std::string written;
};

TEST(ValueTextWrite, TextsEscapeEachClassOfCharacter) {
  const std::vector<TextCase> cases = {
      {"", R"("")"},
      {"plain text, with 'quotes' ~", R"("plain text, with 'quotes' ~")"},
      {"say \"hi\"\n", R"("say \"hi\"\n")"},
      {"\\n", R"("\\n")"},
      {"\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
      {std::string("\0\x01\x02\x03\x04\x05\x06", 7), R"("\NUL\SOH\STX\ETX\EOT\ENQ\ACK")"},
      {"\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17", R"("\SO\SI\DLE\DC1\DC2\DC3\DC4\NAK\SYN\ETB")"},
      {"\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f", R"("\CAN\EM\SUB\ESC\FS\GS\RS\US")"},
      {"\x7f" "1", R"("\DEL1")"},
      {"\xc8" "1", R"("\200\&1")"},
      {"1\xc8" "5", R"("1\200\&5")"},
      {"\xe9x", R"("\233x")"},
      {"\xc3\xa9", R"("\195\169")"},
      {"\x0eH", R"("\SO\&H")"},
      {"\x0eI", R"("\SOI")"},
      {"\x01H", R"("\SOHH")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vt::show(c.text), c.written) << c.written;
    EXPECT_EQ(maybeRead<std::string>(c.written), c.text) << c.written;
  }
}

TEST(ValueTextWrite, EveryByteIsEscapedInsideALongRunAtEveryAlignment) {
  for (int c = 0; c < 256; ++c) {
    // The byte's own written form, from a text too short for the long-run scan.
    std::string alone = vt::show(std::string(1, static_cast<char>(c)));
    std::string escaped = alone.substr(1, alone.size() - 2);
    for (size_t before = 0; before < 17; ++before) {
      std::string text = std::string(before, 'a') + static_cast<char>(c) + std::string(20, 'z');
      EXPECT_EQ(vt::show(text), "\"" + std::string(before, 'a') + escaped + std::string(20, 'z') + "\"")
          << "byte " << c << " after " << before;
    }
  }
}

TEST(ValueTextWrite, CompoundValues) {
  EXPECT_EQ(vt::show(Params{{"a", "1"}, {"b", "2"}}), R"([("a","1"),("b","2")])");
  EXPECT_EQ(vt::show(Params{}), "[]");
  EXPECT_EQ(vt::show(std::vector<int>{-1, 2}), "[-1,2]");
  EXPECT_EQ(vt::show(std::make_tuple(std::string("time"), 3, std::string("x"))), R"(("time",3,"x"))");
  EXPECT_EQ(vt::show(OptParams{}), "Nothing");
  EXPECT_EQ(vt::show(OptParams{Params{}}), "Just []");
  EXPECT_EQ(vt::show(OptParams{Params{{"a", "1"}}}), R"(Just [("a","1")])");
  EXPECT_EQ(vt::show(std::optional<int>(-3)), "Just (-3)");
  EXPECT_EQ(vt::show(std::optional<int>(3)), "Just 3");
  EXPECT_EQ(vt::show(std::optional<std::string>("x")), R"(Just "x")");
  EXPECT_EQ(vt::show(std::optional<std::optional<int>>(std::optional<int>(1))), "Just (Just 1)");
  EXPECT_EQ(vt::show(std::optional<std::optional<int>>(std::optional<int>())), "Just Nothing");
  EXPECT_EQ(vt::show(StateMap{}), "fromList []");
  EXPECT_EQ(vt::show(std::optional<StateMap>(StateMap{})), "Just (fromList [])");
  // Keys in byte order: "B" before "a", a prefix first, bytes above 127 last.
  EXPECT_EQ(vt::show(StateMap{{"a", "1"}, {"B", "2"}, {"ab", "3"}, {"\xe9", "4"}}),
            R"(fromList [("B","2"),("a","1"),("ab","3"),("\233","4")])");
}

TEST(ValueTextWrite, StateIsATupleOfFiveMaps) {
  State s;
  s.session["character"] = "Zed";
  s.day["n"] = "1";
  const std::string inside = R"(fromList [],fromList [("character","Zed")],fromList [],fromList [],fromList [("n","1")])";
  EXPECT_EQ(vt::show(s), "(" + inside + ")");
  EXPECT_EQ(vt::show(std::optional<State>(s)), "Just (" + inside + ")");
  EXPECT_EQ(vt::show(std::optional<State>()), "Nothing");
  EXPECT_EQ(maybeRead<std::optional<State>>(vt::show(std::optional<State>(s))), std::optional<State>(s));
}

TEST(ValueTextWrite, UrisAndDateTimesStandBare) {
  EXPECT_EQ(vt::show(mkuri("/main.php?which=3")), "/main.php?which=3");
  EXPECT_EQ(vt::show(mkuri("http://user:secret@host:8080/p?q#f")), "http://user:...@host:8080/p?q#f");
  EXPECT_EQ(vt::show(mkuri("http://user@host/p")), "http://user@host/p");
  // Inside a text the written URI is quoted like any other text.
  EXPECT_EQ(vt::show(std::make_pair(std::string("url"), vt::show(mkuri("/a.php?x=1")))),
            R"(("url","/a.php?x=1"))");

  using namespace std::chrono;
  WallTime t = sys_days{2011y / 6 / 1} + 7h + 5min + 7s + microseconds(123400);
  EXPECT_EQ(vt::show(DateTime::utc(t)), "2011-06-01 07:05:07.1234 UTC");
  EXPECT_EQ(vt::show(DateTime{t, 7200, "CEST"}), "2011-06-01 09:05:07.1234 CEST");
  EXPECT_EQ(vt::show(DateTime{sys_days{2026y / 12 / 19} + 16h + 18s, 0, "UTC"}), "2026-12-19 16:00:18 UTC");
  EXPECT_EQ(vt::show(DateTime{t, -(3 * 3600 + 1800), ""}), "2011-06-01 03:35:07.1234 -0330");
  EXPECT_EQ(vt::show(DateTime{t, 5 * 3600 + 2700, ""}), "2011-06-01 12:50:07.1234 +0545");
}

TEST(ValueTextRead, ToleratesWhiteSpaceParenthesesAndOtherEscapes) {
  EXPECT_EQ(maybeRead<int>("  42"), 42);
  EXPECT_EQ(maybeRead<int>("42"), 42);
  EXPECT_EQ(maybeRead<int>("(-3)"), -3);
  EXPECT_EQ(maybeRead<int>("((7))"), 7);
  EXPECT_EQ(maybeRead<int>("- 3"), -3);
  EXPECT_EQ(maybeRead<int>("0x1F"), 31);
  EXPECT_EQ(maybeRead<int>("0o17"), 15);
  EXPECT_EQ(maybeRead<std::vector<int>>("[ -1 , (2) ]"), (std::vector<int>{-1, 2}));
  EXPECT_EQ(maybeRead<Params>(" [ ( \"a\" , \"b\" ) ,(\"c\",\"d\")]"), (Params{{"a", "b"}, {"c", "d"}}));
  EXPECT_EQ(maybeRead<Params>("[((\"a\",\"b\"))]"), (Params{{"a", "b"}}));
  EXPECT_EQ(maybeRead<OptParams>("Just[]"), OptParams{Params{}});
  EXPECT_EQ(maybeRead<OptParams>("(Just ([]))"), OptParams{Params{}});
  EXPECT_EQ(maybeRead<std::optional<int>>("Just (-3)"), std::optional<int>(-3));
  EXPECT_EQ(maybeRead<StateMap>("fromList[(\"b\",\"1\"),(\"a\",\"2\"),(\"b\",\"3\")]"),
            (StateMap{{"a", "2"}, {"b", "3"}}));  // any order, the later duplicate wins

  const std::vector<std::pair<std::string, std::string>> escapes = {
      {R"("\'")", "'"},
      {R"("\x41\o102\67")", "ABC"},
      {R"("\^@\^A\^Z\^[\^\\^]\^^\^_")", std::string("\0\x01\x1a\x1b\x1c\x1d\x1e\x1f", 8)},
      {R"("a\&b")", "ab"},
      {"\"a\\  \n\t \\b\"", "ab"},
      {R"("\SOH")", "\x01"},
      {R"("\SO\&H")", "\x0eH"},
      {R"("\SP\DEL")", " \x7f"},
      {"\"raw\nline\x01\"", "raw\nline\x01"},
      {R"("\1234")", "\xd3\x92"},       // a code above 255 becomes its UTF-8 bytes
      {R"("\1114111")", "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& [written, text] : escapes) EXPECT_EQ(maybeRead<std::string>(written), text) << written;
}

TEST(ValueTextRead, RefusesWhatIsNotExactlyOneValue) {
  const std::vector<std::string> ints = {"42 ", "42\n", "4 2", "", "x", "1.5", "1e3", "--1", "99999999999", "(1"};
  for (const auto& s : ints) EXPECT_FALSE(maybeRead<int>(s).has_value()) << s;
  const std::vector<std::string> texts = {R"("a)",   R"("\q")", R"("\xZ")", R"("\1114112")",
                                          R"("a" )", R"("\BEL")", R"("a"")", "a"};
  for (const auto& s : texts) EXPECT_FALSE(maybeRead<std::string>(s).has_value()) << s;
  const std::vector<std::string> others = {"[(\"a\",\"b\")]\n", "[(\"a\",\"b\"),]", "[(\"a\")]", "Justx"};
  for (const auto& s : others) EXPECT_FALSE(maybeRead<Params>(s).has_value()) << s;
  EXPECT_FALSE(maybeRead<OptParams>("Justx").has_value());
  EXPECT_FALSE(maybeRead<OptParams>("Nothing ").has_value());
  EXPECT_FALSE(maybeRead<uint8_t>("256").has_value());
  EXPECT_EQ(maybeRead<int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(maybeRead<int64_t>("9223372036854775808").has_value());
}

std::string repeat(const std::string& piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Parentheses around a value, k deep.
std::string wrapped(const std::string& value, size_t k) { return repeat("(", k) + value + repeat(")", k); }

using Pair = std::pair<std::string, std::string>;
using NestedPair = std::pair<std::pair<int, int>, int>;

// Hostile texts for the reader, with its limit: brackets may be open 512 deep
// at one time; deeper input does not read, and nothing exhausts the stack.
TEST(ValueTextRead, NestingIsBoundedAt512) {
  const size_t limit = vt::Reader::kMaxDepth;
  ASSERT_EQ(limit, 512u);
  EXPECT_EQ(maybeRead<int>(wrapped("7", limit)), 7);
  EXPECT_FALSE(maybeRead<int>(wrapped("7", limit + 1)).has_value());
  EXPECT_EQ(maybeRead<Pair>(wrapped(R"(("a","b"))", limit - 1)), Pair("a", "b"));
  EXPECT_FALSE(maybeRead<Pair>(wrapped(R"(("a","b"))", limit)).has_value());
  // The list's bracket counts: [ + 510 wrappers + the pair's own ( = 512.
  EXPECT_EQ(maybeRead<Params>("[" + wrapped(R"(("a","b"))", limit - 2) + "]"), (Params{{"a", "b"}}));
  EXPECT_FALSE(maybeRead<Params>("[" + wrapped(R"(("a","b"))", limit - 1) + "]").has_value());
  EXPECT_EQ(maybeRead<NestedPair>(wrapped("(" + wrapped("(1,2)", limit - 2) + ",3)", 0)), NestedPair({1, 2}, 3));
  EXPECT_FALSE(maybeRead<NestedPair>("(" + wrapped("(1,2)", limit - 1) + ",3)").has_value());

  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> hostile = {
      {"200,000 ( before an integer", repeat("(", 200000) + "1"},
      {"200,000 ( before a pair", repeat("(", 200000) + R"(("a","b"))"},
      {"200,000 balanced ( around a pair", wrapped(R"(("a","b"))", 200000)},
      {"200,000 [ in a list", "[" + repeat("[", 200000)},
      {"(( pairs never closed", repeat("((\"a\",", 50000)},
      {"a text never closed", "[(\"" + repeat("(", 200000)},
      {"a list of wrapped pairs, one too deep", "[" + repeat(wrapped(R"(("a","b"))", 2) + ",", 1000) +
                                                    wrapped(R"(("a","b"))", 600) + "]"},
  };
  for (const auto& c : hostile) {
    EXPECT_FALSE(maybeRead<int>(c.text).has_value()) << c.name;
    EXPECT_FALSE(maybeRead<Pair>(c.text).has_value()) << c.name;
    EXPECT_FALSE(maybeRead<Params>(c.text).has_value()) << c.name;
    EXPECT_FALSE(maybeRead<std::optional<State>>(c.text).has_value()) << c.name;
  }
}

// Deciding ahead whether "(" wraps a tuple or is its own must give the same
// readings as trying both would.
TEST(ValueTextRead, ParenthesesAroundTuplesAndTheirElements) {
  EXPECT_EQ(maybeRead<Pair>(R"x(( ( "a" ) , ( ( "b" ) ) ))x"), Pair("a", "b"));
  EXPECT_EQ(maybeRead<Pair>(R"x(((("(,)",")("))))x"), Pair("(,)", ")("));
  EXPECT_EQ(maybeRead<Pair>(R"x((("\"),(\"","x")))x"), Pair("\"),(\"", "x"));
  EXPECT_EQ(maybeRead<NestedPair>("(((1,2)),3)"), NestedPair({1, 2}, 3));
  EXPECT_EQ(maybeRead<NestedPair>("((((1),(2)),(3)))"), NestedPair({1, 2}, 3));
  EXPECT_EQ(maybeRead<NestedPair>("( ( ( -1 , 2 ) ) , ( - 3 ) )"), NestedPair({-1, 2}, -3));
  EXPECT_EQ(maybeRead<std::vector<NestedPair>>("[((1,2),3),(((4,5),6))]"),
            (std::vector<NestedPair>{{{1, 2}, 3}, {{4, 5}, 6}}));
  EXPECT_EQ(maybeRead<std::optional<Pair>>(R"x(Just (("a","b")))x"), Pair("a", "b"));
  EXPECT_EQ(maybeRead<std::optional<NestedPair>>("(Just ((1,2),3))"), NestedPair({1, 2}, 3));
  for (std::string bad : {"((1,2)", "((1,2),3", "((1,2]),3)", "((1,2),3))", "(((1,2),3)", "(((1,2)),3]",
                          "((1,\"2),3)", "((1,2) 3)", "(()),3)"})
    EXPECT_FALSE(maybeRead<NestedPair>(bad).has_value()) << bad;
  State s;
  s.character["x"] = "(\"";
  EXPECT_EQ(maybeRead<std::optional<State>>("(Just ((" + vt::show(s) + ")))"), std::optional<State>(s));
}

TEST(ValueTextRead, ReadErrorNamesTheKindAndTheInput) {
  try {
    read_e<int>("12x");
    FAIL() << "no failure";
  } catch (const UserError& e) {
    EXPECT_EQ(e.message(), R"(read_e error: for type Maybe Int: ("12x",Nothing))");
    EXPECT_EQ(std::string(e.what()), R"(user error (read_e error: for type Maybe Int: ("12x",Nothing)))");
  }
  try {
    read_e<Params>("[\n");
    FAIL() << "no failure";
  } catch (const UserError& e) {
    EXPECT_EQ(e.message(), R"(read_e error: for type Maybe [(String,String)]: ("[\n",Nothing))");
  }
  EXPECT_EQ(read_e<int64_t>("-5"), -5);
}

TEST(ValueTextRead, EveryByteSurvivesARoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  all += "0H9\x0eH\xff" "0";
  std::string written = vt::show(all);
  for (char c : written) EXPECT_TRUE(c >= 32 && c < 127);
  EXPECT_EQ(maybeRead<std::string>(written), all);
  Params p{{all, "v"}, {"", all}};
  EXPECT_EQ(maybeRead<Params>(vt::show(p)), p);
}

}  // namespace
}  // namespace brackwen
