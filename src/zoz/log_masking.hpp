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
// A Location value as the logs show it: when it leads to a login URL (read
// as a redirect reads it, readLocation, and resolved against base) whose
// masked form differs, that masked URI's text; otherwise as it came.
std::string locationForLogs(const std::string& value, const Uri& base);
// The headers with each Location value as locationForLogs shows it.
Headers headersForLogs(Headers headers, const Uri& base);

}  // namespace brackwen
