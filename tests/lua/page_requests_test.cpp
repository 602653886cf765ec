/*
 * Exercises the Lua functions with which scripts request pages, build links and ask for item
 * descriptions, without any network. The request record's fetch functions are replaced by spies
 * that note what was asked and answer with made-up pages, so a test can compare both the request
 * that went out and the values the script got back. Refused calls must raise their error before a
 * fetch is noted. The Lua-log labels show how far a call got and in which order its steps ran. For
 * the asynchronous calls the spy can hold its answers back until the test releases them.
 */
#include "lua/page_requests.hpp"

#include <gmock/gmock.h>

#include <future>
#include <memory>
#include <mutex>

#include "lua_test_support.hpp"
#include "util/output.hpp"
#include "zoz/util.hpp"

namespace brackwen::lua::testing {
namespace {

using ::testing::ElementsAre;

// Polls for at most 2500 sleeps of 2 ms, about five seconds, and then checks once more, so a
// condition that comes true during the last sleep still counts.
bool eventually_(const std::function<bool()>& condition) {
  for (int i = 0; i < 2500 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return condition();
}

// A fetch as a script asked for it: the URI text and the form parameters.
struct Asked {
  std::string uri;
  // No value means that no form was sent, which the comparison keeps apart from an empty list of
  // parameters.
  OptParams params;
  bool operator==(const Asked&) const = default;
};
// Lets a failed comparison print the request in readable form.
std::ostream& operator<<(std::ostream& os, const Asked& a) {
  return os << a.uri << " " << (a.params ? vt::show(*a.params) : "Nothing");
}

// Scripts of the automate type whose processed fetch is a spy: each fetch is
// noted and answered with the page "page of <uri>" at the final URL
// http://game.test<path>, unless the test holds it.
class PageRequests : public LuaTest {
 protected:
  void SetUp() override {
    LuaTest::SetUp();
    // Notes the request before looking at hold, so held fetches appear in asked as well.
    t.ref.processingstuff.fullfetch = [this](const RefType&, const Uri& uri, const OptParams& params) {
      asked.push_back({uri.text(), params});
      if (hold) {
        std::lock_guard lock(heldMutex);
        held.push_back(std::make_shared<std::promise<PageResult>>());
        // The promise stays in held after its future is handed out, which is how the test can
        // answer the fetch later.
        return util::Waiting<PageResult>(held.back()->get_future());
      }
      // The answer is ready at once. The page text repeats the whole URI with its query, while the
      // final URL is built from the path alone.
      return util::Waiting<PageResult>::ofValue(
          PageResult{false, "page of " + uri.text(), mkuri("http://game.test" + uri.path)});
    };
  }

  // The error a script gets from the call, caught with pcall.
  std::string scriptError(const std::string& call, const std::string& type = "automate") {
    // A call that unexpectedly succeeds returns 'no error', so the caller's comparison fails with
    // a clear text.
    return text(run("local ok, e = pcall(function() return " + call + " end)\n"
                    "if ok then return 'no error' end\nreturn e",
                    type));
  }
  // What the fetch was asked for by one call that must succeed.
  Asked fetchOf(const std::string& call) {
    // Cleared first so that the size check below counts this call's fetches alone.
    asked.clear();
    std::string got = text(run("local t, u = " + call + "\nreturn t", "automate"));
    EXPECT_EQ(asked.size(), 1u) << call;
    // When nothing was asked, an empty record makes the caller's comparison fail without reading
    // past the end.
    return asked.empty() ? Asked{} : asked[0];
  }

  // The Lua-log labels of the page-request functions (the runner's own line left out).
  std::vector<std::string> requestLogLabels() {
    std::vector<std::string> out;
    for (auto& l : luaLogLabels())
      if (l.rfind("run_lua_code:", 0) != 0) out.push_back(l);
    return out;
  }

  // heldMutex does not cover this list, so a test that runs its script on another thread reads it
  // only after joining that thread.
  std::vector<Asked> asked;
  // Has to be set before the script starts, since the spy looks at it on each fetch.
  bool hold = false;
  // The held fetches, in the order asked; the script's thread adds to them
  // while the test waits for them.
  std::shared_ptr<std::promise<PageResult>> heldFetch(size_t i) {
    // Gives null until fetch i has been asked, which makes it usable as a polling condition. The
    // returned pointer shares ownership, so the promise can be answered after the lock is
    // released.
    std::lock_guard lock(heldMutex);
    return i < held.size() ? held[i] : nullptr;
  }

 private:
  std::mutex heldMutex;
  std::vector<std::shared_ptr<std::promise<PageResult>>> held;
};

TEST_F(PageRequests, SubmitPageBuildsTheRequestFromThePathAndTheParamsTable) {
  struct Case {
    std::string call;
    Asked expected;
  };
  // GET parameters are escaped into the query, so 'a b' = 'c&d' becomes a+b=c%26d, while POST
  // parameters travel unescaped in the form list and leave the path alone. An empty table still
  // adds the "?", unlike a missing one. A nil entry ends the list, and fields other than key and
  // value are ignored.
  const std::vector<Case> cases{
      {"submit_page('GET', '/main.php')", {"/main.php", std::nullopt}},
      // Scheme, host and fragment are dropped: every fetch goes to the game server.
      {"submit_page('GET', 'http://elsewhere.test/main.php#top')", {"/main.php", std::nullopt}},
      {"submit_page('GET', '/main.php', {})", {"/main.php?", std::nullopt}},
      {"submit_page('GET', '/m.php', {{key='a b', value='c&d'}})", {"/m.php?a+b=c%26d", std::nullopt}},
      {"submit_page('GET', '/m.php', {{key='whichitem[]', value='1'}})", {"/m.php?whichitem%5B%5D=1", std::nullopt}},
      {"submit_page('GET', '/m.php', {{key='v', value='1+1'}})", {"/m.php?v=1%2B1", std::nullopt}},
      {"submit_page('GET', '/m.php', {{key='v', value=\":/?@!$'()*,;\"}})", {"/m.php?v=:/?@!$'()*,;", std::nullopt}},
      {"submit_page('GET', '/m.php', {{key='a', value='1'}, {key='a', value='2'}})", {"/m.php?a=1&a=2", std::nullopt}},
      // In a query "#" would end it; it is sent escaped.
      {"submit_page('GET', '/m.php', {{key='v', value='a#b#c'}})", {"/m.php?v=a%23b%23c", std::nullopt}},
      {"submit_page('GET', '/m.php', {{key='a', value='1'}, nil, {key='b', value='2'}})", {"/m.php?a=1", std::nullopt}},
      {"submit_page('GET', '/m.php', {{key='a', value='1', note='x'}})", {"/m.php?a=1", std::nullopt}},
      {"submit_page('POST', '/m.php', {{key='a', value='1 2'}})", {"/m.php", Params{{"a", "1 2"}}}},
      // The request's own parameters can be passed on.
      {"submit_page('POST', '/m.php', loadstring(parse_table_string('[(\"x\",\"y\")]'))())",
       {"/m.php", Params{{"x", "y"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(fetchOf(c.call), c.expected) << c.call;
}

TEST_F(PageRequests, SubmitPageGivesThePageAndItsFinalUrlErrorPagesIncluded) {
  EXPECT_EQ(text(run("local t, u = submit_page('GET', '/main.php')\nreturn t .. '|' .. u", "intercept")),
            "page of /main.php|http://game.test/main.php");
  // Marks the answer as an error page. The script still gets its text and URL as ordinary return
  // values, and no Lua error is raised.
  t.ref.processingstuff.fullfetch = [](const RefType&, const Uri&, const OptParams&) {
    return util::Waiting<PageResult>::ofValue(PageResult{true, "red block", mkuri("/error")});
  };
  EXPECT_EQ(text(run("local t, u = submit_page('GET', '/main.php')\nreturn t .. '|' .. u", "automate")),
            "red block|/error");
}

TEST_F(PageRequests, SubmitPageRefusesWhatItCannotSendInTheOrderOfItsChecks) {
  struct Case {
    std::string call;
    std::string message;
  };
  // A number passes as the URL because Lua turns it into text, hence "unknown url 12", but a
  // number as a parameter's value is refused by its type. A path that already has a query is
  // refused, even with a bare "?". The last two cases fix the order: the type of parameter 3 is
  // checked before the URL, and the URL before the method.
  const std::vector<Case> cases{
      {"submit_page('GET')", "Not enough parameters to submit_page"},
      {"submit_page(nil, '/main.php')", "Wrong parameters to submit_page"},
      {"submit_page('GET', {})", "Wrong parameters to submit_page"},
      {"submit_page('GET', '/main.php', 5)", "submit_page parameter 3 is not a table"},
      {"submit_page('GET', '/main.php', {'x'})", "Wrong types for params table"},
      {"submit_page('GET', '/main.php', {{key='a', value=1}})", "Table keys/values are not strings: (TSTRING,TNUMBER)"},
      {"submit_page('GET', '/main.php', {{[1]='a'}})", "Table keys/values are not strings: (TNUMBER,TSTRING)"},
      {"submit_page('GET', '/main.php', {{key='a'}})", "key or value missing from param table"},
      {"submit_page('GET', '/main.php', {{}})", "key or value missing from param table"},
      {"submit_page('GET', '/inv_use.php?which=3')", "submit_page error: unknown url /inv_use.php?which=3"},
      {"submit_page('GET', '/main.php?')", "submit_page error: unknown url /main.php?"},
      {"submit_page('GET', 'main.php')", "submit_page error: unknown url main.php"},
      {"submit_page('GET', 12)", "submit_page error: unknown url 12"},
      {"submit_page('GET', '/a b')", "submit_page error: unknown url \"/a b\""},
      // Read again as a reference, the path would name another host.
      {"submit_page('GET', 'http://game.test//evil.test/x.php')",
       "submit_page error: unknown url http://game.test//evil.test/x.php"},
      {"submit_page('get', '/main.php')", "submit_page error: unknown method \"get\", should be GET or POST"},
      {"submit_page('POST', '/main.php')", "submit_page error: parameters Nothing not recognized."},
      {"submit_page('POST', '/main.php', nil)", "submit_page error: parameters Nothing not recognized."},
      // The earlier check wins.
      {"submit_page('PUT', 'main.php')", "submit_page error: unknown url main.php"},
      {"submit_page('GET', 'main.php', 5)", "submit_page parameter 3 is not a table"},
  };
  OutputCapture out;
  for (const auto& c : cases) {
    // The message must come out twice: as the error the script can catch, and as a line of program
    // output under the function's name.
    EXPECT_EQ(scriptError(c.call), "user error (" + c.message + ")") << c.call;
    EXPECT_TRUE(out.contains("lua error in submit_page: user error (" + c.message + ")")) << c.call;
  }
  // None of the refusals above may have reached the fetch function.
  EXPECT_TRUE(asked.empty());
}

TEST_F(PageRequests, SubmitPageWritesItsLuaLogLinesOnlyAsFarAsItGets) {
  text(run("local t, u = submit_page('GET', '/main.php')\nreturn u", "automate"));
  EXPECT_THAT(requestLogLabels(), ElementsAre("> submit_page_func", "submit_page GET", "submit_page results",
                                          "submit_page", "< submit_page_func http://game.test/main.php"));
  // Removing the log makes the next list hold the labels of the next call alone.
  std::filesystem::remove("lua-log.txt");
  scriptError("submit_page('POST', '/main.php')");
  // The refused POST leaves only its opening line, since the later ones are written by steps it
  // never reaches.
  EXPECT_THAT(requestLogLabels(), ElementsAre("> submit_page_func"));
  std::filesystem::remove("lua-log.txt");
  text(run("return make_href('/main.php')", "automate"));
  EXPECT_TRUE(requestLogLabels().empty());
}

TEST_F(PageRequests, MakeHrefBuildsWhatAGetWouldSendAndKeepsAWholeUrlWithoutParams) {
  struct Case {
    std::string call;
    std::string result;
  };
  // Without a parameter table, or with nil, the URL comes back unchanged with its host and
  // fragment. Any table, even an empty one, has it rebuilt from path and query: '/main.php#top'
  // with {} gives '/main.php?'. The "scriptError:" in front of some calls is a marker for the loop
  // below and not Lua.
  const std::vector<Case> cases{
      {"make_href('/main.php')", "/main.php"},
      {"make_href('/main.php#top')", "/main.php#top"},
      {"make_href('/main.php#top', {})", "/main.php?"},
      {"make_href('http://game.test/main.php')", "http://game.test/main.php"},
      {"make_href('http://game.test/main.php', {{key='a', value='1'}})", "/main.php?a=1"},
      {"make_href('/m.php', {{key='which[]', value='x y'}})", "/m.php?which%5B%5D=x+y"},
      {"make_href('/main.php', nil)", "/main.php"},
      {"scriptError:make_href()", "user error (Not enough parameters to make_href)"},
      {"scriptError:make_href({})", "user error (Wrong parameters to make_href)"},
      {"scriptError:make_href('/m.php', 5)", "user error (make_href parameter 2 is not a table)"},
      {"scriptError:make_href('/m.php?x=1')", "user error (make_href error: unknown url /m.php?x=1)"},
  };
  OutputCapture out;
  // Building a link needs no fetch, so the function must behave alike in all five script types.
  for (const std::string type : {"automate", "intercept", "printer", "process", "whenever"}) {
    for (const auto& c : cases) {
      const std::string prefix = "scriptError:";
      if (c.call.rfind(prefix, 0) == 0)
        EXPECT_EQ(scriptError(c.call.substr(prefix.size()), type), c.result) << c.call;
      else
        EXPECT_EQ(text(run("return " + c.call, type)), c.result) << c.call << " in " << type;
    }
  }
  EXPECT_TRUE(asked.empty());
}

TEST_F(PageRequests, OnlyAutomateAndInterceptScriptsFetch) {
  // Reading an undefined global gives nil without an error, so type() returns "nil" three times
  // when none of the functions is registered.
  for (const std::string type : {"printer", "process", "whenever"})
    EXPECT_EQ(text(run("return type(submit_page) .. type(async_submit_page) .. type(get_api_itemid_info)", type)),
              "nilnilnil")
        << type;
}

TEST_F(PageRequests, AFinalLoginUrlReachesTheScriptWholeAndTheLuaLogMasked) {
  // Both fetches end on a login URL that holds a password.
  t.ref.processingstuff.fullfetch = [](const RefType&, const Uri&, const OptParams&) {
    return util::Waiting<PageResult>::ofValue(
        PageResult{false, "login", mkuri("http://game.test/login.php?loginname=Zed&password=SECRET&response=R")});
  };
  // The second pair of parentheses on the async call collects its page at once, so both ways of
  // fetching return the unmasked URL here.
  EXPECT_EQ(text(run("local t, u = submit_page('GET', '/main.php')\n"
                     "local t2, u2 = async_submit_page('GET', '/main.php')()\n"
                     "return u .. '|' .. u2",
                     "automate")),
            "http://game.test/login.php?loginname=Zed&password=SECRET&response=R|"
            "http://game.test/login.php?loginname=Zed&password=SECRET&response=R");
  std::vector<std::string> labels = requestLogLabels();
  // Masking replaces the values of password and response with "..." and keeps loginname readable.
  EXPECT_THAT(labels, ::testing::Contains("< submit_page_func http://game.test/login.php?loginname=Zed&password=...&"
                                          "response=..."));
  EXPECT_THAT(labels, ::testing::Contains("< async_submit_page_func result "
                                          "http://game.test/login.php?loginname=Zed&password=...&response=..."));
  // Covers every label of the run, so the password may not slip into one of the intermediate lines
  // either.
  for (const auto& l : labels) EXPECT_EQ(l.find("SECRET"), std::string::npos) << l;
}

TEST_F(PageRequests, AsyncSubmitPageStartsAtOnceAndItsPagesAreCollectedInAnyOrder) {
  // With the answers held back, the script can only get past its first collection when the test
  // releases a page.
  hold = true;
  std::string code =
      "local f1 = async_submit_page('GET', '/one.php')\n"
      "local f2 = async_submit_page('POST', '/two.php', {{key='a', value='1'}})\n"
      "local t2, u2 = f2()\n"
      "local t1, u1 = f1()\n"
      "local t2b, u2b = f2('ignored')\n"
      "return table.concat({t2, u2, t1, u1, t2b, u2b}, '|')";
  writeFile("scripts/test.lua", code);
  std::promise<RunResult> done;
  // The script needs a thread of its own, because f2() blocks until this test answers the second
  // fetch.
  std::thread script([&] { done.set_value(run_lua_code("automate", "scripts/test.lua", t.ref, {{"params", "[]"}})); });
  std::future<RunResult> result = done.get_future();
  // Both requests are started before the script waits for either.
  ASSERT_TRUE(eventually_([&] { return heldFetch(1) != nullptr; }));
  // Neither page has been answered yet, so the script must still be waiting after 50 ms.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Answered in the reverse of the order asked, to show that each collector is tied to its own
  // request and not to the order of arrival.
  heldFetch(1)->set_value(PageResult{false, "two", mkuri("http://game.test/two.php")});
  heldFetch(0)->set_value(PageResult{true, "one failed", mkuri("/error")});
  // Joining comes before asked and the Lua log are read, as the script's thread fills both.
  script.join();
  // Calling f2 a second time gives the same page again and ignores its argument. The failed page
  // of f1 arrives as plain values, like any other.
  EXPECT_EQ(text(result.get()), "two|http://game.test/two.php|one failed|/error|two|http://game.test/two.php");
  EXPECT_EQ(asked, (std::vector<Asked>{{"/one.php", std::nullopt}, {"/two.php", Params{{"a", "1"}}}}));
  // Both "requested" lines come before any result line. The three result lines follow the order of
  // collection, and the repeated f2() is logged again.
  EXPECT_THAT(requestLogLabels(),
              ElementsAre("> async_submit_page_func", "async_submit_page GET", "async_submit_page results",
                          "async_submit_page", "< async_submit_page_func requested", "> async_submit_page_func",
                          "async_submit_page POST", "async_submit_page results", "async_submit_page",
                          "< async_submit_page_func requested", "< async_submit_page_func result http://game.test/two.php",
                          "< async_submit_page_func result /error",
                          "< async_submit_page_func result http://game.test/two.php"));
}

TEST_F(PageRequests, AsyncSubmitPageChecksLikeSubmitPageUnderItsOwnName) {
  struct Case {
    std::string call;
    std::string message;
  };
  // These calls never invoke a returned collector, so each error has to come from
  // async_submit_page itself and not from a later collection.
  const std::vector<Case> cases{
      {"async_submit_page('GET')", "Not enough parameters to async_submit_page"},
      {"async_submit_page(true, '/main.php')", "Wrong parameters to async_submit_page"},
      {"async_submit_page('GET', '/main.php', 'x')", "async_submit_page parameter 3 is not a table"},
      {"async_submit_page('GET', '/main.php?a=1')", "async_submit_page error: unknown url /main.php?a=1"},
      {"async_submit_page('PUT', '/main.php')",
       "async_submit_page error: unknown method \"PUT\", should be GET or POST"},
      {"async_submit_page('POST', '/main.php')", "async_submit_page error: parameters Nothing not recognized."},
  };
  OutputCapture out;
  for (const auto& c : cases) {
    // Each case starts with a fresh log, so the check below sees one opening line and nothing left
    // by the case before.
    std::filesystem::remove("lua-log.txt");
    EXPECT_EQ(scriptError(c.call), "user error (" + c.message + ")") << c.call;
    EXPECT_TRUE(out.contains("lua error in async_submit_page: user error (" + c.message + ")")) << c.call;
    EXPECT_THAT(requestLogLabels(), ElementsAre("> async_submit_page_func")) << c.call;
  }
  EXPECT_TRUE(asked.empty());
}

// The item answers of an API fetch spy: the URL asked for, answered with text.
class ItemInfo : public PageRequests {
 protected:
  void SetUp() override {
    PageRequests::SetUp();
    // Records the URL and answers at once with the current text of answer, leaving both callbacks
    // uncalled.
    t.ref.processingstuff.apifetch = [this](const RefType&, const Uri& uri, const OptParams&, std::function<void()>,
                                            std::function<void()>) {
      apiAsked.push_back(uri.text());
      return util::Waiting<FetchResult>::ofValue(FetchResult{answer, mkuri("http://game.test/api.php"), {}});
    };
  }
  std::vector<std::string> apiAsked;
  // Read at each fetch, so a test can replace it before running its script.
  std::string answer = R"({"id":"25","name":"tiny plastic sword","power":"2"})";
};

TEST_F(ItemInfo, AsksForTheItemAndGivesItsDescriptionAsATable) {
  // The whole URL is compared, including the order of its parameters and the spaces written as
  // "+". Asking with 25 and with '25' must give the same one.
  const std::string url = "/api.php?what=item&for=brackwen+2.27b+by+Orvane&format=json&id=25";
  EXPECT_EQ(text(run("local i = get_api_itemid_info(25)\nreturn i.name .. i.power", "automate")),
            "tiny plastic sword2");
  EXPECT_EQ(text(run("return get_api_itemid_info('25').id", "intercept")), "25");
  EXPECT_EQ(apiAsked, (std::vector<std::string>{url, url}));
  // Without a usable number the function returns no value at all, so each select gives 0 and the
  // joined text is "00".
  EXPECT_EQ(text(run("return select('#', get_api_itemid_info()) .. select('#', get_api_itemid_info('abc'))",
                     "automate")),
            "00");
  EXPECT_EQ(apiAsked.size(), 2u) << "nothing is asked without a number";
  // A negative id counts as a number and is sent as it is. The spy answers with the same item
  // regardless, so only the URL shows what was asked.
  EXPECT_EQ(text(run("return tostring(get_api_itemid_info(-7) ~= nil)", "automate")), "true");
  EXPECT_EQ(apiAsked.back(), "/api.php?what=item&for=brackwen+2.27b+by+Orvane&format=json&id=-7");
}

TEST_F(ItemInfo, AnAnswerThatIsNotJsonFailsTheCallWithTheAnswer) {
  answer = "<html>maintenance</html>";
  OutputCapture out;
  // This error reaches the script without the "user error (...)" wrapping that submit_page puts
  // around its refusals, and it carries the page's text.
  EXPECT_EQ(scriptError("get_api_itemid_info(25)"), "Error loading API, page returned: <html>maintenance</html>");
  // The answer is also printed in full between two rulers, apart from the usual error line checked
  // next.
  EXPECT_TRUE(out.contains("API item returned:\n  ===\n\n<html>maintenance</html>\n\n  ===\n\n"));
  EXPECT_TRUE(out.contains("lua error in get_api_itemid_info: Error loading API, page returned: "));
}

}  // namespace
}  // namespace brackwen::lua::testing
