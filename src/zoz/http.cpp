/*
 * Fetches pages either by one exchange on a fresh connection or queued on a shared channel, and
 * follows redirects for both. Each step resolves the target against the base URI, decides whether
 * the cookie may go along, sends, takes over a new cookie and goes on with the redirect count
 * raised by one. A piped fetch keeps its state in a shared PipedFetch, which the channel's
 * callback holds until the outcome is set and the completion hook can run. WhenPageFetched hands
 * such a hook down through a thread-local stack of scopes.
 */
#include "zoz/http.hpp"

#include <cctype>
#include <utility>

#include "util/output.hpp"
#include "util/spawn.hpp"
#include "zoz/log_masking.hpp"
#include "zoz/network.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {

std::optional<LocationReading> readLocation(std::string_view location) {
  if (auto uri = Uri::parse(location)) return LocationReading{std::move(*uri), false};
  // Reached only when the text as given does not parse. "/a b?c=d e" would then be tried as
  // "/a+b?c=d+e", and the flag makes followedLocation print it.
  std::string repaired(location);
  for (char& c : repaired)
    if (c == ' ') c = '+';
  if (auto uri = Uri::parse(repaired)) return LocationReading{std::move(*uri), true};
  return std::nullopt;
}

HttpAnswer fetchUrlAnswer(const Uri& uri, const limits::ExchangeLimits& limits) {
  return simpleHttpLogged(makeHttpRequest(brackwenUserAgent, std::nullopt, uri, std::nullopt), limits);
}

std::string fetchUrlBody(const Uri& uri, const limits::ExchangeLimits& limits) {
  return fetchUrlAnswer(uri, limits).body;
}

ConnectionValues connectionValues(const ConnectionType& connection) {
  return ConnectionValues{connection.cookie, connection.useragent, connection.baseuri, connection.connchan};
}

namespace {

bool isRedirect(int status) { return status >= 300 && status <= 399; }

bool sameHost(const Uri& a, const Uri& b) {
  if (a.host.size() != b.host.size()) return false;
  // The casts matter: std::tolower is undefined for negative values other than EOF, which a plain
  // char can hold.
  for (size_t i = 0; i < a.host.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a.host[i])) != std::tolower(static_cast<unsigned char>(b.host[i])))
      return false;
  return true;
}

// The session cookie travels to the game server's host only.
std::optional<std::string> cookieFor(const Uri& target, const ConnectionValues& conn) {
  // The target must already be resolved against the base, since a relative reference has no host
  // of its own to compare.
  if (!conn.cookie || !sameHost(target, conn.baseuri)) return std::nullopt;
  return conn.cookie;
}

// The first Set-Cookie of an answer, up to its first ";", replaces the cookie.
// Only its name is printed, never its value.
std::optional<std::string> cookieStep(const Headers& headers, std::string_view label,
                                      std::optional<std::string> cookie) {
  auto set = findHeader(headers, "Set-Cookie");
  if (!set) return cookie;
  // "a=1; Path=/" gives "a=1" and prints "a". Without a ";" the whole value is kept. The pair
  // replaces the entire Cookie value, so cookies held before it do not go on to the redirect.
  std::string pair = set->substr(0, set->find(';'));
  printLine(std::string(label) + pair.substr(0, pair.find('=')));
  return pair;
}

std::string redirectLocation(const Headers& headers, const Uri& from, int redirectsSoFar) {
  auto location = findHeader(headers, "Location");
  if (!location) throw UserError("redirect answer without a Location header from " + from.shown());
  // The count is of redirects already followed: at 19 the twentieth may still go ahead, at 20 the
  // next is refused.
  if (redirectsSoFar >= kMaxRedirects)
    throw UserError("too many redirects: more than " + std::to_string(kMaxRedirects) + " while fetching, the last from " +
                    from.shown());
  return *location;
}

// The Location to follow. A repaired one is printed as the logs show it: a
// login URL's password as "...".
Uri followedLocation(const std::string& location, const Uri& base) {
  auto reading = readLocation(location);
  if (reading && !reading->repaired) return reading->uri;
  printLine("parseuriref fail: " + vt::show(locationForLogs(location, base)));
  if (reading) return reading->uri;
  throw UserError("cannot follow the redirect to " + vt::show(locationForLogs(location, base)) +
                  ": it is no URI reference");
}

// Host (without case) and port (80 when none is written) of two http URIs.
bool sameAuthority(const Uri& a, const Uri& b) {
  // Leading zeros are dropped, so "0080" equals "80". A port written as "000" becomes empty too,
  // but reads as "0" and not as the default, because something was written.
  auto port = [](const Uri& u) -> std::string {
    std::string p = u.port.value_or("");
    p.erase(0, std::min(p.find_first_not_of('0'), p.size()));
    if (p.empty()) return u.port && !u.port->empty() ? "0" : "80";
    return p;
  };
  return sameHost(a, b) && port(a) == port(b);
}

FetchResult single(const Uri& uri, const OptParams& params, const ConnectionValues& conn, bool noRedirect,
                   int redirectsSoFar) {
  Uri target = uri.resolvedAgainst(conn.baseuri);
  HttpAnswer answer = simpleHttpLogged(makeHttpRequest(conn.useragent, cookieFor(target, conn), target, params),
                                       limits::gameServerExchange());
  std::optional<std::string> cookie = cookieStep(answer.headers, "set-cookie_single: ", conn.cookie);
  // With noRedirect a 3xx answer is itself the result. The cookie step has run by then, so a new
  // cookie's name is printed in either case.
  if (noRedirect || !isRedirect(answer.status)) return FetchResult{std::move(answer.body), target, answer.headers};

  Uri next = followedLocation(redirectLocation(answer.headers, target, redirectsSoFar), conn.baseuri);
  ConnectionValues nextConn = conn;
  // The new cookie is only offered to the next step: cookieFor decides again there, by that
  // target's host.
  nextConn.cookie = cookie;
  // The request goes on without params, so a redirected POST is followed as a GET. The raised
  // count bounds the recursion.
  FetchResult rest = single(next, std::nullopt, nextConn, false, redirectsSoFar + 1);

  // Each level puts its own Set-Cookie lines before those of the later answers, so the final list
  // is in order of arrival.
  Headers headers;
  for (const auto& h : answer.headers)
    if (h.first == "Set-Cookie") headers.push_back(h);
  headers.insert(headers.end(), rest.headers.begin(), rest.headers.end());
  rest.headers = std::move(headers);
  return rest;
}

util::Waiting<FetchResult> piped(const RefType& ref, const Uri& uri, const OptParams& params,
                                 const ConnectionValues& conn, const std::function<void()>& beforeQueued,
                                 const std::function<void()>& afterQueued, int redirectsSoFar,
                                 WhenFetched whenDone = {});

// What a piped fetch carries from its request to its answer.
struct PipedFetch {
  RefType ref;
  Uri target;
  ConnectionValues conn;
  std::function<void()> beforeQueued, afterQueued;
  int redirectsSoFar = 0;
  std::promise<FetchResult> outcome;
  WhenFetched whenDone;
  util::Waiting<FetchResult> waiting;  // of outcome

  // Call it only once outcome is settled, since the hook gets a waiting action that must no longer
  // wait. The hook is emptied before it runs, so it cannot run twice, even if it throws.
  void done() {
    if (whenDone) std::exchange(whenDone, nullptr)(waiting);
  }

  // A redirect: the rest of the chain, in a thread of its own.
  FetchResult follow(const HttpAnswer& answer, std::optional<std::string> cookie) {
    std::string location = redirectLocation(answer.headers, target, redirectsSoFar);
    ConnectionValues nextConn = conn;
    nextConn.cookie = std::move(cookie);
    Uri reference = followedLocation(location, conn.baseuri);
    // An absolute Location, or one with an authority other than the game
    // server's ("//host:port/x" takes only the base's scheme), is not the
    // channel's business: the channel reaches the game server alone.
    if (reference.isAbsolute() ||
        (reference.hasAuthority && !sameAuthority(reference.resolvedAgainst(conn.baseuri), conn.baseuri)))
      return single(reference, std::nullopt, nextConn, false, redirectsSoFar + 1);
    // Blocks until the rest of the chain is done, and that answer comes through the channel. No
    // hook is passed on, so whenDone runs once for the whole chain and not once per redirect.
    FetchResult rest = piped(ref, reference, std::nullopt, nextConn, beforeQueued, afterQueued, redirectsSoFar + 1).get();
    // Unlike in single(), the Location headers of redirect answers are kept as well.
    Headers headers;
    for (const auto& h : answer.headers)
      if (h.first == "Set-Cookie" || h.first == "Location") headers.push_back(h);
    headers.insert(headers.end(), rest.headers.begin(), rest.headers.end());
    rest.headers = std::move(headers);
    return rest;
  }

  // Runs in the channel's thread once the answer is there: a page is handed
  // over at once, a redirect is followed in a thread of its own, which the
  // channel's thread must not become.
  void answered(const std::shared_ptr<PipedFetch>& self, const ChanReply& reply) {
    try {
      // This continuation is the job's one reader: the answer moves on.
      ChanAnswer got = reply.take();
      std::optional<std::string> cookie = cookieStep(got.answer.headers, "set-cookie_pipe: ", conn.cookie);
      if (isRedirect(got.answer.status)) {
        // The captured self keeps the fetch alive after the channel has let go of its callback.
        util::spawn([self, answer = std::move(got.answer), cookie = std::move(cookie)] {
          util::fulfil(self->outcome, [&] { return self->follow(answer, cookie); });
          util::runReportingFailure([&] { self->done(); });
        });
        // No done() here: the outcome does not exist yet, and the new thread calls done() after
        // setting it.
        return;
      }
      outcome.set_value(FetchResult{std::move(got.answer.body), target, std::move(got.answer.headers)});
    } catch (...) {
      outcome.set_exception(std::current_exception());
    }
    // A failing continuation must not end the channel's reader, which the
    // jobs behind this one wait for.
    util::runReportingFailure([&] { done(); });
  }
};

util::Waiting<FetchResult> piped(const RefType& ref, const Uri& uri, const OptParams& params,
                                 const ConnectionValues& conn, const std::function<void()>& beforeQueued,
                                 const std::function<void()>& afterQueued, int redirectsSoFar, WhenFetched whenDone) {
  auto fetch = std::make_shared<PipedFetch>(PipedFetch{ref, uri.resolvedAgainst(conn.baseuri), conn, beforeQueued,
                                                       afterQueued, redirectsSoFar, {}, std::move(whenDone), {}});
  // Must be in place before the request is queued, because the answer can arrive in the channel's
  // thread before this function returns.
  fetch->waiting = util::Waiting<FetchResult>(fetch->outcome.get_future());
  util::Waiting<FetchResult> waiting = fetch->waiting;
  std::pair<Uri, PreparedRequest> request;
  try {
    if (!conn.connchan) throw UserError("no connection channel to fetch " + fetch->target.shown() + " on");
    request = makeHttpRequest(conn.useragent, cookieFor(fetch->target, conn), fetch->target, params);
  } catch (...) {
    // A failure before queueing also reaches the caller through the waiting action, not as an
    // exception from this call.
    fetch->outcome.set_exception(std::current_exception());
    fetch->done();
    return waiting;
  }
  // An empty hook is allowed, but calling an empty std::function would throw, hence the tests.
  if (beforeQueued) beforeQueued();
  connChanRequest(ref, conn.connchan, std::move(request),
                  [fetch](const ChanReply& reply) { fetch->answered(fetch, reply); });
  if (afterQueued) afterQueued();
  return waiting;
}

}  // namespace

namespace {
// The innermost open scope of this thread; null when none is open.
thread_local WhenPageFetched* innermostWhenFetched = nullptr;
}

WhenPageFetched::WhenPageFetched(WhenFetched whenDone)
    : whenDone_(std::move(whenDone)), outer_(std::exchange(innermostWhenFetched, this)) {}

// Restores the enclosing scope, so scopes must end in reverse order and in the thread that opened
// them, as local variables do.
WhenPageFetched::~WhenPageFetched() { innermostWhenFetched = outer_; }

WhenFetched WhenPageFetched::take() {
  WhenPageFetched* scope = innermostWhenFetched;
  // Only the innermost scope is asked. Once its hook is taken the result is empty, even if an
  // outer scope still has one.
  if (!scope || scope->taken_) return {};
  scope->taken_ = true;
  return std::move(scope->whenDone_);
}

FetchResult fetchPageSingle(const Uri& uri, const OptParams& params, const ConnectionValues& conn, bool noRedirect) {
  return single(uri, params, conn, noRedirect, 0);
}

util::Waiting<FetchResult> fetchPagePiped(const RefType& ref, const Uri& uri, const OptParams& params,
                                          const ConnectionValues& conn, std::function<void()> beforeQueued,
                                          std::function<void()> afterQueued) {
  // The scope is consulted here and not in piped(), so the redirects of a fetch cannot take a hook
  // meant for another page.
  return piped(ref, uri, params, conn, beforeQueued, afterQueued, 0, WhenPageFetched::take());
}

util::Waiting<FetchResult> fetchPagePiped(const RefType& ref, const Uri& uri, const OptParams& params,
                                          const ConnectionValues& conn, std::function<void()> beforeQueued,
                                          std::function<void()> afterQueued, WhenFetched whenDone) {
  return piped(ref, uri, params, conn, beforeQueued, afterQueued, 0, std::move(whenDone));
}

}  // namespace brackwen
