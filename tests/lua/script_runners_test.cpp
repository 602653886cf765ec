/*
 * Checks the functions that run one particular script file each: four for pages, which share a
 * signature and are tested from one table, and one for intercepting requests. A page script must
 * return exactly one text, and an intercept script a text and a URI. Each test writes the script
 * file, calls the runner and compares the globals the script saw, or the failure made from its
 * results. Errors inside Lua come back as a ScriptFailure, while a missing file or an invalid URI
 * leaves the runner as an exception.
 */
#include "lua/script_runners.hpp"

#include <gmock/gmock.h>

#include "lua_test_support.hpp"
#include "util/errors.hpp"
#include "zoz/util.hpp"

namespace brackwen::lua::testing {
namespace {

using ::testing::HasSubstr;

class ScriptRunners : public LuaTest {
 protected:
  using PageRunner = PageScriptResult (*)(const RefType&, const Uri&, const Uri&, const std::string&, const Params&);
  // The label is the start of the message given when the script returns the wrong number or kind
  // of values.
  struct Runner {
    const char* file;
    PageRunner run;
    const char* label;
  };
  const std::vector<Runner> pageRunners{
      {"scripts/process-page.lua", runProcessPageScript, "Lua process call error, return values = "},
      {"scripts/printer.lua", runPrinterScript, "Lua printer call error, return values = "},
      {"scripts/chat.lua", runChatScript, "Lua chat call error, return values = "},
      {"scripts/automate.lua", runAutomateScript, "Lua automate call error, return values = "},
  };

  PageScriptResult page(const Runner& r, const std::string& code, const std::string& pageUri = "/fight.php",
                        const Params& params = {}) {
    writeFile(r.file, code);
    return r.run(t.ref, mkuri("/main.php?x=1"), mkuri(pageUri), "<html>page</html>", params);
  }
  InterceptScriptResult intercept(const std::string& code, const Params& params = {}) {
    writeFile("scripts/intercept.lua", code);
    return runInterceptScript(t.ref, mkuri("/inv_use.php?which=3"), params, "POST");
  }
};

TEST_F(ScriptRunners, PageRunnersSetTheirGlobalsAndTakeOneText) {
  // table.concat fails on a nil entry, so a page global that was not set would break the script.
  // request_type goes in through type() because page runners leave it nil.
  const std::string code =
      "return table.concat({path, query, params, requestpath, requestquery, text, type(request_type)}, '|')";
  for (const auto& r : pageRunners) {
    EXPECT_EQ(page(r, code, "/fight.php", {{"a", "1"}}),
              PageScriptResult("/fight.php||[(\"a\",\"1\")]|/main.php|?x=1|<html>page</html>|nil"))
        << r.file;
    EXPECT_EQ(page(r, "return 12"), PageScriptResult("12")) << r.file;
  }
}

TEST_F(ScriptRunners, PageRunnersNameWrongResults) {
  // The count matters as well as the kind: 'a' followed by nil is refused although the first value
  // is a good text. The message lists every result in order, with Nothing for one that is not
  // text.
  const std::pair<const char*, const char*> cases[] = {
      {"return", "[]"},
      {"return 'a', nil", "[Just \"a\",Nothing]"},
      {"return text, 2", "[Just \"<html>page</html>\",Just \"2\"]"},
      {"return {}", "[Nothing]"},
  };
  for (const auto& r : pageRunners)
    for (const auto& [code, list] : cases)
      EXPECT_EQ(page(r, code), PageScriptResult(ScriptFailure{std::string(r.label) + list, ""})) << r.file << code;
}

TEST_F(ScriptRunners, RunFailuresComeBackUnchanged) {
  OutputCapture out;
  for (const auto& r : pageRunners) {
    // Level 0 keeps Lua from putting the script position in front, so the message is the bare
    // "no".
    auto result = page(r, "error('no', 0)");
    const ScriptFailure* f = failureOf(result);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->message, "error running code (" + std::string(r.file) + "):\nno");
    EXPECT_THAT(f->traceback, HasSubstr("stack traceback:"));
  }
}

TEST_F(ScriptRunners, MissingScriptFileRaisesThroughTheRunner) {
  for (const auto& r : pageRunners)
    EXPECT_THROW(r.run(t.ref, mkuri("/a"), mkuri("/b"), "", {}), IOError) << r.file;
  EXPECT_THROW(runInterceptScript(t.ref, mkuri("/a"), {}, "GET"), IOError);
  auto labels = luaLogLabels();
  // Four page runners and then the intercept runner, each logged before its file was found
  // missing. An empty page shows as "text length 0", which differs from the "no text" of an
  // intercept.
  ASSERT_EQ(labels.size(), 5u);
  EXPECT_EQ(labels[0], "run_lua_code:scripts/process-page.lua [Just \"/b\", param length 2, text length 0]");
  EXPECT_EQ(labels[4], "run_lua_code:scripts/intercept.lua [Nothing, param length 2, no text]");
}

TEST_F(ScriptRunners, InterceptSetsItsGlobalsAndTakesTextAndUri) {
  auto r = intercept("return table.concat({requestpath, requestquery, params, request_type, type(text),"
                     " type(path)}, '|'), '/main.php?a=b#f'",
                     {{"which", "3"}, {"pwd", "\xe9"}});
  ASSERT_NE(valueOf(r), nullptr);
  // The byte 0xE9 appears as the decimal escape \233 in params. An intercept script gets neither
  // text nor path.
  EXPECT_EQ(valueOf(r)->text, "/inv_use.php|?which=3|[(\"which\",\"3\"),(\"pwd\",\"\\233\")]|POST|nil|nil");
  EXPECT_EQ(valueOf(r)->uri, mkuri("/main.php?a=b#f"));
  // A number is accepted as the URI in its string form, here the relative reference "5".
  EXPECT_EQ(intercept("return 'page', 5"), InterceptScriptResult(InterceptPage{"page", mkuri("5")}));
}

TEST_F(ScriptRunners, InterceptNamesWrongResults) {
  const std::pair<const char*, const char*> cases[] = {
      {"return 'page'", "[Just \"page\"]"},
      {"return 'page', nil", "[Just \"page\",Nothing]"},
      {"return 'page', '/a', 'x'", "[Just \"page\",Just \"/a\",Just \"x\"]"},
  };
  for (const auto& [code, list] : cases)
    EXPECT_EQ(intercept(code),
              InterceptScriptResult(ScriptFailure{std::string("Lua intercept call error, return values = ") + list, ""}))
        << code;
}

TEST_F(ScriptRunners, InterceptUrlThatIsNoUriRaises) {
  // A space is not allowed in a URI, and the caller gets an exception here, not a ScriptFailure.
  EXPECT_THROW(intercept("return 'page', 'a b'"), UserError);
}

TEST_F(ScriptRunners, ParamsReadBackThroughParseTableString) {
  // The list survives the trip through Lua source in its order and with the duplicate key "a". The
  // quote, brackets, newline and NUL in the second pair would damage a Lua literal if they were
  // not escaped.
  auto r = intercept(
      "local t = loadstring(parse_table_string(params))()\n"
      "local out = {}\n"
      "for i, p in ipairs(t) do out[i] = p.key .. '=' .. p.value end\n"
      "return table.concat(out, '&'), '/x'",
      {{"a", "1"}, {"b\"]]", std::string("x\ny\0z", 5)}, {"a", "2"}});
  ASSERT_NE(valueOf(r), nullptr);
  EXPECT_EQ(valueOf(r)->text, std::string("a=1&b\"]]=x\ny\0z&a=2", 18));
}

}  // namespace
}  // namespace brackwen::lua::testing
