// What the connection channel costs per page fetch: the same sequential fetches
// against one loopback server, over one raw kept-alive socket (write the
// request, read the answer in the caller's thread), over the channel
// (connChanRequest), and over the piped page fetch (fetchPagePiped, with its
// background thread). The comparison reports medians per fetch.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/test_ref.hpp"
#include "zoz/http.hpp"
#include "zoz/network.hpp"
#include "zoz/util.hpp"

namespace {

using namespace brackwen;
using Clock = std::chrono::steady_clock;

// A minimal kept-alive loopback server: one thread per connection answers each
// request head with the same small page.
class LoopbackServer {
 public:
  LoopbackServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    std::string body(2000, 'x');
    answer_ = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body;
    std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([this, c] { serve(c); }).detach();
      }
    }).detach();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void serve(int c) {
    std::string buf;
    char chunk[8192];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        buf.append(chunk, size_t(n));
      }
      buf.erase(0, end + 4);
      ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    }
  }
  int fd_;
  uint16_t port_;
  std::string answer_;
};

LoopbackServer& server() {
  static LoopbackServer s;
  return s;
}

struct Paths {
  RefType ref;
  ConnectionValues conn;
  std::shared_ptr<SocketStream> raw;
  std::pair<Uri, PreparedRequest> request;

  Paths() {
    conn = ConnectionValues{std::string("PHPSESSID=bench"), "bench", mkuri(server().url()), connChanWorker(server().url())};
    ref = testing::makeTestRef(ConnectionType{conn.cookie, conn.useragent, conn.baseuri, conn.connchan, {}});
    raw = openTCPConnection(server().url());
    request = makeHttpRequest(conn.useragent, conn.cookie, mkuri(server().url() + "main.php"), std::nullopt);
  }

  size_t rawFetch() {
    raw->write(requestHeadText(request.second));
    raw->flush();
    auto resp = switchResponse(*raw, readResponseHead(*raw), request.second);
    return resp.value().body.size();
  }
  size_t channelFetch() { return connChanRequest(ref, conn.connchan, request).get().answer.body.size(); }
  size_t pipedFetch() { return fetchPagePiped(ref, mkuri("/main.php"), std::nullopt, conn, {}, {}).get().text.size(); }
};

Paths& paths() {
  static Paths p;
  return p;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

template <class F>
void timedFetches(benchmark::State& state, F fetch) {
  Paths& p = paths();
  for (int i = 0; i < 50; ++i) benchmark::DoNotOptimize((p.*fetch)());  // warm up
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize((p.*fetch)());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  state.counters["median_us"] = median(us);
  state.counters["p90_us"] = percentile(us, 0.9);
}

void BM_RawSocketFetch(benchmark::State& state) { timedFetches(state, &Paths::rawFetch); }
void BM_ChannelFetch(benchmark::State& state) { timedFetches(state, &Paths::channelFetch); }
void BM_PipedPageFetch(benchmark::State& state) { timedFetches(state, &Paths::pipedFetch); }

// 1,000 fetches each way, taken in turn (raw, channel, piped, raw, ...) so that
// the state of the machine (idle processors, other load) falls on all three
// alike; the overhead is the difference of the medians.
void BM_ChannelOverhead(benchmark::State& state) {
  Paths& p = paths();
  for (auto _ : state) {
    std::vector<double> raw, chan, piped;
    auto timed = [&](std::vector<double>& samples, size_t (Paths::*fetch)()) {
      auto t0 = Clock::now();
      benchmark::DoNotOptimize((p.*fetch)());
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    };
    for (int i = 0; i < 1000; ++i) {
      timed(raw, &Paths::rawFetch);
      timed(chan, &Paths::channelFetch);
      timed(piped, &Paths::pipedFetch);
    }
    state.counters["raw_median_us"] = median(raw);
    state.counters["channel_median_us"] = median(chan);
    state.counters["piped_median_us"] = median(piped);
    state.counters["channel_adds_us"] = median(chan) - median(raw);
    state.counters["piped_adds_us"] = median(piped) - median(raw);
  }
}

BENCHMARK(BM_RawSocketFetch)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChannelFetch)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PipedPageFetch)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChannelOverhead)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
