// Megabytes from a page or a form on the request road: the text logs and the
// printed lines keep the head of the text and its length, not the text.
#include <gtest/gtest.h>

#include "proxy/handler.hpp"
#include "proxy/request_setup.hpp"
#include "proxy/road_fixture.hpp"
#include "util/output.hpp"
#include "zoz/text_logs.hpp"
#include "zoz/util.hpp"

namespace brackwen {
namespace {

using namespace road_testing;

class LongTexts : public RoadTest {
 protected:
  LongTexts() {
    plainScripts();
    parts.dataUpdate = [] {};
  }
  HttpResponse request(const std::string& uri, OptParams form = std::nullopt) {
    return proxyHandlerWith(parts, mkuri(uri), std::move(form), serverRef());
  }
  HandlerParts parts = programHandlerParts();  // a copy: this test's own
};

TEST_F(LongTexts, AStatusOfMegabytesPrintsOnlyItsHeadOnEveryPage) {
  server.route("/main.php", FakeAnswer::ok("main"));
  FakeCharacter broken = character;
  broken.statusText = "<html>" + std::string(3 << 20, 's') + "</html>";
  server.setCharacter(broken, kCookie);
  OutputCapture out;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(request("/main.php").status, 200);
  // The page-load entries, written after the answers, print their failure too.
  auto count = [&](const std::string& text) {
    std::string all = out.text();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return count("processpage logging error: Error loading API") == 5; }));
  std::string printed = out.text();
  EXPECT_NE(printed.find("loadstate exception: Error loading API, page returned: <html>sss"), std::string::npos);
  EXPECT_NE(printed.find("... (3145741 bytes in all)"), std::string::npos);
  for (const std::string& line : out.lines()) EXPECT_LE(line.size(), kDefaultPrintedStatusLimit + 100) << line.substr(0, 80);
  // Every status request prints its frame and its failure; five pages stay
  // far below one copy of the status.
  EXPECT_LT(printed.size(), size_t{200} << 10) << printed.size();
}

TEST_F(LongTexts, AMegabyteFormBodyGivesAtMostSixtyFourKilobytesInEachTextLog) {
  server.route("/post.php", FakeAnswer::ok("posted"));
  const Params form{{"text", std::string(1 << 20, 'a')}};
  EXPECT_EQ(request("/post.php", form).status, 200);
  session->runLogActions();
  for (const char* log : {kHttpLog, kDownloadLog}) {
    auto lines = fileLines(log);
    ASSERT_EQ(lines.size(), 1u) << log;
    EXPECT_LE(lines[0].size(), kDefaultLogTextLimit + 100) << log;
    EXPECT_NE(lines[0].find("[(\"text\",\"aaaa"), std::string::npos) << log;
    EXPECT_TRUE(lines[0].ends_with(" bytes in all)")) << log;
  }
  // The page-load database keeps the whole form.
  auto rows = pageloads("parameters");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GT(rows[0][0].value_or("").size(), size_t{1} << 20);
}

}  // namespace
}  // namespace brackwen
