/*
 * Builds log-ready copies of URIs, form pairs and Location headers with login credentials blanked
 * out. An exact path test gates the masking and a name test picks the pairs. Headers go through
 * the Location function, which relies on the query masker.
 */
#include "zoz/log_masking.hpp"

#include <string>
#include <string_view>

#include "zoz/http.hpp"
#include "zoz/util.hpp"

namespace brackwen {

namespace {

bool isHiddenPair(std::string_view name) { return name == "password" || name == "response"; }

bool isLoginPath(const Uri& uri) { return uri.path == "/login.php"; }

}  // namespace

Uri uriForLogs(const Uri& uri) {
  // The query keeps its leading '?', so a size of 1 or less means no pairs.
  if (!isLoginPath(uri) || uri.query.size() <= 1) return uri;
  std::string_view query = std::string_view(uri.query).substr(1);
  std::string masked = "?";
  size_t start = 0;
  for (;;) {
    // "?user=a&password=b&x" becomes "?user=a&password=...&x"; a pair without '=' is copied whole.
    size_t amp = query.find('&', start);
    std::string_view pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = pair.find('=');
    // The name is compared decoded, as the game server would read it.
    if (eq != std::string_view::npos && isHiddenPair(decodeForm(pair.substr(0, eq)).front().first))
      masked += std::string(pair.substr(0, eq)) + "=...";
    else
      masked += pair;
    if (amp == std::string_view::npos) break;
    masked += '&';
    start = amp + 1;
  }
  Uri out = uri;
  out.query = masked;
  return out;
}

std::string locationForLogs(const std::string& value, const Uri& base) {
  auto reading = readLocation(value);
  if (!reading) return value;
  // A relative value has to be resolved first, since the login test compares the full path.
  Uri resolved = reading->uri.resolvedAgainst(base);
  Uri masked = uriForLogs(resolved);
  return masked != resolved ? masked.text() : value;
}

Headers headersForLogs(Headers headers, const Uri& base) {
  for (auto& [name, value] : headers)
    if (name == "Location") value = locationForLogs(value, base);
  return headers;
}

OptParams paramsForLogs(const Uri& uri, const OptParams& params) {
  if (!params || !isLoginPath(uri)) return params;
  // Names are compared as stored here, without the decoding the query needs.
  Params masked = *params;
  for (auto& [name, value] : masked)
    if (isHiddenPair(name)) value = "...";
  return masked;
}

}  // namespace brackwen
