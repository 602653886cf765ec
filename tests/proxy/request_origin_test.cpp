/*
 * Runs tables of sample requests through requestOriginRefusal to pin down which ones the proxy
 * answers, judged by their Host, Origin and Sec-Fetch headers. The whole result is compared, so
 * the reason and the quoted detail matter as much as the refusal itself. Together the tables fix
 * an order: the Host is judged first, then Sec-Fetch-Site or, without it, the Origin, with an
 * exception for a top-level link to a game page. Further tests tie the local pages to the
 * handler's own roads and check the 403 answer, the refusal's line of text and the parsing of
 * allowed host names.
 */
#include "proxy/request_origin.hpp"

#include <gtest/gtest.h>

#include "proxy/handler.hpp"
#include "support/temp_dir.hpp"
#include "util/errors.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {
namespace {

using Why = OriginRefusal::Why;

// One request and the verdict it must get. Rows are written in member order, so a new member
// belongs at the end with a default, or the rows stop matching.
struct Case {
  std::string method, path;
  Headers headers;
  // An empty optional means the request is served; otherwise both the reason and the detail text
  // must match.
  std::optional<OriginRefusal> expected;
  // Host names accepted besides IP addresses and localhost. Most rows leave it out and so run with
  // no names listed.
  std::vector<std::string> allowed = {};
};

// Returns an optional rather than a plain refusal, so that a row can put the call straight into
// its expected column.
std::optional<OriginRefusal> host(std::string detail) { return OriginRefusal{Why::ForeignHost, std::move(detail)}; }
std::optional<OriginRefusal> site(std::string detail) { return OriginRefusal{Why::OtherSite, std::move(detail)}; }
const std::optional<OriginRefusal> kServed;

}  // namespace

// GoogleTest finds this printer by argument-dependent lookup, which does not look into an unnamed
// namespace. That is why the unnamed namespace is closed before it and opened again after it;
// inside, a failed comparison would not print the reason and detail this way.
void PrintTo(const OriginRefusal& r, std::ostream* os) {
  *os << (r.why == Why::ForeignHost ? "ForeignHost " : "OtherSite ") << r.detail;
}

namespace {

// What Chromium sends, by kind of request.
const Headers kOwnPage = {{"Host", "127.0.0.1:18481"}, {"Sec-Fetch-Site", "same-origin"},
                          {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}};
const Headers kOwnForm = {{"Host", "127.0.0.1:18481"},        {"Origin", "http://127.0.0.1:18481"},
                          {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "navigate"},
                          {"Sec-Fetch-Dest", "document"}};
// Carries no Origin, so a refusal of it has to quote Sec-Fetch-Site instead.
const Headers kLinkFromElsewhere = {{"Host", "127.0.0.1:18481"}, {"Sec-Fetch-Site", "cross-site"},
                                    {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}};
// Has both an Origin and a cross-site mark. The mark decides the refusal, but the detail quotes
// the Origin, which tells the reader more.
const Headers kFormFromElsewhere = {{"Host", "127.0.0.1:18481"},       {"Origin", "http://evil.example"},
                                    {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"},
                                    {"Sec-Fetch-Dest", "document"}};
// Differs from the link above only in mode and destination. With the mode changed to navigate, the
// destination "image" alone must still keep it from counting as a link.
const Headers kImageFromElsewhere = {{"Host", "127.0.0.1:18481"}, {"Sec-Fetch-Site", "cross-site"},
                                     {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}};

// The headers with this one set (replaced where it was there).
Headers with(Headers headers, const std::string& name, std::string value) {
  // Names are compared letter by letter and only the first match is replaced: asking for "host"
  // would leave "Host" in place and append a second header. The headers come in by value, so the
  // shared constants above stay as they are.
  for (auto& [n, v] : headers)
    if (n == name) {
      v = std::move(value);
      return headers;
    }
  headers.emplace_back(name, std::move(value));
  return headers;
}
// The headers with this one added after them, even a second time.
Headers plus(Headers headers, std::string name, std::string value) {
  // Never looks for an existing entry, which is how the tables build a request with a duplicate
  // header, also one spelled in another case.
  headers.emplace_back(std::move(name), std::move(value));
  return headers;
}

// The accepting half of the rules. A row that fails here means that a local program, the game's
// own pages or a plain link to the game would be turned away.
TEST(RequestOrigin, ServesTheProxysOwnOriginAndTopLevelLinksToGamePages) {
  const std::vector<Case> cases = {
      // A program on the machine: no Host, nothing else.
      {"GET", "/custom-logs", {}, kServed},
      {"POST", "/custom-settings", {{"X-HTTP-Version", "HTTP/1.0"}}, kServed},
      // Any IP address, "localhost" in any case, any port.
      {"GET", "/main.php", {{"Host", "127.0.0.1:18481"}}, kServed},
      {"GET", "/main.php", {{"Host", "192.168.1.20"}}, kServed},
      {"GET", "/main.php", {{"Host", "LocalHost:1"}}, kServed},
      {"GET", "/main.php", {{"Host", "[::1]:18481"}}, kServed},
      {"GET", "/main.php", {{"Host", "[fe80::1]"}}, kServed},
      {"GET", "/main.php", {{"Host", "localhost:"}}, kServed},
      // Listed names, in any case.
      {"GET", "/main.php", {{"Host", "MyBox.Lan:18481"}}, kServed, {"mybox.lan"}},
      {"GET", "/main.php", {{"Host", "mybox"}}, kServed, {"mybox.lan", "mybox"}},
      // The game's own pages, forms and scripts.
      {"GET", "/custom-logs", kOwnPage, kServed},
      {"POST", "/inv.php", kOwnForm, kServed},
      {"POST", "/custom-settings", kOwnForm, kServed},
      {"GET", "/logout.php", kOwnPage, kServed},
      {"GET", "/custom-logs", with(kOwnPage, "Sec-Fetch-Site", "none"), kServed},  // typed or bookmarked
      {"POST", "/submitnewchat.php", {{"Host", "127.0.0.1:18481"}, {"Origin", "http://127.0.0.1:18481"}}, kServed},
      // Header names as a client spells them; the origin's host in any case.
      {"POST", "/x.php", {{"Host", "localhost:5"}, {"origin", "HTTP://LOCALHOST:5"}}, kServed},
      {"POST", "/x.php", {{"Host", "localhost:5"}, {"sec-fetch-site", "Same-Origin"}}, kServed},
      // Port 80 is written by neither or by one of them.
      {"POST", "/x.php", {{"Host", "localhost"}, {"Origin", "http://localhost"}}, kServed},
      {"POST", "/x.php", {{"Host", "localhost:80"}, {"Origin", "http://localhost"}}, kServed},
      {"POST", "/x.php", {{"Host", "mybox:18481"}, {"Origin", "http://mybox:18481"}}, kServed, {"mybox"}},
      // A browser that sends Sec-Fetch-Site: it decides, not the Origin.
      {"POST", "/x.php", with(kOwnForm, "Origin", "http://evil.example"), kServed},
      // Links from elsewhere open the game.
      {"GET", "/main.php", kLinkFromElsewhere, kServed},
      {"GET", "/", kLinkFromElsewhere, kServed},
      {"GET", "/login.php", kLinkFromElsewhere, kServed},
      {"GET", "/game.php",
       {{"Host", "localhost:18481"}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}},
       kServed},
  };
  // The method goes in as a word, so a row can also hold a spelling such as "get", which is not
  // the same method as "GET". The message prints the request, since the comparison alone would not
  // tell which row failed.
  for (const auto& c : cases)
    EXPECT_EQ(requestOriginRefusal(HttpMethod::fromWord(c.method), c.path, c.headers, c.allowed), c.expected)
        << c.method << " " << c.path << " " << vt::show(c.headers);
}

// A browser calls a page same-origin with whatever name it was loaded under, so Sec-Fetch-Site
// cannot vouch for the Host. The last rows therefore combine a foreign Host with headers that
// would otherwise pass, and still expect the Host to be named.
TEST(RequestOrigin, RefusesOtherHostNames) {
  // Longer than what a detail may quote: of the 300 letters the first 100 are shown, and "..."
  // follows outside the quoted text.
  const std::string longName(300, 'a');
  // Listed names must match whole: with "mybox.lan" allowed, "mybox.lan.evil.example" is still
  // foreign, and "mybox.lan" itself is foreign when the list is empty. Port 65536 is one past the
  // largest port number, 65535. Two Host headers are refused by their count, whatever their values
  // or spelling, so the detail gives the number and quotes neither.
  const std::vector<Case> cases = {
      {"GET", "/custom-logs", {{"Host", "evil.example:18481"}}, host("Host \"evil.example:18481\"")},
      {"GET", "/main.php", {{"Host", "evil.example"}}, host("Host \"evil.example\"")},
      {"GET", "/main.php", {{"Host", "localhost.evil.example"}}, host("Host \"localhost.evil.example\"")},
      {"GET", "/main.php", {{"Host", "127.0.0.1.nip.example"}}, host("Host \"127.0.0.1.nip.example\"")},
      {"GET", "/main.php", {{"Host", "mybox.lan"}}, host("Host \"mybox.lan\"")},
      {"GET", "/main.php", {{"Host", "mybox.lan.evil.example"}}, host("Host \"mybox.lan.evil.example\""), {"mybox.lan"}},
      // Nothing that merely looks like an address.
      {"GET", "/main.php", {{"Host", "127.1"}}, host("Host \"127.1\"")},
      {"GET", "/main.php", {{"Host", "[localhost]"}}, host("Host \"[localhost]\"")},
      {"GET", "/main.php", {{"Host", "::1"}}, host("Host \"::1\"")},
      {"GET", "/main.php", {{"Host", "[::1"}}, host("Host \"[::1\"")},
      {"GET", "/main.php", {{"Host", "[::1]x"}}, host("Host \"[::1]x\"")},
      {"GET", "/main.php", {{"Host", "127.0.0.1:x"}}, host("Host \"127.0.0.1:x\"")},
      {"GET", "/main.php", {{"Host", "127.0.0.1:65536"}}, host("Host \"127.0.0.1:65536\"")},
      {"GET", "/main.php", {{"Host", "user@127.0.0.1"}}, host("Host \"user@127.0.0.1\"")},
      {"GET", "/main.php", {{"Host", ""}}, host("Host \"\"")},
      {"GET", "/main.php", {{"Host", "127.0.0.1"}, {"Host", "evil.example"}}, host("2 Host headers")},
      {"GET", "/main.php", plus(kOwnPage, "host", "127.0.0.1:18481"), host("2 Host headers")},
      {"GET", "/main.php", {{"Host", longName}}, host("Host " + vt::show(std::string(100, 'a')) + "...")},
      // A link does not make another name the proxy's.
      {"GET", "/main.php", with(kLinkFromElsewhere, "Host", "evil.example:18481"),
       host("Host \"evil.example:18481\"")},
      {"GET", "/main.php",
       {{"Host", "evil.example:18481"}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "navigate"}},
       host("Host \"evil.example:18481\"")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(requestOriginRefusal(HttpMethod::fromWord(c.method), c.path, c.headers, c.allowed), c.expected)
        << c.method << " " << c.path << " " << vt::show(c.headers);
}

// The Host is the proxy's own or absent in these rows, so the refusals come from the later checks.
// The exception for links is narrow: it needs GET, a single navigate mode, a destination that is
// document or left out, and a path that is neither a local page nor the logout.
TEST(RequestOrigin, RefusesWhatAnotherSiteSendsButALinkToAGamePage) {
  // Has no Sec-Fetch-Site, so a row that adds only an Origin is decided by comparing that Origin
  // with the Host.
  const Headers ownHost = {{"Host", "127.0.0.1:18481"}};
  const std::vector<Case> cases = {
      // Forms posted from elsewhere, with and without Sec-Fetch-Site.
      {"POST", "/login.php", kFormFromElsewhere, site("Origin \"http://evil.example\"")},
      {"POST", "/main.php", kFormFromElsewhere, site("Origin \"http://evil.example\"")},
      {"POST", "/inv.php", with(ownHost, "Origin", "http://evil.example"), site("Origin \"http://evil.example\"")},
      {"POST", "/inv.php", with(ownHost, "Origin", "null"), site("Origin \"null\"")},
      {"POST", "/inv.php", with(ownHost, "Origin", "http://127.0.0.1:9999"), site("Origin \"http://127.0.0.1:9999\"")},
      {"POST", "/inv.php", with(ownHost, "Origin", "https://127.0.0.1:18481"),
       site("Origin \"https://127.0.0.1:18481\"")},
      {"POST", "/inv.php", with(ownHost, "Origin", "http://localhost:18481"), site("Origin \"http://localhost:18481\"")},
      {"POST", "/inv.php", with(ownHost, "Origin", "http://127.0.0.1:18481/x"),
       site("Origin \"http://127.0.0.1:18481/x\"")},
      {"POST", "/inv.php", {{"Origin", "http://127.0.0.1:18481"}}, site("Origin \"http://127.0.0.1:18481\"")},
      {"POST", "/inv.php", plus(with(ownHost, "Origin", "http://127.0.0.1:18481"), "Origin", "http://127.0.0.1:18481"),
       site("2 Origin headers")},
      // Another port of the same host is another site.
      {"POST", "/inv.php", with(ownHost, "Sec-Fetch-Site", "same-site"), site("Sec-Fetch-Site \"same-site\"")},
      {"POST", "/inv.php", with(ownHost, "Sec-Fetch-Site", "somewhere"), site("Sec-Fetch-Site \"somewhere\"")},
      {"POST", "/inv.php", plus(with(ownHost, "Sec-Fetch-Site", "none"), "sec-fetch-site", "none"),
       site("2 Sec-Fetch-Site headers")},
      // Scripts, images and frames of another site.
      {"GET", "/custom-logs",
       {{"Host", "127.0.0.1:18481"}, {"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"},
        {"Sec-Fetch-Mode", "cors"}},
       site("Origin \"http://evil.example\"")},
      {"GET", "/logout.php", kImageFromElsewhere, site("Sec-Fetch-Site \"cross-site\"")},
      {"GET", "/favicon.ico", kImageFromElsewhere, site("Sec-Fetch-Site \"cross-site\"")},
      {"POST", "/submitnewchat.php", kFormFromElsewhere, site("Origin \"http://evil.example\"")},
      {"GET", "/main.php", with(kImageFromElsewhere, "Sec-Fetch-Mode", "navigate"), site("Sec-Fetch-Site \"cross-site\"")},
      {"GET", "/main.php",
       {{"Host", "127.0.0.1:18481"}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Dest", "iframe"}},
       site("Sec-Fetch-Site \"cross-site\"")},
      {"OPTIONS", "/main.php",
       {{"Host", "127.0.0.1:18481"}, {"Origin", "http://evil.example"}, {"Sec-Fetch-Mode", "cors"}},
       site("Origin \"http://evil.example\"")},
      // A link from elsewhere opens no local page and no logout.
      {"GET", "/custom-logs", kLinkFromElsewhere, site("Sec-Fetch-Site \"cross-site\"")},
      {"GET", "/custom-settings", kLinkFromElsewhere, site("Sec-Fetch-Site \"cross-site\"")},
      {"GET", "/custom-load-settings", kLinkFromElsewhere, site("Sec-Fetch-Site \"cross-site\"")},
      {"GET", "/custom-store-settings", kLinkFromElsewhere, site("Sec-Fetch-Site \"cross-site\"")},
      {"GET", "/brackwen-automation-script", kLinkFromElsewhere, site("Sec-Fetch-Site \"cross-site\"")},
      {"GET", "/logout.php", kLinkFromElsewhere, site("Sec-Fetch-Site \"cross-site\"")},
      {"GET", "/Logout.PHP", kLinkFromElsewhere, site("Sec-Fetch-Site \"cross-site\"")},
      {"GET", "/logout%2ephp", kLinkFromElsewhere, site("Sec-Fetch-Site \"cross-site\"")},
      {"GET", "/logout.php", with(kLinkFromElsewhere, "Sec-Fetch-Site", "same-site"),
       site("Sec-Fetch-Site \"same-site\"")},
      {"GET", "/main.php", plus(kLinkFromElsewhere, "Sec-Fetch-Mode", "navigate"), site("Sec-Fetch-Site \"cross-site\"")},
      // Only a GET opens: a form's top-level POST does not, nor a GET in other spelling.
      {"POST", "/main.php", kLinkFromElsewhere, site("Sec-Fetch-Site \"cross-site\"")},
      {"get", "/main.php", kLinkFromElsewhere, site("Sec-Fetch-Site \"cross-site\"")},
      {"HEAD", "/main.php", kLinkFromElsewhere, site("Sec-Fetch-Site \"cross-site\"")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(requestOriginRefusal(HttpMethod::fromWord(c.method), c.path, c.headers, c.allowed), c.expected)
        << c.method << " " << c.path << " " << vt::show(c.headers);
}

// Keeps two lists in step: the roads the handler serves itself and the paths that isLocalPagePath
// knows.
TEST(RequestOrigin, TheLocalPagesAreTheHandlersOwn) {
  // A local page the check did not know would open from a link elsewhere.
  for (const auto& road : programHandlerParts().localRoads) {
    // The login page is the exception: a link from elsewhere may open it, as the first table
    // shows, so it must not count as a local page. The list below checks that it does not.
    if (road.path == "/login.php") continue;
    EXPECT_TRUE(isLocalPagePath(road.path)) << road.path;
  }
  // The path is compared whole and in its exact case: a trailing slash, capitals or one more
  // letter make it another path.
  for (std::string other : {"/custom-logs/", "/Custom-Logs", "/login.php", "/main.php", "/custom-logsx"})
    EXPECT_FALSE(isLocalPagePath(other)) << other;
}

// Covers both texts made from a refusal: the answer that goes to the client and the one-line
// report.
TEST(RequestOrigin, TheAnswerAndTheLineSayWhatWasRefusedAndKeepTheQueryOut) {
  OriginRefusal foreign{Why::ForeignHost, "Host \"evil.example\""};
  HttpResponse answer = originRefusalResponse(foreign);
  EXPECT_EQ(answer.status, 403);
  // A user who reaches the proxy under a name of their own learns from the answer which setting to
  // change.
  EXPECT_NE(answer.body.find("BRACKWEN_ALLOWED_HOSTS"), std::string::npos) << answer.body;
  // The query holds a password here; the expected line ends at the path, so nothing after the "?"
  // may appear in it.
  EXPECT_EQ(originRefusalLine(foreign, mkuri("/custom-logs?which=Bea-1&pwd=secret")),
            "refused a request for another host (Host \"evil.example\") for \"/custom-logs\"");
  OriginRefusal other{Why::OtherSite, "Origin \"null\""};
  EXPECT_EQ(originRefusalResponse(other).status, 403);
  // The path is cut like a long Host: "/" and 300 letters make 301 characters, of which 100
  // remain, the slash and 99 letters, followed by "...".
  EXPECT_EQ(originRefusalLine(other, mkuri("/" + std::string(300, 'p'))),
            "refused a request from another site (Origin \"null\") for " + vt::show("/" + std::string(99, 'p')) +
                "...");
}

// Shows what the setting's text may hold and that a bad entry raises an error instead of being
// skipped.
TEST(AllowedHosts, AreNamesSeparatedByCommas) {
  using Names = std::vector<std::string>;
  // Unset, empty and blank all mean that no names are listed. This holds only for the text as a
  // whole; an empty entry beside a comma is an error, as below.
  EXPECT_EQ(allowedHostsFromSetting(std::nullopt), Names{});
  EXPECT_EQ(allowedHostsFromSetting(""), Names{});
  EXPECT_EQ(allowedHostsFromSetting("  "), Names{});
  EXPECT_EQ(allowedHostsFromSetting("mybox"), Names{"mybox"});
  // Spaces around a name are dropped and letters become lower case, while hyphens and underscores
  // are kept.
  EXPECT_EQ(allowedHostsFromSetting(" MyBox , mybox.LAN,my_box-2 "), (Names{"mybox", "mybox.lan", "my_box-2"}));
  // Entries are bare host names: a port, a scheme, an inner space, a wildcard or a bracketed
  // address is refused. The last value has 254 letters, one more than the 253 that a DNS name can
  // have in text form.
  for (std::string bad : std::vector<std::string>{"mybox,", ",mybox", "a,,b", "mybox:18481", "http://mybox", "my box", "*.lan", "[::1]",
                          std::string(254, 'a')}) {
    // EXPECT_THROW would not give access to the message, so the exception is caught by hand; the
    // line after the call is reached only if nothing was thrown.
    try {
      allowedHostsFromSetting(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const UserError& e) {
      EXPECT_TRUE(e.message().starts_with("BRACKWEN_ALLOWED_HOSTS ")) << e.message();
      // The message quotes the whole setting, not just the failing entry, and does not shorten
      // even the 254 letters.
      EXPECT_NE(e.message().find(vt::show(bad)), std::string::npos) << e.message();
    }
  }
  // The check takes no argument and reads the environment variable itself. The comma at the end
  // leaves an empty last name, which must raise here too.
  testing_support::ScopedEnv set{"BRACKWEN_ALLOWED_HOSTS", "mybox,"};
  EXPECT_THROW(checkAllowedHostsSetting(), UserError);
}

}  // namespace
}  // namespace brackwen
