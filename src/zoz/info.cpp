/*
 * Fetches game pages by URL text and pulls single facts out of them. The full fetches hand back
 * whatever page came, with the URI it came from, while the raw ones also compare that URI's path
 * with the one asked for and throw when they differ. The lookups of a player id and of the wabbit
 * word build on the raw GET and search its text with a pattern. The two logins go through
 * fetchPageSingle with connection values of their own instead of a ref's fetch.
 */
#include "zoz/info.hpp"

#include "util/output.hpp"
#include "util/thread_pool.hpp"
#include "zoz/api.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {

util::Waiting<FetchResult> pipedFetch(const RefType& ref, const Uri& uri, const OptParams& params,
                                      const ConnectionValues& conn, std::function<void()> beforeQueued,
                                      std::function<void()> afterQueued) {
  return fetchPagePiped(ref, uri, params, conn, std::move(beforeQueued), std::move(afterQueued));
}

FetchResult login(const Uri& uri, const Params& params, const RefType&, const std::string& useragent,
                  const Uri& baseuri) {
  printLine("posting login!");
  // The null cookie makes this an anonymous request; the final false lets redirects be followed,
  // where loginWithChallenge passes true to stop at the first answer.
  FetchResult r = fetchPageSingle(uri, params, ConnectionValues{std::nullopt, useragent, baseuri, nullptr}, false);
  std::erase_if(r.headers, [](const auto& h) { return h.first != "Set-Cookie" && h.first != "Location"; });
  return r;
}

namespace {

std::pair<std::string, Uri> runFullFetch(std::string_view url, const OptParams& params, const RefType& ref) {
  util::Waiting<PageResult> fetch = [&] {
    // The guard covers only the start of the fetch: it is destroyed when the lambda returns,
    // before take() waits for the page.
    util::CallerWaits waitsAtOnce;
    return getFullFetch(ref)(ref, mkuri(url), params);
  }();
  PageResult page = fetch.take();  // nobody else reads this fetch
  return {std::move(page.text), std::move(page.uri)};
}

// The form encoding of a query as the scripts' page requests write it: "[" and
// "]", which a URI's query may not hold, are escaped too.
std::string queryText(const Params& params) {
  std::string text;
  // The brackets are replaced after the form encoding, so the new percent signs are not escaped a
  // second time: a value "a[b]" ends as "a%5Bb%5D".
  for (char c : formEncodeQuery(params)) {
    if (c == '[') text += "%5B";
    else if (c == ']') text += "%5D";
    else text += c;
  }
  return text;
}

}  // namespace

std::string checkedGet(std::string_view url, const Uri& requested, const FetchResult& got) {
  // Only paths are compared, so a differing query is no mismatch. This test comes first, so a
  // caller who asks for /login.php itself gets its text and no NotLoggedInException.
  if (got.uri.path == requested.path) return got.text;
  if (got.uri.path == "/login.php" || got.uri.path == "/maint.php") throw NotLoggedInException();
  printLine("got uri: " + vt::show(got.uri) + " when raw-getting " + std::string(url));
  throw UrlMismatchException(std::string(url), got.uri);
}

std::pair<std::string, Uri> fetchPageFull(std::string_view url, const RefType& ref) {
  return runFullFetch(url, std::nullopt, ref);
}

std::pair<std::string, Uri> postPageFull(std::string_view url, const Params& params, const RefType& ref) {
  return runFullFetch(url, params, ref);
}

std::string rawGetPage(std::string_view url, const RefType& ref) {
  Uri requested = mkuri(url);
  return checkedGet(url, requested, getRawFetch(ref)(ref, requested, std::nullopt).get());
}

std::string rawGetApiPage(std::string_view url, const RefType& ref) {
  Uri requested = mkuri(url);
  return checkedGet(url, requested, getApiFetch(ref)(ref, requested, std::nullopt, [] {}, [] {}).get());
}

std::string rawPostPage(std::string_view url, const Params& params, const RefType& ref) {
  auto [text, uri] = postPageFull(url, params, ref);
  Uri requested = mkuri(url);
  if (uri.path == requested.path) return text;
  printLine("got uri: " + uri.path + " when posting " + requested.path);
  throw UrlMismatchException(std::string(url), uri);
}

std::optional<int64_t> getPlayerId(std::string_view playerName, const RefType& ref) {
  std::string name(playerName);
  printLine("getPlayerId " + name + " [" + DateTime::nowUtc().text() + "]");
  std::string pwd = getApiInfo(ref).pwd();
  // The chat command needs the session's pwd, hence the getApiInfo call before it. A redirect to
  // another path throws out of here; it does not become an empty result.
  std::string page = rawGetPage("/submitnewchat.php?" + queryText({{"pwd", pwd}, {"graf", "/whois " + name}}), ref);
  printLine("done getPlayerId " + name + " [" + DateTime::nowUtc().text() + "]");
  auto matches = getMatchGroups("<a target=mainpane href=\"showplayer.php\\?who=([0-9]+)\">", page);
  // No link means no such answer, and several leave the id ambiguous; two links to the same player
  // also count as two.
  if (matches.size() != 1) return std::nullopt;
  return maybeRead<int64_t>(matches[0][0]);
}

std::string getWabbitWord(int64_t effect, const RefType& ref) {
  std::string page = rawGetPage("/desc_effect.php?whicheffect=" + std::to_string(effect), ref);
  return getMatchStr("And by \"wabbit\" I mean \"([^\"]+)\\.\"", page);
}

std::optional<std::string> loginWithChallenge(const ConnectionValues& conn, const std::string& loginname,
                                              const std::string& passwordHash) {
  FetchResult front = fetchPageSingle(mkuri("/"), std::nullopt, conn, false);
  auto challenges = getMatchGroups("<input type=hidden name=challenge value=\"([0-9a-f]*)\">", front.text);
  if (challenges.size() != 1) throw UserError("loginWithChallenge: no single challenge on the front page");
  // A reference into challenges, which therefore has to stay alive until the form is built.
  const std::string& challenge = challenges[0][0];
  Params form{{"loginname", loginname},
              {"challenge", challenge},
              {"response", md5hex(passwordHash + ":" + challenge)},
              {"secure", "1"},
              {"loggingin", "Yup."}};
  // The cookie is read from the direct answer to the POST; following the redirect would give the
  // headers of a later page instead.
  FetchResult posted = fetchPageSingle(mkuri("/login.php"), form, conn, true);
  printLine("Logged in " + loginname + "...");
  return findHeader(posted.headers, "Set-Cookie");
}

}  // namespace brackwen
