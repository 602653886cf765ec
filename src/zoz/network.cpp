#include "zoz/network.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "zoz/text_logs.hpp"
#include "util/box.hpp"
#include "util/channel.hpp"
#include "util/output.hpp"
#include "util/spawn.hpp"
#include "util/thread_pool.hpp"

namespace brackwen {

namespace {

using SteadyClock = std::chrono::steady_clock;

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
  SteadyClock::time_point sentAt{};  // the answer limit counts from the start of the writing
};

// The jobs written on a connection, in order, for its reader. A reader runs
// only while there are some: the write onto an empty queue with no reader
// asks for one, and the reader ends once the queue is empty. The reader goes
// by the queue, not by the socket: bytes of a later answer may already sit in
// the stream's buffer, read along with an earlier one.
class ResponseQueue {
 public:
  // True when no reader runs: the caller starts one.
  bool write(Written w) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(w));
    return !std::exchange(running_, true);
  }
  // The next job for the running reader; none ends its run.
  std::optional<Written> next() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      running_ = false;
      return std::nullopt;
    }
    Written w = std::move(queue_.front());
    queue_.pop_front();
    return w;
  }
  // The next job, the run going on (a reconnect takes the jobs behind a failed one).
  std::optional<Written> tryRead() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    Written w = std::move(queue_.front());
    queue_.pop_front();
    return w;
  }
  // Nothing to read and no reader: the socket's bytes are nobody's answer.
  bool idle() const {
    std::lock_guard lock(mutex_);
    return !running_ && queue_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Written> queue_;
  bool running_ = false;
};

int64_t steadyNanos(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::atomic<uint64_t> nextConnectionId{1};  // 0 names the watcher's own wake-up

struct Connection {
  Connection(std::shared_ptr<SocketStream> s, std::chrono::milliseconds idle, std::weak_ptr<ConnChan::Impl> chan)
      : stream(std::move(s)), idleLimit(idle), owner(std::move(chan)) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::shared_ptr<SocketStream> stream;
  ResponseQueue responseQueue;
  // Written, answer not handed back yet: raised by the holder of the state box,
  // lowered by the reader, which hands an ordinary answer back without the box
  // (a thread woken by its answer then finds the box free).
  std::atomic<int> outstanding{0};
  std::atomic<bool> retired{false};  // no longer current: nothing more is written on it
  std::atomic<bool> closed{false};   // shut down: no reader starts on it again
  const uint64_t id = nextConnectionId.fetch_add(1);
  const std::chrono::milliseconds idleLimit;  // 0: no idle close
  std::atomic<int64_t> idleSince{0};          // steady clock, nanoseconds
  std::weak_ptr<ConnChan::Impl> owner;

  SteadyClock::time_point idleDue() const {
    return SteadyClock::time_point(std::chrono::nanoseconds(idleSince.load())) +
           std::chrono::duration_cast<SteadyClock::duration>(idleLimit);
  }
  void shut() {
    closed = true;
    retired = true;
    stream->close();
  }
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
  // of the state box. While it is 0 a queuing thread may write its job
  // itself, and no dispatcher runs: the queuing that raises it from 0 starts one.
  std::atomic<int> pending{0};

  ConnChanState open();
  bool replaceable(const std::optional<ConnChanState>& state);
  bool writeInline(Job& job);
  void queue(std::optional<Job> job);
  void dispatch();
  void sendJob(const std::shared_ptr<Connection>& conn, Job job, Deliveries& after);
  void hand(const std::shared_ptr<Connection>& conn, Written written, Deliveries& after);
  void retire(const std::shared_ptr<Connection>& conn, Deliveries& after);
  void read(const std::shared_ptr<Connection>& conn);
  std::variant<ChanAnswer, std::exception_ptr> readAnswer(Connection& conn, const Written& written, WallTime since);
  void reconnect(const std::shared_ptr<Connection>& failed, std::optional<ConnChanState>& state, Deliveries& after);
  void idleCheck(const std::shared_ptr<Connection>& conn, bool timer);
};

namespace {

// Looks after the connections that have nothing asked on them, for the whole
// process, so that an idle channel holds no thread: a connection the server
// closes (or resets, or sends unasked bytes on) is closed on this side at
// once, and one idle for its limit is closed. The decision itself is made by
// the channel under its state box (idleCheck), on a pooled thread, since the
// box may be held for a while by a job being written.
class IdleWatcher {
 public:
  static IdleWatcher& get() {
    static IdleWatcher* watcher = new IdleWatcher;  // detached thread: never destroyed
    return *watcher;
  }

  // Nothing is asked on the connection from now on.
  void idleFrom(const std::shared_ptr<Connection>& conn) {
    conn->idleSince = steadyNanos(SteadyClock::now());
    watch(conn);
  }
  // Watched again with the idle time it has (a wake-up that closed nothing).
  void watch(const std::shared_ptr<Connection>& conn) {
    std::lock_guard lock(mutex_);
    if (conn->closed) return;
    Entry& e = entries_[conn->id];
    e.conn = conn;
    if (conn->idleLimit.count() > 0 && !e.timerQueued) {
      SteadyClock::time_point due = conn->idleDue();
      timers_.emplace(due, conn->id);
      e.timerQueued = true;
      if (due < wakeAt_) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
      }
    }
    control(*conn, e, EPOLLIN | EPOLLRDHUP | EPOLLONESHOT);
  }
  // A reader runs: what comes on the socket is its answer.
  void busy(const Connection& conn) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(conn.id);
    if (it != entries_.end() && it->second.added) control(conn, it->second, EPOLLONESHOT);
  }
  void forget(const Connection& conn) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(conn.id);
    if (it == entries_.end()) return;
    if (it->second.added) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, conn.stream->fd(), nullptr);
    entries_.erase(it);
  }

 private:
  struct Entry {
    std::weak_ptr<Connection> conn;
    bool added = false;        // in the epoll set
    bool timerQueued = false;  // one timer at a time per connection
  };
  using Timer = std::pair<SteadyClock::time_point, uint64_t>;

  IdleWatcher() : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!epoll_ || !wake_) throwErrno("the idle watcher's descriptors");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) throwErrno("epoll_ctl");
    // Not a spawned thread: it lives as long as the process, and tests count
    // the spawned ones that end.
    std::thread([this] { loop(); }).detach();
  }

  // Under the mutex. A connection whose descriptor cannot be watched is
  // simply not closed early; the next job still replaces it when it broke.
  void control(const Connection& conn, Entry& e, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = conn.id;
    if (::epoll_ctl(epoll_.get(), e.added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, conn.stream->fd(), &ev) == 0) e.added = true;
  }

  void loop() {
    epoll_event events[64];
    for (;;) {
      int timeout = -1;
      {
        std::lock_guard lock(mutex_);
        wakeAt_ = timers_.empty() ? SteadyClock::time_point::max() : timers_.top().first;
        if (!timers_.empty()) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(wakeAt_ - SteadyClock::now()).count();
          timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 24 * 3600 * 1000));
        }
      }
      int n = ::epoll_wait(epoll_.get(), events, 64, timeout);
      if (n < 0) n = 0;  // EINTR: the timers are looked at all the same
      // Connections are let go only outside the mutex: the last reference
      // runs the destructor, which takes it.
      std::vector<std::pair<std::shared_ptr<Connection>, bool>> due;
      std::vector<std::shared_ptr<Connection>> held;
      {
        std::lock_guard lock(mutex_);
        for (int i = 0; i < n; ++i) {
          uint64_t id = events[i].data.u64;
          if (id == 0) {
            uint64_t count;
            [[maybe_unused]] ssize_t r = ::read(wake_.get(), &count, sizeof count);
            continue;
          }
          auto it = entries_.find(id);
          if (it == entries_.end()) continue;
          if (auto conn = it->second.conn.lock()) due.emplace_back(std::move(conn), false);
        }
        auto now = SteadyClock::now();
        while (!timers_.empty() && timers_.top().first <= now) {
          uint64_t id = timers_.top().second;
          timers_.pop();
          auto it = entries_.find(id);
          if (it == entries_.end()) continue;
          auto conn = it->second.conn.lock();
          if (!conn) continue;
          SteadyClock::time_point idleDue = conn->idleDue();
          if (idleDue > now) {  // used since: its idle time starts again
            timers_.emplace(idleDue, id);
            held.push_back(std::move(conn));
            continue;
          }
          it->second.timerQueued = false;
          due.emplace_back(std::move(conn), true);
        }
      }
      for (auto& entry : due) {
        // Named apart: a lambda may not capture a structured binding in every compiler the project uses.
        std::shared_ptr<Connection> conn = std::move(entry.first);
        bool timer = entry.second;
        // A running reader hands its connection back when it is done.
        if (conn->closed || !conn->responseQueue.idle()) continue;
        try {
          util::spawnPooled([conn, timer] {
            if (auto chan = conn->owner.lock()) chan->idleCheck(conn, timer);
            else conn->shut();
          });
        } catch (...) {
          // No thread now: the connection is looked at again when its timer comes.
        }
      }
    }
  }

  UniqueFd epoll_, wake_;
  std::mutex mutex_;
  std::unordered_map<uint64_t, Entry> entries_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  SteadyClock::time_point wakeAt_ = SteadyClock::time_point::max();
};

Connection::~Connection() { IdleWatcher::get().forget(*this); }

// Writes the job and hands it to the connection's reader. Never raises.
void writeJob(Connection& conn, const Job& job, std::exception_ptr& failure) {
  logTimeInterval(job.ref, "HTTP asking: " + requestTarget(job.request.uri), [&] {
    try {
      conn.stream->write(requestHeadText(job.request));
      conn.stream->write(job.request.body);
      conn.stream->flush();
    } catch (...) {
      failure = std::current_exception();
    }
  });
}

}  // namespace

ConnChanState ConnChan::Impl::open() {
  WallTime opened = options.clock();
  auto stream = options.openConnection ? options.openConnection(url) : openTCPConnection(url, options.timeout);
  if (options.timeout.count() > 0) stream->setTimeout(options.timeout);
  // Made before any connection, so that a connection's destructor finds it.
  IdleWatcher& watcher = IdleWatcher::get();
  auto conn = std::make_shared<Connection>(std::move(stream), options.idleClose, weak_from_this());
  watcher.idleFrom(conn);
  return ConnChanState{conn, opened};
}

void ConnChan::Impl::sendJob(const std::shared_ptr<Connection>& conn, Job job, Deliveries& after) {
  std::exception_ptr failure;
  // The answer limit counts from here: a server that takes the request in
  // slowly would otherwise hold the channel, and every session behind it.
  SteadyClock::time_point sending = SteadyClock::now();
  if (options.answerLimit.count() > 0)
    conn->stream->setWriteDeadline(sending + options.answerLimit, options.answerLimit);
  writeJob(*conn, job, failure);
  hand(conn, Written{failure, std::move(job), wallNow(), sending}, after);
}

void ConnChan::Impl::hand(const std::shared_ptr<Connection>& conn, Written written, Deliveries& after) {
  if (!conn->responseQueue.write(std::move(written))) return;
  try {
    util::spawnPooled([self = shared_from_this(), conn] { self->read(conn); });
  } catch (...) {
    // Nobody would read the answers: the connection is given up (the next job
    // replaces it) and what waits on it fails.
    std::exception_ptr failure = std::current_exception();
    conn->shut();
    while (std::optional<Written> w = conn->responseQueue.next())
      if (w->job) fulfil(*w->job, failure, after);
  }
}

// Done by the holder of the state box.
void ConnChan::Impl::retire(const std::shared_ptr<Connection>& conn, Deliveries& after) {
  if (conn->retired.exchange(true)) return;
  // Seen together with the reader's own test after each answer: one of the two
  // ends the reader.
  if (conn->outstanding.load() == 0) hand(conn, Written{}, after);
}

// Whether the next job needs a new connection: none yet, older than the limit,
// or closed by the server while nothing was asked on it (it would only fail
// the next job). Asked by the holder of the state box.
bool ConnChan::Impl::replaceable(const std::optional<ConnChanState>& state) {
  if (!state) return true;
  if (options.clock() - state->opened > options.maxAge) return true;
  if (state->conn->closed) return true;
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
  Deliveries after;
  sendJob(state->conn, std::move(job), after);
  state->conn->outstanding += 1;
  stateBox.put(std::move(state));
  run(after);
  return true;
}

void ConnChan::Impl::queue(std::optional<Job> job) {
  // Raised before the job is there to take, so that the dispatcher never
  // lowers it below 0.
  bool first = pending.fetch_add(1) == 0;
  jobs.write(std::move(job));
  if (!first) return;
  try {
    util::spawnPooled([self = shared_from_this()] { self->dispatch(); });
  } catch (...) {
    dispatch();  // no thread to spare: the queuing thread writes the jobs itself
  }
}

// Writes the queued jobs in order and ends once none is left.
void ConnChan::Impl::dispatch() {
  Deliveries after;
  for (;;) {
    std::optional<Job> next = jobs.read();
    std::optional<ConnChanState> state = stateBox.take();
    if (!next) {
      stopped = true;
      if (state) retire(state->conn, after);
      bool last = pending.fetch_sub(1) == 1;
      stateBox.put(std::nullopt);
      run(after);
      if (last) return;
      continue;
    }
    Job& job = *next;
    if (replaceable(state)) {
      try {
        ConnChanState fresh = open();
        if (state) retire(state->conn, after);
        state = std::move(fresh);
      } catch (...) {
        std::exception_ptr failure = std::current_exception();
        printLine("connchan error: " + failureText(failure));
        fulfil(job, failure, after);
        bool last = pending.fetch_sub(1) == 1;
        stateBox.put(std::move(state));
        run(after);
        if (last) return;
        continue;
      }
    }
    sendJob(state->conn, std::move(job), after);
    state->conn->outstanding += 1;
    bool last = pending.fetch_sub(1) == 1;
    stateBox.put(std::move(state));
    run(after);
    if (last) return;
  }
}

// The reading and the head are timed from when the reader could start on the
// job: once it was written and the answer before it handed back. The answer
// must be there whole within the answer limit of the job's writing.
std::variant<ChanAnswer, std::exception_ptr> ConnChan::Impl::readAnswer(Connection& conn, const Written& written,
                                                                      WallTime since) {
  const Job& job = *written.job;
  const RefType& ref = job.ref;
  if (options.answerLimit.count() > 0)
    conn.stream->setDeadline(written.sentAt + options.answerLimit, options.answerLimit);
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

// One run of the connection's reader: the answers of the jobs written so far.
void ConnChan::Impl::read(const std::shared_ptr<Connection>& conn) {
  IdleWatcher::get().busy(*conn);
  WallTime lastDone{};
  for (;;) {
    std::optional<Written> next = conn->responseQueue.next();
    if (!next) {
      if (conn->closed) return;
      // Bytes nobody asked for came with the last answer: the socket would
      // not show them.
      if (conn->stream->hasUnreadBytes()) {
        try {
          util::spawnPooled([self = shared_from_this(), conn] { self->idleCheck(conn, false); });
        } catch (...) {
          // The next job replaces it all the same.
        }
        return;
      }
      IdleWatcher::get().idleFrom(conn);
      return;
    }
    Written& written = *next;
    if (!written.job) {
      conn->shut();
      return;
    }
    Job& job = *written.job;
    std::variant<ChanAnswer, std::exception_ptr> outcome =
        written.sendFailure ? std::variant<ChanAnswer, std::exception_ptr>(written.sendFailure)
                            : readAnswer(*conn, written, std::max(written.writtenAt, lastDone));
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
      conn->shut();
      return;
    }
  }
}

void ConnChan::Impl::reconnect(const std::shared_ptr<Connection>& failed, std::optional<ConnChanState>& state,
                               Deliveries& after) {
  int waiting = failed->outstanding.load() - 1;  // the jobs written after the one just answered
  failed->outstanding = 0;
  failed->shut();
  bool wasCurrent = state && state->conn == failed;
  try {
    ConnChanState fresh = open();
    for (; waiting > 0; --waiting) {
      std::optional<Written> next = failed->responseQueue.tryRead();
      if (!next || !next->job) continue;
      sendJob(fresh.conn, std::move(*next->job), after);
      fresh.conn->outstanding += 1;
    }
    if (state && !wasCurrent) retire(state->conn, after);
    state = std::move(fresh);
    if (stopped) {
      retire(state->conn, after);
      state.reset();
    }
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    for (; waiting > 0; --waiting) {
      std::optional<Written> next = failed->responseQueue.tryRead();
      if (next && next->job) fulfil(*next->job, failure, after);
    }
    if (state && !wasCurrent) retire(state->conn, after);
    state.reset();
  }
}

// The watcher saw the socket of an idle connection stir (timer false) or its
// idle time run out. Under the state box no job is written, so what is idle
// here stays idle until the box is put back.
void ConnChan::Impl::idleCheck(const std::shared_ptr<Connection>& conn, bool timer) {
  std::optional<ConnChanState> state = stateBox.take();
  bool idle = !conn->closed && conn->responseQueue.idle();
  bool close = idle && (timer ? SteadyClock::now() >= conn->idleDue() : conn->stream->brokenWhileIdle());
  if (close) {
    // The channel is left without a connection: the next job opens one.
    if (state && state->conn == conn) state.reset();
    conn->shut();
  }
  stateBox.put(std::move(state));
  if (idle && !close) IdleWatcher::get().watch(conn);
}

ConnChan::~ConnChan() { impl_->queue(std::nullopt); }

ChanReply ConnChan::request(const RefType& ref, std::pair<Uri, PreparedRequest> request, WhenAnswered whenAnswered) {
  Job job{std::move(request.first), std::move(request.second), {}, ref, {}, std::move(whenAnswered)};
  job.future = job.reply.get_future().share();
  ChanReply reply(job.uri, job.future);
  if (impl_->writeInline(job)) return reply;
  impl_->queue(std::move(job));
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
  return std::make_shared<ConnChan>(impl);
}

ChanReply connChanRequest(const RefType& ref, const std::shared_ptr<ConnChan>& chan,
                          std::pair<Uri, PreparedRequest> request, WhenAnswered whenAnswered) {
  return chan->request(ref, std::move(request), std::move(whenAnswered));
}

}  // namespace brackwen
