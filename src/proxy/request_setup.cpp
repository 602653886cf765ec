#include "proxy/request_setup.hpp"

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "proxy/page_processing.hpp"
#include "proxy/server.hpp"
#include "zoz/after_answer.hpp"
#include "state/session_state.hpp"
#include "zoz/text_logs.hpp"
#include "util/output.hpp"
#include "util/spawn.hpp"
#include "zoz/api.hpp"
#include "zoz/info.hpp"
#include "zoz/log_masking.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {

util::Waiting<FetchResult> connectionFetch(const RefType& ref, const Uri& uri, const OptParams& params,
                                           std::function<void()> beforeQueued, std::function<void()> afterQueued) {
  return pipedFetch(ref, uri, params, connectionValues(getConnection(ref)), std::move(beforeQueued),
                    std::move(afterQueued));
}

std::string readStatusCache(const RefType& ref, const StatusCache& cache) {
  std::optional<std::string> held = cache->take();
  if (held) {
    cache->put(*held);
    return std::move(*held);
  }
  // The box stays empty while the one status request of this cache runs, so
  // readers that come meanwhile wait for its answer instead of asking again.
  std::string text;
  try {
    text = fetchApiStatus(ref);
  } catch (...) {
    cache->put(std::nullopt);
    throw;
  }
  cache->put(text);
  return text;
}

namespace {

StatusCache currentCache(const RefType& ref) { return getSessionData(ref).loadstateref->get(); }

std::string pageGetStatus(const RefType& ref) { return readStatusCache(ref, currentCache(ref)); }

// Bound to the cache current now; it reads when first run, and every later run
// gives the same outcome.
util::Waiting<std::string> pageStatusAction(const RefType& ref) {
  StatusCache cache = currentCache(ref);
  return util::Waiting<std::string>(
      std::async(std::launch::deferred, [ref, cache] { return readStatusCache(ref, cache); }));
}

void pageStatusRefresh(const RefType& ref) { pageGetStatus(ref); }

// The status request of the cache just installed, queued at once right behind
// the page, its answer put into the cache by the channel's reader: no thread
// waits for it. The cache is held empty meanwhile, as during any status
// request, so its readers wait for this answer.
void startStatusRefresh(const RefType& ref) {
  StatusCache cache = currentCache(ref);
  std::optional<std::optional<std::string>> held = cache->tryTake();
  if (!held) return;  // another reader's request is under way; its answer fills the cache
  if (*held) {
    cache->put(std::move(*held));
    return;
  }
  auto answered = [cache](const StatusOutcome& outcome) {
    if (!outcome.failure) {
      cache->put(outcome.text);
      return;
    }
    cache->put(std::nullopt);
    try {
      std::rethrow_exception(outcome.failure);
    } catch (const ConnectionException& e) {
      printLine(std::string("status retrieval connection error: ") + e.what());
    } catch (...) {
      // Any other failure ends the refresh alone, as it would end its thread.
      util::runReportingFailure([&] { throw; });
    }
  };
  try {
    fetchApiStatusThen(ref, std::move(answered));
  } catch (...) {
    // Nothing was queued (no memory for the request): the cache's next reader asks.
    cache->tryPut(std::nullopt);
  }
}

}  // namespace

util::Waiting<FetchResult> pageRawFetch(const RefType& ref, const Uri& uri, const OptParams& params) {
  // A login form's password never reaches a log.
  Uri logged = uriForLogs(uri);
  OptParams loggedParams = paramsForLogs(uri, params);
  logFileDownload(ref, logged, loggedParams);
  std::string label = vt::show(logged);
  if (loggedParams) label += vt::show(*loggedParams);
  WallTime t0 = wallNow();
  auto installFreshCache = [ref] { getSessionData(ref).loadstateref->set(newStatusCache()); };
  auto afterQueued = [ref] { startStatusRefresh(ref); };
  util::Waiting<FetchResult> fetched = getApiFetch(ref)(ref, uri, params, installFreshCache, afterQueued);

  // The page waiter runs in the thread that first waits for the page (the
  // page-processing worker waits at once): no thread of its own to wake.
  return util::Waiting<FetchResult>(std::async(std::launch::deferred, [ref, label = std::move(label), t0, fetched] {
    FetchResult page = fetched.take();  // this is the piped fetch's one reader
    logHttpRequest(ref, label, t0, wallNow());
    return page;
  }));
}

ProcessingRefStuff pageProcessingStuff() {
  ProcessingRefStuff p;
  p.fullfetch = processPage;
  p.rawfetch = pageRawFetch;
  p.apifetch = connectionFetch;
  p.getstatus = pageGetStatus;
  p.statusaction = pageStatusAction;
  p.statusrefresh = pageStatusRefresh;
  return p;
}

RefType loadState(const RefType& ref0, const Uri&) {
  RefType ref = ref0;
  ref.processingstuff = pageProcessingStuff();
  try {
    getStatusGetter(ref)(ref);
    State state = loadSessionState(ref);
    getStateRef(ref)->set(std::move(state));
  } catch (const ConnectionException& e) {
    // Not logged in, or the game server could not say who plays: the page
    // itself tells the player.
    printLine(std::string("loadstate exception: ") + e.what());
  } catch (const std::exception& e) {
    printLine(std::string("loadstate exception: ") + e.what());
    // A database that cannot be read: the scripts do not run, and the player
    // must learn why from the page, not only from the terminal.
    if (const auto& later = ref.otherstuff.afteranswer) later->stateLoadFailed(e.what());
  } catch (...) {
    printLine("loadstate exception: unknown failure");
  }
  return ref;
}

}  // namespace brackwen
