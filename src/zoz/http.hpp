#pragma once
// Page fetches with cookies and redirects: over the session's connection
// channel (piped) or the one-shot exchange on a fresh connection.
//
// Every fetch goes to its URI resolved against the game server's base URI
// (RFC 3986 section 5.2), and so does every relative Location. The first
// Set-Cookie of each answer (up to its first ";") replaces the cookie for the
// redirects of the same fetch; the caller learns of it only through the result's
// headers. The cookie goes only to the game server's host (any port): a redirect
// to another host is followed without one. A fetch follows at most 20 redirects.
// Every exchange with the game server, on the channel or on a fresh
// connection, fails after limits::gameServerTimeout() without progress.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/uri.hpp"
#include "util/waiting.hpp"
#include "zoz/http_lowlevel.hpp"
#include "zoz/limits.hpp"
#include "zoz/util_types.hpp"

namespace brackwen {

inline constexpr int kMaxRedirects = 20;

// One plain GET of the URI on a connection of its own (no cookie, User-Agent
// brackwenUserAgent); the body whatever the status. It fails once the limits
// are passed: a download's by default.
std::string fetchUrlBody(const Uri& uri, const limits::ExchangeLimits& limits = limits::downloadExchange());
// The same exchange with its status and headers, for callers that must tell an
// error page from data.
HttpAnswer fetchUrlAnswer(const Uri& uri, const limits::ExchangeLimits& limits = limits::downloadExchange());
// A download's limits with this many seconds without progress.
inline std::string fetchUrlBody(const Uri& uri, int idleSeconds) {
  return fetchUrlBody(uri, limits::downloadExchange(idleSeconds));
}
inline HttpAnswer fetchUrlAnswer(const Uri& uri, int idleSeconds) {
  return fetchUrlAnswer(uri, limits::downloadExchange(idleSeconds));
}

// How a redirect reads a Location value: as a URI (absolute, else a
// reference); else, repaired, with every blank written "+". None when even the
// repaired text is no URI reference. What the logs show of a Location is read
// the same way (headersForLogs), so a value the fetch follows is never shown
// unmasked.
struct LocationReading {
  Uri uri;
  bool repaired = false;
};
std::optional<LocationReading> readLocation(std::string_view location);

// The values a fetch is given together (the ConnectionType fields of the same names).
struct ConnectionValues {
  std::optional<std::string> cookie;  // the whole Cookie header value
  std::string useragent;
  Uri baseuri;  // the game server
  std::shared_ptr<ConnChan> connchan;
};
ConnectionValues connectionValues(const ConnectionType& connection);

// One request on a fresh connection, following redirects on fresh connections
// unless noRedirect. The result's headers: along a redirect chain, every
// Set-Cookie of each redirect answer, then all headers of the last answer.
FetchResult fetchPageSingle(const Uri& uri, const OptParams& params, const ConnectionValues& conn, bool noRedirect);
inline FetchResult fetchSingle(const Uri& uri, const OptParams& params, const ConnectionValues& conn,
                               bool noRedirect) {
  return fetchPageSingle(uri, params, conn, noRedirect);
}

// Queues the request on conn.connchan between the two hooks (beforeQueued runs
// just before, afterQueued just after) and returns at once. A background thread
// waits for the answer and follows redirects: a relative Location over the same
// channel, running both hooks again; an absolute one, or one whose authority
// ("//host:port/x") is not the game server's, with fetchPageSingle, whose
// result stands as it is. The result's headers: each redirect answer's
// Set-Cookie and Location headers, then those of the rest of the chain. The
// waiting action raises whatever ended the fetch (HttpRequestException for a
// failure of the channel).
util::Waiting<FetchResult> fetchPagePiped(const RefType& ref, const Uri& uri, const OptParams& params,
                                          const ConnectionValues& conn, std::function<void()> beforeQueued,
                                          std::function<void()> afterQueued);

// Runs once a piped fetch's waiting action has its outcome, in the thread that
// gave it: the channel's own for an answer that is no redirect, so it must not
// block. It gets the waiting action, which no longer waits.
using WhenFetched = std::function<void(const util::Waiting<FetchResult>&)>;
// fetchPagePiped, and whenDone once the outcome is there (also when the fetch
// fails before anything is queued: then in the caller's thread).
util::Waiting<FetchResult> fetchPagePiped(const RefType& ref, const Uri& uri, const OptParams& params,
                                          const ConnectionValues& conn, std::function<void()> beforeQueued,
                                          std::function<void()> afterQueued, WhenFetched whenDone);

// Lets the caller of a function that starts a piped fetch somewhere inside it
// (the road's raw fetch, behind its std::function) hear when that fetch's
// outcome is there, so that no thread has to sit waiting for it. Within the
// scope, the first fetchPagePiped started in this thread without a whenDone
// of its own takes this one; taken() tells whether one did. Scopes nest.
class WhenPageFetched {
 public:
  explicit WhenPageFetched(WhenFetched whenDone);
  ~WhenPageFetched();
  WhenPageFetched(const WhenPageFetched&) = delete;
  WhenPageFetched& operator=(const WhenPageFetched&) = delete;

  bool taken() const { return taken_; }
  // The innermost scope's whenDone, once; empty outside a scope or once taken.
  static WhenFetched take();

 private:
  WhenFetched whenDone_;
  WhenPageFetched* outer_;
  bool taken_ = false;
};

}  // namespace brackwen
