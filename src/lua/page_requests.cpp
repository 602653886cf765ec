/*
 * Turns a script's call into a checked page request and puts the outcome back on its Lua stack.
 * Each function reads its arguments first, passes the URL through checkScriptUrl, then either
 * folds the params into a query with scriptQueryUri (GET) or sends them beside the path (POST). A
 * broken rule throws UserError, so nothing is fetched for a bad argument, URL or method. The
 * background variant starts its fetch at once and returns a Lua function that waits for the page.
 */
#include "lua/page_requests.hpp"

#include <cstdint>
#include <utility>

#include "lua/values.hpp"
#include "zoz/text_logs.hpp"
#include "util/errors.hpp"
#include "util/waiting.hpp"
#include "zoz/api.hpp"
#include "zoz/http_lowlevel.hpp"
#include "zoz/info.hpp"
#include "zoz/log_masking.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen::lua {

namespace {

std::string typeTag(int type) {
  switch (type) {
    case LUA_TNIL: return "TNIL";
    case LUA_TBOOLEAN: return "TBOOLEAN";
    case LUA_TLIGHTUSERDATA: return "TLIGHTUSERDATA";
    case LUA_TNUMBER: return "TNUMBER";
    case LUA_TSTRING: return "TSTRING";
    case LUA_TTABLE: return "TTABLE";
    case LUA_TFUNCTION: return "TFUNCTION";
    case LUA_TUSERDATA: return "TUSERDATA";
    case LUA_TTHREAD: return "TTHREAD";
    default: return "TNONE";
  }
}

// Copies by length, so NUL bytes inside the string survive. lua_tolstring rewrites a number in
// place as a string, so readParamsTable checks the type before calling this.
std::string luaString(lua_State* L, int index) {
  size_t len = 0;
  const char* s = lua_tolstring(L, index, &len);
  return std::string(s, len);
}

[[noreturn]] void fail(const std::string& message) { throw UserError(message); }

// The params argument at pos: none when it is absent or nil.
OptParams readParamsArgument(lua_State* L, int pos, const std::string& who) {
  // The count is tested first because lua_isnil is false for an absent position, which would
  // otherwise be reported as not a table.
  if (lua_gettop(L) < pos || lua_isnil(L, pos)) return std::nullopt;
  if (!lua_istable(L, pos)) fail(who + " parameter " + std::to_string(pos) + " is not a table");
  return readParamsTable(L, pos);
}

struct RequestArguments {
  std::string method;
  std::string url;
  OptParams params;
};

// The argument-count, string-argument and params-argument rules of the two
// fetching functions.
RequestArguments readRequestArguments(lua_State* L, const std::string& who) {
  if (lua_gettop(L) < 2) fail("Not enough parameters to " + who);
  std::optional<std::string> method = readText(L, 1);
  std::optional<std::string> url = readText(L, 2);
  if (!method || !url) fail("Wrong parameters to " + who);
  OptParams params = readParamsArgument(L, 3, who);
  return RequestArguments{std::move(*method), std::move(*url), std::move(params)};
}

[[noreturn]] void unknownMethod(const std::string& who, const std::string& method) {
  fail(who + " error: unknown method " + vt::show(method) + ", should be GET or POST");
}

// Only absent or nil params end here. An empty table yields a present but empty list, so a POST
// with {} goes through.
[[noreturn]] void postWithoutParameters(const std::string& who) {
  fail(who + " error: parameters " + vt::show(OptParams{}) + " not recognized.");
}

// Fetches nothing and needs no request. For example "/inv.php" with the entry {key="which",
// value="2"} gives "/inv.php?which=2".
int makeHref(lua_State* L) {
  if (lua_gettop(L) < 1) fail("Not enough parameters to make_href");
  std::optional<std::string> url = readText(L, 1);
  if (!url) fail("Wrong parameters to make_href");
  OptParams params = readParamsArgument(L, 2, "make_href");
  Uri parsed = checkScriptUrl("make_href", *url);
  pushText(L, params ? scriptQueryUri("make_href", parsed, *params).shown() : parsed.shown());
  return 1;
}

int submitPage(const RefType& ref, lua_State* L) {
  lua_log_line(ref, "> submit_page_func", [] {});
  RequestArguments args = readRequestArguments(L, "submit_page");
  std::pair<std::string, Uri> page = lua_log_line(ref, "submit_page", [&] {
    return lua_log_line(ref, "submit_page results", [&] {
      Uri url = checkScriptUrl("submit_page", args.url);
      // The comparison is exact: "get" in lower case ends at unknownMethod.
      if (args.method == "GET") {
        return lua_log_line(ref, "submit_page GET", [&] {
          if (!args.params) return fetchPageFull(url.path, ref);
          return fetchPageFull(scriptQueryUri("submit_page", url, *args.params).shown(), ref);
        });
      }
      if (args.method == "POST") {
        return lua_log_line(ref, "submit_page POST", [&] {
          if (!args.params) postWithoutParameters("submit_page");
          // The parameters go separately from the path, unlike GET, where they become part of the
          // address.
          return postPageFull(url.path, *args.params, ref);
        });
      }
      unknownMethod("submit_page", args.method);
    });
  });
  // Results reach the script in push order: the text, then the URI the fetch came back with, not
  // the one the script passed. The log line below takes its URI through uriForLogs instead.
  pushText(L, page.first);
  pushText(L, page.second.shown());
  lua_log_line(ref, "< submit_page_func " + uriForLogs(page.second).shown(), [] {});
  return 2;
}

int asyncSubmitPage(const RefType& ref, lua_State* L) {
  lua_log_line(ref, "> async_submit_page_func", [] {});
  RequestArguments args = readRequestArguments(L, "async_submit_page");
  util::Waiting<PageResult> pending = lua_log_line(ref, "async_submit_page", [&] {
    return lua_log_line(ref, "async_submit_page results", [&] {
      Uri url = checkScriptUrl("async_submit_page", args.url);
      // Target and form parameters. A GET leaves the second part empty, since its parameters are
      // already in the target; a POST keeps the bare path and fills it.
      std::pair<std::string, OptParams> request;
      if (args.method == "GET") {
        request = lua_log_line(ref, "async_submit_page GET", [&] {
          std::string target = args.params ? scriptQueryUri("async_submit_page", url, *args.params).shown() : url.path;
          return std::pair<std::string, OptParams>(std::move(target), std::nullopt);
        });
      } else if (args.method == "POST") {
        request = lua_log_line(ref, "async_submit_page POST", [&] {
          if (!args.params) postWithoutParameters("async_submit_page");
          return std::pair<std::string, OptParams>(url.path, args.params);
        });
      } else {
        unknownMethod("async_submit_page", args.method);
      }
      return getFullFetch(ref)(ref, mkuri(request.first), request.second);
    });
  });
  lua_log_line(ref, "< async_submit_page_func requested", [] {});
  // The fetch runs to its end whether or not the script ever collects it.
  pushGuardedRawFunction(
      L,
      [ref, pending](lua_State* S) {
        // The wait happens here, when the script calls the returned function. Request and pending
        // page are captured by value because this runs after asyncSubmitPage has returned.
        PageResult page = pending.get();
        lua_log_line(ref, "< async_submit_page_func result " + uriForLogs(page.uri).shown(), [] {});
        pushText(S, page.text);
        pushText(S, page.uri.shown());
        return 2;
      },
      "async_submit_page_callback");
  return 1;
}

int apiItemInfo(const RefType& ref, lua_State* L) {
  return lua_log_line(ref, "get_api_itemid_info", [&] {
    // A missing or non-numeric id asks nothing: the script sees nil.
    if (lua_gettop(L) < 1 || !lua_isnumber(L, 1)) return 0;
    // lua_isnumber also accepts a string that reads as a number, so "588" asks for the same item
    // as 588.
    auto id = static_cast<int32_t>(lua_tointeger(L, 1));
    Json item = fetchApiItem(id, ref);
    pushJsonValue(L, item);
    return 1;
  });
}

}  // namespace

// The index must be absolute: each round pushes onto the stack, so a relative one would soon point
// at something else. Every completed entry is popped again, which keeps the stack level across
// rounds.
Params readParamsTable(lua_State* L, int index) {
  Params out;
  for (lua_Integer i = 1;; ++i) {
    lua_pushinteger(L, i);
    lua_gettable(L, index);
    int type = lua_type(L, -1);
    if (type == LUA_TNIL) {
      lua_pop(L, 1);
      return out;
    }
    if (type != LUA_TTABLE) fail("Wrong types for params table");
    std::optional<std::string> key, value;
    // The nil key starts the traversal. In the loop the key is at -2 and the value at -1; popping
    // just the value leaves the key that lua_next needs to go on.
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
      int kt = lua_type(L, -2);
      int vt = lua_type(L, -1);
      // Applies to every pair, also ones under other names. {key="qty", value=5} fails with
      // "(TSTRING,TNUMBER)"; numbers are not converted.
      if (kt != LUA_TSTRING || vt != LUA_TSTRING)
        fail("Table keys/values are not strings: (" + typeTag(kt) + "," + typeTag(vt) + ")");
      // Both are strings, so reading them leaves the traversal undisturbed.
      std::string k = luaString(L, -2);
      if (k == "key") key = luaString(L, -1);
      else if (k == "value") value = luaString(L, -1);
      lua_pop(L, 1);
    }
    // Tested after the loop because lua_next visits the pairs in no fixed order. Other string keys
    // are ignored.
    if (!key || !value) fail("key or value missing from param table");
    out.emplace_back(std::move(*key), std::move(*value));
    lua_pop(L, 1);
  }
}

Uri checkScriptUrl(std::string_view who, const std::string& url) {
  std::string prefix = std::string(who) + " error: unknown url ";
  std::optional<Uri> parsed = Uri::parse(url);
  if (!parsed) fail(prefix + vt::show(url));
  const std::string& path = parsed->path;
  // rfind from position 0 looks at the start alone, so "/a//b" passes while a path starting "//"
  // does not. The emptiness test must precede path[0].
  bool rooted = !path.empty() && path[0] == '/' && path.rfind("//", 0) != 0;
  if (!rooted || !parsed->query.empty()) fail(prefix + parsed->shown());
  return *parsed;
}

// The brackets are replaced after encoding, over path and query alike: "/a.php" with ("x[]", "1")
// becomes "/a.php?x%5B%5D=1". Parsing the finished text again gives callers a Uri; a failure
// quotes the text after replacement.
Uri scriptQueryUri(std::string_view who, const Uri& url, const Params& params) {
  std::string built = url.path + "?" + formEncodeQuery(params);
  std::string text;
  text.reserve(built.size());
  for (char c : built) {
    if (c == '[') text += "%5B";
    else if (c == ']') text += "%5D";
    else text += c;
  }
  std::optional<Uri> parsed = Uri::parse(text);
  if (!parsed) fail(std::string(who) + " error: uri " + vt::show(text) + " not recognized.");
  return *parsed;
}

// The fetching entries capture the request by reference on purpose: the runner registers functions
// before it fills the state's request slot, so a copy taken here would stay blank.
std::vector<HostFunctionEntry> pageRequestHostFunctions() {
  return {
      {"make_href", [](lua_State* L, const RefType&) { pushGuardedRawFunction(L, makeHref, "make_href"); }},
      {"submit_page",
       [](lua_State* L, const RefType& ref) {
         pushGuardedRawFunction(L, [&ref](lua_State* S) { return submitPage(ref, S); }, "submit_page");
       }},
      {"async_submit_page",
       [](lua_State* L, const RefType& ref) {
         pushGuardedRawFunction(L, [&ref](lua_State* S) { return asyncSubmitPage(ref, S); }, "async_submit_page");
       }},
      {"get_api_itemid_info",
       [](lua_State* L, const RefType& ref) {
         pushGuardedRawFunction(L, [&ref](lua_State* S) { return apiItemInfo(ref, S); }, "get_api_itemid_info");
       }},
  };
}

}  // namespace brackwen::lua
