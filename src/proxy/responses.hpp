#pragma once
// Every answer the proxy sends to the browser is built here. The reason phrase
// is always empty ("HTTP/1.1 200 \r\n") and headers go out in list order,
// exactly as named.
#include <string>

#include "util/uri.hpp"
#include "zoz/basic_types.hpp"
#include "zoz/http_lowlevel.hpp"

namespace brackwen {

// The body of the 503 answer while the start-up data update runs.
inline constexpr const char* kLoadingDataFilesText =
    "Error: Brackwen is still loading data files. Try again in a minute.";

// 200; the extra headers, then Content-Type text/html and Cache-Control no-cache.
// The page URI is the page being answered; it is not used.
HttpResponse makeHtmlResponse(std::string body, const Uri& pageUri, Headers extraHeaders);
// 200 with exactly the given headers.
HttpResponse makeResponseWithHeaders(std::string body, const Uri& pageUri, Headers headers);
// 302; the extra headers (the caller puts Location among them), then the two defaults.
HttpResponse makeRedirectResponse(std::string body, const Uri& pageUri, Headers extraHeaders);
// The given status; Content-Type text/plain and Cache-Control no-cache.
HttpResponse makeTextResponse(int status, std::string body);

// The 500 answer for a request whose handler failed with this text.
HttpResponse makeHandlerFailureResponse(const std::string& failureText);

}  // namespace brackwen
