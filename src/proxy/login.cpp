#include "proxy/login.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "proxy/handler.hpp"
#include "proxy/responses.hpp"
#include "proxy/server_settings.hpp"
#include "state/log_compression.hpp"
#include "state/session_state.hpp"
#include "util/errors.hpp"
#include "util/output.hpp"
#include "util/spawn.hpp"
#include "zoz/api.hpp"
#include "zoz/info.hpp"
#include "zoz/log_masking.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {

namespace {

bool isClearTextLogin(const Params& form) {
  auto password = std::find_if(form.begin(), form.end(), [](const auto& p) { return p.first == "password"; });
  return password == form.end() || !password->second.empty();
}

// The request's record with the game's cookie. It shares the state cell, the
// connection channel and the database openers, but has a status cache of its
// own: the session's holds the status of the browser's old cookie, so a login
// as another character would otherwise register and load the old one. Its
// saved copy is its own too, so that no save of the old session's pages can
// slip in before it goes to the new session's record.
RefType loggedInRef(const RefType& ref, const std::string& cookie) {
  RefType in = ref;
  in.otherstuff.connection.cookie = cookie;
  in.otherstuff.sessiondata.loadstateref = util::Cell<StatusCache>::make(newStatusCache());
  in.otherstuff.sessiondata.savedstate = util::Cell<SavedState>::make();
  return in;
}

// Registers the session, loads and saves the state and the settings, starts
// the compression and gives the redirect to game.php. Fails where a step fails.
HttpResponse completeLogin(const RefType& ref, const std::string& cookie, const FetchResult& answer) {
  const ConnectionType& connection = getConnection(ref);
  RefType loggedIn = loggedInRef(ref, cookie);
  printLine("login.php getting state");
  ApiInfo info = getApiInfo(loggedIn);
  std::optional<std::string> sessionId = getSessionId(cookie);
  const std::string& name = info.name();
  int64_t ascensions = info.ascensions();
  printLine("Registering new login: " + vt::show(std::make_tuple(sessionId, connection.baseuri, name, ascensions)));
  if (!sessionId) throw UserError("the game's cookie holds no session id");
  connection.registersession(*sessionId, connection.baseuri, name, ascensions);

  State state = loadSessionState(loggedIn);
  getStateRef(loggedIn)->set(std::move(state));
  saveState(loggedIn);
  printLine("Logging in as " + name + " (ascension " + std::to_string(ascensions) + ")");
  std::optional<std::string> loaded = loadSettingsFromServer(loggedIn);
  printLine("loaded settings: " + loaded.value_or("nothing"));
  // The settings live in memory only: the browser's next request, which
  // carries the new cookie, must find them in its own session record.
  if (connection.handoversavedstate)
    connection.handoversavedstate(*sessionId, getSessionData(loggedIn).savedstate->get());

  util::spawn([name, ascensions] { compressOldDetailedLogs(name, ascensions); });
  printLine("login.php redirect");
  Headers headers = answer.headers;
  headers.emplace_back("Location", "game.php");
  return makeRedirectResponse(answer.text, answer.uri, std::move(headers));
}

}  // namespace

HttpResponse loginHandler(const Uri& uri, const Params& form, const RefType& ref) {
  if (isClearTextLogin(form)) return makeHtmlResponse(kNonSecureLoginText, mkuri("/login-denied"), {});

  printLine("Logging in...");
  const ConnectionType& connection = getConnection(ref);
  FetchResult answer = login(uri, form, ref, connection.useragent, connection.baseuri);
  printLine("Login fetch " + vt::show(uri.path) + ", gave " + vt::show(answer.uri.path));
  // The answer's headers are only its Set-Cookie and Location pairs.
  std::optional<std::string> cookie = findHeader(answer.headers, "Set-Cookie");
  printLine(std::string("new_cookie: ") + (cookie ? "the game set a cookie" : "none"));

  if (!cookie) {
    printLines({"Error: No cookie from logging in!", "  headers: " + vt::show(headersForLogs(answer.headers, answer.uri)),
                "  url: " + vt::show(uriForLogs(answer.uri))});
    return handlereq(ref, uri, answer.uri, answer.headers, form, answer.text);
  }

  std::string failure;
  try {
    return completeLogin(ref, *cookie, answer);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  printLines({"Error: Failed to read state. This can happen if you try to log in for the first time in a day while in "
              "combat, in a choice adventure or in valhalla.",
              "Login error: " + failure});
  return makeRedirectResponse(answer.text, answer.uri, answer.headers);
}

}  // namespace brackwen
