#include "proxy/request_origin.hpp"

#include <arpa/inet.h>

#include <array>

#include "proxy/responses.hpp"
#include "util/errors.hpp"
#include "util/output.hpp"
#include "zoz/log_masking.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {

namespace {

// A hostile request may send a value of 16 KB; the terminal gets a line.
constexpr size_t kShownValueLength = 100;

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

std::string shownValue(std::string_view value) {
  if (value.size() <= kShownValueLength) return vt::show(value);
  return vt::show(value.substr(0, kShownValueLength)) + "...";
}

// Every value of the header, whatever the case of its name: only the names the
// reader knows are written in one spelling.
std::vector<std::string_view> headerValues(const Headers& headers, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& [n, v] : headers)
    if (equalsIgnoringCase(n, name)) values.push_back(v);
  return values;
}

// A Host value or an origin's authority: host and port, the port 80 when none
// is written. IPv6 literals keep their brackets.
struct HostAndPort {
  std::string host;
  unsigned port = 80;
};

std::optional<unsigned> portNumber(std::string_view digits) {
  if (digits.empty()) return 80u;  // "host:" is the default port
  if (digits.size() > 5) return std::nullopt;
  unsigned n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  return n;
}

std::optional<HostAndPort> parseAuthority(std::string_view text) {
  std::string_view host, rest;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(0, close + 1);
    rest = text.substr(close + 1);
  } else {
    size_t colon = text.find(':');
    host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
  }
  if (host.empty()) return std::nullopt;
  if (!rest.empty() && rest.front() != ':') return std::nullopt;
  auto port = portNumber(rest.empty() ? std::string_view{} : rest.substr(1));
  if (!port) return std::nullopt;
  return HostAndPort{std::string(host), *port};
}

bool isIpAddress(const std::string& host) {
  unsigned char buf[16];
  if (host.starts_with('[')) {
    std::string inner = host.substr(1, host.size() - 2);
    return inet_pton(AF_INET6, inner.c_str(), buf) == 1;
  }
  return inet_pton(AF_INET, host.c_str(), buf) == 1;
}

bool isAllowedHost(const std::string& host, const std::vector<std::string>& allowedHosts) {
  if (isIpAddress(host) || equalsIgnoringCase(host, "localhost")) return true;
  std::string name = lowered(host);
  for (const auto& allowed : allowedHosts)
    if (name == allowed) return true;
  return false;
}

bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the Origin is "http://" and the request's own Host (port 80 when
// either leaves it out).
bool isOwnOrigin(std::string_view origin, const std::optional<HostAndPort>& host) {
  constexpr std::string_view kScheme = "http://";
  if (!host || origin.size() <= kScheme.size() || !equalsIgnoringCase(origin.substr(0, kScheme.size()), kScheme))
    return false;
  std::string_view authority = origin.substr(kScheme.size());
  if (authority.find_first_of("/@?#") != std::string_view::npos) return false;
  auto parsed = parseAuthority(authority);
  return parsed && equalsIgnoringCase(parsed->host, host->host) && parsed->port == host->port;
}

// The paths a link from another site must not open: the local pages change
// settings or show logs, and a logout stores the settings and ends the game's
// session. Any spelling the game server might take for the logout counts.
bool isGuardedPath(std::string_view path) {
  return isLocalPagePath(path) || lowered(percentDecode(path)) == "/logout.php";
}

}  // namespace

std::vector<std::string> allowedHostsFromSetting(const std::optional<std::string>& value) {
  std::vector<std::string> names;
  if (!value || trimmed(*value).empty()) return names;
  auto refuse = [&](const std::string& why) {
    throw UserError(std::string(kAllowedHostsVariable) + " " + why + ": " + vt::show(*value) +
                    " (names separated by commas, such as \"mybox,mybox.lan\")");
  };
  std::string_view rest = *value;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view item = trimmed(rest.substr(0, comma));
    if (item.empty()) refuse("has an empty name");
    for (char c : item)
      if (!isNameCharacter(c)) refuse("holds a name that is no host name");
    if (item.size() > 253) refuse("holds a name longer than 253 characters");
    names.push_back(lowered(item));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}

std::vector<std::string> allowedHostsFromEnvironment() {
  return allowedHostsFromSetting(maybeGetEnv(kAllowedHostsVariable));
}

void checkAllowedHostsSetting() { allowedHostsFromEnvironment(); }

bool isLocalPagePath(std::string_view path) {
  static constexpr std::array<std::string_view, 5> kLocalPages{
      "/custom-load-settings", "/custom-logs", "/custom-settings", "/custom-store-settings",
      "/brackwen-automation-script"};
  for (std::string_view page : kLocalPages)
    if (path == page) return true;
  return false;
}

std::optional<OriginRefusal> requestOriginRefusal(const HttpMethod& method, std::string_view path,
                                                  const Headers& headers, const std::vector<std::string>& allowedHosts) {
  using Why = OriginRefusal::Why;
  auto several = [](size_t n, std::string_view name) { return std::to_string(n) + " " + std::string(name) + " headers"; };

  // A browser always sends Host; a request without one comes from a program
  // on the machine, which could read the data directory as well.
  std::optional<HostAndPort> host;
  auto hosts = headerValues(headers, "Host");
  if (hosts.size() > 1) return OriginRefusal{Why::ForeignHost, several(hosts.size(), "Host")};
  if (hosts.size() == 1) {
    host = parseAuthority(hosts.front());
    if (!host || !isAllowedHost(host->host, allowedHosts))
      return OriginRefusal{Why::ForeignHost, "Host " + shownValue(hosts.front())};
  }

  std::optional<std::string> otherSite;
  auto sites = headerValues(headers, "Sec-Fetch-Site");
  auto origins = headerValues(headers, "Origin");
  if (sites.size() > 1) {
    otherSite = several(sites.size(), "Sec-Fetch-Site");
  } else if (sites.size() == 1) {
    if (!equalsIgnoringCase(sites.front(), "same-origin") && !equalsIgnoringCase(sites.front(), "none"))
      otherSite = origins.size() == 1 ? "Origin " + shownValue(origins.front())
                                      : "Sec-Fetch-Site " + shownValue(sites.front());
  } else if (origins.size() > 1) {
    otherSite = several(origins.size(), "Origin");
  } else if (origins.size() == 1 && !isOwnOrigin(origins.front(), host)) {
    otherSite = "Origin " + shownValue(origins.front());
  }
  if (!otherSite) return std::nullopt;

  // A link from elsewhere opens the game: a top-level navigation reads
  // nothing back into the other site.
  auto modes = headerValues(headers, "Sec-Fetch-Mode");
  auto dests = headerValues(headers, "Sec-Fetch-Dest");
  bool topLevel = modes.size() == 1 && equalsIgnoringCase(modes.front(), "navigate") &&
                  (dests.empty() || (dests.size() == 1 && equalsIgnoringCase(dests.front(), "document")));
  if (method.kind == HttpMethod::Kind::Get && topLevel && !isGuardedPath(path)) return std::nullopt;
  return OriginRefusal{Why::OtherSite, *otherSite};
}

HttpResponse originRefusalResponse(const OriginRefusal& refusal) {
  if (refusal.why == OriginRefusal::Why::ForeignHost)
    return makeTextResponse(403,
                            "Error: Brackwen answers only for IP addresses, localhost and the names in "
                            "BRACKWEN_ALLOWED_HOSTS, not for this host name.");
  return makeTextResponse(403, "Error: Brackwen does not serve this request: it comes from another site.");
}

std::string originRefusalLine(const OriginRefusal& refusal, const Uri& uri) {
  Uri pathOnly;
  pathOnly.path = uri.path;
  std::string what = refusal.why == OriginRefusal::Why::ForeignHost ? "for another host" : "from another site";
  return "refused a request " + what + " (" + refusal.detail + ") for " + shownValue(uriForLogs(pathOnly).text());
}

bool answeredOriginRefusal(SocketStream& conn, const ReceivedRequest& request, const Uri& uri,
                           const std::vector<std::string>& allowedHosts) {
  auto refusal = requestOriginRefusal(request.method, uri.path, request.headers, allowedHosts);
  if (!refusal) return false;
  printLine(originRefusalLine(*refusal, uri));
  writeHttpResponse(conn, originRefusalResponse(*refusal));
  return true;
}

}  // namespace brackwen
