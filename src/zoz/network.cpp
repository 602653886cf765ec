#include "zoz/network.hpp"

#include <optional>
#include <variant>

#include "state/text_logs.hpp"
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
};

// A written job and how its writing went; no job: the reader is to stop.
struct Written {
  std::exception_ptr sendFailure;
  std::optional<Job> job;
};

struct Connection {
  explicit Connection(std::shared_ptr<SocketStream> s) : stream(std::move(s)) {}
  std::shared_ptr<SocketStream> stream;
  util::Channel<Written> responseQueue;
  // Both are read and changed only by the holder of the channel's state box.
  int outstanding = 0;   // written, answer not handed back yet
  bool retired = false;  // no longer current: nothing more is written on it
};

struct ConnChanState {
  std::shared_ptr<Connection> conn;
  WallTime opened;
};

void fulfil(Job& job, std::variant<ChanAnswer, std::exception_ptr> outcome) {
  if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) job.reply.set_exception(*failure);
  else job.reply.set_value(std::move(std::get<ChanAnswer>(outcome)));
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

  ConnChanState open();
  void dispatch();
  void read(const std::shared_ptr<Connection>& conn);
  std::variant<ChanAnswer, std::exception_ptr> readAnswer(Connection& conn, const Job& job);
  void reconnect(const std::shared_ptr<Connection>& failed, std::optional<ConnChanState>& state);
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
  conn->responseQueue.write(Written{failure, std::move(job)});
}

// Done by the holder of the state box.
void retire(const std::shared_ptr<Connection>& conn) {
  if (conn->retired) return;
  conn->retired = true;
  if (conn->outstanding == 0) conn->responseQueue.write(Written{});
}

}  // namespace

ConnChanState ConnChan::Impl::open() {
  WallTime opened = options.clock();
  auto stream = openTCPConnection(url);
  if (options.readTimeoutSeconds > 0) stream->setTimeout(options.readTimeoutSeconds);
  auto conn = std::make_shared<Connection>(std::move(stream));
  util::spawn([self = shared_from_this(), conn] { self->read(conn); });
  return ConnChanState{conn, opened};
}

void ConnChan::Impl::dispatch() {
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
    WallTime now = options.clock();
    // A connection the server closed while nothing was asked on it would only
    // fail the next job; it is replaced like an old one.
    bool replace = !state || now - state->opened > options.maxAge ||
                   (state->conn->outstanding == 0 && state->conn->stream->brokenWhileIdle());
    if (replace) {
      try {
        ConnChanState fresh = open();
        if (state) retire(state->conn);
        state = std::move(fresh);
      } catch (...) {
        std::exception_ptr failure = std::current_exception();
        printLine("connchan error: " + failureText(failure));
        fulfil(job, failure);
        stateBox.put(std::move(state));
        continue;
      }
    }
    sendJob(state->conn, std::move(job));
    state->conn->outstanding += 1;
    stateBox.put(std::move(state));
  }
}

std::variant<ChanAnswer, std::exception_ptr> ConnChan::Impl::readAnswer(Connection& conn, const Job& job) {
  const RefType& ref = job.ref;
  return logTimeIntervalOver(
      ref, 2000.0, "HTTP reading: " + requestTarget(job.request.uri),
      [&]() -> std::variant<ChanAnswer, std::exception_ptr> {
        try {
          auto head = logTimeIntervalOver(ref, 500.0, "HTTP head", [&] { return readResponseHead(*conn.stream); });
          auto response = logTimeIntervalOver(ref, 1000.0, "HTTP body",
                                              [&] { return switchResponse(*conn.stream, std::move(head), job.request); });
          if (!response.ok())
            return std::make_exception_ptr(UserError("connChanReader: the answer could not be read"));
          HttpResponse& resp = response.value();
          ChanAnswer out{HttpAnswer{job.uri, resp.body, headerPairs(resp.headers), resp.status}, std::move(resp)};
          return out;
        } catch (...) {
          return std::current_exception();
        }
      });
}

void ConnChan::Impl::read(const std::shared_ptr<Connection>& conn) {
  for (;;) {
    Written written = conn->responseQueue.read();
    if (!written.job) {
      conn->stream->close();
      return;
    }
    Job& job = *written.job;
    std::variant<ChanAnswer, std::exception_ptr> outcome =
        written.sendFailure ? std::variant<ChanAnswer, std::exception_ptr>(written.sendFailure) : readAnswer(*conn, job);
    bool failed = outcome.index() == 1;
    bool closing = !failed && findHeader(std::get<ChanAnswer>(outcome).answer.headers, "Connection") == "close";

    std::optional<ConnChanState> state = stateBox.take();
    fulfil(job, std::move(outcome));
    if (failed || closing) {
      reconnect(conn, state);
      stateBox.put(std::move(state));
      return;
    }
    conn->outstanding -= 1;
    bool done = conn->retired && conn->outstanding == 0;
    stateBox.put(std::move(state));
    if (done) {
      conn->stream->close();
      return;
    }
  }
}

void ConnChan::Impl::reconnect(const std::shared_ptr<Connection>& failed, std::optional<ConnChanState>& state) {
  int waiting = failed->outstanding - 1;  // the jobs written after the one just answered
  failed->outstanding = 0;
  failed->retired = true;
  failed->stream->close();
  bool wasCurrent = state && state->conn == failed;
  try {
    ConnChanState fresh = open();
    for (; waiting > 0; --waiting) {
      Written next = failed->responseQueue.read();
      sendJob(fresh.conn, std::move(*next.job));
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
      Written next = failed->responseQueue.read();
      fulfil(*next.job, failure);
    }
    if (state && !wasCurrent) retire(state->conn);
    state.reset();
  }
}

ConnChan::~ConnChan() { impl_->jobs.write(std::nullopt); }

ChanReply ConnChan::request(const RefType& ref, std::pair<Uri, PreparedRequest> request) {
  Job job{std::move(request.first), std::move(request.second), {}, ref};
  ChanReply reply(job.uri, job.reply.get_future().share());
  impl_->jobs.write(std::move(job));
  return reply;
}

ChanAnswer ChanReply::get() const {
  try {
    return future_.get();
  } catch (...) {
    HttpRequestException failure(uri_, failureText(std::current_exception()));
    printLine("httpreq error for " + uri_.path + ": " + failure.what());
    throw failure;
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
                          std::pair<Uri, PreparedRequest> request) {
  return chan->request(ref, std::move(request));
}

}  // namespace brackwen
