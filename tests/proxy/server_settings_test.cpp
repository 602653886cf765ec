/*
 * Checks how settings are kept in the game's action bar, a JSON object that the fake game server
 * holds. A store fetches the bar, drops the old "brackwen state" members, appends a new one and
 * posts the whole text back; a load fetches the bar and puts the stored maps into the state of the
 * ref it was given. The tests reach these two by direct calls and through the proxy's logout,
 * which stores before it passes the logout on. Many checks read the fake server's record of
 * requests, so the order and number of fetches and posts matter.
 */
#include "proxy/server_settings.hpp"

#include <gmock/gmock.h>

#include "proxy/handler.hpp"
#include "proxy/request_setup.hpp"
#include "proxy/road_fixture.hpp"
#include "state/session_state.hpp"
#include "state/state_store.hpp"
#include "util/json.hpp"
#include "util/output.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {
namespace {

using namespace road_testing;
using Labels = std::vector<std::string>;

// The blanks are written as "+" because this is compared with the raw target; the post's "for"
// field is compared after form decoding and so has real blanks.
const std::string kFetch = "/actionbar.php?action=fetch&for=brackwen+2.27b+by+Orvane&format=json";

// The game's own members: exact number texts, escapes, duplicates, and two
// members of the program's name that a store replaces by one at the end.
const std::string kGameBar =
    R"({"pages":[["1",null],[]],"brackwen state":{"old":"1"},"n":1.0,"e":1E2,)"
    R"("big":123456789012345678901234567890,"s":"caf\u00e9 \"q\"\n","dup":1,"dup":2,)"
    R"("brackwen state":"again","last":{"x":[true,false]}})";

class ServerSettings : public RoadTest {
 protected:
  ServerSettings() {
    plainScripts();
    server.route("/logout.php", FakeAnswer::ok("<html>logged out</html>"));
    server.setActionBar(kGameBar);
    parts = programHandlerParts();
    parts.dataUpdate = [] {};
  }

  // A page request of the session, its state loaded.
  RefType request() { return loadState(serverRef(), mkuri("/main.php")); }
  // Needs a ref whose state is loaded, because the optional is dereferenced without a check. The
  // caller gets a copy, which later changes to the ref do not touch.
  State stateOf(const RefType& ref) { return *getStateRef(ref)->get(); }
  SavedState saved() { return session->sessionData().savedstate->get(); }

  // The requests other than the status ones, as method and target (the
  // logout's query left out: the intercept script's fetch may add a "?").
  std::vector<std::string> pageRequests() const {
    std::vector<std::string> out;
    for (const FakeRequest& r : server.requests())
      if (r.path != "/api.php") out.push_back(r.method + " " + (r.path == "/logout.php" ? r.path : r.target));
    return out;
  }
  // Gives a copy of the first POST on record, or nothing if none was sent, so tests can also use
  // it to show that no post went out.
  std::optional<FakeRequest> post() const {
    for (const FakeRequest& r : server.requests())
      if (r.method == "POST") return r;
    return std::nullopt;
  }

  HandlerParts parts;
};

TEST_F(ServerSettings, ALogoutStoresTheSettingsFirstThenGoesToTheGame) {
  {
    RefType ref = request();
    setState(ref, Scope::Character, "c", "kept \"here\"");
    setState(ref, Scope::Day, "d", "3");
    saveState(ref);
  }
  OutputCapture out;
  HttpResponse r = proxyHandlerWith(parts, mkuri("/logout.php"), std::nullopt, serverRef());
  EXPECT_EQ(r.body, "<html>logged out</html>");

  EXPECT_EQ(pageRequests(), (std::vector<std::string>{"GET " + kFetch, "POST /actionbar.php", "GET /logout.php"}));
  std::optional<FakeRequest> posting = post();
  ASSERT_TRUE(posting);
  auto fields = posting->formFields();
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"action", "set"}));
  EXPECT_EQ(fields[1], (std::pair<std::string, std::string>{"for", "brackwen 2.27b by Orvane"}));
  EXPECT_EQ(fields[2], (std::pair<std::string, std::string>{"format", "json"}));
  EXPECT_EQ(fields[3].first, "bar");
  const std::string& posted = fields[3].second;
  EXPECT_EQ(server.actionBar(), posted);
  EXPECT_TRUE(out.contains("stored settings on server (" + std::to_string(posted.size()) + " bytes.)"));
  EXPECT_TRUE(out.contains(R"(new server settings timestamp: (1234,{"turnsplayed":"1234"}))"));

  // The game's members come back as they were, in order; one "brackwen state" ends it.
  Json game = parseJsonOrThrow(kGameBar);
  // kGameBar has ten members, two of them named "brackwen state". With those erased eight are left
  // to expect, and the posted bar must have nine.
  std::erase_if(game.members, [](const Json::Member& m) { return m.first == "brackwen state"; });
  Json bar = parseJsonOrThrow(posted);
  ASSERT_EQ(bar.members.size(), game.members.size() + 1);
  EXPECT_EQ(std::vector<Json::Member>(bar.members.begin(), bar.members.end() - 1), game.members);
  // The text is compared too, so that number texts such as 1.0 and 1E2 are seen to stay as
  // written. If the new member were not found, substr would return the whole text and the
  // comparison would fail.
  EXPECT_EQ(posted.substr(0, posted.find(R"(,"brackwen state")")),
            R"({"pages":[["1",null],[]],"n":1.0,"e":1E2,"big":123456789012345678901234567890,)"
            R"("s":"caf)" "\xc3\xa9" R"( \"q\"\n","dup":1,"dup":2,"last":{"x":[true,false]})");
  const Json::Member& ours = bar.members.back();
  EXPECT_EQ(ours.first, "brackwen state");
  EXPECT_EQ(maybeRead<StateMap>(ours.second.find("character")->find("state")->text),
            (StateMap{{"c", "kept \"here\""}}));
  EXPECT_EQ(ours.second.find("day")->find("ascension-day")->text, "6-3");
  EXPECT_EQ(writeJson(*ours.second.find("timestamp")), R"({"turnsplayed":"1234"})");
  EXPECT_EQ(posted.find(character.pwd), std::string::npos) << "the session map stays out";
}

// Whether the text is UTF-8 (RFC 3629: no surrogates, nothing above U+10FFFF).
bool isUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence: 0xC3 >> 5 is 6, so two bytes. A stray
    // continuation byte such as 0xA9 matches no case and gives 0, which is refused below, as is a
    // sequence cut off by the end of the text.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // The mask keeps the payload bits of the lead byte. For 0xC3 0xA9: 0xC3 & 0x1F is 3, and (3 <<
    // 6) | 0x29 is 0xE9.
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The smallest code point that needs each length, indexed by n, so overlong forms are refused:
    // 0xC0 0x80 decodes to 0, below 0x80.
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || (cp >= 0xD800 && cp < 0xE000) || cp > 0x10FFFF) return false;
    i += n;
  }
  return true;
}

TEST_F(ServerSettings, ALoneSurrogateOfTheGamesGoesBackAsItCameAndThePostStaysUtf8) {
  // A whole surrogate pair can be written as the four bytes of its character, but a lone half has
  // no UTF-8 form, so it can only go back as its escape.
  server.setActionBar(R"({"lone":"x\ud800y","low":"\udfff","pair":"\ud83d\ude00","raw":"caf)" "\xc3\xa9" R"("})");
  std::string posted = storeSettingsOnServer(request());
  EXPECT_TRUE(isUtf8(posted)) << posted;
  EXPECT_EQ(posted.substr(0, posted.find(R"(,"brackwen state")")),
            R"({"lone":"x\ud800y","low":"\udfff","pair":")" "\xf0\x9f\x98\x80" R"(","raw":"caf)" "\xc3\xa9" R"(")");
  ASSERT_TRUE(post());
  EXPECT_EQ(post()->formFields().at(3).second, posted) << "the game gets that text";
}

TEST_F(ServerSettings, AStoreReadsBackThroughALoadOfTheSameTurnCount) {
  State before;
  {
    RefType ref = request();
    setState(ref, Scope::Character, "c", "1");
    setState(ref, Scope::Ascension, "a", "2");
    setState(ref, Scope::Day, "d", "3");
    before = stateOf(ref);
    storeSettingsOnServer(ref);
  }
  // Another machine: the same session key, none of the maps.
  RefType ref = request();
  // The extra day entry shows that a load replaces a map and does not merge into it: after a merge
  // "other" would be left and the comparison with after would fail.
  getStateRef(ref)->modify([](std::optional<State>& s) {
    s->character.clear();
    s->ascension.clear();
    s->day = {{"other", "x"}};
  });
  State after = before;
  after.request = stateOf(ref).request;
  OutputCapture out;
  EXPECT_EQ(loadSettingsFromServer(ref), R"(["account","skills","ascension flags","day flags"])");
  // The store's post is logged on its own thread, which may open the log database meanwhile.
  Labels lines = out.lines();
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("opening log db: "); });
  EXPECT_EQ(lines, (Labels{"loading character state", "loading ascension state", "loading day state"}));
  EXPECT_EQ(stateOf(ref), after);
  ASSERT_TRUE(saved());
  EXPECT_EQ(saved()->second, after) << "the loaded maps are saved";
  EXPECT_EQ(requestsTo("/actionbar.php"), 3) << "fetch, post, fetch";
}

TEST_F(ServerSettings, ALoadWithNothingStoredChangesNothing) {
  // A member named "brackwen" is not "brackwen state" and must count as nothing stored.
  server.setActionBar(R"({"pages":[],"brackwen":{"x":"1"}})");
  RefType ref = request();
  setState(ref, Scope::Day, "d", "mine");
  State before = stateOf(ref);
  SavedState savedBefore = saved();
  OutputCapture out;
  EXPECT_EQ(loadSettingsFromServer(ref), std::nullopt);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(stateOf(ref), before);
  EXPECT_EQ(saved(), savedBefore);
  EXPECT_EQ(pageRequests(), std::vector<std::string>{"GET " + kFetch});
}

TEST_F(ServerSettings, AFetchThatGivesNoActionBarStoresAndLoadsNothing) {
  struct Case {
    std::string name;
    FakeAnswer answer;
  };
  // Being valid JSON is not enough: the array, the text and the object after a blank all parse,
  // yet each must be refused.
  const std::vector<Case> cases{
      {"an error page", FakeAnswer::ok("<html>The action bar is resting.</html>")},
      {"a JSON array", FakeAnswer::ok(R"([{"brackwen state":{}}])")},
      {"white space before the object", FakeAnswer::ok(" {}")},
      {"a JSON text", FakeAnswer::ok(R"("{}")")},
      {"logged out", FakeAnswer::redirect("/login.php")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("/actionbar.php", c.answer);
    RefType ref = request();
    State before = stateOf(ref);
    SavedState savedBefore = saved();
    EXPECT_ANY_THROW(storeSettingsOnServer(ref));
    EXPECT_ANY_THROW(loadSettingsFromServer(ref));
    EXPECT_EQ(stateOf(ref), before);
    EXPECT_EQ(saved(), savedBefore);

    // On the logout road the request fails and the logout stays unsent.
    EXPECT_ANY_THROW(proxyHandlerWith(parts, mkuri("/logout.php"), std::nullopt, serverRef()));
    EXPECT_EQ(requestsTo("/logout.php"), 0);
    EXPECT_FALSE(post());
  }

  server.route("/actionbar.php", FakeAnswer::redirect("/login.php"));
  EXPECT_THROW(storeSettingsOnServer(request()), NotLoggedInException);
}

TEST_F(ServerSettings, AStateWithoutTheSessionFactsPostsNothing) {
  RefType ref = request();
  getStateRef(ref)->modify([](std::optional<State>& s) { s->session.erase("day"); });
  EXPECT_THROW(storeSettingsOnServer(ref), UserError);
  // The fetch is on record, so the missing fact stops the store after the fetch and before the
  // post.
  EXPECT_EQ(pageRequests(), std::vector<std::string>{"GET " + kFetch});
  EXPECT_EQ(server.actionBar(), kGameBar);
}

TEST_F(ServerSettings, ALogoutWithoutReadableStateStoresNothing) {
  // Unlike a failed fetch, which stops the logout, a session without readable state skips the
  // store and is still logged out.
  proxyHandlerWith(parts, mkuri("/logout.php"), std::nullopt, serverRef(std::string("PHPSESSID=stranger")));
  EXPECT_EQ(requestsTo("/actionbar.php"), 0);
  EXPECT_EQ(requestsTo("/logout.php"), 1);
}

}  // namespace
}  // namespace brackwen
