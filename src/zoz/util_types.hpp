#pragma once
// The records every request carries, and the game-server client's exception.
// Records are plain values: a variant is a copy with one field replaced. Mutable
// state lives only behind the cells and boxes that some fields hold.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/box.hpp"
#include "util/cell.hpp"
#include "util/channel.hpp"
#include "util/date_time.hpp"
#include "util/uri.hpp"
#include "util/waiting.hpp"
#include "zoz/basic_types.hpp"

struct sqlite3;

namespace brackwen {

struct RefType;
class AfterAnswer; // the request's work after its answer (zoz/after_answer.hpp)
class ConnChan;    // the session's pipelined connection (zoz/network.hpp)
struct ItemData;   // the session's item lookups (lua/values.hpp)

// A fetched page: its text, the final URI after redirects, the answer's headers.
struct FetchResult {
  std::string text;
  Uri uri;
  Headers headers;
};

// Either an error page or the fetched (processed) page, each with its URI.
struct PageResult {
  bool isError = false;
  std::string text;
  Uri uri;
};

using LogAction = std::function<void()>;
using LogChan = std::shared_ptr<util::Channel<LogAction>>;

// An operation run on a database's own worker thread with its open handle.
using DbAction = std::function<void(sqlite3*)>;

// The session's current status cache: a one-slot box holding an optional status
// text. Created full, holding none; held empty while a status request runs.
using StatusCache = std::shared_ptr<util::Box<std::optional<std::string>>>;
StatusCache newStatusCache();

// The saved copy of a session's state, with the key a reload may reuse it for.
using SavedState = std::optional<std::pair<StateKey, State>>;

struct LogRefStuff {
  LogChan logchan;
  std::shared_ptr<util::Box<std::vector<std::string>>> logaux;  // carried, never read
};

struct ProcessingRefStuff {
  std::function<util::Waiting<PageResult>(const RefType&, const Uri&, const OptParams&)> fullfetch;
  std::function<util::Waiting<FetchResult>(const RefType&, const Uri&, const OptParams&)> rawfetch;
  std::function<util::Waiting<FetchResult>(const RefType&, const Uri&, const OptParams&, std::function<void()>,
                                           std::function<void()>)>
      apifetch;
  std::function<std::string(const RefType&)> getstatus;
  std::function<util::Waiting<std::string>(const RefType&)> statusaction;
  std::function<void(const RefType&)> statusrefresh;
};

// The placeholder that every request starts with; each operation fails.
ProcessingRefStuff placeholderProcessing();

struct ConnectionType {
  std::optional<std::string> cookie;
  std::string useragent;
  Uri baseuri;
  std::shared_ptr<ConnChan> connchan;
  // session id, game-server URI, character name, ascension count
  std::function<void(const std::string&, const Uri&, const std::string&, int64_t)> registersession;
  // Gives the session record of this session id, at the same game server, the
  // saved copy (the record is made when there is none yet): the state loaded
  // at login reaches the browser's next request, which carries the new cookie.
  // Unset in records built by hand.
  std::function<void(const std::string&, const SavedState&)> handoversavedstate = {};
};

struct SessionDataType {
  std::shared_ptr<util::Cell<StatusCache>> loadstateref;
  std::shared_ptr<util::Cell<std::optional<std::string>>> sessionextra;  // carried, never read
  std::shared_ptr<util::Cell<std::shared_ptr<const ItemData>>> itemdata;
  std::function<void(const RefType&, DbAction)> getlogdb;
  std::function<void(const RefType&, DbAction)> getstatedb;
  std::shared_ptr<util::Cell<SavedState>> savedstate;
};

struct OtherRefStuff {
  ConnectionType connection;
  std::shared_ptr<util::Cell<std::optional<State>>> stateref;
  SessionDataType sessiondata;
  // The work that runs once the request's answer is written; none: at once.
  std::shared_ptr<AfterAnswer> afteranswer;
};

struct RefType {
  LogRefStuff logstuff;
  ProcessingRefStuff processingstuff;
  OtherRefStuff otherstuff;
};

struct ServerSessionType {
  std::shared_ptr<ConnChan> sessionconnchan;
  std::shared_ptr<ConnChan> sessionconnchan2;
  SessionDataType serversessiondata;
};

struct LogItem {
  DateTime time;
  std::string statusbefore;
  std::string statusafter;
  std::optional<State> statebefore;
  std::optional<State> stateafter;
  std::string sessionid;
  Uri requestedurl;
  OptParams parameters;
  Uri retrievedurl;
  std::string pagetext;
};

// ---- accessors ----
inline const ConnectionType& getConnection(const RefType& r) { return r.otherstuff.connection; }
inline const std::shared_ptr<util::Cell<std::optional<State>>>& getStateRef(const RefType& r) {
  return r.otherstuff.stateref;
}
inline const SessionDataType& getSessionData(const RefType& r) { return r.otherstuff.sessiondata; }
inline const auto& getFullFetch(const RefType& r) { return r.processingstuff.fullfetch; }
inline const auto& getRawFetch(const RefType& r) { return r.processingstuff.rawfetch; }
inline const auto& getApiFetch(const RefType& r) { return r.processingstuff.apifetch; }
inline const auto& getStatusGetter(const RefType& r) { return r.processingstuff.getstatus; }
inline const auto& getStatusAction(const RefType& r) { return r.processingstuff.statusaction; }
inline const auto& getStatusRefresh(const RefType& r) { return r.processingstuff.statusrefresh; }
inline const LogChan& getLogChan(const RefType& r) { return r.logstuff.logchan; }
inline const auto& getLogAux(const RefType& r) { return r.logstuff.logaux; }

// ---- the game-server client's exception ----

// what() is the text form that handlers print.
class ConnectionException : public std::runtime_error {
 protected:
  explicit ConnectionException(const std::string& text) : std::runtime_error(text) {}
};

class UrlMismatchException : public ConnectionException {
 public:
  UrlMismatchException(std::string requested, Uri received);
  const std::string& requested() const { return requested_; }
  const Uri& received() const { return received_; }

 private:
  std::string requested_;
  Uri received_;
};

class NotLoggedInException : public ConnectionException {
 public:
  NotLoggedInException() : ConnectionException("Not logged in") {}
};

class ApiPageException : public ConnectionException {
 public:
  explicit ApiPageException(std::string pageText);
  const std::string& pageText() const { return page_; }

 private:
  std::string page_;
};

class HttpRequestException : public ConnectionException {
 public:
  HttpRequestException(Uri uri, std::string failureText);
  const Uri& uri() const { return uri_; }
  const std::string& failureText() const { return failure_; }

 private:
  Uri uri_;
  std::string failure_;
};

}  // namespace brackwen
