/*
 * Sends requests through chatHandler to a fake game server and checks the answer, the script's
 * part in it and the requests that reached the server. The chat script may rewrite the body of new
 * chat messages; other paths come back as the server sent them.
 */
#include "proxy/chat.hpp"

#include <gmock/gmock.h>

#include "proxy/road_fixture.hpp"
#include "util/output.hpp"
#include "zoz/util.hpp"

namespace brackwen {
namespace {

using namespace road_testing;
using ::testing::HasSubstr;

class Chat : public RoadTest {
 protected:
  Chat() {
    server.route("/newchatmessages.php", FakeAnswer::ok("new messages"));
    server.route("/submitnewchat.php", FakeAnswer::ok("sent"));
    server.route("/favicon.ico", FakeAnswer::ok("icon"));
  }
  HttpResponse chat(const std::string& uri, OptParams form = std::nullopt,
                    std::optional<std::string> cookie = std::string(kCookie)) {
    return chatHandler(mkuri(uri), form, serverRef(std::move(cookie)));
  }
};

TEST_F(Chat, OnlyNewChatMessagesPassThroughTheChatScript) {
  script("chat.lua", "return text .. ' [chat ' .. requestpath .. ' ' .. params .. ']'");
  HttpResponse r = chat("/newchatmessages.php?lasttime=5", Params{{"j", "1"}});
  EXPECT_EQ(r.status, 200);
  // The query's pair is expected twice, followed by the form's pair.
  EXPECT_EQ(r.body, R"(new messages [chat /newchatmessages.php [("lasttime","5"),("lasttime","5"),("j","1")]])");
  EXPECT_TRUE(r.headers.empty()) << "a chat answer carries no headers at all";
  EXPECT_EQ(chat("/submitnewchat.php?graf=hi").body, "sent");
  EXPECT_EQ(chat("/favicon.ico").body, "icon");
  EXPECT_EQ(statusRequests(), 0) << "the chat road needs no status";
  // Pending log actions run first, so that the files are not empty merely because lines are still
  // waiting.
  session->runLogActions();
  EXPECT_TRUE(fileLines("files-downloaded.txt").empty()) << "and writes no download or HTTP log lines";
  EXPECT_TRUE(fileLines("http-log.txt").empty());
}

TEST_F(Chat, AFailingChatScriptLeavesTheAnswerAsItCame) {
  script("chat.lua", "error('chat broke')");
  OutputCapture out;
  // The script's error is printed, and the browser still gets the server's own text.
  EXPECT_EQ(chat("/newchatmessages.php").body, "new messages");
  EXPECT_TRUE(out.contains("chat error: error running code (scripts/chat.lua):"));
  EXPECT_TRUE(out.contains("chat broke"));
}

TEST_F(Chat, EachStatusReadOfTheChatScriptIsARequestOfItsOwn) {
  script("chat.lua", "return get_character_name() .. get_character_name()");
  EXPECT_EQ(chat("/newchatmessages.php").body, "TesterTester");
  // Two reads in one script make two requests, so no status is kept between them.
  EXPECT_EQ(statusRequests(), 2);
}

TEST_F(Chat, BeforeLoginTheRequestIsForwardedWithTheBrowsersCookie) {
  script("chat.lua", "return text");
  EXPECT_EQ(chat("/newchatmessages.php", std::nullopt, std::string("PHPSESSID=stranger")).body, "new messages");
  EXPECT_EQ(server.requests().back().header("Cookie"), "PHPSESSID=stranger");
}

TEST_F(Chat, AFailedFetchFailsTheChatRequest) {
  // The channel now points at a port where nothing listens, so the fetch itself fails and the
  // exception reaches the caller.
  chan = connChanWorker("http://127.0.0.1:" + std::to_string(FakeGameServer::closedPort()) + "/");
  OutputCapture out;
  EXPECT_THROW(chat("/newchatmessages.php"), HttpRequestException);
}

}  // namespace
}  // namespace brackwen
