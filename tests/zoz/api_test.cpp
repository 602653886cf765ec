/*
 * Checks how the game's status text is fetched, accepted and turned into fields and inventory
 * pairs. The tests replace hooks of a test ref: getstatus supplies a status text to the readers,
 * and apifetch supplies an answer with its final address to the fetchers. The last test joins both
 * hooks to a fake game server, so one call runs the whole path. A failure to get the status comes
 * out of the first call, while a bad field or pair raises only when its own accessor runs.
 */
#include "zoz/api.hpp"

#include <gtest/gtest.h>

#include "support/fake_game_server.hpp"
#include "support/test_ref.hpp"
#include "util/output.hpp"
#include "zoz/http.hpp"
#include "zoz/network.hpp"
#include "zoz/text_logs.hpp"
#include "zoz/util.hpp"

namespace brackwen {
namespace {

using testing::FakeAnswer;
using testing::FakeCharacter;
using testing::FakeGameServer;

// The text is captured by value, so the hook gives the same answer on each call, even after this
// function has returned.
RefType refWithStatus(std::string statusText) {
  RefType ref = testing::makeTestRef();
  ref.processingstuff.getstatus = [statusText](const RefType&) { return statusText; };
  return ref;
}

// The members go in as raw JSON, so the caller writes the quotes and commas; an empty string gives
// an empty status object.
std::string status(std::string members) { return "{\"status\":{" + members + "},\"inventory\":{}}"; }

// Gives the text of whatever exception f raises, or an empty string if it raises none. The prefix
// lets a test tell a ConnectionException from another exception with the same words.
template <class F>
std::string failureOf(F&& f) {
  try {
    f();
    return "";
  } catch (const ConnectionException& e) {
    return std::string("ConnectionException: ") + e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Every pair of the inventory used; the first failure raises.
std::vector<std::pair<int64_t, int64_t>> countsOf(const RefType& ref) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& pair : getInventoryCounts(ref)) out.push_back(pair.get());
  return out;
}

TEST(ApiInfo, FieldsAreReadOneByOne) {
  ApiInfo info = getApiInfo(refWithStatus(
      status("\"name\":\"Tester\",\"turnsplayed\":\"123\",\"ascensions\":0,\"daysthisrun\":2.5,\"pwd\":\"abc\",\"x\":[]")));
  EXPECT_EQ(info.name(), "Tester");
  EXPECT_EQ(info.turnsplayed(), 123);
  EXPECT_EQ(info.ascensions(), 1) << "the run in progress: the game's count plus one";
  EXPECT_EQ(info.daysthisrun(), 2) << "a half goes to the even neighbour";
  EXPECT_EQ(info.pwd(), "abc");
  EXPECT_EQ(getCharName(refWithStatus(status("\"name\":\"Other\""))), "Other");

  struct Case {
    std::string members;
    int64_t turns;
  };
  // 3.5 lies halfway between 3 and 4 and goes to the even 4, just as 2.5 gave 2 above.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so whole numbers must not pass
  // through one.
  for (const Case& c : {Case{"\"turnsplayed\":123", 123}, Case{"\"turnsplayed\":3.5", 4},
                        Case{"\"turnsplayed\":9007199254740993", 9007199254740993}, Case{"\"turnsplayed\":\" 7\"", 7}})
    EXPECT_EQ(getApiInfo(refWithStatus(status(c.members))).turnsplayed(), c.turns) << c.members;

  // A bad field fails only where it is used.
  ApiInfo bad = getApiInfo(
      refWithStatus(status("\"name\":5,\"turnsplayed\":\"12a\",\"ascensions\":null,\"daysthisrun\":true,\"pwd\":\"p\"")));
  EXPECT_THROW(bad.name(), UserError);
  EXPECT_THROW(bad.turnsplayed(), UserError);
  EXPECT_THROW(bad.ascensions(), UserError);
  EXPECT_THROW(bad.daysthisrun(), UserError);
  EXPECT_EQ(bad.pwd(), "p");
  EXPECT_THROW(getApiInfo(refWithStatus(status("\"pwd\":\"p\""))).name(), UserError) << "a missing member";

  // The four texts are no JSON, no object, a status that is no object, and no status at all.
  // getApiInfo is called outside EXPECT_THROW: it must accept them all and leave the error to the
  // accessors.
  for (const char* broken : {"<html>", "[1]", "{\"status\":[]}", "{\"inventory\":{}}"}) {
    ApiInfo none = getApiInfo(refWithStatus(broken));
    EXPECT_THROW(none.name(), UserError) << broken;
    EXPECT_THROW(none.pwd(), UserError) << broken;
  }
}

// Numbers the program cannot count in 64 bits fail the field with a clear
// error, without undefined arithmetic; the other fields still read.
TEST(ApiInfo, NumbersOutsideTheCountableRangeFail) {
  const std::string range = "is out of range: the program counts from -9223372036854775808 to 9223372036854775807";
  struct Case {
    std::string value;
    std::string error;  // empty: reads as `turns`
    int64_t turns = 0;
  };
  // The rows step over both ends of the range: 9223372036854775807 is 2^63 - 1 and fits, one more
  // does not, whether bare or quoted. The rows of 100000 characters must end in the same short
  // errors, including the one with deeply nested parentheses.
  const std::vector<Case> cases = {
      {"9223372036854775807", "", INT64_MAX},
      {"-9223372036854775808", "", INT64_MIN},
      {"\"9223372036854775807\"", "", INT64_MAX},
      {"9.2e18", "", 9200000000000000000},
      {"9223372036854775808", range},
      {"-9223372036854775809", range},
      {"\"9223372036854775808\"", range},
      {"\" - 99999999999999999999\"", range},
      {"1e19", range},
      {"9223372036854775807.0", range},  // the nearest double is 2^63
      {"-1e400", range},
      {"[" + std::string(100000, '9') + "]", "is not a number"},
      {std::string(100000, '9'), range},
      {"\"0x8000000000000000\"", "is not a number"},
      {"\"" + std::string(100000, '(') + "1\"", "is not a number"},
  };
  for (const auto& c : cases) {
    ApiInfo info = getApiInfo(refWithStatus(status("\"name\":\"n\",\"turnsplayed\":" + c.value)));
    // Cut to 40 characters, since some values are 100000 characters long.
    SCOPED_TRACE(c.value.substr(0, 40));
    if (c.error.empty()) {
      EXPECT_EQ(info.turnsplayed(), c.turns);
    } else {
      EXPECT_EQ(failureOf([&] { info.turnsplayed(); }), "user error (status member \"turnsplayed\" " + c.error + ")");
    }
    EXPECT_EQ(info.name(), "n");
  }

  // The accessor adds one for the run in progress, so 9223372036854775806 is the largest count it
  // can take: it gives exactly INT64_MAX. One more would overflow in the addition and gets an
  // error text of its own.
  EXPECT_EQ(getApiInfo(refWithStatus(status("\"ascensions\":9223372036854775806"))).ascensions(), INT64_MAX);
  for (const char* most : {"9223372036854775807", "\"9223372036854775807\""}) {
    ApiInfo info = getApiInfo(refWithStatus(status("\"ascensions\":" + std::string(most) + ",\"pwd\":\"p\"")));
    EXPECT_EQ(failureOf([&] { info.ascensions(); }),
              "user error (status member \"ascensions\" is out of range: the program counts up to "
              "9223372036854775806 completed ascensions)");
    EXPECT_EQ(info.pwd(), "p");
  }
  EXPECT_EQ(failureOf([] { getApiInfo(refWithStatus(status("\"daysthisrun\":-1e19"))).daysthisrun(); }),
            "user error (status member \"daysthisrun\" " + range + ")");
}

// Here the hook itself throws, so the exception must leave the first call. If getApiInfo put off
// asking for the status, the first check would fail.
TEST(ApiInfo, StatusFailuresPassAtOnce) {
  RefType ref = testing::makeTestRef();
  ref.processingstuff.getstatus = [](const RefType&) -> std::string { throw NotLoggedInException(); };
  EXPECT_THROW(getApiInfo(ref), NotLoggedInException);
  EXPECT_THROW(getInventoryCounts(ref), NotLoggedInException);
  EXPECT_THROW(getStatusJson(ref), NotLoggedInException);
}

TEST(ApiStatus, MembersAndInventoryPairs) {
  // The name 641 comes twice, with 5 and with 9. The result keeps three pairs in the order
  // written, yet both 641 pairs carry 5.
  RefType ref = refWithStatus("{\"status\":{\"name\":\"T\"},\"inventory\":{\"641\":\"5\",\"1\":2,\"641\":9}}");
  EXPECT_EQ(getStatusJson(ref), Json::object({{"name", Json::ofString("T")}}));
  EXPECT_TRUE(getInventoryJson(ref).isObject());
  EXPECT_EQ(countsOf(ref), (std::vector<std::pair<int64_t, int64_t>>{{641, 5}, {1, 2}, {641, 5}}))
      << "a repeated name takes the first member's count";
  EXPECT_TRUE(getInventoryCounts(refWithStatus(status(""))).empty());

  // These texts have no status member, which reading the inventory does not need.
  EXPECT_THROW(countsOf(refWithStatus("{\"inventory\":{\"641\":null}}")), UserError);
  EXPECT_EQ(failureOf([] { countsOf(refWithStatus("{\"inventory\":{\"x1\":1}}")); }),
            "user error (read_e error: for type Maybe Integer: (\"x1\",Nothing))");
  // An array in place of the inventory object fails in getInventoryCounts itself, before there is
  // a pair to use.
  EXPECT_THROW(getInventoryCounts(refWithStatus("{\"inventory\":[]}")), UserError);
  EXPECT_THROW(getStatusJson(refWithStatus("{\"inventory\":{}}")), UserError);
  // The inventory is a valid object here; the line break before the opening brace is enough to
  // refuse the text.
  EXPECT_THROW(getInventoryJson(refWithStatus("\n{\"inventory\":{}}")), UserError);
}

TEST(ApiStatus, ABadInventoryPairFailsOnlyWhereItIsUsed) {
  // Good pairs stand at both ends, so a bad one between them must neither stop the list nor shift
  // the pairs after it.
  RefType ref = refWithStatus("{\"inventory\":{\"641\":\"5\",\"x1\":1,\"2\":null,\"3\":\"4x\",\"7\":8}}");
  std::vector<InventoryPair> pairs = getInventoryCounts(ref);
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[0].get(), (std::pair<int64_t, int64_t>{641, 5}));
  EXPECT_EQ(failureOf([&] { pairs[1].get(); }), "user error (read_e error: for type Maybe Integer: (\"x1\",Nothing))");
  EXPECT_THROW(pairs[2].get(), UserError);
  EXPECT_THROW(pairs[3].get(), UserError);
  EXPECT_THROW(pairs[3].get(), UserError) << "each time it is used";
  EXPECT_EQ(pairs[4].get(), (std::pair<int64_t, int64_t>{7, 8}));
}

// A ref whose API fetch answers with the given text from the given final URI.
RefType refAnsweringApi(std::string text, std::string finalUri, std::vector<std::string>* asked) {
  RefType ref = testing::makeTestRef();
  // Captures text, finalUri and the pointer by value. The vector behind asked must therefore
  // outlive the ref, while the two strings need not.
  ref.processingstuff.apifetch = [=](const RefType&, const Uri& u, const OptParams&, std::function<void()>,
                                     std::function<void()>) {
    asked->push_back(u.text());
    // The result is already there when the hook returns, so the fetchers never wait in these
    // tests.
    return util::Waiting<FetchResult>::ofValue(FetchResult{text, mkuri(finalUri), {}});
  };
  return ref;
}

TEST(ApiStatus, FetchingIsStrictAboutTheAnswer) {
  std::vector<std::string> asked;
  // The blank at the end is accepted and comes back unchanged, whereas a line break at the start
  // is refused below.
  std::string ok = "{\"status\":{},\"inventory\":{}} ";
  EXPECT_EQ(fetchApiStatus(refAnsweringApi(ok, "http://g/api.php", &asked)), ok);
  EXPECT_EQ(asked.back(), "/api.php?what=status,inventory&for=brackwen+2.27b+by+Orvane&format=json");

  for (std::string refused : {"<html>not json</html>", "[1,2]", "\n{\"status\":{}}"}) {
    OutputCapture out;
    EXPECT_EQ(failureOf([&] { fetchApiStatus(refAnsweringApi(refused, "http://g/api.php", &asked)); }),
              "ConnectionException: Error loading API, page returned: " + refused);
    EXPECT_EQ(out.text(), "API status,inventory returned:\n  ===\n\n" + refused + "\n\n  ===\n\n\n");
  }

  // An item may be an array, a form that fetchApiStatus refuses with [1,2] above. A negative id
  // goes into the query as it stands.
  EXPECT_EQ(fetchApiItem(-4, refAnsweringApi("[1]", "http://g/api.php", &asked)), Json::array({Json::ofNumber("1")}));
  EXPECT_EQ(asked.back(), "/api.php?what=item&for=brackwen+2.27b+by+Orvane&format=json&id=-4");
  OutputCapture out;
  EXPECT_THROW(fetchApiItem(1, refAnsweringApi("oops", "http://g/api.php", &asked)), ApiPageException);
  EXPECT_EQ(out.text(), "API item returned:\n  ===\n\noops\n\n  ===\n\n\n");
  // The text is a JSON object, but it came from /login.php. The final address decides here, and
  // gives NotLoggedInException rather than a page error.
  EXPECT_THROW(fetchApiStatus(refAnsweringApi("{}", "http://g/login.php", &asked)), NotLoggedInException);
}

TEST(ApiStatus, AnAnswerOfMegabytesIsPrintedAndRaisedByItsHead) {
  std::vector<std::string> asked;
  // 3 << 20 is 3145728 bytes; the opening tag adds 6 and the closing tag 7, which makes the
  // 3145741 named in the shortened text.
  const std::string page = "<html>" + std::string(3 << 20, 'x') + "</html>";
  const std::string head = page.substr(0, kDefaultPrintedStatusLimit) + "... (3145741 bytes in all)";
  OutputCapture out;
  try {
    fetchApiStatus(refAnsweringApi(page, "http://g/api.php", &asked));
    ADD_FAILURE();
  } catch (const ApiPageException& e) {
    EXPECT_EQ(std::string(e.what()), "Error loading API, page returned: " + head);
    EXPECT_EQ(e.pageText(), page) << "the exception keeps the whole page";
  }
  EXPECT_EQ(out.text(), "API status,inventory returned:\n  ===\n\n" + head + "\n\n  ===\n\n\n");
  // Cleared so that the next comparison sees only what fetchApiItem prints.
  out.clear();
  EXPECT_THROW(fetchApiItem(1, refAnsweringApi(page, "http://g/api.php", &asked)), ApiPageException);
  EXPECT_EQ(out.text(), "API item returned:\n  ===\n\n" + head + "\n\n  ===\n\n\n");
}

TEST(ApiStatus, AgainstTheFakeGameServer) {
  FakeGameServer server;
  FakeCharacter character;
  character.name = "Fake Hero";
  server.setCharacter(character, "PHPSESSID=good");
  auto chan = connChanWorker(server.url());
  // Builds a ref for one cookie. getstatus calls fetchApiStatus, which goes through apifetch and
  // fetchPagePiped to the server; both hooks use the ref they are handed, so each ref sends its
  // own cookie. All refs share one connection channel.
  auto refFor = [&](std::string cookie) {
    RefType ref = testing::makeTestRef(ConnectionType{cookie, "ua", mkuri(server.url()), chan, {}});
    ref.processingstuff.apifetch = [](const RefType& r, const Uri& u, const OptParams& p, std::function<void()> a,
                                      std::function<void()> b) {
      return fetchPagePiped(r, u, p, connectionValues(getConnection(r)), a, b);
    };
    ref.processingstuff.getstatus = [](const RefType& r) { return fetchApiStatus(r); };
    return ref;
  };
  RefType good = refFor("PHPSESSID=good");
  EXPECT_EQ(fetchApiStatus(good), character.statusJson());
  ApiInfo info = getApiInfo(good);
  EXPECT_EQ(info.name(), "Fake Hero");
  EXPECT_EQ(info.ascensions(), 6);
  EXPECT_EQ(countsOf(good), (std::vector<std::pair<int64_t, int64_t>>{{641, 5}, {1, 2}}));
  EXPECT_TRUE(fetchApiItem(1, good).isObject());
  EXPECT_THROW(fetchApiStatus(refFor("PHPSESSID=stale")), NotLoggedInException);
}

}  // namespace
}  // namespace brackwen
