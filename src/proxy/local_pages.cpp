/*
 * Answers the proxy's own pages from a LocalRequest. The pages that need a pwd test it before
 * anything else and end with a short text when it does not match. The settings and automation
 * pages finish in handlereq, so printer.lua shapes what the browser gets and the state is saved
 * around it; the others return their text directly through page.
 */
#include "proxy/local_pages.hpp"

#include "lua/script_runners.hpp"
#include "proxy/page_messages.hpp"
#include "proxy/responses.hpp"
#include "proxy/server_settings.hpp"
#include "state/log_viewer.hpp"
#include "state/state_store.hpp"
#include "util/errors.hpp"
#include "util/output.hpp"
#include "util/regex.hpp"
#include "zoz/api.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {

namespace {

// The first match wins, and allparams holds the query's pairs before the form's, so a name in both
// takes the query's value. A parameter given without text comes back as an empty string, not as
// nullopt.
std::optional<std::string> lookup(const Params& params, std::string_view name) {
  for (const auto& [key, value] : params)
    if (key == name) return value;
  return std::nullopt;
}

HttpResponse page(const LocalRequest& request, std::string text) {
  return makeHtmlResponse(std::move(text), request.uri, {});
}

HttpResponse invalidPwd(const LocalRequest& request) { return page(request, "Invalid pwd field"); }

}  // namespace

bool checkPwdField(const RefType& ref, const Params& allparams) {
  std::optional<std::string> pwd = lookup(allparams, "pwd");
  return pwd && *pwd == getApiInfo(ref).pwd();
}

HttpResponse customLoadSettingsPage(const LocalRequest& request) {
  if (!checkPwdField(request.ref, request.allparams)) return invalidPwd(request);
  std::optional<std::string> loaded = loadSettingsFromServer(request.ref);
  if (!loaded) return page(request, "Error: No brackwen settings stored on server.");
  return page(request, "Settings loaded: " + *loaded + ".");
}

HttpResponse customStoreSettingsPage(const LocalRequest& request) {
  if (!checkPwdField(request.ref, request.allparams)) return invalidPwd(request);
  std::string stored = storeSettingsOnServer(request.ref);
  return page(request, "Stored " + std::to_string(stored.size()) + " bytes.");
}

HttpResponse customSettingsPage(const LocalRequest& request) {
  if (!checkPwdField(request.ref, request.allparams)) return invalidPwd(request);
  if (std::optional<std::string> action = lookup(request.allparams, "action")) {
    if (*action != "set state") throw UserError("custom-settings: unknown action " + vt::show(*action));
    auto scope = lookup(request.allparams, "stateset");
    auto name = lookup(request.allparams, "name");
    auto value = lookup(request.allparams, "value");
    if (scope && name && value) {
      // "name=x&value=" removes x, while a request without any "value" changes nothing and still
      // shows the page.
      if (value->empty()) unsetState(request.ref, *scope, *name);
      else setState(request.ref, *scope, *name, *value);
    }
  }
  // handlereq saves before it runs printer.lua, so the change is kept even when that script fails.
  return handlereq(request.ref, request.uri, request.uri, {}, request.form, "Empty page.");
}

HttpResponse automationScriptPage(const LocalRequest& request) {
  if (!checkPwdField(request.ref, request.allparams)) return invalidPwd(request);
  // Tested here because this road bypasses defaultRoad and its scriptsOn check. An unset value
  // differs from "no", so scripts run by default.
  if (getState(request.ref, Scope::Character, "run automation scripts") == std::optional<std::string>("no"))
    return page(request,
                "Automation is currently disabled (scripts are not allowed to download pages). Go to the brackwen "
                "settings to change it.");
  lua::InterceptScriptResult result =
      lua::runInterceptScript(request.ref, request.uri, request.allparams, request.form ? "POST" : "GET");
  std::string text;
  Uri pageUri;
  // A failed script does not end the request: printer.lua still runs, on the error text and with
  // "/error" as the page's address.
  if (const lua::ScriptFailure* f = lua::failureOf(result)) {
    std::string message = "intercept.lua error: " + f->message + "\n" + f->traceback;
    printLine(message);
    text = addPageFailureMessage(message, "{ Brackwen automation script. }");
    pageUri = mkuri("/error");
  } else {
    text = lua::valueOf(result)->text;
    pageUri = lua::valueOf(result)->uri;
  }
  return handlereq(request.ref, request.uri, pageUri, {}, request.form, text);
}

std::optional<std::string> whichLogOfQuery(std::string_view query) {
  static const Regex which("which=([^.]+)");
  auto matches = which.allMatches(query);
  if (matches.size() != 1) return std::nullopt;
  // Decoding comes after matching, so an encoded dot does not end the name: "?which=a%2Eb.c" gives
  // "a.b".
  return percentDecode(matches[0][0]);
}

HttpResponse customLogsRoad(const LocalRequest& request) {
  return page(request, customLogsPage(whichLogOfQuery(request.uri.query)));
}

}  // namespace brackwen
