#pragma once
// The local HTTP server: start-up, the listener, one thread per browser
// connection, the session records, and the two workers (all ordinary requests
// run one after another on the request worker, the chat paths on the chat
// worker). The handlers are parameters, so the server runs with any pair.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/database_registry.hpp"
#include "proxy/startup_settings.hpp"
#include "util/channel.hpp"
#include "util/uri.hpp"
#include "zoz/basic_types.hpp"
#include "zoz/http_lowlevel.hpp"
#include "zoz/util_types.hpp"

namespace brackwen {

// A request handler: (request URI, form parameters, the request's record) to
// the answer, or a failure, which the browser gets as the 500 page.
using Handler = std::function<HttpResponse(const Uri&, const OptParams&, const RefType&)>;
// Opens a session's connection channel to the game server at this URL; returns
// at once, without waiting for the network.
using ConnChanFactory = std::function<std::shared_ptr<ConnChan>(const std::string& url)>;

// A worker's answer to one request: the bytes of the response, of which the
// first `sent` already went to the browser.
struct WorkerAnswer {
  std::string head;
  std::string body;
  size_t sent = 0;
};

// One request handed to a worker. The promise gets exactly one answer (a
// failure of the handler is already its 500 page).
struct RequestJob {
  Uri uri;
  OptParams params;
  RefType ref;
  std::shared_ptr<std::promise<WorkerAnswer>> reply;
  // The browser's connection: the worker writes as much of the answer as the
  // socket takes at once itself, which spares waking the connection's thread
  // for it. -1: the connection's thread writes all of it.
  int answerFd = -1;
};
using RequestChannel = std::shared_ptr<util::Channel<RequestJob>>;

// The failure that ends the accept loop on an interrupt.
class UserInterrupt : public std::runtime_error {
 public:
  UserInterrupt() : std::runtime_error("user interrupt") {}
};

struct ProxyServerOptions {
  uint16_t port = kDefaultPort;  // 0: an ephemeral port (see ProxyServer::port)
  std::string listenAddress = kDefaultListenAddress;
  ConnChanFactory connChanFactory;
  // The start-up data update; the serving gate opens when it returns.
  // Unset: updateDataFiles.
  std::function<void()> dataUpdate;
  // When this descriptor becomes readable the accept loop fails with UserInterrupt.
  int stopFd = -1;
  // Seconds a browser connection may go without progress while it is read or
  // written; 0 waits for ever.
  int connectionTimeoutSeconds = 300;
  // Host names served beside IP addresses and "localhost", in lower case.
  // Unset: BRACKWEN_ALLOWED_HOSTS, whose malformed value fails the start.
  std::optional<std::vector<std::string>> allowedHosts;
  // A browser request's head must have come this long after the accept, its
  // body this long after the head; else the connection is closed unanswered.
  std::chrono::milliseconds headTimeLimit = limits::kBrowserHeadTime;
  std::chrono::milliseconds bodyTimeLimit = limits::kBrowserBodyTime;
  // Told the address and port once the socket listens, before the data loader starts.
  std::function<void(const std::string& address, uint16_t port)> listening;
};

// (session id, game-server URL): requests without a session id share a record
// per server.
using SessionKey = std::pair<std::optional<std::string>, std::string>;

// The session records, created on first use and kept for the life of the process.
class SessionMap {
 public:
  SessionMap(ConnChanFactory connChanFactory, std::shared_ptr<DatabaseRegistry> logDatabases,
             std::shared_ptr<DatabaseRegistry> stateDatabases);
  // Holds the lock only while it looks up or builds the record: opening the
  // connection channel does not wait for the network.
  ServerSessionType lookupOrCreateSession(const SessionKey& key);
  // The saved copy for the record of this key, made when there is none yet.
  void handOverSavedState(const SessionKey& key, const SavedState& copy);
  size_t size() const;

 private:
  ConnChanFactory connChanFactory_;
  std::shared_ptr<DatabaseRegistry> logDatabases_, stateDatabases_;
  mutable std::mutex mutex_;
  std::map<SessionKey, ServerSessionType> sessions_;
};

// The chat paths, compared with the whole path, case-sensitively.
bool isChatPath(std::string_view path);
// The request target's text with a run of leading slashes made one, parsed as
// a URI reference; fails on a text that is none.
Uri requestUri(const Uri& received);
// brackwenUserAgent, " (", the platform, ")", then a blank and the browser's
// User-Agent when it sent one.
std::string gameServerUserAgent(const std::optional<std::string>& browserAgent);

struct ServerShared;

// Everything the server keeps for the life of the process. The constructor
// creates it in this order: the log channel and its writer, the discarding log
// sink, the server's own record, the listening socket, the request channel and
// worker, the chat channel and worker, the session map, the sessions database,
// the log and state database registries, and the data loader. A failure on
// the way (a port that cannot be bound, a sessions database that cannot be
// opened) is raised; the socket is closed.
class ProxyServer {
 public:
  ProxyServer(Handler requestHandler, Handler chatHandler, ProxyServerOptions options);
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // The port listened on (the one picked when the options gave 0).
  uint16_t port() const { return port_; }

  // Accepts connections, one thread each, until accept fails or the stop
  // descriptor is readable (UserInterrupt). Never returns normally.
  [[noreturn]] void acceptLoop();

 private:
  std::shared_ptr<ServerShared> shared_;
  UniqueFd listenFd_;
  uint16_t port_ = 0;
  int stopFd_ = -1;
};

// Builds the server and runs its accept loop; ends only by failing.
[[noreturn]] void runProxyServer(Handler requestHandler, Handler chatHandler, ProxyServerOptions options);

// Blocks the stop signals (SIGINT, SIGTERM, SIGHUP; see stopSignals) in the
// calling thread and every thread started after it, and starts a thread that
// waits for them: the returned descriptor becomes readable at the first one.
// Call it before any other thread is started.
int interruptDescriptor();

// The seconds a browser request's head and body may take in all.
inline constexpr const char* kBrowserHeadLimitVariable = "BRACKWEN_BROWSER_HEAD_LIMIT";
inline constexpr const char* kBrowserBodyLimitVariable = "BRACKWEN_BROWSER_BODY_LIMIT";
// Unset: the default. Set: a whole number of seconds from 1 to 86400, else a
// UserError naming the setting and the value.
std::chrono::milliseconds browserTimeLimitFromSetting(const char* variable, const std::optional<std::string>& value,
                                                      std::chrono::milliseconds fallback);
// Both limits from the environment into the options; a value that does not
// read stops the start (the UserError above).
void browserTimeLimitsFromEnvironment(ProxyServerOptions& options);

// The name of the lock file in the data directory.
inline constexpr const char* kDataDirectoryLockName = "brackwen.lock";
// Makes the data directory and the directories the program writes in it,
// checks that they can be written, and takes an exclusive lock on
// "brackwen.lock" in it, held as long as the returned descriptor is open (the
// system drops it when the process ends, however it ends). One program per
// data directory: two would write the same state and logs over each other.
// Fails with a text that names the directory when it cannot be made or
// written, or when another Brackwen holds the lock.
UniqueFd claimDataDirectory();

// "Listening on http://127.0.0.1:18481/": an address the player can paste
// into the browser (for "0.0.0.0", the loopback address, saying so).
std::string listeningLine(const std::string& address, uint16_t port);
// "Starting..." when scripts/process-page.lua is there, else the two warning
// lines; then one warning for each of the five scripts that is missing.
std::vector<std::string> scriptsReport();
// Fails with the path and the system's reason when one of the four text logs
// cannot be opened for appending in the working directory (it is created
// when missing), so that the start fails instead of every request's lines.
void checkTextLogs();

// The program's start-up: line-buffered output, the stop signals, the limit
// of open files, the check of the scripts directory, the settings, the text
// logs, the data directory and its lock, then the server. Returns the exit
// status once the server has failed: 0 after a stop signal, else 1, with
// "mainError: " and the failure's text and "Done! (main finished)" printed.
int mainBody(Handler requestHandler, Handler chatHandler, ConnChanFactory connChanFactory);

// main: SIGPIPE ignored, mainBody, standard output flushed, and the process
// ended at once, without waiting for or destroying any other thread.
[[noreturn]] void runMain(Handler requestHandler, Handler chatHandler, ConnChanFactory connChanFactory);

}  // namespace brackwen
