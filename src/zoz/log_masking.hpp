#pragma once
// What the logs may show of a request: for "/login.php" the value of every
// "password" and "response" pair is "...", in the form pairs and in the query.
// Every URI that reaches a log goes through uriForLogs, the requested one and
// the one finally fetched alike (a redirect may end on a login URL).
#include "util/uri.hpp"
#include "zoz/basic_types.hpp"

namespace brackwen {

Uri uriForLogs(const Uri& uri);
OptParams paramsForLogs(const Uri& uri, const OptParams& params);
// The headers with each Location value that leads to a login URL (resolved
// against base) masked as uriForLogs masks it; the others as they came.
Headers headersForLogs(Headers headers, const Uri& base);

}  // namespace brackwen
