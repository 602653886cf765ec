#include "proxy/page_processing.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lua/script_runners.hpp"
#include "proxy/page_messages.hpp"
#include "proxy/server.hpp"
#include "state/page_log.hpp"
#include "state/session_state.hpp"
#include "zoz/after_answer.hpp"
#include "zoz/text_logs.hpp"
#include "util/output.hpp"
#include "zoz/http.hpp"
#include "util/thread_pool.hpp"
#include "zoz/log_masking.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {

Params scriptParams(std::initializer_list<const Uri*> uris, const OptParams& form) {
  Params all;
  for (const Uri* uri : uris)
    if (OptParams q = getQueryParams(*uri)) all.insert(all.end(), q->begin(), q->end());
  if (form) all.insert(all.end(), form->begin(), form->end());
  return all;
}

namespace {

// What the page's log entry needs: values captured before it, the two status
// actions, and the fetch, whose page text moves into the entry.
struct PageLogEntry {
  util::Waiting<std::string> statusBefore;
  DateTime time;
  std::optional<State> stateBefore;
  Uri requested;
  OptParams params;
  Uri retrieved;
  util::Waiting<FetchResult> fetched;
  util::Waiting<std::string> statusAfter;
  std::optional<State> stateAfter;
};

// The record as the page's entry sees it: the request's state as the page left
// it, and the status that came with the page. The entry is written after the
// answer, but goes where it would have gone if written at once: the
// character and ascension of its own status and state pick the log database
// and the detailed log, whatever the session shows by then (a logout that
// followed the page, a later page of the request in a new ascension).
RefType pageLogRecord(const RefType& ref, const PageLogEntry& entry) {
  RefType bound = ref;
  bound.otherstuff.stateref = util::Cell<std::optional<State>>::make(entry.stateAfter);
  bound.processingstuff.getstatus = [status = entry.statusAfter](const RefType&) { return status.get(); };
  return bound;
}

// Written once the request's answer is: the browser does not wait for it.
void startPageLog(const RefType& ref, PageLogEntry entry) {
  afterAnswer(ref, [ref, entry = std::move(entry)] {
    try {
      std::string before = entry.statusBefore.get();
      std::string after = entry.statusAfter.get();
      // The page's processing is over: the entry is the fetch's last reader.
      std::string pageText = std::move(entry.fetched.take().text);
      logPageLoad(pageLogRecord(ref, entry), before, entry.time, entry.stateBefore, entry.requested, entry.params,
                  entry.retrieved, std::move(pageText), after, entry.stateAfter);
    } catch (const ConnectionException& e) {
      printLine(std::string("processpage logging error: ") + e.what());
    }
  });
}

PageResult failedFetchPage(const std::string& failure) {
  printLine("Exception while processing page: " + failure);
  return PageResult{true, addPageFailureMessage("process-page.lua exception: " + failure, "{ Brackwen page processing. }"),
                    mkuri("/error")};
}

PageResult processFetched(const RefType& ref, const Uri& requested, const OptParams& params,
                          const util::Waiting<FetchResult>& fetched, const util::Waiting<std::string>& statusBefore,
                          const DateTime& time, const std::optional<State>& stateBefore, WallTime started) {
  lua::PageScriptResult script;
  util::Waiting<std::string> statusAfter;
  std::optional<State> stateAfter;
  const FetchResult* page = nullptr;  // where the fetch keeps it: the text is not copied
  try {
    std::string label = vt::show(uriForLogs(requested));
    // Timed from the start of the fetch, as the page's worker waits from then.
    logTimeIntervalOverSince(ref, 10.0, "fetchpage: " + label, started, [&] { fetched.peek(); });
    page = &fetched.peek();
    statusAfter = getStatusAction(ref)(ref);
    Params scriptParameters = scriptParams({&requested, &page->uri}, params);
    script = logTimeInterval(ref, "processing: " + label, [&] {
      return lua::runProcessPageScript(ref, requested, page->uri, page->text, scriptParameters);
    });
    stateAfter = getStateRef(ref)->get();
  } catch (const std::exception& e) {
    return failedFetchPage(e.what());
  }

  PageResult result;
  if (const lua::ScriptFailure* f = lua::failureOf(script)) {
    std::string text = f->message + "\n" + f->traceback;
    printLine("Error processing page: " + text);
    result = PageResult{true, addPageFailureMessage("process-page.lua error: " + text, page->text), page->uri};
  } else {
    // A failure saveState does not handle itself costs the save, never the page.
    try {
      saveState(ref);
    } catch (const std::exception& e) {
      printLine(std::string("saveState exception: ") + e.what());
    }
    result = PageResult{false, std::move(*lua::valueOf(script)), page->uri};
  }
  // A login form's password never reaches the page-load log. Started once the
  // result no longer needs the page text, which the entry takes.
  startPageLog(ref, PageLogEntry{statusBefore, time, stateBefore, uriForLogs(requested),
                                 paramsForLogs(requested, params), page->uri, fetched, statusAfter,
                                 std::move(stateAfter)});
  return result;
}

template <class F>
auto startOrFailure(F&& start) -> decltype(start()) {
  try {
    return start();
  } catch (...) {
    return decltype(start())::ofFailure(std::current_exception());
  }
}

}  // namespace

util::Waiting<PageResult> processPage(const RefType& ref, const Uri& requested, const OptParams& params) {
  // A function that fails at once fails through its waiting action instead,
  // so that the caller still gets a page result.
  util::Waiting<std::string> statusBefore = startOrFailure([&] { return getStatusAction(ref)(ref); });
  DateTime time = DateTime::nowLocal();
  std::optional<State> stateBefore = getStateRef(ref)->get();
  WallTime started = wallNow();

  // The processing runs whether or not anyone waits: a pooled thread starts on
  // it once the page is there, but a waiter that comes first does the work
  // itself, which spares two thread hand-offs on the page's road; a caller
  // that says it waits at once (submit_page, the browser's own page) needs no
  // pooled thread at all. No thread waits for a page nobody waits for: a
  // script may start thousands, and a thread each would cost the process an
  // allocator arena each, whose freed memory it keeps.
  bool callerWaits = util::CallerWaits::consume();
  auto result = std::make_shared<std::promise<PageResult>>();
  std::shared_future<PageResult> future = result->get_future().share();
  auto claimed = std::make_shared<std::atomic<bool>>(false);
  auto work = std::make_shared<std::function<void()>>();
  // The pooled thread starts once both the raw fetch has returned (the work
  // holds its waiting action) and its page is there.
  auto stillToCome = std::make_shared<std::atomic<int>>(2);
  auto startOnceBoth = [work, stillToCome, claimed] {
    if (stillToCome->fetch_sub(1) == 1 && !claimed->load()) util::spawnPooled(*work);
  };
  std::optional<WhenPageFetched> whenFetched;
  if (!callerWaits) whenFetched.emplace([startOnceBoth](const util::Waiting<FetchResult>&) { startOnceBoth(); });
  util::Waiting<FetchResult> fetched = startOrFailure([&] { return getRawFetch(ref)(ref, requested, params); });
  bool hearsOfPage = whenFetched && whenFetched->taken() && !fetched.ready();
  whenFetched.reset();

  *work = [ref, requested, params, fetched, statusBefore, time, stateBefore = std::move(stateBefore), started, result,
           claimed] {
    if (claimed->exchange(true)) return;
    // processFetched turns every failure into a page; fulfil still keeps the
    // promise should anything escape it, so the waiter is always answered.
    util::fulfil(*result, [&] {
      return processFetched(ref, requested, params, fetched, statusBefore, time, stateBefore, started);
    });
  };
  // A raw fetch that tells nothing (or failed at once) gets its thread now.
  if (hearsOfPage) startOnceBoth();
  else if (!callerWaits) util::spawnPooled(*work);
  return util::Waiting<PageResult>(std::async(std::launch::deferred, [work, future] {
    (*work)();
    // This runs once, and only here is the result read: it moves on.
    return std::move(const_cast<PageResult&>(future.get()));
  }));
}

}  // namespace brackwen
