/*
 * Tests turning a request's state into a settings object for the server and applying such an
 * object to a request. Building writes the character, ascension and day maps as text, marked with
 * the name, ascension or day they belong to and stamped with the turn count. Applying compares the
 * stamp with the current count, then takes the three maps in that order until one does not fit,
 * and returns labels that tell how far it got. A malformed object or a bad session entry raises
 * UserError and leaves the state as it was.
 */
#include "state/settings.hpp"

#include <gtest/gtest.h>

#include "state/session_state.hpp"
#include "support/fake_databases.hpp"
#include "util/errors.hpp"
#include "util/output.hpp"
#include "zoz/api.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {
namespace {

using fakes::FakeDatabases;
using fakes::FakeSession;
using fakes::statusJson;
using Labels = std::vector<std::string>;

// The labels build up in steps: a fitting character gives the first two, a fitting ascension adds
// the third and a fitting day the fourth.
const Labels kAll{"account", "skills", "ascension flags", "day flags"};

// A request of Aria's session on day 3 of her 12th run, after 1234 turns,
// with the state a load gives and a value in every map.
class Settings : public ::testing::Test {
 protected:
  Settings() {
    state.request = {{"r", "request value"}};
    state.session = statusSessionMap(ApiInfo::fromStatusText(statusJson("Aria", 11, 3)));
    // A quote, a line feed and a letter of two UTF-8 bytes put the escaping of the map text to
    // work.
    state.character = {{"c", "quote \" and\nline"}, {"c2", "caf\xc3\xa9"}};
    state.ascension = {{"a", "2"}};
    state.day = {{"d", "3"}, {"fight.round", "1"}};
  }

  RefType loaded(const State& s) { return session.ref(s); }
  // Gives a copy of the request's current state. The request must have loaded state, as the
  // optional is dereferenced.
  static State now(const RefType& ref) { return *getStateRef(ref)->get(); }

  // A stored settings object from the text of each member (JSON texts).
  static Json stored(const std::string& character, const std::string& ascension, const std::string& day,
                     const std::string& timestamp = R"({"turnsplayed":"1234"})") {
    // The arguments are pasted in as JSON text, so a case can pass a member of the wrong shape.
    // The default stamp of 1234 equals the count most cases apply with, which is new enough to
    // load.
    return parseJsonOrThrow(R"({"character":)" + character + R"(,"ascension":)" + ascension + R"(,"day":)" + day +
                            R"(,"timestamp":)" + timestamp + "}");
  }

  fakes::TempDataDir dir;
  FakeDatabases dbs;
  FakeSession session{dbs, statusJson("Aria", 11, 3)};
  State state;
};

// These three fit the fixture's session (Aria, 12 and 12-3) but hold the value "stored", which
// tells a replaced map from one left alone.
const std::string kCharacter = R"({"name":"Aria","state":"fromList [(\"c\",\"stored\")]"})";
const std::string kAscension = R"({"ascension":"12","state":"fromList [(\"a\",\"stored\")]"})";
const std::string kDay = R"({"ascension-day":"12-3","state":"fromList [(\"d\",\"stored\")]"})";

TEST_F(Settings, TheBuiltObjectHoldsTheThreeMapsStampedWithTheTurnCount) {
  State s = state;
  s.session["ascension number"] = "012";  // written as a number: 12
  RefType ref = loaded(s);
  OutputCapture out;
  Json built = buildServerSettings(ref, 1240);
  // The values are escaped twice, first in the map text and then as a JSON string: a quote becomes
  // \" and then \\\". The two bytes of the accented letter, c3 and a9, are written in decimal as
  // 195 and 169.
  EXPECT_EQ(writeJson(built),
            R"({"character":{"name":"Aria","state":"fromList [(\"c\",\"quote \\\" and\\nline\"),(\"c2\",\"caf\\195\\169\")]"},)"
            R"("ascension":{"ascension":"12","state":"fromList [(\"a\",\"2\")]"},)"
            R"("day":{"ascension-day":"12-3","state":"fromList [(\"d\",\"3\"),(\"fight.round\",\"1\")]"},)"
            R"("timestamp":{"turnsplayed":"1240"}})");
  EXPECT_EQ(out.lines(), Labels{R"(new server settings timestamp: (1240,{"turnsplayed":"1240"}))"});
  EXPECT_EQ(writeJson(built).find("f00dface"), std::string::npos) << "the session map stays out";
  EXPECT_EQ(now(ref), s);
}

TEST_F(Settings, BuildThenApplyLoadsAllFourAndBringsTheMapsBack) {
  Json built = buildServerSettings(loaded(state), 1234);
  // Going through text and back tests the escaping in both directions.
  Json readBack = parseJsonOrThrow(writeJson(built));

  // Applied to the same state, the maps stay as they were.
  RefType same = loaded(state);
  EXPECT_EQ(applyServerSettings(same, readBack, 1234), kAll);
  EXPECT_EQ(now(same), state);

  // Applied to another machine's state, the three maps come back; the request
  // and session maps stay that machine's.
  State other = state;
  other.request = {{"r", "other"}};
  other.session["elsewhere"] = "1";
  other.character = {{"x", "1"}};
  other.ascension.clear();
  other.day = {{"y", "2"}};
  RefType elsewhere = loaded(other);
  OutputCapture out;
  EXPECT_EQ(applyServerSettings(elsewhere, readBack, 1234), kAll);
  EXPECT_EQ(out.lines(), (Labels{"loading character state", "loading ascension state", "loading day state"}));
  // The result mixes two states: the character, ascension and day maps that were built, with the
  // request and session maps that the receiving request already had.
  State expected = state;
  expected.request = other.request;
  expected.session = other.session;
  EXPECT_EQ(now(elsewhere), expected);
}

TEST_F(Settings, OnlySettingsAtLeastAsNewAsTheTurnCountLoad) {
  struct Case {
    int64_t current;
    Labels labels;
    Labels lines;
  };
  // The stored stamp is 1234. A current count of 1240 is past it, so nothing loads. An equal count
  // loads, and so does 1000, where the stored settings are ahead.
  const std::vector<Case> cases{
      {1240, {"Nothing"}, {"server settings are old (1234,1240)"}},
      {1234, kAll, {"loading character state", "loading ascension state", "loading day state"}},
      {1000, kAll, {"loading character state", "loading ascension state", "loading day state"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    RefType ref = loaded(state);
    OutputCapture out;
    EXPECT_EQ(applyServerSettings(ref, stored(kCharacter, kAscension, kDay), c.current), c.labels);
    EXPECT_EQ(out.lines(), c.lines);
    // The fixture's character map differs from the stored one, so it stays the same exactly when
    // nothing was loaded.
    EXPECT_EQ(now(ref).character == state.character, c.labels == Labels{"Nothing"});
  }

  RefType ref = loaded(state);
  OutputCapture out;
  // Without a timestamp the age cannot be judged, so the character member is passed over although
  // it would fit. This is not an error, whereas a timestamp that lacks its turn count is one.
  Json unstamped = parseJsonOrThrow(R"({"character":)" + kCharacter + "}");
  EXPECT_EQ(applyServerSettings(ref, unstamped, 1234), Labels{"Nothing"});
  EXPECT_EQ(out.lines(), Labels{"no turnsplayed timestamp for server settings"});
  EXPECT_EQ(now(ref), state);
}

TEST_F(Settings, StoredTurnCountsOfAnySizeCompareAsNumbers) {
  const Labels loads{"loading character state", "loading ascension state", "loading day state"};
  struct Case {
    std::string stamp;
    int64_t current;
    Labels lines;
  };
  // Stamps need not fit in 64 bits: 9223372036854775808 is one above INT64_MAX and counts as
  // newer, while the 21-digit negative is older even than INT64_MIN. Blanks are accepted before
  // the number and after its minus sign, and the message shows the value without them and without
  // leading zeros.
  const std::vector<Case> cases{
      {"123456789012345678901", INT64_MAX, loads},  // 20 digits and more: above every count
      {"00000000000000000000001234", 1234, loads},  // leading zeros: it fits
      {"9223372036854775807", INT64_MAX, loads},
      {"9223372036854775808", INT64_MAX, loads},
      {" -123456789012345678901", 5, {"server settings are old (-123456789012345678901,5)"}},
      {"- 0000123456789012345678901", INT64_MIN, {"server settings are old (-123456789012345678901,-9223372036854775808)"}},
      {"-9223372036854775808", INT64_MIN, loads},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    RefType ref = loaded(state);
    OutputCapture out;
    Labels labels = applyServerSettings(ref, stored(kCharacter, kAscension, kDay, R"({"turnsplayed":")" + c.stamp + "\"}"),
                                        c.current);
    EXPECT_EQ(out.lines(), c.lines);
    EXPECT_EQ(labels, c.lines == loads ? kAll : Labels{"Nothing"});
  }
  // These texts are refused for a trailing letter or blank, a second minus sign, a hexadecimal
  // prefix, or a minus sign with no digits after it.
  for (const char* bad : {"123456789012345678901x", "1234567890123456789012 ", "--123456789012345678901",
                          "0x123456789012345678901", "-"}) {
    SCOPED_TRACE(bad);
    RefType ref = loaded(state);
    try {
      applyServerSettings(ref, stored(kCharacter, kAscension, kDay, R"({"turnsplayed":")" + std::string(bad) + "\"}"), 0);
      ADD_FAILURE();
    } catch (const UserError& e) {
      // The message quotes the stored text as it came, trailing blank included.
      EXPECT_EQ(e.message(), "applyServerSettings: the stored turn count is not a whole number: " + vt::show(std::string(bad)));
    }
    EXPECT_EQ(now(ref), state);
  }
}

TEST_F(Settings, TheCharacterThenTheAscensionThenTheDayMustFit) {
  const std::string c = "loading character state", a = "loading ascension state", d = "loading day state";
  struct Case {
    std::string name;
    Json stored;
    Labels labels;
    Labels lines;
  };
  // A step prints its line before its check, so the step that does not fit still shows in the
  // output, and the steps after it do not run. The ascension is compared as a number, so 012
  // equals 12 and "twelve" does not match. The ascension-day is compared as text, so 12-03 is not
  // 12-3.
  const std::vector<Case> cases{
      {"another character", stored(R"({"name":"aria","state":"fromList []"})", kAscension, kDay), {"Nothing"}, {c}},
      {"another ascension", stored(kCharacter, R"({"ascension":"11","state":"fromList []"})", kDay),
       {"account", "skills"}, {c, a}},
      {"an ascension that is no number", stored(kCharacter, R"({"ascension":"twelve","state":"fromList []"})", kDay),
       {"account", "skills"}, {c, a}},
      {"012 is ascension 12", stored(kCharacter, R"({"ascension":"012","state":"fromList [(\"a\",\"stored\")]"})", kDay),
       kAll, {c, a, d}},
      {"12-03 is another day than 12-3",
       stored(kCharacter, kAscension, R"({"ascension-day":"12-03","state":"fromList []"})"),
       {"account", "skills", "ascension flags"}, {c, a, d}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RefType ref = loaded(state);
    OutputCapture out;
    EXPECT_EQ(applyServerSettings(ref, k.stored, 1234), k.labels);
    EXPECT_EQ(out.lines(), k.lines);
    // Exactly the maps named by the labels are the stored ones.
    State expected = state;
    // Two labels mean that the character map was replaced, three the ascension map as well, and
    // four all three maps. A later member that does not fit does not undo the maps already taken.
    if (k.labels.size() >= 2) expected.character = {{"c", "stored"}};
    if (k.labels.size() >= 3) expected.ascension = {{"a", "stored"}};
    if (k.labels.size() >= 4) expected.day = {{"d", "stored"}};
    EXPECT_EQ(now(ref), expected);
  }
}

TEST_F(Settings, AMalformedMemberAnywhereFailsTheWholeApplyWithNoMapReplaced) {
  // The map text is complete, but a line feed follows its closing bracket, and that must be
  // refused rather than skipped.
  const std::string badMap = R"({"ascension-day":"12-3","state":"fromList [(\"d\",\"x\")]\n"})";
  // The cases are applied with a current count of 0, so stamps such as 1 and 1234 are new enough
  // and do not end the apply early. Several have a good character, and some a good ascension too,
  // so replacing maps one by one before reading the rest would show up as a changed state.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"an array", R"([])"},
      {"a member that is no object", R"({"character":"Aria","timestamp":{"turnsplayed":"1234"}})"},
      {"a leaf that is no text", R"({"timestamp":{"turnsplayed":1234}})"},
      {"a leaf that is no text in a member no step reads", R"({"timestamp":{"turnsplayed":"1"},"extra":{"x":null}})"},
      {"a turn count that is no number", R"({"timestamp":{"turnsplayed":"12x"}})"},
      {"a turn count with a blank after it", R"({"timestamp":{"turnsplayed":"1234 "}})"},
      {"a timestamp without its turn count", R"({"timestamp":{}})"},
      {"no character", R"({"timestamp":{"turnsplayed":"1234"}})"},
      {"a character without its name", R"({"character":{"state":"fromList []"},"timestamp":{"turnsplayed":"1234"}})"},
      {"a character state that is no map",
       writeJson(stored(R"({"name":"Aria","state":"[(\"c\",\"1\")]"})", kAscension, kDay))},
      {"no ascension", R"({"character":)" + kCharacter + R"(,"day":)" + kDay + R"(,"timestamp":{"turnsplayed":"1"}})"},
      {"an ascension state that is no map",
       writeJson(stored(kCharacter, R"({"ascension":"12","state":"fromList [(\"a\""})", kDay))},
      {"no day", R"({"character":)" + kCharacter + R"(,"ascension":)" + kAscension + R"(,"timestamp":{"turnsplayed":"1"}})"},
      {"a day state with a line feed after it", writeJson(stored(kCharacter, kAscension, badMap))},
      {"a day without its ascension-day", writeJson(stored(kCharacter, kAscension, R"({"state":"fromList []"})"))},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    RefType ref = loaded(state);
    EXPECT_THROW(applyServerSettings(ref, parseJsonOrThrow(text), 0), UserError);
    // A member for another day ends the loading and keeps the earlier maps, but a malformed one
    // must leave every map untouched.
    EXPECT_EQ(now(ref), state);
  }
}

TEST_F(Settings, BothNeedLoadedStateWithTheSessionsCharacterAscensionAndDay) {
  Json good = stored(kCharacter, kAscension, kDay);
  // An empty optional removes the entry and a string replaces it. The numbers must be plain: 12a,
  // a 3 with blanks around it and an empty text are refused.
  const std::vector<std::pair<std::string, std::optional<std::string>>> breaks{
      {"character", std::nullopt}, {"ascension number", std::nullopt}, {"day", std::nullopt},
      {"ascension number", "12a"}, {"day", " 3 "}, {"day", ""},
  };
  for (const auto& [entry, value] : breaks) {
    SCOPED_TRACE(entry + " " + vt::show(value));
    State s = state;
    if (value) s.session[entry] = *value;
    else s.session.erase(entry);
    RefType ref = loaded(s);
    OutputCapture out;
    EXPECT_THROW(buildServerSettings(ref, 1234), UserError);
    EXPECT_THROW(applyServerSettings(ref, good, 1234), UserError);
    // The session entries are checked before the first message is printed, even when the stored
    // object is good.
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(now(ref), s);
  }
  // A request without loaded state is refused too, and applying settings must not create a state
  // for it.
  RefType unloaded = session.ref();
  EXPECT_THROW(buildServerSettings(unloaded, 1234), UserError);
  EXPECT_THROW(applyServerSettings(unloaded, good, 1234), UserError);
  EXPECT_FALSE(getStateRef(unloaded)->get());
}

}  // namespace
}  // namespace brackwen
