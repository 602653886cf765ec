#pragma once
// Page fetches with cookies and redirects: over the session's connection
// channel (piped) or the one-shot exchange on a fresh connection.
#include <string>

#include "util/uri.hpp"
#include "zoz/http_lowlevel.hpp"

namespace brackwen {

// One plain GET of the URI on a connection of its own (no cookie, User-Agent
// brackwenUserAgent); the body whatever the status. timeoutSeconds > 0 gives up
// after that long without progress (connecting, and each read).
std::string fetchUrlBody(const Uri& uri, int timeoutSeconds = 0);
// The same exchange with its status and headers, for callers that must tell an
// error page from data.
HttpAnswer fetchUrlAnswer(const Uri& uri, int timeoutSeconds = 0);

}  // namespace brackwen
