/*
 * Answers chat requests with a set of processing functions of their own. chatHandler puts that set
 * into a copy of the request's record, waits for the page and, for one path, hands its text to the
 * chat script before building the response. chatFetch turns the raw fetch's result into the page
 * result the handler expects.
 */
#include "proxy/chat.hpp"

#include <future>
#include <string>
#include <utility>

#include "lua/script_runners.hpp"
#include "proxy/page_processing.hpp"
#include "proxy/request_setup.hpp"
#include "proxy/responses.hpp"
#include "util/output.hpp"
#include "zoz/api.hpp"

namespace brackwen {

util::Waiting<PageResult> chatFetch(const RefType& ref, const Uri& uri, const OptParams& params) {
  util::Waiting<FetchResult> fetched = getRawFetch(ref)(ref, uri, params);
  // The fetch is already under way here; the deferred part runs in the thread that asks for the
  // result, and only waits and repacks.
  return util::Waiting<PageResult>(std::async(std::launch::deferred, [fetched] {
    FetchResult page = fetched.get();
    return PageResult{false, std::move(page.text), std::move(page.uri)};
  }));
}

ProcessingRefStuff chatProcessingStuff() {
  ProcessingRefStuff p;
  p.fullfetch = chatFetch;
  p.rawfetch = [](const RefType& ref, const Uri& uri, const OptParams& params) {
    return connectionFetch(ref, uri, params, [] {}, [] {});
  };
  p.apifetch = connectionFetch;
  p.getstatus = fetchApiStatus;
  p.statusaction = [](const RefType& ref) {
    return util::Waiting<std::string>(std::async(std::launch::deferred, [ref] { return fetchApiStatus(ref); }));
  };
  p.statusrefresh = [](const RefType& ref) { fetchApiStatus(ref); };
  return p;
}

HttpResponse chatHandler(const Uri& uri, const OptParams& params, const RefType& ref0) {
  RefType ref = ref0;
  ref.processingstuff = chatProcessingStuff();
  PageResult page = getFullFetch(ref)(ref, uri, params).get();
  std::string text = std::move(page.text);
  if (uri.path == "/newchatmessages.php") {
    lua::PageScriptResult script =
        lua::runChatScript(ref, uri, page.uri, text, scriptParams({&uri, &page.uri}, params));
    // The text is replaced only when the script succeeds. A failure is printed, and the request
    // still gets an answer.
    if (const lua::ScriptFailure* f = lua::failureOf(script)) {
      printLine("chat error: " + f->message + "\n" + f->traceback);
    } else {
      text = std::move(*lua::valueOf(script));
    }
  }
  return makeResponseWithHeaders(std::move(text), page.uri, {});
}

}  // namespace brackwen
