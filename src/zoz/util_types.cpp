/*
 * Builds a session's first status cache, a request's first set of operations and the texts of
 * connection failures. The operations throw when called, so the real ones must be assigned before
 * a request uses them. The exceptions here format their message first, then keep the data behind
 * it for handlers.
 */
#include "zoz/util_types.hpp"

#include "zoz/text_logs.hpp"

namespace brackwen {

StatusCache newStatusCache() { return util::Box<std::optional<std::string>>::full(std::nullopt); }

ProcessingRefStuff placeholderProcessing() {
  // Returns the exception for the caller to throw; being a plain runtime_error, it passes handlers
  // that catch only ConnectionException.
  auto unset = [](const char* what) {
    return std::runtime_error(std::string("request processing not set up: ") + what);
  };
  ProcessingRefStuff p;
  // No coroutine: the throw leaves the call itself, before any Waiting exists.
  p.fullfetch = [unset](const RefType&, const Uri&, const OptParams&) -> util::Waiting<PageResult> {
    throw unset("fullfetch");
  };
  p.rawfetch = [unset](const RefType&, const Uri&, const OptParams&) -> util::Waiting<FetchResult> {
    throw unset("rawfetch");
  };
  p.apifetch = [unset](const RefType&, const Uri&, const OptParams&, std::function<void()>,
                       std::function<void()>) -> util::Waiting<FetchResult> { throw unset("apifetch"); };
  p.getstatus = [unset](const RefType&) -> std::string { throw unset("getstatus"); };
  p.statusaction = [unset](const RefType&) -> util::Waiting<std::string> { throw unset("statusaction"); };
  p.statusrefresh = [unset](const RefType&) { throw unset("statusrefresh"); };
  return p;
}

// The base is initialised first, so the message reads both arguments before the members move from
// them.
UrlMismatchException::UrlMismatchException(std::string requested, Uri received)
    : ConnectionException("Error loading URL: " + requested + ", received: " + received.shown()),
      requested_(std::move(requested)),
      received_(std::move(received)) {}

// The text is printed wherever the failure is ("loadstate exception: ", "status
// retrieval connection error: ", ...), so it holds only the page's head;
// pageText() keeps the whole.
ApiPageException::ApiPageException(std::string pageText)
    : ConnectionException("Error loading API, page returned: " + cutRawText(pageText, printedStatusLimit())),
      page_(std::move(pageText)) {}

// The message names only the URI's path, such as "/a.php"; uri() keeps the rest.
HttpRequestException::HttpRequestException(Uri uri, std::string failureText)
    : ConnectionException("Network connection error while loading " + uri.path + " (exception: " + failureText + ")"),
      uri_(std::move(uri)),
      failure_(std::move(failureText)) {}

}  // namespace brackwen
