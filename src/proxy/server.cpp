#include "proxy/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>

#include "gamedata/update.hpp"
#include "lua/script_limits.hpp"
#include "proxy/handler.hpp"
#include "proxy/request_origin.hpp"
#include "proxy/responses.hpp"
#include "proxy/startup_settings.hpp"
#include "state/page_log.hpp"
#include "zoz/after_answer.hpp"
#include "zoz/text_logs.hpp"
#include "util/box.hpp"
#include "util/cell.hpp"
#include "util/errors.hpp"
#include "util/output.hpp"
#include "util/spawn.hpp"
#include "util/thread_pool.hpp"
#include "zoz/failure_lines.hpp"
#include "zoz/limits.hpp"
#include "zoz/log_masking.hpp"
#include "zoz/platform.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {

namespace {

constexpr int kListenBacklog = 128;

// The base URI of a request; a setting that is no absolute URI fails later,
// where the base is first used.
Uri baseUriOf(const std::string& serverUrl) {
  if (auto absolute = Uri::parseAbsolute(serverUrl)) return *absolute;
  if (auto reference = Uri::parse(serverUrl)) return *reference;
  return Uri{};
}

std::string peerText(const sockaddr_in& addr) {
  char host[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
}

bool isTransientAcceptError(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:  // a firewall rule refused this one connection
      return true;
    default:
      return false;
  }
}

// Running out of descriptors or memory is a moment's shortage, not a broken
// listener: the proxy waits a little instead of ending.
bool isShortageAcceptError(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

}  // namespace

// ---- request details -------------------------------------------------------

bool isChatPath(std::string_view path) {
  return path == "/favicon.ico" || path == "/newchatmessages.php" || path == "/submitnewchat.php";
}

Uri requestUri(const Uri& received) {
  std::string text = received.text();
  size_t drop = 0;
  while (text.compare(drop, 2, "//") == 0) ++drop;
  auto uri = Uri::parse(std::string_view(text).substr(drop));
  if (!uri) throw std::runtime_error("request URI does not parse: " + vt::show(text));
  return *uri;
}

std::string gameServerUserAgent(const std::optional<std::string>& browserAgent) {
  std::string agent = brackwenUserAgent + " (" + std::string(platformName) + ")";
  if (browserAgent) agent += " " + *browserAgent;
  return agent;
}

// ---- sessions --------------------------------------------------------------

SessionMap::SessionMap(ConnChanFactory connChanFactory, std::shared_ptr<DatabaseRegistry> logDatabases,
                       std::shared_ptr<DatabaseRegistry> stateDatabases)
    : connChanFactory_(std::move(connChanFactory)),
      logDatabases_(std::move(logDatabases)),
      stateDatabases_(std::move(stateDatabases)) {}

ServerSessionType SessionMap::lookupOrCreateSession(const SessionKey& key) {
  std::lock_guard lock(mutex_);
  if (auto it = sessions_.find(key); it != sessions_.end()) return it->second;
  std::shared_ptr<ConnChan> chan = connChanFactory_ ? connChanFactory_(key.second) : nullptr;
  SessionDataType data;
  data.loadstateref = util::Cell<StatusCache>::make(newStatusCache());
  data.sessionextra = util::Cell<std::optional<std::string>>::make();
  data.itemdata = util::Cell<std::shared_ptr<const ItemData>>::make();
  data.getlogdb = makeGetLogDb(logDatabases_);
  data.getstatedb = makeGetStateDb(stateDatabases_);
  data.savedstate = util::Cell<SavedState>::make();
  ServerSessionType session{chan, chan, std::move(data)};
  sessions_.emplace(key, session);
  return session;
}

void SessionMap::handOverSavedState(const SessionKey& key, const SavedState& copy) {
  lookupOrCreateSession(key).serversessiondata.savedstate->set(copy);
}

size_t SessionMap::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

// ---- the server ------------------------------------------------------------

// Shut when an interrupt's drain begins: from then on no answer goes out, so
// every answer a browser got was counted before the drain waits for the work
// behind the answers (the page-load entries among it).
struct AnswerDoor {
  std::mutex mutex;
  bool shut = false;
  void close() {
    std::lock_guard lock(mutex);
    shut = true;
  }
};

struct ServerShared {
  LogChan logChannel;
  LogChan discardLogChannel;
  std::shared_ptr<util::Box<std::vector<std::string>>> logaux;
  RefType serverRef;
  RequestChannel requestChannel;
  RequestChannel chatChannel;
  sqlite3* sessionsDatabase = nullptr;
  std::function<void(const std::string&, const Uri&, const std::string&, int64_t)> registerSession;
  std::shared_ptr<DatabaseRegistry> logDatabases;
  std::shared_ptr<DatabaseRegistry> stateDatabases;
  std::shared_ptr<SessionMap> sessionMap;
  std::atomic<bool> dataFilesLoaded{false};
  int connectionTimeoutSeconds = 0;
  std::vector<std::string> allowedHosts;
  std::chrono::milliseconds headTimeLimit{0}, bodyTimeLimit{0};
  std::shared_ptr<AnswerDoor> answerDoor;
};

namespace {

UniqueFd listenOn(const std::string& address, uint16_t port) {
  UniqueFd fd = newTcpSocket();
  int on = 1;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) throwErrno("setsockopt SO_REUSEADDR");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
    throw UserError("not a numeric IPv4 address: " + vt::show(address));
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    std::string where = "cannot listen on " + address + ":" + std::to_string(port);
    if (err == EADDRINUSE)
      throw IOError(where + ": " + std::strerror(err) +
                    " (another program uses this port; BRACKWEN_PORT chooses another)");
    throwErrno(where, err);
  }
  if (listen(fd.get(), kListenBacklog) != 0) throwErrno("listen");
  // Non-blocking, so that a connection given up between poll and accept
  // cannot hold the loop (and with it the interrupt) in accept.
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) throwErrno("fcntl O_NONBLOCK");
  return fd;
}

uint16_t boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) throwErrno("getsockname");
  return ntohs(addr.sin_port);
}

// Writes what the socket takes without waiting; the number of bytes written.
// A failure stops it quietly: the connection's thread meets it again and
// reports it.
size_t sendWithoutWaiting(int fd, std::string_view head, std::string_view body) {
  size_t total = head.size() + body.size(), sent = 0;
  while (sent < total) {
    iovec iov[2];
    size_t n = 0;
    if (sent < head.size()) {
      iov[n++] = {const_cast<char*>(head.data() + sent), head.size() - sent};
      if (!body.empty()) iov[n++] = {const_cast<char*>(body.data()), body.size()};
    } else {
      iov[n++] = {const_cast<char*>(body.data() + (sent - head.size())), total - sent};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    ssize_t r = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) sent += static_cast<size_t>(r);
    else if (r < 0 && errno == EINTR) continue;
    else break;
  }
  return sent;
}

// The worker's side of the answer: the handler's outcome (a failure as the 500
// page) written as far as the socket takes it at once, and handed to the
// connection's thread for the rest and the close.
void deliver(RequestJob& job, AnswerDoor& door, const std::function<HttpResponse()>& respond) {
  HttpResponse response;
  try {
    response = respond();
  } catch (...) {
    std::string failure = failureText(std::current_exception());
    // The terminal says what the browser was told, and for which request.
    printLine("500 answer for " + vt::show(uriForLogs(job.uri)) + ": " + failure);
    response = makeHandlerFailureResponse(failure);
  }
  // Nothing the request wrote to its state may be lost once it is answered.
  settleStateWrites(job.ref, response);
  {
    std::lock_guard lock(door.mutex);
    if (door.shut) {
      // Nothing is written: the connection is closed unanswered.
      job.reply->set_value(WorkerAnswer{});
      return;
    }
    if (const auto& later = job.ref.otherstuff.afteranswer) later->answered();
  }
  WorkerAnswer answer{responseHeadText(response), std::move(response.body), 0};
  if (job.answerFd >= 0) answer.sent = sendWithoutWaiting(job.answerFd, answer.head, answer.body);
  job.reply->set_value(std::move(answer));
}

// Then the request's work that its answer did not need, before the next job:
// page logs and log lines stay in the order of the requests.
void finish(RequestJob& job) {
  if (const auto& later = job.ref.otherstuff.afteranswer) later->run();
}

void startRequestWorker(RequestChannel channel, Handler handler, RefType serverRef, std::shared_ptr<AnswerDoor> door) {
  util::spawn([channel = std::move(channel), handler = std::move(handler), serverRef = std::move(serverRef),
               door = std::move(door)] {
    for (;;) {
      RequestJob job = channel->read();
      // The worker's own lines of the job go with the job's lines.
      RefType jobServerRef = serverRef;
      jobServerRef.otherstuff.afteranswer = job.ref.otherstuff.afteranswer;
      deliver(job, *door, [&] {
        Uri shown = uriForLogs(job.uri);
        logFileDownload(jobServerRef, "proxy:" + vt::show(shown), paramsForLogs(job.uri, job.params));
        logTiming(jobServerRef, "request", shown);
        return logTimeInterval(jobServerRef, "creating response for: " + vt::show(shown),
                               [&] { return handler(job.uri, job.params, job.ref); });
      });
      finish(job);
    }
  });
}

void startChatWorker(RequestChannel channel, Handler handler, std::shared_ptr<AnswerDoor> door) {
  util::spawn([channel = std::move(channel), handler = std::move(handler), door = std::move(door)] {
    for (;;) {
      RequestJob job = channel->read();
      deliver(job, *door, [&] { return handler(job.uri, job.params, job.ref); });
      finish(job);
    }
  });
}

// A request over a limit gets an answer that says why; nothing more of it is
// read, and it goes nowhere.
bool answeredOverLimit(SocketStream& conn, const ConnError& error) {
  if (error.limitStatus == 0) return false;
  writeHttpResponse(conn, makeTextResponse(error.limitStatus, error.limitAnswerText()));
  return true;
}

void handleConnection(ServerShared& s, SocketStream& conn, const RequestLimits& requestLimits) {
  auto received = receiveHTTP(conn, requestLimits);
  if (!received.ok()) {
    printLine("recverror " + received.error().text());
    answeredOverLimit(conn, received.error());
    return;
  }
  ReceivedRequest& request = received.value();
  Uri uri = requestUri(request.uri);
  if (answeredOriginRefusal(conn, request, uri, s.allowedHosts)) return;
  OptParams params;
  if (!request.body.empty()) params = decodeForm(request.body);
  bool chat = isChatPath(uri.path);
  std::string serverUrl = gameServerUrlFromEnvironment();
  std::optional<std::string> cookie = findHeader(request.headers, "Cookie");
  ServerSessionType session = s.sessionMap->lookupOrCreateSession({getSessionId(cookie), serverUrl});

  auto stateref = util::Cell<std::optional<State>>::make();
  auto reply = std::make_shared<std::promise<WorkerAnswer>>();
  std::future<WorkerAnswer> outcome = reply->get_future();

  RefType ref;
  ref.logstuff = LogRefStuff{chat ? s.discardLogChannel : s.logChannel, s.logaux};
  ref.otherstuff.afteranswer = AfterAnswer::make(ref.logstuff.logchan);
  ref.processingstuff = placeholderProcessing();
  ref.otherstuff.connection = ConnectionType{cookie, gameServerUserAgent(findHeader(request.headers, "User-Agent")),
                                             baseUriOf(serverUrl),
                                             chat ? session.sessionconnchan : session.sessionconnchan2,
                                             s.registerSession,
                                             [map = s.sessionMap, serverUrl](const std::string& sessionId,
                                                                             const SavedState& copy) {
                                               map->handOverSavedState({sessionId, serverUrl}, copy);
                                             }};
  ref.otherstuff.stateref = std::move(stateref);
  ref.otherstuff.sessiondata = session.serversessiondata;

  (chat ? s.chatChannel : s.requestChannel)
      ->write(RequestJob{uri, std::move(params), std::move(ref), reply, conn.fd()});
  reply.reset();

  WorkerAnswer answer;
  try {
    answer = outcome.get();
  } catch (...) {
    // The worker answers every job; this stands only should it fail to.
    HttpResponse failed = makeHandlerFailureResponse(failureText(std::current_exception()));
    answer = WorkerAnswer{responseHeadText(failed), std::move(failed.body), 0};
  }
  // What the worker could not write at once.
  std::string_view head = answer.head, body = answer.body;
  size_t sent = answer.sent;
  if (sent >= head.size() + body.size()) return;
  if (sent < head.size()) conn.write(head.substr(sent));
  conn.write(body.substr(sent > head.size() ? sent - head.size() : 0));
  conn.flush();
}

void serveConnection(ServerShared& s, SocketStream& conn, std::chrono::steady_clock::time_point accepted) {
  try {
    conn.setTimeout(s.connectionTimeoutSeconds);
    RequestLimits requestLimits;
    requestLimits.headTime = s.headTimeLimit;
    requestLimits.bodyTime = s.bodyTimeLimit;
    requestLimits.headStarted = accepted;
    if (!s.dataFilesLoaded.load()) {
      auto received = receiveHTTP(conn, requestLimits);
      if (received.ok() || !answeredOverLimit(conn, received.error()))
        writeHttpResponse(conn, makeTextResponse(503, kLoadingDataFilesText));
    } else {
      handleConnection(s, conn, requestLimits);
    }
  } catch (const IOError& e) {
    printLine(std::string("proxyError IO: ") + e.what());
  } catch (const std::system_error& e) {
    printLine(std::string("proxyError IO: ") + e.what());
  } catch (const std::exception& e) {
    printLine(std::string("proxyError Some: ") + e.what());
  } catch (...) {
    printLine("proxyError Some: unknown failure");
  }
  conn.closeLingering();
}

}  // namespace

ProxyServer::ProxyServer(Handler requestHandler, Handler chatHandler, ProxyServerOptions options)
    : shared_(std::make_shared<ServerShared>()), stopFd_(options.stopFd) {
  ServerShared& s = *shared_;
  s.connectionTimeoutSeconds = options.connectionTimeoutSeconds;
  s.allowedHosts = options.allowedHosts ? *options.allowedHosts : allowedHostsFromEnvironment();
  s.headTimeLimit = options.headTimeLimit;
  s.bodyTimeLimit = options.bodyTimeLimit;
  s.answerDoor = std::make_shared<AnswerDoor>();

  s.logChannel = util::Channel<LogAction>::make();
  startLogWriter(s.logChannel);
  s.discardLogChannel = util::Channel<LogAction>::make();
  startDiscardingLogSink(s.discardLogChannel);

  s.logaux = util::Box<std::vector<std::string>>::full({});
  s.serverRef.logstuff = LogRefStuff{s.logChannel, s.logaux};

  listenFd_ = listenOn(options.listenAddress, options.port);
  port_ = boundPort(listenFd_.get());
  if (options.listening) options.listening(options.listenAddress, port_);

  s.requestChannel = util::Channel<RequestJob>::make();
  startRequestWorker(s.requestChannel, std::move(requestHandler), s.serverRef, s.answerDoor);
  s.chatChannel = util::Channel<RequestJob>::make();
  startChatWorker(s.chatChannel, std::move(chatHandler), s.answerDoor);

  s.sessionsDatabase = openSessionsDatabase();
  s.registerSession = makeRegisterSession(s.sessionsDatabase);

  s.logDatabases = std::make_shared<DatabaseRegistry>("sqlite3 log", "opening log db: ",
                                                   std::string(kPageloadsCreateSql), kLogDatabasePageSize);
  s.stateDatabases = std::make_shared<DatabaseRegistry>("state", "opening state db: ", std::nullopt);
  // Nothing is observable between the steps, so the session map may come
  // after the registries its records point to.
  s.sessionMap = std::make_shared<SessionMap>(std::move(options.connChanFactory), s.logDatabases, s.stateDatabases);

  std::function<void()> update = options.dataUpdate ? std::move(options.dataUpdate) : [] { updateDataFiles(); };
  util::spawn([shared = shared_, update = std::move(update)] {
    try {
      update();
    } catch (const std::exception& e) {
      printLine(std::string("Failed to update data files: ") + e.what());
    }
    // Served from now on whatever the update did: each request starts another.
    shared->dataFilesLoaded.store(true);
    platformStartupHook();
  });
}

ProxyServer::~ProxyServer() = default;

namespace {
// What was queued before an interrupt still reaches the logs and databases; a
// queue that does not drain in a few seconds is not waited for.
void flushQueues(ServerShared& shared) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Requests answered from now on would outrun the drain: they go unanswered.
  shared.answerDoor->close();
  // The work behind the answers already written queues rows and lines of its
  // own; so does the work requests still being handled have kept.
  doKeptWorkNow(deadline);
  waitForAnsweredWork(deadline);
  shared.logDatabases->flush(deadline);
  shared.stateDatabases->flush(deadline);
  // The database actions above may have queued lines of their own: the log goes last.
  auto written = std::make_shared<std::promise<void>>();
  auto future = written->get_future();
  shared.logChannel->write([written] { written->set_value(); });
  future.wait_until(deadline);
}
}  // namespace

void ProxyServer::acceptLoop() {
  // A shortage of descriptors or memory is reported once, when it begins; it
  // ends with the next connection accepted. Until then each failed accept
  // makes the loop wait longer before the next (the listener stays readable,
  // so polling it would spin), on the stop descriptor alone.
  bool inShortage = false;
  std::chrono::milliseconds backoff{0};
  for (;;) {
    bool waiting = backoff.count() > 0;
    pollfd fds[2] = {{waiting ? -1 : listenFd_.get(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
    int n = ::poll(fds, stopFd_ >= 0 ? 2 : 1, waiting ? static_cast<int>(backoff.count()) : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("poll");
    }
    if (stopFd_ >= 0 && fds[1].revents != 0) {
      flushQueues(*shared_);
      throw UserInterrupt();
    }
    if (!waiting) {
      if (fds[0].revents & (POLLERR | POLLNVAL)) throw IOError("accept: the listening socket failed");
      if (!(fds[0].revents & POLLIN)) continue;
    }

    // Take what is waiting before polling again: a burst of connections
    // leaves the backlog sooner. The stop descriptor is looked at in between.
    for (int taken = 0; taken < 64; ++taken) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(listenFd_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      auto accepted = std::chrono::steady_clock::now();
      if (fd < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
          backoff = std::chrono::milliseconds(0);  // nothing waits: back to polling the listener
          break;
        }
        if (isTransientAcceptError(err)) continue;
        if (isShortageAcceptError(err)) {
          if (!inShortage)
            printLine("proxyError IO: accept: " + std::string(std::strerror(err)) +
                      "; new connections wait until it passes");
          inShortage = true;
          backoff = std::min(backoff.count() > 0 ? backoff * 2 : limits::kAcceptBackoffFirst,
                             limits::kAcceptBackoffMax);
          break;
        }
        throwErrno("accept", err);
      }
      inShortage = false;
      backoff = std::chrono::milliseconds(0);
      auto conn = std::make_shared<SocketStream>(UniqueFd(fd), peerText(peer));
      try {
        util::spawnPooled([shared = shared_, conn, accepted] { serveConnection(*shared, *conn, accepted); });
      } catch (const std::exception& e) {
        // No thread for this one connection: it is closed unanswered, the others go on.
        printLine(std::string("proxyError Some: ") + e.what());
        conn->close();
      }
    }
  }
}

void runProxyServer(Handler requestHandler, Handler chatHandler, ProxyServerOptions options) {
  ProxyServer server(std::move(requestHandler), std::move(chatHandler), std::move(options));
  server.acceptLoop();
}

// ---- start-up --------------------------------------------------------------

int interruptDescriptor() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throwErrno("pipe");
  sigset_t set = stopSignals();
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) throwErrno("pthread_sigmask", err);
  std::thread([set, writeEnd = fds[1]] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) {
        char byte = 'i';
        ssize_t ignored = ::write(writeEnd, &byte, 1);
        (void)ignored;
      }
    }
  }).detach();
  return fds[0];
}

namespace {

bool fileExists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

std::string listeningLine(const std::string& address, uint16_t port) {
  std::string port_text = std::to_string(port);
  if (address == "0.0.0.0") return "Listening on every interface; on this machine: http://127.0.0.1:" + port_text + "/";
  return "Listening on http://" + address + ":" + port_text + "/";
}

std::vector<std::string> scriptsReport() {
  std::vector<std::string> lines;
  if (fileExists("scripts/process-page.lua")) {
    lines.push_back("Starting...");
  } else {
    lines.push_back("WARNING: Trying to start without required files in the \"scripts\" directory.");
    lines.push_back("         Did you unzip the files correctly?");
  }
  // In the order a page meets them.
  for (const char* script : {"scripts/intercept.lua", "scripts/process-page.lua", "scripts/automate.lua",
                             "scripts/printer.lua", "scripts/chat.lua"})
    if (!fileExists(script))
      lines.push_back(std::string("WARNING: ") + script + " is missing; the requests that run it will fail.");
  return lines;
}

void checkTextLogs() {
  for (const char* name : {kTimingLog, kHttpLog, kLuaLog, kDownloadLog}) {
    int fd = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      int err = errno;
      throwErrno("cannot write the text log " + std::filesystem::absolute(name).string(), err);
    }
    ::close(fd);
  }
}

std::chrono::milliseconds browserTimeLimitFromSetting(const char* variable, const std::optional<std::string>& value,
                                                      std::chrono::milliseconds fallback) {
  if (!value) return fallback;
  return std::chrono::seconds(wholeNumberSetting(variable, value, 0, 86400, "a number of seconds"));
}

void browserTimeLimitsFromEnvironment(ProxyServerOptions& options) {
  options.headTimeLimit = browserTimeLimitFromSetting(kBrowserHeadLimitVariable,
                                                      maybeGetEnv(kBrowserHeadLimitVariable), limits::kBrowserHeadTime);
  options.bodyTimeLimit = browserTimeLimitFromSetting(kBrowserBodyLimitVariable,
                                                      maybeGetEnv(kBrowserBodyLimitVariable), limits::kBrowserBodyTime);
}

UniqueFd claimDataDirectory() {
  // getDirectory makes each with its parents; the data directory is the
  // parent of "state/".
  std::string state = getDirectory("state");
  std::string base = state.substr(0, state.size() - std::string_view("state/").size());
  for (const std::string& dir : {base, state, getDirectory("sqlite3 log"), getDirectory("detailed log")})
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
      throwErrno("cannot write the data directory " + dir);

  std::string path = base + kDataDirectoryLockName;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) throwErrno("cannot write the data directory's lock file " + path);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) throwErrno("cannot lock " + path, err);
    // The holder wrote its process id; the player may want to find it.
    char buf[32] = "";
    ssize_t n = ::pread(fd.get(), buf, sizeof buf - 1, 0);
    std::string holder(buf, n > 0 ? static_cast<size_t>(n) : 0);
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    bool digits = !holder.empty() && holder.find_first_not_of("0123456789") == std::string::npos;
    throw IOError("another Brackwen" + (digits ? " (process " + holder + ")" : std::string()) +
                  " uses the data directory " + base + "; stop it first, or give this one another directory with " +
                  "BRACKWEN_DIRECTORY");
  }
  // Only a note for the player: the lock is what counts, so a failed write is no failure.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) == 0) {
    ssize_t ignored = ::pwrite(fd.get(), pid.data(), pid.size(), 0);
    (void)ignored;
  }
  return fd;
}

int mainBody(Handler requestHandler, Handler chatHandler, ConnChanFactory connChanFactory) {
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  int status = 1;
  // Held until the process ends, after the last line: the threads still
  // running until then may write into the directory.
  UniqueFd dataDirectoryLock;
  try {
    int stopFd = interruptDescriptor();
    if (auto failed = raiseOpenFileLimit()) printLine("Could not raise the limit of open files: " + *failed);
    for (const std::string& line : scriptsReport()) printLine(line);
    ProxyServerOptions options;
    options.port = portFromEnvironment();
    options.listenAddress = listenAddressFromEnvironment();
    browserTimeLimitsFromEnvironment(options);
    std::string gameServer = checkGameServerSetting();
    limits::checkGameServerLimitSettings();
    checkTextLimitSettings();
    checkFailureLineIntervalSetting();
    lua::checkScriptLimitSettings();
    checkMallocArenasSetting();
    checkTextLogs();
    dataDirectoryLock = claimDataDirectory();
    options.connChanFactory = std::move(connChanFactory);
    options.stopFd = stopFd;
    options.listening = [gameServer](const std::string& address, uint16_t port) {
      printLine("Game server: " + gameServer);
      printLine(listeningLine(address, port));
    };
    runProxyServer(std::move(requestHandler), std::move(chatHandler), std::move(options));
  } catch (const UserInterrupt& e) {
    printLine(std::string("mainError: ") + e.what());
    status = 0;
  } catch (const std::exception& e) {
    printLine(std::string("mainError: ") + e.what());
  }
  printLine("Done! (main finished)");
  return status;
}

void runMain(Handler requestHandler, Handler chatHandler, ConnChanFactory connChanFactory) {
  int status = installSignalHandlers([&] {
    return mainBody(std::move(requestHandler), std::move(chatHandler), std::move(connChanFactory));
  });
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace brackwen
