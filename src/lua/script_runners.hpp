#pragma once
// The five script runners that the request pipeline calls at fixed points of a
// request. Each sets its script's string globals, runs it in a fresh state and
// checks its results. A failing script is a failure result, never an
// exception; a script file that cannot be read escapes as the read's failure.
// They print nothing themselves and keep no state.
#include <string>

#include "lua/runner.hpp"
#include "util/uri.hpp"
#include "zoz/basic_types.hpp"
#include "zoz/util_types.hpp"

namespace brackwen::lua {

// The new page text, or why there is none.
using PageScriptResult = ScriptResult<std::string>;

struct InterceptPage {
  std::string text;
  Uri uri;
  bool operator==(const InterceptPage&) const = default;
};
using InterceptScriptResult = ScriptResult<InterceptPage>;

// The page runners: globals path and query (of the page URI), params,
// requestpath and requestquery (of the requested URI) and text. The script must
// return exactly one string (or number): the new page text.
PageScriptResult runProcessPageScript(const RefType& ref, const Uri& requested, const Uri& page,
                                      const std::string& text, const Params& params);  // scripts/process-page.lua
PageScriptResult runPrinterScript(const RefType& ref, const Uri& requested, const Uri& page,
                                  const std::string& text, const Params& params);  // scripts/printer.lua
PageScriptResult runChatScript(const RefType& ref, const Uri& requested, const Uri& page, const std::string& text,
                               const Params& params);  // scripts/chat.lua, as "whenever"
PageScriptResult runAutomateScript(const RefType& ref, const Uri& requested, const Uri& page,
                                   const std::string& text, const Params& params);  // scripts/automate.lua

// scripts/intercept.lua with requestpath, requestquery, params and request_type
// ("GET" or "POST"). The script must return two strings: the page text and its
// URL. A URL that is no URI reference escapes as mkuri's failure.
InterceptScriptResult runInterceptScript(const RefType& ref, const Uri& requested, const Params& params,
                                         const std::string& requestType);

}  // namespace brackwen::lua
