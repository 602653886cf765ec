/*
 * Builds the HttpResponse values the proxy answers with: the HTML, redirect and text makers go
 * through one helper that appends the default headers, and the failure page is a text answer with
 * status 500.
 */
#include "proxy/responses.hpp"

#include <utility>

namespace brackwen {

namespace {

HttpResponse withDefaults(int status, std::string body, Headers headers, const char* contentType) {
  // Appended without a search for the same name, so a Content-Type already in the list stays and
  // comes before this one.
  headers.emplace_back("Content-Type", contentType);
  headers.emplace_back("Cache-Control", "no-cache");
  return HttpResponse{status, "", std::move(headers), std::move(body)};
}

}  // namespace

HttpResponse makeHtmlResponse(std::string body, const Uri&, Headers extraHeaders) {
  return withDefaults(200, std::move(body), std::move(extraHeaders), "text/html; charset=UTF-8");
}

HttpResponse makeResponseWithHeaders(std::string body, const Uri&, Headers headers) {
  // Bypasses withDefaults, so a caller that wants a Content-Type or Cache-Control must put it in
  // the list.
  return HttpResponse{200, "", std::move(headers), std::move(body)};
}

HttpResponse makeRedirectResponse(std::string body, const Uri&, Headers extraHeaders) {
  return withDefaults(302, std::move(body), std::move(extraHeaders), "text/html; charset=UTF-8");
}

HttpResponse makeTextResponse(int status, std::string body) {
  return withDefaults(status, std::move(body), {}, "text/plain; charset=UTF-8");
}

HttpResponse makeHandlerFailureResponse(const std::string& failureText) {
  // A failure text "no page" gives "Error:", an empty line, then "no page", unescaped because it
  // goes out as text/plain.
  return makeTextResponse(500, "Error:\n\n" + failureText);
}

}  // namespace brackwen
