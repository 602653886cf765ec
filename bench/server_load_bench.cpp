// Load on the local server: bursts of browser connections (100 and 500), all opened at once,
// against a trivial handler. Every connection must get its whole answer, and
// the process's thread count must come back to its idle value afterwards.
//
// Counters: requests per second, connections without an answer (must be 0),
// the thread count idle / at its peak / after the bursts, and the peak
// resident memory of the process (server and client together).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/browser_client.hpp"
#include "proxy/responses.hpp"
#include "proxy/server.hpp"
#include "support/temp_dir.hpp"
#include "zoz/util.hpp"

namespace brackwen {
namespace {

constexpr int kLargestBurst = 500;

int threadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

double peakRssMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The thread count once it has stopped changing for a moment (bounded).
int settledThreadCount(int target = -1) {
  int last = threadCount();
  auto stableSince = std::chrono::steady_clock::now();
  auto end = stableSince + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int now = threadCount();
    if (now != last) {
      last = now;
      stableSince = std::chrono::steady_clock::now();
    } else if (last == target || std::chrono::steady_clock::now() - stableSince > std::chrono::milliseconds(200)) {
      break;
    }
  }
  return last;
}

// Enough descriptors for both ends of every connection of a burst.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t want = 4 * kLargestBurst + 256;
  if (lim.rlim_cur < want) {
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min<rlim_t>(want, lim.rlim_max);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

class LoadServer {
 public:
  LoadServer() : dir_(), cd_(dir_.path()), env_("BRACKWEN_DIRECTORY", dir_.path() + "/data") {
    if (::pipe(stop_) != 0) throw std::runtime_error("pipe");
    ProxyServerOptions options;
    options.port = 0;
    options.stopFd = stop_[0];
    options.dataUpdate = [] {};
    options.connChanFactory = [](const std::string&) { return std::shared_ptr<ConnChan>(); };
    Handler trivial = [](const Uri& uri, const OptParams&, const RefType&) {
      return makeHtmlResponse("ok " + uri.path, uri, {});
    };
    server_ = std::make_unique<ProxyServer>(trivial, trivial, std::move(options));
    loop_ = std::thread([this] {
      try {
        server_->acceptLoop();
      } catch (const std::exception&) {
      }
    });
  }
  ~LoadServer() {
    char byte = 's';
    if (::write(stop_[1], &byte, 1) == 1) loop_.join();
    else loop_.detach();
  }
  uint16_t port() const { return server_->port(); }

 private:
  testing_support::TempDir dir_;
  testing_support::ScopedChdir cd_;
  testing_support::ScopedEnv env_;
  int stop_[2] = {-1, -1};
  std::unique_ptr<ProxyServer> server_;
  std::thread loop_;
};

struct BurstResult {
  int answered = 0;
  int dropped = 0;
  int peakThreads = 0;
  double connectMs = 0;  // until every connection was open
  double answerMs = 0;   // from then until every answer had ended
};

// Opens n connections at once, then sends a request on each and reads every
// answer to its end.
BurstResult burst(uint16_t port, int n) {
  BurstResult result;
  auto started = std::chrono::steady_clock::now();
  auto msSince = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  struct Conn {
    int fd = -1;
    std::string request, answer;
    size_t sent = 0;
    bool connected = false, done = false, failed = false;
  };
  std::vector<Conn> conns(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Conn& c = conns[static_cast<size_t>(i)];
    c.request = "GET /page" + std::to_string(i) + ".php HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0 || (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS))
      c.failed = true;
  }

  // First every connection is open, then the requests go out.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<pollfd> fds(static_cast<size_t>(n));
  auto pending = [&](auto pred) {
    int count = 0;
    for (auto& c : conns) count += !c.failed && pred(c);
    return count;
  };
  while (pending([](const Conn& c) { return !c.connected; }) > 0 && std::chrono::steady_clock::now() < end) {
    for (size_t i = 0; i < conns.size(); ++i)
      fds[i] = {conns[i].failed || conns[i].connected ? -1 : conns[i].fd, POLLOUT, 0};
    ::poll(fds.data(), fds.size(), 100);
    for (size_t i = 0; i < conns.size(); ++i) {
      if (fds[i].revents == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(conns[i].fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) conns[i].failed = true;
      else conns[i].connected = true;
    }
  }
  result.peakThreads = threadCount();
  result.connectMs = msSince(started);
  auto connected = std::chrono::steady_clock::now();
  auto lastSample = connected;

  while (pending([](const Conn& c) { return c.connected && !c.done; }) > 0 && std::chrono::steady_clock::now() < end) {
    for (size_t i = 0; i < conns.size(); ++i) {
      Conn& c = conns[i];
      short events = c.sent < c.request.size() ? POLLOUT : POLLIN;
      fds[i] = {c.failed || c.done || !c.connected ? -1 : c.fd, events, 0};
    }
    ::poll(fds.data(), fds.size(), 100);
    for (size_t i = 0; i < conns.size(); ++i) {
      Conn& c = conns[i];
      if (fds[i].revents == 0) continue;
      if (c.sent < c.request.size()) {
        ssize_t w = ::send(c.fd, c.request.data() + c.sent, c.request.size() - c.sent, MSG_NOSIGNAL);
        if (w > 0) c.sent += static_cast<size_t>(w);
        else if (errno != EAGAIN) c.failed = true;
        continue;
      }
      char buf[4096];
      ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
      if (r > 0) c.answer.append(buf, static_cast<size_t>(r));
      else if (r == 0) c.done = true;
      else if (errno != EAGAIN) c.failed = true;
    }
    // Sampled now and then: reading the count costs more than a poll round.
    if (std::chrono::steady_clock::now() - lastSample > std::chrono::milliseconds(5)) {
      result.peakThreads = std::max(result.peakThreads, threadCount());
      lastSample = std::chrono::steady_clock::now();
    }
  }

  result.answerMs = msSince(connected);
  for (size_t i = 0; i < conns.size(); ++i) {
    const Conn& c = conns[i];
    std::string expected = testing_support::htmlAnswer("ok /page" + std::to_string(i) + ".php");
    if (c.done && c.answer == expected) ++result.answered;
    else ++result.dropped;
    if (c.fd >= 0) ::close(c.fd);
  }
  return result;
}

void BM_BurstOfConnections(benchmark::State& state) {
  raiseDescriptorLimit();
  LoadServer server;
  // The server is up once a request is answered (not 503 while its start-up
  // update ends); its threads are then idle.
  BurstResult warm;
  for (int attempt = 0; attempt < 500 && warm.answered != 1; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    warm = burst(server.port(), 1);
  }
  if (warm.answered != 1) {
    state.SkipWithError("the server did not answer");
    return;
  }
  const int idle = settledThreadCount();

  int dropped = 0, peak = 0;
  int64_t requests = 0;
  double connectMs = 0, answerMs = 0;
  for (auto _ : state) {
    BurstResult r = burst(server.port(), static_cast<int>(state.range(0)));
    dropped += r.dropped;
    peak = std::max(peak, r.peakThreads);
    requests += r.answered;
    connectMs += r.connectMs;
    answerMs += r.answerMs;
  }
  // Connection threads are pooled: an idle one lingers for a while before it
  // ends, so the count comes back to its idle value only after that.
  int after = threadCount();
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
       after > idle && std::chrono::steady_clock::now() < end; after = threadCount())
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  state.SetItemsProcessed(requests);
  state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
  state.counters["dropped"] = dropped;
  state.counters["connect_ms"] = connectMs / static_cast<double>(state.iterations());
  state.counters["answer_ms"] = answerMs / static_cast<double>(state.iterations());
  state.counters["threads_idle"] = idle;
  state.counters["threads_peak"] = peak;
  state.counters["threads_after"] = after;
  state.counters["peak_rss_MB"] = peakRssMegabytes();
  if (dropped != 0) state.SkipWithError("connections went unanswered");
  else if (after > idle) state.SkipWithError("the thread count did not come back to its idle value");
}
// 500 at once is more than the listening backlog of 128 holds: the connections
// beyond it are opened by the clients' own TCP retry, a second later. 100 fit.
BENCHMARK(BM_BurstOfConnections)->Arg(100)->Arg(kLargestBurst)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brackwen

BENCHMARK_MAIN();
