/*
 * Drives the connection channel against a local fake server. Jobs are written one behind the other
 * on a shared connection, and each reply hands back its own job's answer or failure. Where a test
 * needs several jobs under way at once, holdAnswersUntil(n) keeps the server quiet until n
 * requests are in, so n jobs must be queued before the first reply is read. Which connection
 * carried which job is then read from targetsOn, which counts connections from 1. Options replace
 * the clock, the opening of connections and the time limits, so that ages and time-outs can be
 * tested quickly.
 */
#include "zoz/network.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <chrono>
#include <thread>

#include "support/close_wait.hpp"
#include "support/fake_game_server.hpp"
#include "support/test_ref.hpp"
#include "util/output.hpp"
#include "util/spawn.hpp"
#include "util/thread_pool.hpp"
#include "zoz/util.hpp"

namespace brackwen {
namespace {

using namespace std::chrono_literals;
using testing_support::closeWaitSocketsTo;
using testing::FakeAnswer;
using testing::FakeGameServer;
using testing::FakeRequest;

// Answers every path with its own target, so a test sees which answer went where.
void echoTargets(FakeGameServer& server) {
  // A route set later for one of these paths replaces its echo, so tests call this first and then
  // set their special answers.
  for (const char* p : {"/1", "/2", "/3", "/4", "/a", "/b"})
    server.route(p, [](const FakeRequest& r) { return FakeAnswer::ok("answer " + r.target); });
}

// Bundles a ref and a channel to one server. The server is held by reference and has to outlive
// this, so tests declare it first.
struct Channel {
  FakeGameServer& server;
  RefType ref = testing::makeTestRef();
  std::shared_ptr<ConnChan> chan;

  // The worker opens its first connection without waiting for a job, so the options must be
  // complete by now. Their hooks capture test locals by reference; those are declared before the
  // Channel to outlive it.
  explicit Channel(FakeGameServer& s, ConnChanOptions options = {}) : server(s) {
    chan = connChanWorker(s.url(), std::move(options));
  }
  // Queues the request and returns without waiting for the answer, which is what lets tests line
  // up several jobs. Parameters become the request's body.
  ChanReply job(const std::string& path, OptParams params = std::nullopt) {
    return connChanRequest(ref, chan, makeHttpRequest("ua", std::nullopt, mkuri(server.url(path)), params));
  }
};

// Waits for the answer; a failed job throws here and so fails the test.
std::string bodyOf(const ChanReply& r) { return r.get().answer.body; }

// The failure text a waiting action raises, or "" when it gives an answer.
std::string failureOf(const ChanReply& r) {
  // Other kinds of exception are let through, so they end the test instead of passing for a
  // failure text.
  try {
    r.get();
    return "";
  } catch (const HttpRequestException& e) {
    return e.failureText();
  }
}

TEST(ConnChan, PipelinesJobsAndHandsAnswersBackInOrder) {
  FakeGameServer server;
  echoTargets(server);
  server.holdAnswersUntil(3);  // nothing is answered before the third request has arrived
  Channel c(server);
  auto r1 = c.job("/1");
  auto r2 = c.job("/2", Params{{"k", "v"}});
  auto r3 = c.job("/3?q=1");
  // The last reply is read first: waiting on one job does not depend on having read the earlier
  // ones.
  EXPECT_EQ(bodyOf(r3), "answer /3?q=1");
  EXPECT_EQ(bodyOf(r1), "answer /1");
  EXPECT_EQ(bodyOf(r2), "answer /2");
  // A reply can be asked again after its answer was read, and gives the same answer.
  ChanAnswer a = r2.get();
  EXPECT_EQ(a.answer.status, 200);
  EXPECT_EQ(a.answer.uri.text(), server.url("/2"));
  EXPECT_EQ(a.answer.body, "answer /2");
  EXPECT_EQ(a.response.status, 200);
  EXPECT_EQ(a.response.body, "") << "moved into the answer, not copied";
  // "answer /2" is 9 bytes long.
  EXPECT_EQ(a.answer.headers, (Headers{{"Content-Length", "9"}}));
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.targetsOn(1), (std::vector<std::string>{"/1", "/2", "/3?q=1"}));
  // requests() counts from 0, so this is the second job, the one with parameters.
  EXPECT_EQ(server.requests()[1].body, "k=v");
}

TEST(ConnChan, ConnectionCloseSendsTheJobsBehindAgainOnANewConnection) {
  FakeGameServer server;
  echoTargets(server);
  server.route("/1", FakeAnswer::ok("first").closing());
  // Makes sure that /2 and /3 are already written on the first connection when its close is
  // announced.
  server.holdAnswersUntil(3);
  Channel c(server);
  auto r1 = c.job("/1");
  auto r2 = c.job("/2");
  auto r3 = c.job("/3");
  ChanAnswer first = r1.get();
  EXPECT_EQ(first.answer.body, "first");
  EXPECT_EQ(first.answer.headers.front(), (std::pair<std::string, std::string>{"Connection", "close"}));
  EXPECT_EQ(bodyOf(r2), "answer /2");
  EXPECT_EQ(bodyOf(r3), "answer /3");
  EXPECT_EQ(server.targetsOn(1), (std::vector<std::string>{"/1", "/2", "/3"}));
  // Both jobs behind go out again in their old order. The server has then received them twice,
  // once on each connection.
  EXPECT_EQ(server.targetsOn(2), (std::vector<std::string>{"/2", "/3"}));
  EXPECT_TRUE(server.waitForOpenConnections(1)) << "the old connection is closed";
}

TEST(ConnChan, OnlyAnExactCloseCounts) {
  FakeGameServer server;
  echoTargets(server);
  // The value is compared with its case, and in the next route only the first of two Connection
  // headers is looked at. Were either taken for a close, /3 would be sent again and a second
  // connection would appear.
  server.route("/1", FakeAnswer::ok("first").with("Connection", "Close"));
  server.route("/2", FakeAnswer::ok("second").with("Connection", "keep-alive").with("Connection", "close"));
  server.holdAnswersUntil(3);
  Channel c(server);
  auto r1 = c.job("/1");
  auto r2 = c.job("/2");
  auto r3 = c.job("/3");
  EXPECT_EQ(bodyOf(r3), "answer /3");
  EXPECT_EQ(server.connections(), 1) << "\"Close\", and a close in a second Connection header, do not count";
}

TEST(ConnChan, ExpectationFailedIsAnOrdinaryAnswerOnTheChannel) {
  // Writing a request again in the middle of a pipeline would give answers to the wrong jobs.
  FakeGameServer server;
  echoTargets(server);
  server.route("/1", FakeAnswer::withStatus(417, "expectation failed"));
  server.holdAnswersUntil(2);
  Channel c(server);
  auto r1 = c.job("/1");
  auto r2 = c.job("/2");
  EXPECT_EQ(r1.get().answer.status, 417);
  EXPECT_EQ(bodyOf(r1), "expectation failed");
  EXPECT_EQ(bodyOf(r2), "answer /2");
  // Two requests and not three: the refused one was not written again.
  EXPECT_EQ(server.targetsOn(1), (std::vector<std::string>{"/1", "/2"}));
}

TEST(ConnChan, SlowStepsWriteTimingLinesOnTheJobsLogChannel) {
  FakeGameServer server;
  FakeAnswer slow = FakeAnswer::ok("slow");
  // Lies between the two limits checked below: over the 500 ms for the head.
  slow.delay = 600ms;
  server.route("/slow.php", slow);
  Channel c(server);
  // The timing lines arrive here as actions to run, and the test runs them itself further down.
  c.ref.logstuff.logchan = util::Channel<LogAction>::make();
  // The answer has to be back before the log is read, because the loop below stops as soon as the
  // channel has nothing to give.
  EXPECT_EQ(bodyOf(c.job("/slow.php?x=1")), "slow");

  // mkdtemp overwrites the X characters in place, so this has to be a writable array.
  char dir[] = "/tmp/brackwen-timing-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  // With a null buffer getcwd allocates the path, which is why it is freed below. The log's file
  // name is relative, so the actions must run between the two directory changes; the working
  // directory belongs to the whole process.
  char* old = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(dir), 0);
  while (auto action = c.ref.logstuff.logchan->tryRead()) (*action)();
  std::ifstream in("timing-log.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(::chdir(old), 0);
  std::free(old);
  EXPECT_NE(text.find("HTTP head"), std::string::npos) << text;  // over 500 ms
  EXPECT_EQ(text.find("HTTP reading"), std::string::npos) << text;  // not over 2000 ms
  EXPECT_EQ(text.find("HTTP asking"), std::string::npos) << text;
}

TEST(ConnChan, AnswerEndedByTheStreamFailsTheNextJobAndResendsTheRest) {
  FakeGameServer server;
  echoTargets(server);
  FakeAnswer toClose = FakeAnswer::ok("to the end");
  // This framing gives no Content-Length: the body lasts until the server closes the connection.
  toClose.framing = FakeAnswer::Framing::ToClose;
  server.route("/1", toClose);
  server.holdAnswersUntil(3);
  Channel c(server);
  OutputCapture out;
  auto r1 = c.job("/1");
  auto r2 = c.job("/2");
  auto r3 = c.job("/3");
  EXPECT_EQ(bodyOf(r1), "to the end");
  // The stream's end that completes /1 is then met by /2, which fails with it and is not sent
  // again. Only /3, still waiting behind it, moves to the new connection.
  EXPECT_EQ(failureOf(r2), "end of file");
  EXPECT_EQ(bodyOf(r3), "answer /3");
  EXPECT_EQ(server.targetsOn(2), (std::vector<std::string>{"/3"}));
  EXPECT_TRUE(out.contains("WARNING! No content-length header!\n"));
  EXPECT_TRUE(out.contains("httpreq error for /2: Network connection error while loading /2 (exception: end of file)\n"));
}

TEST(ConnChan, AHeadThatDoesNotParseFailsOnlyItsJob) {
  FakeGameServer server;
  echoTargets(server);
  // The status line lacks its number, so no answer can be made of it.
  server.route("/1", FakeAnswer::rawBytes("HTTP/1.1 OK\r\n\r\n"));
  server.holdAnswersUntil(3);
  Channel c(server);
  OutputCapture out;
  auto r1 = c.job("/1");
  auto r2 = c.job("/2");
  auto r3 = c.job("/3");
  EXPECT_EQ(failureOf(r1), "user error (connChanReader: the answer could not be read)");
  EXPECT_EQ(bodyOf(r2), "answer /2");
  EXPECT_EQ(bodyOf(r3), "answer /3");
  // After a head that cannot be read there is no telling where the next answer starts, so both
  // jobs behind are sent again on a fresh connection.
  EXPECT_EQ(server.targetsOn(2), (std::vector<std::string>{"/2", "/3"}));
  EXPECT_FALSE(out.contains("Invalid status line")) << "the reading error's own text is not carried on";
}

TEST(ConnChan, AResetFailsTheJobAndTheJobsBehindAreSentAgain) {
  FakeGameServer server;
  echoTargets(server);
  server.holdAnswersUntil(3);
  server.dropAtRequest(1, true);
  Channel c(server);
  auto r1 = c.job("/1");
  auto r2 = c.job("/2");
  auto r3 = c.job("/3");
  // failureOf gives "" for an answer, so any text at all means that the job failed.
  EXPECT_NE(failureOf(r1), "");
  EXPECT_EQ(bodyOf(r2), "answer /2");
  EXPECT_EQ(bodyOf(r3), "answer /3");
}

TEST(ConnChan, AWriteFailureFailsOnlyItsJob) {
  // The connection stops taking writes (its sending half shut) while the first
  // answer is still on its way: the next job's write fails.
  FakeGameServer server;
  echoTargets(server);
  FakeAnswer slow = FakeAnswer::ok("slow one");
  slow.delay = 300ms;
  server.route("/1", slow);
  // Keeps the streams so that the test can shut one from outside. The hook may run on another
  // thread than the test's, hence the mutex.
  std::vector<std::shared_ptr<SocketStream>> opened;
  std::mutex openedMutex;
  ConnChanOptions options;
  options.openConnection = [&](const std::string& url) {
    auto s = openTCPConnection(url);
    std::lock_guard lock(openedMutex);
    opened.push_back(s);
    return s;
  };
  Channel c(server, options);
  auto r1 = c.job("/1");
  // The first request must have arrived before the sending half is shut, or its own write would be
  // the one to fail.
  ASSERT_TRUE(server.waitForRequests(1));
  {
    std::lock_guard lock(openedMutex);
    ::shutdown(opened.at(0)->fd(), SHUT_WR);
  }
  auto r2 = c.job("/2");
  auto r3 = c.job("/3");
  // Only the sending half is shut, so the answer already on its way can still be read.
  EXPECT_EQ(bodyOf(r1), "slow one");
  // This is the error of a write after the shutdown. The job fails with it and is not tried again,
  // while /3 gets a new connection.
  EXPECT_EQ(failureOf(r2), "send: Broken pipe");
  EXPECT_EQ(bodyOf(r3), "answer /3");
  for (const auto& r : server.requests()) EXPECT_NE(r.target, "/2") << "a job never written gets no answer";
  EXPECT_EQ(server.targetsOn(2), (std::vector<std::string>{"/3"}));
}

TEST(ConnChan, ASilentServerFailsTheJobAfterTheTimeLimit) {
  FakeGameServer server;
  echoTargets(server);
  server.route("/silent", FakeAnswer::silent());
  ConnChanOptions options;
  // Limits the silence, not the whole exchange; it shows up as "0.2 seconds" in the message.
  options.timeout = 200ms;
  Channel c(server, options);
  OutputCapture out;
  auto silent = c.job("/silent");
  auto behind = c.job("/1");
  const std::string noAnswer = "no answer from 127.0.0.1:" + std::to_string(server.port()) + " for 0.2 seconds";
  EXPECT_EQ(failureOf(silent), noAnswer);
  EXPECT_EQ(bodyOf(behind), "answer /1") << "the job behind is written again on a new connection";
  EXPECT_EQ(server.targetsOn(2), std::vector<std::string>{"/1"});
  EXPECT_TRUE(out.contains("httpreq error for /silent: Network connection error while loading /silent (exception: " +
                           noAnswer + ")"));

}

TEST(ConnChan, AnAnswerThatKeepsComingIsNotTimedOut) {
  // Longer in all than the limit, never a pause near it.
  FakeGameServer server;
  const std::string body(400, 's');
  // At 4 bytes every 5 ms the 400 bytes take 100 steps, about 500 ms in all, while a single pause
  // stays at a hundredth of the limit.
  server.route("/steady", FakeAnswer::trickled(body, 5ms, 4));
  ConnChanOptions options;
  options.timeout = 500ms;
  Channel c(server, options);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(bodyOf(c.job("/steady")), body);
  EXPECT_GT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST(ConnChan, SixtySecondsFromTheOpening) {
  FakeGameServer server;
  echoTargets(server);
  // Atomic because the test changes it while the channel may be reading the clock on another
  // thread.
  std::atomic<int64_t> offsetUs{0};
  const WallTime start = wallNow();
  ConnChanOptions options;
  // The clock stands still except for the offset, so the real running time does not age a
  // connection.
  options.clock = [&] { return start + std::chrono::microseconds(offsetUs.load()); };
  Channel c(server, options);
  EXPECT_EQ(bodyOf(c.job("/1")), "answer /1");
  offsetUs = 60'000'000;
  EXPECT_EQ(bodyOf(c.job("/2")), "answer /2");
  EXPECT_EQ(server.connections(), 1) << "exactly 60 seconds still reuses";
  // One microsecond over the 60 seconds is enough for a new connection.
  offsetUs = 60'000'001;
  EXPECT_EQ(bodyOf(c.job("/3")), "answer /3");
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.targetsOn(2), (std::vector<std::string>{"/3"}));
  EXPECT_TRUE(server.waitForOpenConnections(1)) << "the replaced connection is closed";
  // The second connection was opened at 60,000,001, so it is exactly 60,000,000 microseconds old
  // now and still in use. Counted from the first opening it would be long past its age.
  offsetUs = 120'000'001;
  EXPECT_EQ(bodyOf(c.job("/4")), "answer /4");
  EXPECT_EQ(server.connections(), 2) << "the age counts from the new connection's opening";
}

TEST(ConnChan, AnOldConnectionKeepsHandingBackItsAnswers) {
  FakeGameServer server;
  echoTargets(server);
  FakeAnswer slow = FakeAnswer::ok("slow one");
  slow.delay = 300ms;
  server.route("/1", slow);
  std::atomic<int64_t> offsetUs{0};
  const WallTime start = wallNow();
  ConnChanOptions options;
  options.clock = [&] { return start + std::chrono::microseconds(offsetUs.load()); };
  Channel c(server, options);
  auto r1 = c.job("/1");
  // The request must be on the first connection before the clock jumps, or both jobs would go to
  // the new one.
  ASSERT_TRUE(server.waitForRequests(1));
  offsetUs = 61'000'000;
  auto r2 = c.job("/2");
  // Answered while /1 is still waiting on the old connection, which is too old for new jobs but
  // stays open for its answer.
  EXPECT_EQ(bodyOf(r2), "answer /2");
  EXPECT_EQ(bodyOf(r1), "slow one");
  EXPECT_EQ(server.targetsOn(2), (std::vector<std::string>{"/2"}));
  EXPECT_TRUE(server.waitForOpenConnections(1)) << "closed once its last answer is back";
}

TEST(ConnChan, AJobQueuedBeforeTheFirstConnectionIsOpenWaits) {
  FakeGameServer server;
  echoTargets(server);
  ConnChanOptions options;
  std::atomic<bool> first{true};
  options.clock = [&] {
    // exchange returns the old value, so only the first call of the clock sleeps; the job below is
    // queued in the meantime.
    if (first.exchange(false)) std::this_thread::sleep_for(200ms);  // the first opening is slow
    return wallNow();
  };
  Channel c(server, options);
  auto r1 = c.job("/1");
  EXPECT_EQ(bodyOf(r1), "answer /1");
  EXPECT_EQ(server.connections(), 1);
}

TEST(ConnChan, AChannelWithoutJobsWritesNothing) {
  FakeGameServer server;
  Channel c(server);
  // Waits up to a second for the connection, without queueing a job that could cause it.
  for (int i = 0; i < 100 && server.connections() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.connections(), 1) << "the first connection opens at once";
  // Leaves time for a stray request to arrive before the list is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(server.requests().empty());
}

TEST(ConnChan, FailuresReachEveryWaiterEachTimeItWaits) {
  OutputCapture out;
  uint16_t port = FakeGameServer::closedPort();
  RefType ref = testing::makeTestRef();
  auto chan = connChanWorker("http://127.0.0.1:" + std::to_string(port) + "/");
  // This URI names no port. The connection goes to the address the channel was made with, as the
  // port in the expected message shows.
  auto reply = connChanRequest(ref, chan, makeHttpRequest("ua", std::nullopt, mkuri("http://127.0.0.1/x.php?q=1"), std::nullopt));
  std::string refused = "connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused";
  EXPECT_EQ(failureOf(reply), refused);
  EXPECT_THROW(reply.get(), HttpRequestException) << "the box keeps its failure";
  std::string httpreq = "httpreq error for /x.php: Network connection error while loading /x.php (exception: " + refused + ")\n";
  // The channel reports the failed connection once, but the job's line is printed at each of the
  // two waits. It names the path without its query.
  EXPECT_EQ(out.text(), "connchan error: " + refused + "\n" + httpreq + httpreq);
}

TEST(ConnChan, AFailedReconnectFailsTheJobsStillWaiting) {
  FakeGameServer server;
  echoTargets(server);
  // The server stops listening while it answers /1, so the reconnection that the close makes
  // necessary is refused.
  server.route("/1", [&server](const FakeRequest&) {
    server.stopListening();
    return FakeAnswer::ok("last").closing();
  });
  // All three jobs have to be on the first connection before the handler's answer goes out, so
  // that /2 and /3 are left waiting.
  server.holdAnswersUntil(3);
  Channel c(server);
  OutputCapture out;
  auto r1 = c.job("/1");
  auto r2 = c.job("/2");
  auto r3 = c.job("/3");
  EXPECT_EQ(bodyOf(r1), "last");
  EXPECT_NE(failureOf(r2).find("Connection refused"), std::string::npos);
  EXPECT_NE(failureOf(r3).find("Connection refused"), std::string::npos);
}

TEST(ConnChan, AnIdleConnectionTheServerClosedIsReplacedBeforeWriting) {
  // A server's keep-alive time-out closes the connection while nothing is
  // asked on it; the next job must not be lost on it.
  FakeGameServer server;
  echoTargets(server);
  FakeAnswer once = FakeAnswer::ok("first");
  once.closeAfter = true;  // closed without a "Connection: close" header
  server.route("/1", once);
  Channel c(server);
  EXPECT_EQ(bodyOf(c.job("/1")), "first");
  // Without this wait /2 could be written before the server has closed, and the test would show
  // something else.
  ASSERT_TRUE(server.waitForOpenConnections(0));
  EXPECT_EQ(bodyOf(c.job("/2")), "answer /2");
  EXPECT_EQ(server.targetsOn(2), (std::vector<std::string>{"/2"}));
}

TEST(ConnChan, ThreadsEndAndConnectionsCloseWhenTheChannelGoes) {
  FakeGameServer server;
  echoTargets(server);
  // The close makes /2 use a second connection, so the threads and sockets of both have to go.
  server.route("/1", FakeAnswer::ok("first").closing());
  // Threads of earlier tests in this process end first.
  for (int i = 0; i < 200 && util::runningSpawned() > 0; ++i) std::this_thread::sleep_for(10ms);
  int before = util::runningSpawned();
  {
    // The inner block destroys the channel before the checks below, while the server is still
    // there to see the connections close.
    Channel c(server);
    EXPECT_EQ(bodyOf(c.job("/1")), "first");
    EXPECT_EQ(bodyOf(c.job("/2")), "answer /2");
  }
  EXPECT_TRUE(server.waitForOpenConnections(0));
  // Threads end some time after the channel is gone, so the count gets up to two seconds to fall
  // back.
  for (int i = 0; i < 200 && util::runningSpawned() > before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(util::runningSpawned(), before);
}

// Waits up to `limit` for the condition.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 3s) {
  // The condition is tested before the time, so it is looked at least once even with a limit of
  // zero.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The streams the channel opens, held weakly: one that expires has had its
// descriptor closed.
struct OpenedStreams {
  // Guards the list, which the hook fills while the test may be asking about it.
  std::mutex mutex;
  std::vector<std::weak_ptr<SocketStream>> streams;

  void hook(ConnChanOptions& options) {
    // Captures this, so the OpenedStreams has to be declared before the Channel that uses the
    // options.
    options.openConnection = [this](const std::string& url) {
      auto s = openTCPConnection(url);
      std::lock_guard lock(mutex);
      // Only a weak reference is stored; a strong one would keep the descriptor open and hide the
      // closing that is being tested.
      streams.push_back(s);
      return s;
    };
  }
  // Counts from 0 in the order of opening. A stream not opened yet counts as not released, so a
  // test can wait on this through eventually().
  bool released(size_t i) {
    std::lock_guard lock(mutex);
    return i < streams.size() && streams[i].expired();
  }
};

TEST(ConnChan, AnAnswerThatTricklesFailsAtTheAnswerLimit) {
  // Each byte is progress, so only the limit in all stops it.
  FakeGameServer server;
  echoTargets(server);
  // 1000 bytes at 20 ms each would take some 20 seconds, far beyond the 2 seconds allowed below.
  server.route("/trickle", FakeAnswer::trickled(std::string(1000, 't'), 20ms));
  ConnChanOptions options;
  options.answerLimit = 300ms;
  Channel c(server, options);
  OutputCapture out;
  auto start = std::chrono::steady_clock::now();
  auto trickle = c.job("/trickle");
  auto behind = c.job("/1");
  EXPECT_EQ(failureOf(trickle),
            "the exchange with 127.0.0.1:" + std::to_string(server.port()) + " took longer than 0.3 seconds in all");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(bodyOf(behind), "answer /1") << "the job behind is written again on a new connection";
  EXPECT_EQ(server.targetsOn(2), std::vector<std::string>{"/1"});
}

TEST(ConnChan, ARequestTheServerTakesInSlowlyFailsAtTheAnswerLimit) {
  // Each read of the server's is progress, so only the limit in all stops
  // the writing of a body larger than the sockets' buffers.
  FakeGameServer server;
  echoTargets(server);
  // At 1024 bytes every 20 ms, the 33,554,432 bytes of the body below take 32,768 reads, or about
  // 655 seconds.
  server.readSlowly(20ms, 1024);
  ConnChanOptions options;
  options.answerLimit = 300ms;
  Channel c(server, options);
  OutputCapture out;
  auto start = std::chrono::steady_clock::now();
  auto big = c.job("/big", Params{{"body", std::string(32 << 20, 'b')}});
  // The message is the one for a slow answer: a single limit covers the writing of the request and
  // the reading of its answer.
  EXPECT_EQ(failureOf(big),
            "the exchange with 127.0.0.1:" + std::to_string(server.port()) + " took longer than 0.3 seconds in all");
  // Unbounded, the 32 MB take ten minutes; making the request takes seconds
  // under the sanitizers.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(ConnChan, AConnectionTheServerClosesIsClosedHereAtOnce) {
  FakeGameServer server;
  echoTargets(server);
  FakeAnswer once = FakeAnswer::ok("first");
  once.closeAfter = true;  // no "Connection: close": the server just closes, as after its keep-alive time
  server.route("/1", once);
  ConnChanOptions options;
  OpenedStreams opened;
  opened.hook(options);
  Channel c(server, options);
  EXPECT_EQ(bodyOf(c.job("/1")), "first");
  EXPECT_TRUE(eventually([&] { return opened.released(0); })) << "the descriptor is closed without a next job";
  // A socket in CLOSE_WAIT is one whose other end has closed while this end has not, so a count
  // above 0 would mean a descriptor left open here.
  EXPECT_EQ(closeWaitSocketsTo(server.port()), 0);

  // A server that closes a connection nothing was asked on for a while.
  server.closeIdleAfter(100ms);
  EXPECT_EQ(bodyOf(c.job("/2")), "answer /2");
  EXPECT_EQ(server.targetsOn(2), (std::vector<std::string>{"/2"}));
  // The same must hold for a connection that the server closes for idleness, without any answer
  // that asks for it.
  EXPECT_TRUE(eventually([&] { return opened.released(1); }));
  EXPECT_EQ(closeWaitSocketsTo(server.port()), 0);
  EXPECT_EQ(bodyOf(c.job("/3")), "answer /3");
  EXPECT_EQ(server.targetsOn(3), (std::vector<std::string>{"/3"}));
}

TEST(ConnChan, AnIdleConnectionIsClosedAndTheNextJobOpensANewOne) {
  FakeGameServer server;
  echoTargets(server);
  ConnChanOptions options;
  // Counts from the last use, not from the opening: the five rounds below last over 500 ms
  // together, but each pause is only about 100 ms.
  options.idleClose = 300ms;
  Channel c(server, options);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(bodyOf(c.job("/1")), "answer /1");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(server.connections(), 1) << "a connection in use is not idle";
  EXPECT_EQ(server.openConnections(), 1);
  // Idle, it holds no thread while it waits for its close.
  EXPECT_TRUE(eventually([] { return util::runningPooled() == 0; }));
  EXPECT_TRUE(server.waitForOpenConnections(0, 2s)) << "closed once idle for 300 ms";
  EXPECT_EQ(bodyOf(c.job("/2")), "answer /2");
  // The idle close is no failure for the next job, which simply gets a second connection.
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.targetsOn(2), (std::vector<std::string>{"/2"}));
}

}  // namespace
}  // namespace brackwen
