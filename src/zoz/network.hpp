#pragma once
// The connection channel: one kept-alive HTTP/1.1 connection to the game server
// per session, on which request jobs are pipelined (written one after another
// without waiting for earlier answers). Jobs are written in queue order, by
// the queuing thread when nothing is ahead of it, else by a dispatcher that
// runs while jobs wait; a connection's reader runs while answers are due and
// hands them back in the order the jobs were written. An idle channel holds
// no thread: one watcher for the whole process sees its connection closed by
// the server, or idle for `idleClose`, and closes it; the next job opens a new
// one. A connection serves for 60 seconds from the moment its opening began;
// a failed answer, or an answer whose "Connection" header is "close", makes the
// channel open a new connection and write again, in order, the jobs still
// waiting on the old one.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "util/date_time.hpp"
#include "util/uri.hpp"
#include "zoz/http_lowlevel.hpp"
#include "zoz/limits.hpp"
#include "zoz/util_types.hpp"

namespace brackwen {

// A job's answer: the exchange (request URI, body, headers, status) and the
// whole response it was read from, whose body has moved into answer.body.
struct ChanAnswer {
  HttpAnswer answer;
  HttpResponse response;
};

// The waiting action of one job. get() blocks until the job's answer is there
// and returns it, any number of times, from any thread. A failure raises
// HttpRequestException (request URI, the failure's text), and every failure
// raised here first prints "httpreq error for <path>: <text>".
class ChanReply {
 public:
  ChanReply() = default;
  ChanReply(Uri uri, std::shared_future<ChanAnswer> future) : uri_(std::move(uri)), future_(std::move(future)) {}

  ChanAnswer get() const;
  // get() for the one reader of a job (its continuation, when nobody waits on
  // the job's waiting action): the answer moves out instead of being copied,
  // and later gets give it without its texts.
  ChanAnswer take() const;
  bool ready() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  Uri uri_;
  std::shared_future<ChanAnswer> future_;
};

struct ConnChanOptions {
  // The wall clock of the 60-second rule.
  std::function<WallTime()> clock = wallNow;
  // How long a connection serves, from the moment its opening began.
  std::chrono::microseconds maxAge = std::chrono::seconds(60);
  // How long connecting, writing a job or reading an expected answer may go
  // without progress before it fails (0: no limit). A game server that never
  // answers must not hold the session's waiters for ever.
  std::chrono::milliseconds timeout = limits::gameServerTimeout();
  // How long after its request began to be written the request must be
  // written and its answer have arrived whole (0: no limit); each pipelined
  // job counts from its own writing.
  std::chrono::milliseconds answerLimit = limits::gameAnswerLimit();
  // How long a connection with nothing asked on it stays open (0: until the
  // server closes it).
  std::chrono::milliseconds idleClose = limits::idleCloseTime();
  // Opens a connection to the game-server URL (openTCPConnection unless set).
  std::function<std::shared_ptr<SocketStream>(const std::string& url)> openConnection;
};

class ConnChan {
 public:
  struct Impl;
  explicit ConnChan(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // With the last handle gone the jobs queued before are still written, and
  // every connection closes once its answers are handed back.
  ~ConnChan();
  ConnChan(const ConnChan&) = delete;
  ConnChan& operator=(const ConnChan&) = delete;

  ChanReply request(const RefType& ref, std::pair<Uri, PreparedRequest> request,
                    std::function<void(const ChanReply&)> whenAnswered);

 private:
  std::shared_ptr<Impl> impl_;
};

// Starts the channel to the game-server URL and returns at once: the first
// connection opens in the background, and jobs queued meanwhile wait for it.
std::shared_ptr<ConnChan> connChanWorker(std::string url);
std::shared_ptr<ConnChan> connChanWorker(std::string url, ConnChanOptions options);

// Runs once a job's answer or failure is there, in the channel's own thread:
// it must not block. It gets the job's waiting action, which no longer waits.
using WhenAnswered = std::function<void(const ChanReply&)>;

// Queues the job (request URI, prepared request) on behalf of ref, whose log
// channel receives the job's timing lines, and returns its waiting action at once.
ChanReply connChanRequest(const RefType& ref, const std::shared_ptr<ConnChan>& chan,
                          std::pair<Uri, PreparedRequest> request, WhenAnswered whenAnswered = {});

}  // namespace brackwen
