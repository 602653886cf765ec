#pragma once
// Page requests from scripts: make_href (every script type) builds the URL of
// a game page with its parameters; submit_page fetches a page at once and
// async_submit_page in the background (automate and intercept scripts), both
// through the request's processed fetch, so every page a script fetches is run
// through process-page.lua and logged like a browser page; get_api_itemid_info
// asks the game's JSON interface for one item.
//
// A script URL is a path beginning with "/" and without a query; query
// parameters travel in a params table: an array of entries, each a table with
// the string keys `key` and `value`. A path beginning with "//" is refused:
// read again as a reference it would name another host.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lua.hpp>

#include "lua/functions.hpp"
#include "util/uri.hpp"
#include "zoz/basic_types.hpp"

namespace brackwen::lua {

// The params table at the absolute stack index as (key, value) pairs, entries
// 1, 2, ... up to the first nil. Fails (UserError) on an entry that is no table,
// a key or value that is no string, or an entry without `key` or `value`.
Params readParamsTable(lua_State* L, int index);

// The URL rule: the parsed script URL, whose path begins with one "/" and which
// has no query. Fails with `who` + " error: unknown url " and the URL.
Uri checkScriptUrl(std::string_view who, const std::string& url);

// The query rule: the path, "?", the parameters form-encoded ("#" as %23), and
// "[" / "]" as %5B / %5D, parsed as a URI reference.
Uri scriptQueryUri(std::string_view who, const Uri& url, const Params& params);

// make_href, submit_page, async_submit_page, get_api_itemid_info.
std::vector<HostFunctionEntry> pageRequestHostFunctions();

}  // namespace brackwen::lua
