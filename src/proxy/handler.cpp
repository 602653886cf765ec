#include "proxy/handler.hpp"

#include <optional>
#include <string>
#include <utility>

#include "gamedata/update.hpp"
#include "lua/script_runners.hpp"
#include "proxy/local_pages.hpp"
#include "proxy/login.hpp"
#include "proxy/page_messages.hpp"
#include "proxy/page_processing.hpp"
#include "proxy/request_setup.hpp"
#include "proxy/responses.hpp"
#include "proxy/server.hpp"
#include "proxy/server_settings.hpp"
#include "state/session_state.hpp"
#include "state/state_store.hpp"
#include "zoz/after_answer.hpp"
#include "zoz/text_logs.hpp"
#include "util/output.hpp"
#include "util/thread_pool.hpp"
#include "zoz/log_masking.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {

HandlerParts& programHandlerParts() {
  // The local pages behind the state guard, in this order, then "/login.php"
  // with a form body, which runs whether or not the state can be read
  // (without a body it takes the default road). A logout stores the settings
  // on the game server first.
  static HandlerParts parts = [] {
    HandlerParts p;
    p.storeSettingsOnServer = storeSettingsOnServer;
    p.dataUpdate = [] { updateDataFiles(); };
    p.localRoads = {
        {"/custom-load-settings", false, false, customLoadSettingsPage},
        {"/custom-logs", false, false, customLogsRoad},
        {"/custom-settings", false, false, customSettingsPage},
        {"/custom-store-settings", false, false, customStoreSettingsPage},
        {"/brackwen-automation-script", false, false, automationScriptPage},
        {"/login.php", true, true, [](const LocalRequest& r) { return loginHandler(r.uri, *r.form, r.ref); }},
    };
    return p;
  }();
  return parts;
}

namespace {

void startDataUpdate(const std::function<void()>& update, const std::shared_ptr<std::atomic<bool>>& updating) {
  if (!update || updating->exchange(true)) return;
  try {
    util::spawnPooled([updating, update] {
      // Lowered on every way out, so a failed run does not stop later ones.
      struct Done {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Done() { flag->store(false); }
      } done{updating};
      update();
    });
  } catch (...) {
    updating->store(false);
    throw;
  }
}

bool scriptsOn(const RefType& ref) {
  return canReadState(ref) && getState(ref, Scope::Character, "run automation scripts") != std::optional<std::string>("no");
}

std::string failureText(const lua::ScriptFailure& f) { return f.message + "\n" + f.traceback; }

// The record's processed fetch of the request itself, waited for.
PageResult plainFetch(const RefType& ref, const Uri& uri, const OptParams& form) {
  util::Waiting<PageResult> page = [&] {
    util::CallerWaits waitsAtOnce;
    return getFullFetch(ref)(ref, uri, form);
  }();
  return page.take();  // nobody else reads this fetch
}

HttpResponse answerPage(const PageResult& page) { return makeHtmlResponse(page.text, page.uri, {}); }

// A local page whose state cannot be read goes to the game server like an
// ordinary page, without intercept.lua and automate.lua.
HttpResponse stateGuard(const LocalRoadEntry& entry, const LocalRequest& request) {
  if (entry.runsWithoutState || canReadState(request.ref)) return entry.road(request);
  printLine(
      "Error: Can't read state! Don't log in for the first time in a day while in a fight or choice noncombat, and "
      "don't log in while in valhalla!");
  PageResult page = plainFetch(request.ref, request.uri, request.form);
  if (page.isError) return answerPage(page);
  if (page.uri.path == "/fight.php" || page.uri.path == "/choice.php")
    return makeHtmlResponse(addPageErrorMessage("Error: brackwen can't read state!", page.text), page.uri, {});
  return handlereq(request.ref, request.uri, page.uri, {}, request.form, page.text);
}

HttpResponse defaultRoad(const HandlerParts& parts, const Uri& uri, const OptParams& form, const Params& allparams,
                         const RefType& ref0, const RefType& ref) {
  const std::string shown = vt::show(uriForLogs(uri));
  bool canread = canReadState(ref);
  // Stored while the state is still readable, before the logout reaches the game.
  if (uri.path == "/logout.php" && canread && parts.storeSettingsOnServer) {
    std::string stored = parts.storeSettingsOnServer(ref);
    printLine("stored settings on server (" + std::to_string(stored.size()) + " bytes.)");
  }

  PageResult page;
  if (!(canread && scriptsOn(ref))) {
    page = logTimeInterval(ref, "run getpage for: " + shown, [&] { return plainFetch(ref, uri, form); });
  } else {
    lua::InterceptScriptResult intercepted = logTimeInterval(
        ref, "intercepting: " + shown, [&] { return lua::runInterceptScript(ref, uri, allparams, form ? "POST" : "GET"); });
    if (const lua::ScriptFailure* f = lua::failureOf(intercepted)) {
      std::string text = "intercept.lua error: " + failureText(*f);
      printLine(text);
      page = PageResult{true, addPageFailureMessage(text, "{No page loaded.}"), mkuri("/error")};
    } else {
      lua::InterceptPage& got = *lua::valueOf(intercepted);
      page = PageResult{false, std::move(got.text), std::move(got.uri)};
    }
  }

  saveState(ref);
  RefType ref2 = logTimeInterval(ref0, "make ref-2 for: " + shown, [&] { return loadState(ref0, uri); });

  // Read afresh: a change made by intercept.lua counts.
  if (!page.isError && scriptsOn(ref2)) {
    lua::PageScriptResult automated = logTimeInterval(ref2, "automating: " + shown, [&] {
      return lua::runAutomateScript(ref2, uri, page.uri, page.text, allparams);
    });
    if (const lua::ScriptFailure* f = lua::failureOf(automated)) {
      std::string text = "automate.lua error: " + failureText(*f);
      printLine(text);
      page = PageResult{true, addPageFailureMessage(text, page.text), page.uri};
    } else {
      page.text = std::move(*lua::valueOf(automated));
    }
  }

  if (page.isError) return answerPage(page);
  return logTimeInterval(ref2, "run handle request for: " + shown,
                         [&] { return handlereq(ref2, uri, page.uri, {}, form, page.text); });
}

}  // namespace

HttpResponse proxyHandlerWith(const HandlerParts& parts, const Uri& uri, const OptParams& form, const RefType& ref0) {
  // The check whether an update is due waits until the answer is written.
  afterAnswer(ref0, [update = parts.dataUpdate, updating = parts.updating] { startDataUpdate(update, updating); });
  const std::string shown = vt::show(uriForLogs(uri));
  RefType ref = logTimeInterval(ref0, "make ref for: " + shown, [&] { return loadState(ref0, uri); });
  Params allparams = scriptParams({&uri}, form);
  return logTimeInterval(ref, "run handler for: " + shown, [&] {
    LocalRequest request{uri, form, allparams, ref};
    for (const LocalRoadEntry& entry : parts.localRoads)
      if (entry.path == uri.path && (!entry.needsFormBody || form)) return stateGuard(entry, request);
    return defaultRoad(parts, uri, form, allparams, ref0, ref);
  });
}

void settleStateWrites(const RefType& ref, HttpResponse& response) {
  const auto& later = ref.otherstuff.afteranswer;
  if (!later) return;
  std::vector<std::string> failures = later->waitForCommits();
  std::vector<std::string> unread = later->takeStateLoadFailures();
  if (failures.empty() && unread.empty()) return;
  try {
    // A save of the request after the failure may have kept the unsaved values again.
    if (!failures.empty())
      if (const auto& saved = getSessionData(ref).savedstate) saved->set(std::nullopt);
    auto type = findHeader(response.headers, "Content-Type");
    if (!type || !type->starts_with("text/html")) return;
    for (auto it = failures.rbegin(); it != failures.rend(); ++it)
      response.body = addPageFailureMessage("state not saved: " + *it, response.body);
    for (auto it = unread.rbegin(); it != unread.rend(); ++it)
      response.body = addPageFailureMessage("state not loaded: " + *it, response.body);
  } catch (const std::exception& e) {
    // The answer goes as it is; the failure was printed where it happened.
    printLine(std::string("state not saved: ") + e.what());
  }
}

HttpResponse proxyHandler(const Uri& uri, const OptParams& form, const RefType& ref0) {
  return proxyHandlerWith(programHandlerParts(), uri, form, ref0);
}

HttpResponse handlereq(const RefType& ref, const Uri& requestUri, const Uri& pageUri, Headers extraHeaders,
                       const OptParams& form, const std::string& pageText) {
  // Read once: whether printer.lua changes it does not decide the second save.
  bool canread = canReadState(ref);
  if (canread) saveState(ref);
  Params printerParams = scriptParams({&requestUri, &pageUri}, form);
  lua::PageScriptResult printed = logTimeInterval(ref, "printing: " + vt::show(uriForLogs(requestUri)), [&] {
    return lua::runPrinterScript(ref, requestUri, pageUri, pageText, printerParams);
  });
  if (canread) logTimeInterval(ref, "saving state", [&] { saveState(ref); });
  std::string body;
  if (const lua::ScriptFailure* f = lua::failureOf(printed)) {
    body = addPageFailureMessage("printer.lua error: " + failureText(*f), pageText);
  } else {
    body = std::move(*lua::valueOf(printed));
  }
  return logTimeInterval(ref, "making response",
                         [&] { return makeHtmlResponse(std::move(body), pageUri, std::move(extraHeaders)); });
}

}  // namespace brackwen
