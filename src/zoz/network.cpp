#include "zoz/network.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>
#include <variant>

#include "zoz/text_logs.hpp"
#include "util/box.hpp"
#include "util/channel.hpp"
#include "util/output.hpp"
#include "util/spawn.hpp"

namespace brackwen {

namespace {

struct Job {
  Uri uri;
  PreparedRequest request;
  std::promise<ChanAnswer> reply;
  RefType ref;
  std::shared_future<ChanAnswer> future;  // of reply
  WhenAnswered whenAnswered;
};

// What is left to do once the state box is released.
using Deliveries = std::vector<std::function<void()>>;

// A written job and how its writing went; no job: the reader is to stop.
struct Written {
  std::exception_ptr sendFailure;
  std::optional<Job> job;
  WallTime writtenAt{};  // the wait for the answer counts from here
};

// The jobs written on a connection, in order, for its reader. The reader waits
// for the queue, not for the socket: bytes of a later answer may already sit in
// the stream's buffer, read along with an earlier one, and then the socket
// would never wake it.
class ResponseQueue {
 public:
  void write(Written w) { queue_.write(std::move(w)); }
  Written read() { return queue_.read(); }
  std::optional<Written> tryRead() { return queue_.tryRead(); }

 private:
  util::Channel<Written> queue_;
};

struct Connection {
  explicit Connection(std::shared_ptr<SocketStream> s) : stream(std::move(s)) {}
  std::shared_ptr<SocketStream> stream;
  ResponseQueue responseQueue;
  // Written, answer not handed back yet: raised by the holder of the state box,
  // lowered by the reader, which hands an ordinary answer back without the box
  // (a thread woken by its answer then finds the box free).
  std::atomic<int> outstanding{0};
  std::atomic<bool> retired{false};  // no longer current: nothing more is written on it
};

struct ConnChanState {
  std::shared_ptr<Connection> conn;
  WallTime opened;
};

// Fills the job's reply box; its continuation is queued to run after the
// state box is released.
void fulfil(Job& job, std::variant<ChanAnswer, std::exception_ptr> outcome, Deliveries& after) {
  if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) job.reply.set_exception(*failure);
  else job.reply.set_value(std::move(std::get<ChanAnswer>(outcome)));
  if (job.whenAnswered)
    after.push_back([whenAnswered = std::move(job.whenAnswered), reply = ChanReply(job.uri, job.future)] {
      whenAnswered(reply);
    });
}

void run(Deliveries& after) {
  for (auto& d : after) d();
  after.clear();
}

}  // namespace

struct ConnChan::Impl : std::enable_shared_from_this<ConnChan::Impl> {
  Impl(std::string u, ConnChanOptions o) : url(std::move(u)), options(std::move(o)) {}

  std::string url;
  ConnChanOptions options;
  util::Channel<std::optional<Job>> jobs;  // none: the last handle is gone
  // Empty while the first connection opens or while a dispatcher or reader
  // works on the channel; none inside: the channel has no connection.
  util::Box<std::optional<ConnChanState>> stateBox;
  bool stopped = false;  // guarded by the state box
  // Jobs queued for the dispatcher and not yet written; lowered by the holder
  // of the state box. While it is 0 a queuing thread may write its job itself.
  std::atomic<int> pending{0};

  ConnChanState open();
  bool replaceable(const std::optional<ConnChanState>& state);
  bool writeInline(Job& job);
  void dispatch();
  void read(const std::shared_ptr<Connection>& conn);
  std::variant<ChanAnswer, std::exception_ptr> readAnswer(Connection& conn, const Job& job, WallTime since);
  void reconnect(const std::shared_ptr<Connection>& failed, std::optional<ConnChanState>& state, Deliveries& after);
};

namespace {

// Writes the job and hands it to the connection's reader. Never raises.
void sendJob(const std::shared_ptr<Connection>& conn, Job job) {
  std::exception_ptr failure;
  logTimeInterval(job.ref, "HTTP asking: " + requestTarget(job.request.uri), [&] {
    try {
      conn->stream->write(requestHeadText(job.request));
      conn->stream->write(job.request.body);
      conn->stream->flush();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  conn->responseQueue.write(Written{failure, std::move(job), wallNow()});
}

// Done by the holder of the state box.
void retire(const std::shared_ptr<Connection>& conn) {
  if (conn->retired.exchange(true)) return;
  // Seen together with the reader's own test after each answer: one of the two
  // ends the reader.
  if (conn->outstanding.load() == 0) conn->responseQueue.write(Written{});
}

}  // namespace

ConnChanState ConnChan::Impl::open() {
  WallTime opened = options.clock();
  auto stream = options.openConnection ? options.openConnection(url) : openTCPConnection(url, options.timeout);
  if (options.timeout.count() > 0) stream->setTimeout(options.timeout);
  auto conn = std::make_shared<Connection>(std::move(stream));
  util::spawn([self = shared_from_this(), conn] { self->read(conn); });
  return ConnChanState{conn, opened};
}

// Whether the next job needs a new connection: none yet, older than the limit,
// or closed by the server while nothing was asked on it (it would only fail
// the next job). Asked by the holder of the state box.
bool ConnChan::Impl::replaceable(const std::optional<ConnChanState>& state) {
  if (!state) return true;
  if (options.clock() - state->opened > options.maxAge) return true;
  return state->conn->outstanding == 0 && state->conn->stream->brokenWhileIdle();
}

bool ConnChan::Impl::writeInline(Job& job) {
  if (pending.load() != 0) return false;
  std::optional<std::optional<ConnChanState>> held = stateBox.tryTake();
  if (!held) return false;  // opening, or a dispatcher or reader at work
  std::optional<ConnChanState>& state = *held;
  if (pending.load() != 0 || replaceable(state)) {
    stateBox.put(std::move(state));
    return false;
  }
  sendJob(state->conn, std::move(job));
  state->conn->outstanding += 1;
  stateBox.put(std::move(state));
  return true;
}

void ConnChan::Impl::dispatch() {
  Deliveries after;
  for (;;) {
    std::optional<Job> next = jobs.read();
    std::optional<ConnChanState> state = stateBox.take();
    if (!next) {
      stopped = true;
      if (state) retire(state->conn);
      stateBox.put(std::nullopt);
      return;
    }
    Job& job = *next;
    if (replaceable(state)) {
      try {
        ConnChanState fresh = open();
        if (state) retire(state->conn);
        state = std::move(fresh);
      } catch (...) {
        std::exception_ptr failure = std::current_exception();
        printLine("connchan error: " + failureText(failure));
        fulfil(job, failure, after);
        pending -= 1;
        stateBox.put(std::move(state));
        run(after);
        continue;
      }
    }
    sendJob(state->conn, std::move(job));
    state->conn->outstanding += 1;
    pending -= 1;
    stateBox.put(std::move(state));
  }
}

// The reading and the head are timed from when the reader could start on the
// job: once it was written and the answer before it handed back.
std::variant<ChanAnswer, std::exception_ptr> ConnChan::Impl::readAnswer(Connection& conn, const Job& job,
                                                                      WallTime since) {
  const RefType& ref = job.ref;
  return logTimeIntervalOverSince(
      ref, 2000.0, "HTTP reading: " + requestTarget(job.request.uri), since,
      [&]() -> std::variant<ChanAnswer, std::exception_ptr> {
        try {
          auto head = logTimeIntervalOverSince(ref, 500.0, "HTTP head", since,
                                               [&] { return readResponseHead(*conn.stream); });
          auto response = logTimeIntervalOver(ref, 1000.0, "HTTP body",
                                              [&] { return switchResponse(*conn.stream, std::move(head), job.request); });
          if (!response.ok())
            return std::make_exception_ptr(UserError("connChanReader: the answer could not be read"));
          HttpResponse& resp = response.value();
          ChanAnswer out{HttpAnswer{job.uri, std::move(resp.body), headerPairs(resp.headers), resp.status}, {}};
          out.response = std::move(resp);
          return out;
        } catch (...) {
          return std::current_exception();
        }
      });
}

void ConnChan::Impl::read(const std::shared_ptr<Connection>& conn) {
  WallTime lastDone{};
  for (;;) {
    Written written = conn->responseQueue.read();
    if (!written.job) {
      conn->stream->close();
      return;
    }
    Job& job = *written.job;
    std::variant<ChanAnswer, std::exception_ptr> outcome =
        written.sendFailure ? std::variant<ChanAnswer, std::exception_ptr>(written.sendFailure)
                            : readAnswer(*conn, job, std::max(written.writtenAt, lastDone));
    bool failed = outcome.index() == 1;
    bool closing = !failed && findHeader(std::get<ChanAnswer>(outcome).answer.headers, "Connection") == "close";

    Deliveries after;
    if (failed || closing) {
      std::optional<ConnChanState> state = stateBox.take();
      // Handed back before the jobs behind it are written again.
      fulfil(job, std::move(outcome), after);
      reconnect(conn, state, after);
      stateBox.put(std::move(state));
      run(after);
      return;
    }
    bool done = conn->outstanding.fetch_sub(1) == 1 && conn->retired.load();
    fulfil(job, std::move(outcome), after);
    run(after);
    lastDone = wallNow();
    if (done) {
      conn->stream->close();
      return;
    }
  }
}

void ConnChan::Impl::reconnect(const std::shared_ptr<Connection>& failed, std::optional<ConnChanState>& state,
                               Deliveries& after) {
  int waiting = failed->outstanding.load() - 1;  // the jobs written after the one just answered
  failed->outstanding = 0;
  failed->retired = true;
  failed->stream->close();
  bool wasCurrent = state && state->conn == failed;
  try {
    ConnChanState fresh = open();
    for (; waiting > 0; --waiting) {
      std::optional<Written> next = failed->responseQueue.tryRead();
      if (!next || !next->job) continue;
      sendJob(fresh.conn, std::move(*next->job));
      fresh.conn->outstanding += 1;
    }
    if (state && !wasCurrent) retire(state->conn);
    state = std::move(fresh);
    if (stopped) {
      retire(state->conn);
      state.reset();
    }
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    for (; waiting > 0; --waiting) {
      std::optional<Written> next = failed->responseQueue.tryRead();
      if (next && next->job) fulfil(*next->job, failure, after);
    }
    if (state && !wasCurrent) retire(state->conn);
    state.reset();
  }
}

ConnChan::~ConnChan() { impl_->jobs.write(std::nullopt); }

ChanReply ConnChan::request(const RefType& ref, std::pair<Uri, PreparedRequest> request, WhenAnswered whenAnswered) {
  Job job{std::move(request.first), std::move(request.second), {}, ref, {}, std::move(whenAnswered)};
  job.future = job.reply.get_future().share();
  ChanReply reply(job.uri, job.future);
  if (impl_->writeInline(job)) return reply;
  impl_->pending += 1;
  impl_->jobs.write(std::move(job));
  return reply;
}

namespace {
// Every failure raised while waiting is printed first.
[[noreturn]] void raiseReplyFailure(const Uri& uri) {
  HttpRequestException failure(uri, failureText(std::current_exception()));
  printLine("httpreq error for " + uri.path + ": " + failure.what());
  throw failure;
}
}  // namespace

ChanAnswer ChanReply::get() const {
  try {
    return future_.get();
  } catch (...) {
    raiseReplyFailure(uri_);
  }
}

ChanAnswer ChanReply::take() const {
  try {
    // The shared state's value is no const object: with no other reader it
    // may be moved from.
    return std::move(const_cast<ChanAnswer&>(future_.get()));
  } catch (...) {
    raiseReplyFailure(uri_);
  }
}

std::shared_ptr<ConnChan> connChanWorker(std::string url) { return connChanWorker(std::move(url), {}); }

std::shared_ptr<ConnChan> connChanWorker(std::string url, ConnChanOptions options) {
  auto impl = std::make_shared<ConnChan::Impl>(std::move(url), std::move(options));
  util::spawn([impl] {
    std::optional<ConnChanState> first;
    try {
      first = impl->open();
    } catch (...) {
      // No connection yet: the next job opens one.
    }
    impl->stateBox.put(std::move(first));
  });
  util::spawn([impl] { impl->dispatch(); });
  return std::make_shared<ConnChan>(impl);
}

ChanReply connChanRequest(const RefType& ref, const std::shared_ptr<ConnChan>& chan,
                          std::pair<Uri, PreparedRequest> request, WhenAnswered whenAnswered) {
  return chan->request(ref, std::move(request), std::move(whenAnswered));
}

}  // namespace brackwen
