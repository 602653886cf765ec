/*
 * Runs a real ProxyServer on a loopback port and talks to it over sockets as a browser would,
 * checking the answers, the printed lines, the log files and the databases. A test hands its
 * handler lambdas to start(), which launches the server and sends a probe until the start-up
 * update has ended; that probe reaches the handler too, so tests reset their counters or drain the
 * logs after it. Gates hold a handler or an update at a known point, which lets a test observe
 * overlap, waiting and shutdown. Destroying the RunningServer is the interrupt: it writes to the
 * stop pipe and joins the accept loop.
 */
#include "proxy/server.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "e2e/browser_client.hpp"
#include "proxy/responses.hpp"
#include "zoz/after_answer.hpp"
#include "zoz/text_logs.hpp"
#include "support/fake_game_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"
#include "util/output.hpp"
#include "zoz/database.hpp"
#include "zoz/network.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// A door a handler waits at until the test opens it; opened at the latest when
// it goes, so no thread is left waiting.
class Gate {
 public:
  ~Gate() { open(); }
  void open() {
    // A promise can be set only once and a second set_value throws. The gate is opened by the test
    // and again by the destructor, so call_once lets the later calls do nothing.
    std::call_once(once_, [&] { promise_.set_value(); });
  }
  // False when the gate stayed shut for the whole limit.
  bool wait(std::chrono::milliseconds limit = 10s) const { return future_.wait_for(limit) == std::future_status::ready; }

 private:
  std::promise<void> promise_;
  // Made from promise_, which must therefore be declared above it. It is shared so that wait() can
  // be called more than once and from several threads; a plain future could be asked from one
  // holder only.
  std::shared_future<void> future_ = promise_.get_future().share();
  std::once_flag once_;
};

// A server on an ephemeral loopback port, its accept loop on a thread of its
// own, stopped through its stop descriptor when it goes.
class RunningServer {
 public:
  RunningServer(Handler request, Handler chat, ProxyServerOptions options) {
    if (::pipe(stop_) != 0) throw std::runtime_error("pipe");
    // Port 0 lets the system choose a free port, which port() reports afterwards. Both this and
    // stopFd overwrite whatever the caller put into the options.
    options.port = 0;
    options.stopFd = stop_[0];
    server_ = std::make_unique<ProxyServer>(std::move(request), std::move(chat), std::move(options));
    // An exception that leaves a thread's function ends the whole process. UserInterrupt is taken
    // as the normal end of the loop; anything else is let through and brings the test program
    // down.
    loop_ = std::thread([this] {
      try {
        server_->acceptLoop();
      } catch (const UserInterrupt&) {
      }
    });
  }
  ~RunningServer() {
    char byte = 's';
    // One byte makes the read end readable, and that is the stop signal. If it cannot be written
    // the join below might never return, so the process is aborted at once.
    if (::write(stop_[1], &byte, 1) != 1) std::abort();
    // The loop must have ended before the pipe is closed and before server_ is destroyed, since it
    // uses both until its last step.
    loop_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  uint16_t port() const { return server_->port(); }

 private:
  int stop_[2] = {-1, -1};
  std::unique_ptr<ProxyServer> server_;
  std::thread loop_;
};

// Counts the connection channels opened, by server URL.
struct ChannelCounter {
  std::mutex mutex;
  std::vector<std::string> urls;
  // The returned function keeps a pointer to this counter, so the counter must outlive the server
  // that calls it. The mutex is needed because the server calls it from its own threads while the
  // test reads the list.
  ConnChanFactory factory() {
    return [this](const std::string& url) {
      std::lock_guard lock(mutex);
      urls.push_back(url);
      // A null channel is enough for handlers that never talk to the game server; a test that
      // needs a real one sets its own factory.
      return std::shared_ptr<ConnChan>();
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return urls;
  }
};

// Members are destroyed in reverse order, so server has to stay last: it is stopped while the
// temporary directory, the environment variables, the channel counter and the output capture that
// it uses are still there.
class Server : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedChdir cd{tmp.path()};
  ScopedEnv dataDir{"BRACKWEN_DIRECTORY", tmp.path() + "/data"};
  ScopedEnv gameServer{"BRACKWEN_SERVER", "http://127.0.0.1:9/"};
  ChannelCounter channels;
  OutputCapture out;
  std::unique_ptr<RunningServer> server;

  static HttpResponse html(std::string body) { return makeHtmlResponse(std::move(body), mkuri("/"), {}); }

  void start(Handler request, Handler chat = nullptr, std::function<void()> update = [] {},
             ProxyServerOptions options = {}) {
    // The factory and the update given in options are replaced here. A test that needs its own
    // factory, or must act while the update is still running, builds the RunningServer itself.
    options.connChanFactory = channels.factory();
    options.dataUpdate = std::move(update);
    // A null chat handler is replaced by one that answers "chat", so a test that cares about
    // ordinary requests only can leave it out.
    if (!chat) chat = [](const Uri&, const OptParams&, const RefType&) { return html("chat"); };
    server = std::make_unique<RunningServer>(std::move(request), std::move(chat), std::move(options));
    // Requests are answered once the start-up update has ended.
    ASSERT_TRUE(eventually([&] { return !ask("GET /probe HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 503"); }));
  }
  std::string ask(const std::string& request) { return askProxy(server->port(), request); }
  std::string get(const std::string& target, const std::string& headers = "") {
    return ask(getRequest(target, headers));
  }

  // Waits until every log line queued so far has been written.
  void drainLogs(const RefType& anyOrdinaryRef) {
    std::promise<void> done;
    // Works because log actions run in the order they were queued: once this one runs, the earlier
    // ones have. A ref from a chat request will not do, because its log actions are dropped and
    // the wait would run into its limit.
    queueLogAction(anyOrdinaryRef, [&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  }
};

TEST_F(Server, TheRequestReachesTheHandlerAsTheBrowserSentIt) {
  start([](const Uri& uri, const OptParams& params, const RefType& ref) {
    return html(uri.text() + "|" + vt::show(params) + "|" + getConnection(ref).useragent + "|" +
                vt::show(getConnection(ref).cookie));
  });
  const std::string ours = "brackwen/2.27b (linux)";
  struct Case {
    std::string request, body;
  };
  // Slashes at the start are folded into one, while those further in are kept. A parameter without
  // "=" gets an empty value, an empty body counts as no parameters, and of two Cookie headers the
  // first one is used. The browser's agent is appended to the proxy's own.
  const std::vector<Case> cases = {
      {getRequest("//main.php"), "/main.php|Nothing|" + ours + "|Nothing"},
      {getRequest("///main.php?x=1"), "/main.php?x=1|Nothing|" + ours + "|Nothing"},
      {getRequest("/a//b.php"), "/a//b.php|Nothing|" + ours + "|Nothing"},
      {postRequest("/inv.php", "a=1&b=&c"), "/inv.php|Just [(\"a\",\"1\"),(\"b\",\"\"),(\"c\",\"\")]|" + ours + "|Nothing"},
      {postRequest("/inv.php", "n=a+b%21"), "/inv.php|Just [(\"n\",\"a b!\")]|" + ours + "|Nothing"},
      {postRequest("/inv.php", ""), "/inv.php|Nothing|" + ours + "|Nothing"},
      // The method plays no part: a GET with a body has parameters.
      {"GET /x.php HTTP/1.1\r\nContent-Length: 3\r\n\r\nq=1", "/x.php|Just [(\"q\",\"1\")]|" + ours + "|Nothing"},
      {getRequest("/m.php", "User-Agent: Mozilla/5.0 (X11)\r\nCookie: PHPSESSID=s1\r\nCookie: other=2\r\n"),
       "/m.php|Nothing|" + ours + " Mozilla/5.0 (X11)|Just \"PHPSESSID=s1\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.request), htmlAnswer(c.body)) << c.request;
}

TEST_F(Server, ChatPathsGoToTheChatWorker) {
  start([](const Uri&, const OptParams&, const RefType&) { return html("request worker"); },
        [](const Uri&, const OptParams&, const RefType&) { return html("chat worker"); });
  // The choice goes by the whole path, without the query and with case respected: one letter more,
  // a slash at the end or a capital F sends the request to the ordinary worker.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/newchatmessages.php", true},   {"/newchatmessages.php?lasttime=5&j=1", true},
      {"/submitnewchat.php?graf=hi", true}, {"/favicon.ico", true},
      {"/newchatmessages.phpx", false}, {"/newchatmessages.php/", false},
      {"/Favicon.ico", false},          {"/chat/newchatmessages.php", false},
      {"/main.php", false},
  };
  for (const auto& [path, chat] : cases)
    EXPECT_EQ(get(path), htmlAnswer(chat ? "chat worker" : "request worker")) << path;
}

TEST_F(Server, AChatRequestIsNotHeldUpByASlowOrdinaryOne) {
  // Waiting for entered proves that the slow request is inside its handler before the chat request
  // is sent. Should that wait fail, the future's destructor still waits for the slow request,
  // which ends at the latest when release.wait() reaches its limit.
  Gate entered, release;
  start(
      [&](const Uri& uri, const OptParams&, const RefType&) {
        if (uri.path != "/slow.php") return html("");
        entered.open();
        release.wait();
        return html("slow");
      },
      [](const Uri&, const OptParams&, const RefType&) { return html("chat"); });
  auto slow = std::async(std::launch::async, [&] { return get("/slow.php"); });
  ASSERT_TRUE(entered.wait());
  EXPECT_EQ(get("/newchatmessages.php"), htmlAnswer("chat"));
  release.open();
  EXPECT_EQ(slow.get(), htmlAnswer("slow"));
}

TEST_F(Server, OrdinaryRequestsRunOneAfterAnother) {
  Gate firstEntered, releaseFirst;
  std::atomic<int> running{0}, most{0}, calls{0};
  start([&](const Uri& uri, const OptParams&, const RefType&) {
    // Counted up on entry and down before the return, so a value above 1 would mean two handlers
    // were running at the same time. The highest value seen is kept in most.
    int now = ++running;
    most = std::max(most.load(), now);
    ++calls;
    if (uri.path == "/first.php") {
      firstEntered.open();
      releaseFirst.wait();
    }
    --running;
    return html(uri.path);
  });
  // The probe sent by start() has been counted already.
  calls = 0;
  auto first = std::async(std::launch::async, [&] { return get("/first.php"); });
  ASSERT_TRUE(firstEntered.wait());
  auto second = std::async(std::launch::async, [&] { return get("/second.php"); });
  // The second waits behind the first however long the first takes.
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(calls.load(), 1);
  releaseFirst.open();
  EXPECT_EQ(first.get(), htmlAnswer("/first.php"));
  EXPECT_EQ(second.get(), htmlAnswer("/second.php"));
  EXPECT_EQ(most.load(), 1);
}

TEST_F(Server, OneSessionRecordPerSessionIdAndServer) {
  std::mutex mutex;
  std::map<const void*, int> ids;  // session record -> number in order of first sight
  auto recordNumber = [&](const RefType& ref) {
    std::lock_guard lock(mutex);
    // The address stands for the session record: two refs of one session share this cell, so they
    // give the same address and the same number.
    const void* key = getSessionData(ref).loadstateref.get();
    // The new number is worked out before the insertion, so the first record gets 0 + 1 = 1. For a
    // key that is already there emplace inserts nothing and returns the old entry with its old
    // number.
    return ids.emplace(key, static_cast<int>(ids.size()) + 1).first->second;
  };
  auto handler = [&](const Uri&, const OptParams&, const RefType& ref) {
    return html(std::to_string(recordNumber(ref)));
  };
  start(handler, handler);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "1"},  // the probe of start() made record 1
      {"Cookie: a=b\r\n", "1"},
      {"Cookie: PHPSESSID=x; PHPSESSID=y\r\n", "1"},  // two values count as none
      {"Cookie: PHPSESSID=abc\r\n", "2"},
      {"Cookie: other=1; PHPSESSID=abc\r\n", "2"},
      {"Cookie: PHPSESSID=abd\r\n", "3"},
  };
  for (const auto& [headers, number] : cases) EXPECT_EQ(get("/main.php", headers), htmlAnswer(number)) << headers;
  // A chat request of a session uses that session's record.
  EXPECT_EQ(get("/newchatmessages.php", "Cookie: PHPSESSID=abc\r\n"), htmlAnswer("2"));
  {
    // The variable changes while the server runs, so this also shows that it is read for each
    // request and not just at start-up. The same cookie under another server makes record 4, and
    // no cookie makes record 5.
    ScopedEnv other("BRACKWEN_SERVER", "http://127.0.0.1:10/");
    EXPECT_EQ(get("/main.php", "Cookie: PHPSESSID=abc\r\n"), htmlAnswer("4"));
    EXPECT_EQ(get("/main.php"), htmlAnswer("5"));
  }
  // With the variable set back, the first server's record is found again and no new one is made.
  EXPECT_EQ(get("/main.php"), htmlAnswer("1"));
  // Each record opened its own channel, for its own server, once.
  EXPECT_EQ(channels.get(), (std::vector<std::string>{"http://127.0.0.1:9/", "http://127.0.0.1:9/",
                                                      "http://127.0.0.1:9/", "http://127.0.0.1:10/",
                                                      "http://127.0.0.1:10/"}));
}

TEST_F(Server, TheRequestsOfASessionShareItsConnectionChannel) {
  testing::FakeGameServer game;
  ScopedEnv onTheFake("BRACKWEN_SERVER", game.url());
  std::mutex mutex;
  std::map<const void*, int> ids;  // channel -> number in order of first sight
  auto handler = [&](const Uri&, const OptParams&, const RefType& ref) {
    std::lock_guard lock(mutex);
    const void* chan = getConnection(ref).connchan.get();
    // Without a channel the answer is "none", which can never equal the "1" that the loop below
    // waits for, so a missing channel fails the test.
    if (!chan) return html("none");
    return html(std::to_string(ids.emplace(chan, static_cast<int>(ids.size()) + 1).first->second));
  };
  ProxyServerOptions options;
  options.connChanFactory = [](const std::string& url) { return connChanWorker(url); };
  options.dataUpdate = [] {};
  // Built without start(), which would put the counting factory with its null channels in place of
  // connChanWorker.
  server = std::make_unique<RunningServer>(handler, handler, std::move(options));
  // This waits for the update to end and also makes the session without a cookie the first one, so
  // its channel gets number 1. Answers with 503 do not reach the handler and take no number.
  ASSERT_TRUE(eventually([&] { return get("/main.php") == htmlAnswer("1"); }));
  EXPECT_EQ(get("/main.php", "Cookie: PHPSESSID=abc\r\n"), htmlAnswer("2"));
  EXPECT_EQ(get("/newchatmessages.php", "Cookie: PHPSESSID=abc\r\n"), htmlAnswer("2"));
  EXPECT_EQ(get("/main.php", "Cookie: PHPSESSID=abc\r\n"), htmlAnswer("2"));
  EXPECT_EQ(get("/submitnewchat.php"), htmlAnswer("1"));
  // Each channel opened its own connection to the game server.
  EXPECT_TRUE(eventually([&] { return game.connections() == 2; })) << game.connections();
}

TEST_F(Server, EachRequestGetsItsOwnStateCellAndTheServerBase) {
  std::mutex mutex;
  std::vector<RefType> refs;
  // Keeping copies of the refs keeps their cells alive, so the addresses compared below belong to
  // cells that exist at the same time.
  start([&](const Uri&, const OptParams&, const RefType& ref) {
    std::lock_guard lock(mutex);
    refs.push_back(ref);
    return html("");
  });
  get("/a.php", "Cookie: PHPSESSID=abc\r\n");
  get("/b.php", "Cookie: PHPSESSID=abc\r\n");
  std::lock_guard lock(mutex);
  // The probe's ref is the first of the three, hence the indexes 1 and 2 for the requests made
  // here.
  ASSERT_EQ(refs.size(), 3u);
  const RefType &a = refs[1], &b = refs[2];
  EXPECT_NE(getStateRef(a).get(), getStateRef(b).get());
  EXPECT_FALSE(getStateRef(a)->get().has_value());
  // The state cell belongs to one request, but the saved state belongs to the session, which is
  // how a later request can find what an earlier one saved.
  EXPECT_EQ(getSessionData(a).savedstate.get(), getSessionData(b).savedstate.get());
  EXPECT_EQ(getConnection(a).baseuri, mkuri("http://127.0.0.1:9/"));
  // The handler puts its own processing in place; until then every operation fails.
  EXPECT_THROW(getStatusGetter(a)(a), std::runtime_error);
  // The status cache of a new session is full and holds no status.
  EXPECT_EQ(getSessionData(a).loadstateref->get()->tryRead(), std::make_optional(std::optional<std::string>()));
}

TEST_F(Server, AHandlerFailureIsThe500PageAndTheNextRequestIsServed) {
  auto handler = [](const Uri& uri, const OptParams&, const RefType&) -> HttpResponse {
    // /favicon.ico is handled by the chat worker, so both workers are shown to survive a throwing
    // handler. The line break and the angle brackets in the message must come through unchanged,
    // as the error page is plain text.
    if (uri.path == "/fail.php" || uri.path == "/favicon.ico") throw std::runtime_error("boom <b>\nsecond line");
    if (uri.path == "/user.php") throw UserError("no such thing");
    return html("fine");
  };
  start(handler, handler);
  // Removes what start-up printed, because the printed lines are compared as a whole at the end.
  out.clear();
  EXPECT_EQ(get("/fail.php"), textAnswer(500, "Error:\n\nboom <b>\nsecond line"));
  EXPECT_EQ(get("/main.php"), htmlAnswer("fine"));
  EXPECT_EQ(get("/user.php?a=1"), textAnswer(500, "Error:\n\nuser error (no such thing)"));
  EXPECT_EQ(get("/favicon.ico"), textAnswer(500, "Error:\n\nboom <b>\nsecond line"));
  EXPECT_EQ(get("/newchatmessages.php"), htmlAnswer("fine"));
  // Each 500 answer is printed too, with its request.
  EXPECT_EQ(out.lines(), (std::vector<std::string>{"500 answer for /fail.php: boom <b>", "second line",
                                                   "500 answer for /user.php?a=1: user error (no such thing)",
                                                   "500 answer for /favicon.ico: boom <b>", "second line"}));
}

TEST_F(Server, AnUnreadableRequestGetsNoAnswerAndQueuesNothing) {
  std::atomic<int> calls{0};
  start([&](const Uri&, const OptParams&, const RefType&) {
    ++calls;
    return html("");
  });
  calls = 0;
  struct Case {
    std::string request;
    // A request that is merely incomplete, such as 3 bytes of a declared 10, keeps the proxy
    // waiting for the rest. The error only comes up when the browser closes, and after that there
    // is no connection left to read from, so the test watches the output instead.
    bool browserGivesUp;  // closes its side before the request is whole
    std::string line;
  };
  const std::vector<Case> cases = {
      {"GARBAGE\r\n\r\n", false,
       "recverror ErrorParse \"parseRequestHead Request command line parse failure: GARBAGE\""},
      {"GET /a.php HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", false,
       "recverror ErrorParse \"receiveHTTP Unknown Transfer-Encoding\""},
      {"GET /a.php HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true, "recverror ErrorClosed"},
      {"", true, "recverror ErrorClosed"},  // opened and closed unused
  };
  for (const auto& c : cases) {
    out.clear();
    BrowserConnection conn(server->port());
    if (!c.request.empty()) conn.send(c.request);
    if (c.browserGivesUp) {
      conn.close();
      EXPECT_TRUE(eventually([&] { return out.contains(c.line); })) << out.text();
    } else {
      // Closed without an answer; the line is printed before the close.
      EXPECT_EQ(conn.readAll(), "") << c.request;
      EXPECT_EQ(out.lines(), std::vector<std::string>{c.line});
    }
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(Server, ARequestOverALimitGetsAnAnswerThatSaysWhyAndGoesNowhere) {
  std::atomic<int> calls{0};
  start([&](const Uri&, const OptParams&, const RefType&) {
    ++calls;
    return html("");
  });
  calls = 0;
  std::string manyHeaders = "GET /main.php HTTP/1.1\r\n";
  // One header more than the limit of 200.
  for (int i = 0; i < 201; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
  std::string wideHead = "GET /main.php HTTP/1.1\r\n";
  // Each line is 8 + 13200 + 2 = 13210 bytes, below the line limit of 16384. Five of them and the
  // 24 bytes of the first line make 66074, over the head limit of 65536, so only the limit for the
  // whole head is exceeded.
  for (int i = 0; i < 5; ++i) wideHead += "X-Wide: " + std::string(13200, 'w') + "\r\n";
  const std::string line = "a line of the request is longer than 16384 bytes";
  const std::string body = "the request body is longer than 16777216 bytes";
  struct Case {
    std::string request;
    int status;
    std::string what;
  };
  // Both bodies declare 16777217 bytes, one over the limit: the first in decimal and the second as
  // the chunk size 1000001 in hexadecimal. The answer must come from the declared size, as next to
  // nothing of the body is sent.
  const std::vector<Case> cases = {
      {getRequest("/main.php", "X-Long: " + std::string(16384, 'x') + "\r\n"), 431, line},
      {getRequest("/" + std::string(17000, 'p')), 431, line},
      {manyHeaders + "\r\n", 431, "the request has more than 200 headers"},
      {wideHead + "\r\n", 431, "the request head is longer than 65536 bytes"},
      {"POST /inv.php HTTP/1.1\r\nContent-Length: 16777217\r\n\r\na=1", 413, body},
      {"POST /inv.php HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1000001\r\n", 413, body},
  };
  for (const auto& c : cases) {
    out.clear();
    EXPECT_EQ(ask(c.request), textAnswer(c.status, "Error: " + c.what + ".")) << c.request.substr(0, 40);
    EXPECT_EQ(out.lines(), std::vector<std::string>{"recverror ErrorParse " + vt::show("receiveHTTP " + c.what)});
  }

  // A browser that goes on sending a head far over the limit still gets the answer.
  BrowserConnection conn(server->port());
  // The header line has no end, so the limit must apply to the bytes received so far and not wait
  // for a line break: 204800 bytes are sent against a limit of 16384.
  std::thread sender([&] { conn.send("GET /main.php HTTP/1.1\r\nX-Huge: " + std::string(200 * 1024, 'h')); });
  sender.join();
  EXPECT_EQ(conn.readAll(), textAnswer(431, "Error: " + line + "."));
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(Server, TheWholeAnswerArrivesAfterBytesTheProxyDidNotRead) {
  const std::string page(1000000, 'x');
  start([&](const Uri&, const OptParams&, const RefType&) { return html(page); });
  // Bytes after the body are never read: closing with them unread would reset
  // the connection and cut the answer short.
  BrowserConnection conn(server->port());
  conn.send(postRequest("/inv.php", "a=1") + std::string(100 * 1024, 'z'));
  std::string answer = conn.readAll();
  // The size is compared first and the text through EXPECT_TRUE, so a failure prints two numbers
  // and not two pages of a million characters.
  EXPECT_EQ(answer.size(), htmlAnswer(page).size());
  EXPECT_TRUE(answer == htmlAnswer(page));
}

TEST_F(Server, AnswersLoadingUntilTheStartUpUpdateHasEnded) {
  Gate updateMayEnd;
  std::atomic<int> calls{0};
  ProxyServerOptions options;
  options.connChanFactory = channels.factory();
  // Keeps the server in its loading phase until the test opens the gate. start() cannot be used
  // here, because it would wait for the end of that phase.
  options.dataUpdate = [&] { updateMayEnd.wait(); };
  server = std::make_unique<RunningServer>(
      [&](const Uri&, const OptParams&, const RefType&) {
        ++calls;
        return html("served");
      },
      [](const Uri&, const OptParams&, const RefType&) { return html("chat"); }, std::move(options));
  const std::string loading = textAnswer(503, kLoadingDataFilesText);
  EXPECT_EQ(get("/main.php"), loading);
  EXPECT_EQ(get("/newchatmessages.php"), loading);
  EXPECT_EQ(ask("GARBAGE\r\n\r\n"), loading);  // even a malformed one
  EXPECT_EQ(get("/" + std::string(17000, 'p')),
            textAnswer(431, "Error: a line of the request is longer than 16384 bytes."))
      << "but one over a limit says so";
  // While loading, a request must not be queued for later either: no handler has run and no
  // session record has opened a channel.
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(channels.get().empty());
  updateMayEnd.open();
  // Opening the gate only lets the update return; the server begins to serve some time after that,
  // so the request is repeated until it does.
  EXPECT_TRUE(eventually([&] { return get("/main.php") == htmlAnswer("served"); }));
}

TEST_F(Server, AFailingStartUpUpdateStillOpensTheDoor) {
  // start() itself checks the main point: it succeeds only once the probe gets something other
  // than 503, so an update that failed and left the server loading would be noticed there.
  start([](const Uri&, const OptParams&, const RefType&) { return html("served"); }, nullptr,
        [] { throw std::runtime_error("no network"); });
  EXPECT_EQ(get("/main.php"), htmlAnswer("served"));
  EXPECT_TRUE(out.contains("Failed to update data files: no network"));
}

TEST_F(Server, OrdinaryRequestsAreLoggedWithoutPasswordsAndChatLogsAreDropped) {
  std::mutex mutex;
  std::optional<RefType> ordinary;
  auto handler = [&](const Uri& uri, const OptParams&, const RefType& ref) {
    queueLogAction(ref, appendLineAction("handler-log.txt", uri.text()));
    // Only an ordinary ref is kept, since drainLogs() needs one whose log actions are carried out.
    if (!isChatPath(uri.path)) {
      std::lock_guard lock(mutex);
      ordinary = ref;
    }
    return html("");
  };
  start(handler, handler);
  // The order matters: if the files were removed before the queue was drained, the probe's lines
  // could be written afterwards and spoil the exact comparisons below.
  drainLogs(*ordinary);  // the start-up probe's lines
  std::remove("files-downloaded.txt");
  std::remove("timing-log.txt");
  std::remove("handler-log.txt");
  get("/main.php?which=1");
  ask(postRequest("/login.php", "loginname=Zed&password=secret1&response=hash2&challenge=c&secure=1"));
  ask(postRequest("/other.php", "password=kept"));
  get("/login.php?password=secret3&x=1&response=secret4&passwordx=v");
  get("/newchatmessages.php?j=1");
  ask(postRequest("/submitnewchat.php", "graf=hello"));
  drainLogs(*ordinary);

  // Passwords are masked only for /login.php, in the body as well as in the query, and only under
  // the exact names: /other.php keeps its password and passwordx keeps its value. The chat
  // requests have no line here.
  EXPECT_EQ(readFile("files-downloaded.txt"),
            "\"proxy:/main.php?which=1\"  Nothing\n"
            "\"proxy:/login.php\"  Just [(\"loginname\",\"Zed\"),(\"password\",\"...\"),(\"response\",\"...\"),"
            "(\"challenge\",\"c\"),(\"secure\",\"1\")]\n"
            "\"proxy:/other.php\"  Just [(\"password\",\"kept\")]\n"
            "\"proxy:/login.php?password=...&x=1&response=...&passwordx=v\"  Nothing\n");
  std::string timing = readFile("timing-log.txt");
  EXPECT_NE(timing.find("request: /main.php?which=1\n"), std::string::npos) << timing;
  EXPECT_NE(timing.find("request: /login.php\n"), std::string::npos) << timing;
  EXPECT_EQ(timing.find("secret"), std::string::npos) << timing;
  EXPECT_EQ(timing.find("chat"), std::string::npos) << timing;
  // The masking belongs to the proxy's own request lines. What a handler queues itself is written
  // as it is, secrets included, so a handler has to leave them out on its own. The two chat
  // requests queued a line as well, and it was dropped.
  EXPECT_EQ(readFile("handler-log.txt"),
            "/main.php?which=1\n/login.php\n/other.php\n/login.php?password=secret3&x=1&response=secret4&passwordx=v\n");
}

TEST_F(Server, AnInterruptWaitsForTheWorkBehindTheAnswersAlreadyWritten) {
  Gate gate;
  auto handler = [&gate](const Uri& uri, const OptParams&, const RefType& ref) {
    if (uri.path == "/slow-behind.php")
      afterAnswer(ref, [ref, &gate] {
        gate.wait();
        queueLogAction(ref, appendLineAction("behind.txt", "written behind the answer"));
      });
    return html("answered");
  };
  start(handler);
  // The answer comes while its work waits at the gate.
  EXPECT_NE(get("/slow-behind.php").find("answered"), std::string::npos);
  std::atomic<bool> writtenWhenEnded{false};
  // Stopping the server blocks until the work behind the answer is done, and that work waits for
  // the gate that this test opens, so the stop needs a thread of its own.
  std::thread interrupt([&] {
    server.reset();  // the accept loop drains what was queued, then ends
    // Looked up straight after the stop has returned. Had the stop not waited for the work, the
    // file would not be there yet.
    writtenWhenEnded = fileExists("behind.txt");
  });
  // Gives the stop time to begin while the work is still held; without the pause the work could be
  // over before the interrupt and the test would show nothing.
  std::this_thread::sleep_for(50ms);
  gate.open();
  interrupt.join();
  EXPECT_TRUE(writtenWhenEnded);
  EXPECT_EQ(readFile("behind.txt"), "written behind the answer\n");
}

TEST_F(Server, AnInterruptWritesTheLinesOfARequestStillBeingHandled) {
  // The worker may still be leaving the gate when the test ends: it keeps them.
  auto reached = std::make_shared<Gate>(), gate = std::make_shared<Gate>();
  auto handler = [reached, gate](const Uri& uri, const OptParams&, const RefType& ref) {
    if (uri.path == "/slow.php") {
      queueLogAction(ref, appendLineAction("kept.txt", "kept before the answer"));
      reached->open();
      gate->wait();
    }
    return html("answered");
  };
  start(handler);
  // A start value that no answer can equal, so that the empty string at the end proves the client
  // finished and got nothing.
  std::string answer = "not yet";
  std::thread client([&] { answer = get("/slow.php"); });
  // Needed before the server is reset: it shows that the log line is queued and that the client
  // thread is past its use of the server pointer.
  ASSERT_TRUE(reached->wait());
  // Returns although the handler is still held at the gate: the drain writes the lines queued so
  // far but does not wait for the handler to finish.
  server.reset();
  EXPECT_EQ(readFile("kept.txt"), "kept before the answer\n");
  gate->open();
  client.join();
  // Its answer would come after the drain, and with it work nobody waits for.
  EXPECT_EQ(answer, "") << "answered once the drain had begun";
}

TEST_F(Server, RecordsReachTheSessionsDatabaseAndTheCharacterDatabases) {
  const std::string status =
      R"({"status":{"name":"Zed","turnsplayed":5,"ascensions":12,"daysthisrun":2,"pwd":"p"}})";
  start([&](const Uri& uri, const OptParams&, const RefType& ref) {
    if (uri.path == "/register.php") {
      getConnection(ref).registersession("sid1", getConnection(ref).baseuri, "Zed", 12);
      return html("registered");
    }
    if (uri.path != "/main.php") return html("");
    // A copy of the ref with a fixed status in place of the real getter, so the names of the
    // character's databases follow from name "Zed" and ascensions 12 without any game server.
    RefType withStatus = ref;
    withStatus.processingstuff.getstatus = [&](const RefType&) { return status; };
    // Gives an action to queue and a handle to its result. The action must be handed to a database
    // before get() is called on the handle further down, as that call waits until the action has
    // run.
    auto [insert, inserted] = actionWithResult<DbRows>([](sqlite3* db) {
      dbExec(db,
             "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, "
             "requestedurl, parameters, retrievedurl, pagetext) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
             {"t", "{}", "{}", std::nullopt, std::nullopt, "sid1", "/main.php", std::nullopt, "/main.php", "p"});
      return dbQuery(db, "SELECT idx, sessionid FROM pageloads");
    });
    getSessionData(withStatus).getlogdb(withStatus, insert);
    auto [count, counted] = actionWithResult<DbRows>([](sqlite3* db) {
      // The handler runs once for each of two sessions on the same database, so the table is there
      // the second time.
      dbExec(db, "CREATE TABLE IF NOT EXISTS seen(n INTEGER)");
      dbExec(db, "INSERT INTO seen VALUES (1)");
      return dbQuery(db, "SELECT count(*) FROM seen");
    });
    getSessionData(withStatus).getstatedb(withStatus, count);
    return html(vt::show(inserted.get()) + " " + vt::show(counted.get()));
  });
  // The sessions table is there from the start.
  testing_support::TestDatabase sessions{openDatabasePath(tmp.path() + "/data/state/sessions.sqlite3")};
  EXPECT_EQ(dbQuery(sessions, "SELECT count(*) FROM sessions"), (DbRows{{"0"}}));

  EXPECT_EQ(get("/register.php"), htmlAnswer("registered"));
  out.clear();
  // The same session id again: the insert fails on the UNIQUE constraint, and the failure reaches
  // the handler that asked for it and becomes the 500 page. The first row must stay as it was.
  std::string second = get("/register.php");
  EXPECT_TRUE(second.starts_with("HTTP/1.1 500 \r\n")) << second;
  EXPECT_NE(second.find("UNIQUE constraint failed"), std::string::npos) << second;
  auto lines = out.lines();
  ASSERT_EQ(lines.size(), 3u) << out.text();
  EXPECT_TRUE(lines[0].starts_with("db exception: "));
  EXPECT_TRUE(lines[1].starts_with("  for query: INSERT INTO sessions"));
  EXPECT_TRUE(lines[2].starts_with("500 answer for /register.php: ")) << lines[2];
  EXPECT_EQ(dbQuery(sessions, "SELECT sessionid, serverurl, charactername, ascension FROM sessions"),
            (DbRows{{"sid1", "http://127.0.0.1:9/", "Zed", "12"}}));

  out.clear();
  // The two cookies make two sessions, but the counts go on from 1 to 2, because the databases
  // belong to the character and not to the session.
  EXPECT_EQ(get("/main.php", "Cookie: PHPSESSID=a\r\n"), htmlAnswer("[[Just \"1\",Just \"sid1\"]] [[Just \"1\"]]"));
  EXPECT_EQ(get("/main.php", "Cookie: PHPSESSID=b\r\n"),
            htmlAnswer("[[Just \"1\",Just \"sid1\"],[Just \"2\",Just \"sid1\"]] [[Just \"2\"]]"));
  // Opened once each, for all sessions of the character (in its 13th run).
  EXPECT_EQ(out.lines(), (std::vector<std::string>{"opening log db: Zed-13.ascension-log.sqlite3",
                                                    "opening state db: character-Zed.state.sqlite3"}));
}

TEST_F(Server, OnlyRequestsOfTheProxysOwnHostAndOriginGoAnyFurther) {
  // A listed name, read at start-up.
  ScopedEnv allowed{"BRACKWEN_ALLOWED_HOSTS", "MyBox.lan"};
  std::mutex mutex;
  std::vector<std::string> handled;
  std::optional<RefType> ordinary;
  start([&](const Uri& uri, const OptParams& params, const RefType& ref) {
    std::lock_guard lock(mutex);
    handled.push_back(uri.path);
    ordinary = ref;
    return html(uri.path + " " + vt::show(params));
  });
  drainLogs(*ordinary);  // the start-up probe's lines
  std::remove("files-downloaded.txt");
  std::remove("timing-log.txt");
  // The probe has made a record already, so the new records are counted from here.
  size_t sessionsBefore = channels.get().size();
  {
    std::lock_guard lock(mutex);
    handled.clear();
  }

  const std::string port = std::to_string(server->port());
  const std::string own = "http://127.0.0.1:" + port;
  const std::string cookie = "Cookie: PHPSESSID=player1\r\n";
  const std::string foreignHost = textAnswer(
      403, "Error: Brackwen answers only for IP addresses, localhost and the names in BRACKWEN_ALLOWED_HOSTS, "
           "not for this host name.");
  const std::string otherSite = textAnswer(403, "Error: Brackwen does not serve this request: it comes from another site.");
  // Every request carries the player's cookie, so a refused one is refused although the session it
  // names would be accepted. Content-Length is sent even for an empty body.
  auto withHost = [&](const std::string& method, const std::string& target, const std::string& host,
                      const std::string& headers, const std::string& body = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + cookie + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // The headers of a plain link followed from another site. The same set is refused for
  // /logout.php, which does something, and let through for /main.php.
  const std::string link = "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n";
  struct Case {
    std::string request, answer, line;
  };
  const std::vector<Case> cases = {
      // DNS rebinding: the log viewer under another name.
      {withHost("GET", "/custom-logs?which=Bea-1", "evil.example:" + port, ""), foreignHost,
       "refused a request for another host (Host \"evil.example:" + port + "\") for \"/custom-logs\""},
      // Forms and scripts of other sites; a large body reaches no log either.
      {withHost("POST", "/login.php", "127.0.0.1:" + port,
                "Origin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n",
                "loginname=x&password=&" + std::string(100000, 'p')),
       otherSite, "refused a request from another site (Origin \"http://evil.example\") for \"/login.php\""},
      {withHost("POST", "/custom-settings", "localhost:" + port, "Origin: null\r\n", "pwd=p&action=set+state"),
       otherSite, "refused a request from another site (Origin \"null\") for \"/custom-settings\""},
      {withHost("GET", "/logout.php", "127.0.0.1:" + port, link), otherSite,
       "refused a request from another site (Sec-Fetch-Site \"cross-site\") for \"/logout.php\""},
      {withHost("POST", "/submitnewchat.php", "127.0.0.1:" + port, "Origin: http://localhost:1\r\n", "graf=hi"),
       otherSite, "refused a request from another site (Origin \"http://localhost:1\") for \"/submitnewchat.php\""},
      // The game's own form, a link from elsewhere to a game page, a listed name.
      {withHost("POST", "/inv.php", "127.0.0.1:" + port, "Origin: " + own + "\r\nSec-Fetch-Site: same-origin\r\n", "a=1"),
       htmlAnswer("/inv.php Just [(\"a\",\"1\")]"), ""},
      {withHost("GET", "/main.php", "127.0.0.1:" + port, link), htmlAnswer("/main.php Nothing"), ""},
      {withHost("GET", "/custom-logs", "mybox.LAN:" + port, ""), htmlAnswer("/custom-logs Nothing"), ""},
  };
  for (const auto& c : cases) {
    out.clear();
    EXPECT_EQ(ask(c.request), c.answer) << c.request.substr(0, 200);
    // A served request must print nothing, and a refused one exactly its one line.
    EXPECT_EQ(out.lines(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
  // Only the three served reached the handler, and only they made a session
  // record or a log line.
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(handled, (std::vector<std::string>{"/inv.php", "/main.php", "/custom-logs"}));
  }
  EXPECT_EQ(channels.get().size(), sessionsBefore + 1);  // the one cookie's record
  drainLogs(*ordinary);
  EXPECT_EQ(readFile("files-downloaded.txt"),
            "\"proxy:/inv.php\"  Just [(\"a\",\"1\")]\n\"proxy:/main.php\"  Nothing\n\"proxy:/custom-logs\"  Nothing\n");
}

TEST_F(Server, AMalformedListOfAllowedHostsStopsTheServerBeforeItListens) {
  // An entry is a host name without a port, so the ":18481" makes the list malformed.
  ScopedEnv allowed{"BRACKWEN_ALLOWED_HOSTS", "mybox:18481"};
  ProxyServerOptions options;
  options.port = 0;
  options.dataUpdate = [] {};
  Handler none = [](const Uri&, const OptParams&, const RefType&) { return HttpResponse{}; };
  bool listened = false;
  options.listening = [&](const std::string&, uint16_t) { listened = true; };
  // The list is checked in the constructor, before the listening callback would be called.
  // RunningServer is not used because there is no loop to run when construction fails.
  EXPECT_THROW(ProxyServer(none, none, options), UserError);
  EXPECT_FALSE(listened);
}

TEST_F(Server, AHeadOrBodyTrickledPastItsTimeClosesTheConnectionUnanswered) {
  std::atomic<int> calls{0};
  ProxyServerOptions options;
  // Short limits keep the test quick. Both count the total time and not the silence between bytes:
  // with a byte every 20 ms a limit on silence would never be reached, and the 100000 bytes of the
  // second case would take over half an hour.
  options.headTimeLimit = 400ms;
  options.bodyTimeLimit = 400ms;
  start(
      [&](const Uri&, const OptParams&, const RefType&) {
        ++calls;
        return html("");
      },
      nullptr, [] {}, options);
  calls = 0;
  struct Case {
    std::string start;  // sent at once; then a byte every 20 ms, each one progress
    std::string line;
  };
  const std::vector<Case> cases = {
      {"GET /main.php HTTP/1.1\r\nX-Slow: ",
       "recverror ErrorMisc \"the request head did not come within 0.4 seconds of the connection\""},
      {"POST /inv.php HTTP/1.1\r\nContent-Length: 100000\r\n\r\n",
       "recverror ErrorMisc \"the request body did not come within 0.4 seconds of its head\""},
  };
  for (const auto& c : cases) {
    out.clear();
    BrowserConnection conn(server->port());
    auto began = std::chrono::steady_clock::now();
    conn.send(c.start);
    std::atomic<bool> stop{false};
    // Sending fails once the proxy has closed the connection. The exception is caught inside the
    // thread, since leaving it there would end the process.
    std::thread trickle([&] {
      try {
        while (!stop) {
          conn.send("x");
          std::this_thread::sleep_for(20ms);
        }
      } catch (const std::exception&) {
        // the proxy has closed the connection
      }
    });
    EXPECT_EQ(conn.readAll(), "") << c.start;
    auto took = std::chrono::steady_clock::now() - began;
    // Must come before the join, because otherwise the thread would go on until a send fails.
    stop = true;
    trickle.join();
    // The lower bound is below 400 ms because the time for the head starts with the connection,
    // which was opened just before the clock was read. The upper bound only tells a limit that
    // works from one that does not.
    EXPECT_GE(took, 350ms) << c.start;
    EXPECT_LT(took, 5s) << c.start;
    EXPECT_EQ(out.lines(), std::vector<std::string>{c.line});
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(BrowserTimeLimitSetting, IsAWholeNumberOfSecondsFrom1To86400) {
  // With the variable unset the default applies. Both ends of the range, 1 and 86400, are allowed.
  EXPECT_EQ(browserTimeLimitFromSetting(kBrowserHeadLimitVariable, std::nullopt, 30s), 30s);
  EXPECT_EQ(browserTimeLimitFromSetting(kBrowserHeadLimitVariable, "1", 30s), 1s);
  EXPECT_EQ(browserTimeLimitFromSetting(kBrowserBodyLimitVariable, "86400", 300s), 86400s);
  // The whole text has to be a plain decimal number in range: empty text, a sign, a unit, a blank
  // in front and a hexadecimal form are refused, and so is a number too large for 32 bits.
  for (std::string bad : {"", "0", "86401", "-5", "5s", " 5", "0x10", "99999999999"}) {
    try {
      browserTimeLimitFromSetting(kBrowserBodyLimitVariable, bad, 300s);
      // Reached only if no exception came, that is, if a bad value was accepted.
      ADD_FAILURE() << "taken: " << bad;
    } catch (const UserError& e) {
      EXPECT_EQ(e.message(),
                "BRACKWEN_BROWSER_BODY_LIMIT is not a number of seconds from 1 to 86400: " + vt::show(bad));
    }
  }
}

// The soft limit of open files, lowered for a test and set back when it goes.
class LoweredOpenFileLimit {
 public:
  explicit LoweredOpenFileLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    // Only the soft limit is changed. With the hard limit left alone, an ordinary process may
    // raise the soft one again, which restore() depends on. The limit holds for the whole process,
    // so for the proxy's threads and the test alike.
    lowered.rlim_cur = soft;
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit");
  }
  ~LoweredOpenFileLimit() { restore(); }
  void restore() {
    // The flag makes a second call do nothing, so an explicit restore() and the destructor can
    // follow each other.
    if (!restored_) setrlimit(RLIMIT_NOFILE, &saved_);
    restored_ = true;
  }

 private:
  rlimit saved_{};
  bool restored_ = false;
};

TEST_F(Server, AShortageOfDescriptorsIsReportedOnceAndTheWaitingConnectionsAreServedAfterIt) {
  start([](const Uri&, const OptParams&, const RefType&) { return html("served"); });
  std::this_thread::sleep_for(200ms);  // the start's probe has written its lines
  // The browsers' sockets are made while there are descriptors; each connect
  // then needs one more on the proxy's side, which it cannot have.
  std::vector<int> browsers;
  for (int i = 0; i < 3; ++i) browsers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // dup gives the lowest free number, so the ones below it are all taken. If 0 to 14 are in use it
  // returns 15, and a limit of 15 allows numbers up to 14 only, so the proxy's next accept has no
  // number to use.
  int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  out.clear();
  auto limit = std::make_unique<LoweredOpenFileLimit>(lowestFree);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // These succeed although the proxy cannot accept: the system completes the connection on its own
  // and keeps it in the listening socket's queue.
  for (int fd : browsers) ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Long enough for the proxy to run into the shortage more than once, so that a line printed for
  // each attempt would show up in the count below.
  std::this_thread::sleep_for(600ms);
  limit.reset();

  const std::string request = getRequest("/main.php");
  for (int fd : browsers) {
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // If an answer never came, recv would give up after 10 seconds and the comparison would fail,
    // where otherwise the test would hang.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    char buf[4096];
    // Reads until the proxy closes the connection (0) or the time runs out (-1), since an answer
    // may arrive in several pieces.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(answer, htmlAnswer("served"));
    ::close(fd);
  }
  // Three connections were waiting, and still one line is expected: the report is for the shortage
  // and not for each connection or attempt.
  size_t shortageLines = 0;
  for (const auto& line : out.lines())
    if (line.starts_with("proxyError IO: accept: ")) ++shortageLines;
  EXPECT_EQ(shortageLines, 1u) << out.text();
  EXPECT_TRUE(out.contains("proxyError IO: accept: Too many open files; new connections wait until it passes"))
      << out.text();
}

}  // namespace
}  // namespace brackwen
