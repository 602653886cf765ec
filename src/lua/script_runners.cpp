/*
 * Runs a fixed Lua script for one request and accepts its result only in the expected shape. The
 * four page runners differ only in script type, file and error label, and share runPageScript; the
 * intercept runner has its own globals and expects two values. Each hands its texts to
 * run_lua_code as views, passes a script's own failure on unchanged, and turns a wrong number or
 * kind of results into a ScriptFailure that shows them.
 */
#include "lua/script_runners.hpp"

#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen::lua {

namespace {

// The values follow the label directly, so each label brings its own ending, "return values = ".
ScriptFailure wrongResults(const char* label, const ScriptValues& values) {
  return ScriptFailure{std::string(label) + vt::show(values), ""};
}

PageScriptResult runPageScript(const char* scriptType, const std::string& scriptFile, const char* errorLabel,
                               const RefType& ref, const Uri& requested, const Uri& page, const std::string& text,
                               const Params& params) {
  // Needs a name of its own: GlobalText only views its text, and a temporary would be gone before
  // the run reads it.
  const std::string shownParams = vt::show(params);
  // The texts stay where they are, the page's included.
  const GlobalText globals[] = {
      {"path", page.path},
      {"query", page.query},
      {"params", shownParams},
      {"requestpath", requested.path},
      {"requestquery", requested.query},
      {"text", text},
  };
  RunResult run = run_lua_code(scriptType, scriptFile, ref, globals);
  if (auto* f = failureOf(run)) return std::move(*f);
  ScriptValues& values = *valueOf(run);
  // Exactly one present value passes: a returned 5 arrives as "5", while no value, a lone nil or a
  // string followed by nil is refused. The size test comes first, as values may be empty.
  if (values.size() == 1 && values[0]) return std::move(*values[0]);
  return wrongResults(errorLabel, values);
}

}  // namespace

PageScriptResult runProcessPageScript(const RefType& ref, const Uri& requested, const Uri& page,
                                      const std::string& text, const Params& params) {
  return runPageScript("process", "scripts/process-page.lua", "Lua process call error, return values = ", ref,
                       requested, page, text, params);
}

PageScriptResult runPrinterScript(const RefType& ref, const Uri& requested, const Uri& page,
                                  const std::string& text, const Params& params) {
  return runPageScript("printer", "scripts/printer.lua", "Lua printer call error, return values = ", ref,
                       requested, page, text, params);
}

PageScriptResult runChatScript(const RefType& ref, const Uri& requested, const Uri& page, const std::string& text,
                               const Params& params) {
  // The type differs from the file's name because run_lua_code knows no type "chat" and would
  // throw.
  return runPageScript("whenever", "scripts/chat.lua", "Lua chat call error, return values = ", ref, requested,
                       page, text, params);
}

PageScriptResult runAutomateScript(const RefType& ref, const Uri& requested, const Uri& page,
                                   const std::string& text, const Params& params) {
  return runPageScript("automate", "scripts/automate.lua", "Lua automate call error, return values = ", ref,
                       requested, page, text, params);
}

InterceptScriptResult runInterceptScript(const RefType& ref, const Uri& requested, const Params& params,
                                         const std::string& requestType) {
  const std::string shownParams = vt::show(params);
  const GlobalText globals[] = {
      {"requestpath", requested.path},
      {"requestquery", requested.query},
      {"params", shownParams},
      {"request_type", requestType},
  };
  RunResult run = run_lua_code("intercept", "scripts/intercept.lua", ref, globals);
  if (auto* f = failureOf(run)) return std::move(*f);
  ScriptValues& values = *valueOf(run);
  // Presence counts, not content: an empty page text passes, but a text without a URL, or with nil
  // for it, is refused.
  if (values.size() == 2 && values[0] && values[1]) {
    Uri uri = mkuri(*values[1]);
    return InterceptPage{std::move(*values[0]), std::move(uri)};
  }
  return wrongResults("Lua intercept call error, return values = ", values);
}

}  // namespace brackwen::lua
