#pragma once
// Which requests the proxy serves at all. Any page the browser shows can make
// it send a request to the proxy, with the player's cookie: a form posted from
// another site, a link, an image, or a page of a name the attacker's DNS first
// points at his own server and then at 127.0.0.1 (DNS rebinding), which can
// then read the proxy's answers as its own. So a request is served only when
//   - its Host is an IP address, "localhost" or a name of
//     BRACKWEN_ALLOWED_HOSTS (any port; no Host at all: not a browser), and
//   - the browser does not mark it as coming from another site: Sec-Fetch-Site
//     "same-origin" or "none", or without that header no Origin or the
//     proxy's own ("http://" and the request's Host). "same-site" (another port
//     of the same host) counts as another site: other programs on the machine
//     serve pages too.
// One exception keeps links from elsewhere working: a top-level GET
// navigation of a game page (not a local page, not "/logout.php").
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/uri.hpp"
#include "zoz/basic_types.hpp"
#include "zoz/http_lowlevel.hpp"

namespace brackwen {

inline constexpr const char* kAllowedHostsVariable = "BRACKWEN_ALLOWED_HOSTS";

// Unset or blank: no names. Set: names separated by commas, blanks around
// each ignored, compared case-insensitively (returned in lower case); a name
// of letters, digits, ".", "-" and "_", without a port. An empty item or
// another character is a UserError naming the setting and the value.
std::vector<std::string> allowedHostsFromSetting(const std::optional<std::string>& value);
// The same of BRACKWEN_ALLOWED_HOSTS; the start-up check.
std::vector<std::string> allowedHostsFromEnvironment();
void checkAllowedHostsSetting();

// The paths the proxy answers itself (compared whole, case-sensitively, as the
// handler compares them).
bool isLocalPagePath(std::string_view path);

struct OriginRefusal {
  enum class Why { ForeignHost, OtherSite };
  Why why;
  // What was refused, for the printed line: `Host "evil.example"`,
  // `Origin "null"`, `Sec-Fetch-Site "cross-site"`, `2 Host headers`; long
  // values cut.
  std::string detail;
  bool operator==(const OriginRefusal&) const = default;
};

// None: serve it. path is the request URI's path (leading slashes already
// made one); allowedHosts as allowedHostsFromSetting gives them.
std::optional<OriginRefusal> requestOriginRefusal(const HttpMethod& method, std::string_view path,
                                                  const Headers& headers, const std::vector<std::string>& allowedHosts);

// The 403 plain-text answer.
HttpResponse originRefusalResponse(const OriginRefusal& refusal);
// The printed line: the refusal and the path (as the logs show it, without
// the query, which may carry the pwd), cut when long.
std::string originRefusalLine(const OriginRefusal& refusal, const Uri& uri);

// The connection's check: when the request is refused, prints the line,
// writes the 403 and gives true; nothing else of the request happens.
bool answeredOriginRefusal(SocketStream& conn, const ReceivedRequest& request, const Uri& uri,
                           const std::vector<std::string>& allowedHosts);

}  // namespace brackwen
