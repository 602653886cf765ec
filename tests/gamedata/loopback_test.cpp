// The data-file update against real loopback servers through the HTTP client:
// unreachable and failing mirrors, and a source that never answers.
#include <gtest/gtest.h>

#include "gamedata/sources.hpp"
#include "gamedata/update.hpp"
#include "gamedata_support.hpp"
#include "support/fake_game_server.hpp"
#include "util/output.hpp"

namespace brackwen {
namespace {

using namespace std::chrono_literals;
using Fake = brackwen::testing::FakeGameServer;
using brackwen::testing::FakeAnswer;
using gamedata_testing::fixture;
using gamedata_testing::kSourceFiles;

// Each name serves twice: as the file written in the data directory and as the fixture under
// expected/ that it must equal.
const std::vector<std::string> kCacheFiles = {"items", "recipes", "semirares", "choice-spoilers", "pulverize-groups",
                                              "faxbot-monsterlist"};

// The path of each source file on its origin host.
std::string originPath(const std::string& name) {
  // This address is a complete setting of its own, which sources() builds from this same path. The
  // other paths are appended to a site address by the code under test, so they must match what it
  // asks for.
  if (name == "Quillmark.java") return "/svnroot/quillmark/src/Quillmark.java";
  if (name == "68727.user.js" || name == "67792.user.js") return "/scripts/source/" + name;
  if (name == "faxbot.xml") return "/faxbot/faxbot.xml";
  return "/svnroot/quillmark/src/data/" + name;
}
// The update adds this path to the data site, so the mirror's routes must be registered under it.
std::string mirrorPath(const std::string& name) { return "/brackwen/files/data-mirror/" + name; }

// A port nothing listens on: a server's, after it stopped.
std::string closedUrl() {
  // Starting a real server first yields a port that was free on this machine, instead of a guessed
  // number.
  Fake gone;
  std::string url = gone.url();
  gone.stop();
  return url;
}

// Two servers play all the hosts: one the mirror, the other each of the origin sites. The requests
// recorded by each server show where a download really went.
class LoopbackUpdate : public ::testing::Test {
 protected:
  gamedata_testing::TempDir dir;
  Fake mirrorSite, originSite;

  // The settings go through the same lookup by name that the program's configuration uses, so the
  // tests also cover how addresses and the timeout are read from text.
  DataSources sources(const std::string& dataSite, int timeout = 60) {
    std::map<std::string, std::string> settings = {
        {kDataSiteVariable, dataSite},
        {kQuillmarkSiteVariable, originSite.url()},
        {kQuillmarkMainUrlVariable, originSite.url(originPath("Quillmark.java"))},
        {kUserscriptSiteVariable, originSite.url()},
        {kFaxbotSiteVariable, originSite.url()},
        {kDownloadTimeoutVariable, std::to_string(timeout)},
    };
    // The lookup holds its own copy of the map and so does not depend on this function's local
    // variable.
    return dataSourcesFrom([settings](const std::string& name) -> std::optional<std::string> {
      auto it = settings.find(name);
      if (it == settings.end()) return std::nullopt;
      return it->second;
    });
  }
  // Both servers hold the same content, so the cache files come out equal whichever one answered.
  // A test that cares about the source must look at the requests or the output.
  void serveEverywhere() {
    for (const auto& f : kSourceFiles) {
      mirrorSite.route(mirrorPath(f), FakeAnswer::ok(fixture(f)));
      originSite.route(originPath(f), FakeAnswer::ok(fixture(f)));
    }
  }
  // The directory has no last_update file when a test calls this, and the update is then expected
  // to run.
  std::vector<std::string> run(const DataSources& s) {
    OutputCapture out;
    updateDataFilesIfDue(wallNow(), dir.path(), [s] { return s; });
    return out.lines();
  }
  void expectAllCacheFiles() {
    for (const auto& f : kCacheFiles) EXPECT_EQ(dir.read(f), fixture("expected/" + f)) << f;
  }
  static size_t count(const std::vector<std::string>& lines, const std::string& start) {
    size_t n = 0;
    // With position 0, rfind can match only at the start of the line, which makes it a prefix
    // test. The comparison adds 0 or 1.
    for (const auto& l : lines) n += l.rfind(start, 0) == 0;
    return n;
  }
};

TEST_F(LoopbackUpdate, FromTheMirrorByteForByte) {
  serveEverywhere();
  EXPECT_EQ(run(sources(mirrorSite.url())), (std::vector<std::string>{"Downloading data files...", "Data files updated."}));
  expectAllCacheFiles();
  // The content alone could not prove this, as the origin serves the same bytes.
  EXPECT_EQ(originSite.requests().size(), 0u);
  for (const auto& r : mirrorSite.requests()) EXPECT_EQ(r.header("User-Agent"), "brackwen/2.27b");
}

TEST_F(LoopbackUpdate, AClosedMirrorPortSendsEveryDownloadToItsOrigin) {
  serveEverywhere();
  auto lines = run(sources(closedUrl()));
  EXPECT_EQ(lines.back(), "Data files updated.");
  // One line for each of the nine source files: each download tries the mirror for itself, even
  // after earlier ones failed there.
  EXPECT_EQ(count(lines, "load_data_file exception: "), kSourceFiles.size());
  expectAllCacheFiles();
}

TEST_F(LoopbackUpdate, AMirrorAnswering404SendsTheDownloadToItsOrigin) {
  serveEverywhere();
  // These routes must come after serveEverywhere(), so that they take the place of its good
  // answers.
  for (const auto& f : kSourceFiles) mirrorSite.route(mirrorPath(f), FakeAnswer::withStatus(404, "<html>gone</html>"));
  auto lines = run(sources(mirrorSite.url()));
  EXPECT_EQ(lines.back(), "Data files updated.");
  // Without this count the loop below would pass when no such line was printed.
  ASSERT_EQ(count(lines, "load_data_file exception: "), kSourceFiles.size());
  for (const auto& l : lines)
    if (l.rfind("load_data_file exception: ", 0) == 0) {
      EXPECT_NE(l.find("404"), std::string::npos) << l;
    }
  expectAllCacheFiles();
}

// The mirror refuses the connection and the origin answers 500, so no source is left. The old
// cache files must survive unchanged, and only last_update records the failure.
TEST_F(LoopbackUpdate, BothFailingKeepsTheOldFilesAndMarksTheUpdateFailed) {
  for (const auto& f : kCacheFiles) dir.write(f, "[\"old\"]");
  for (const auto& f : kSourceFiles) originSite.route(originPath(f), FakeAnswer::withStatus(500, "error page"));
  auto lines = run(sources(closedUrl()));
  EXPECT_EQ(lines.back().rfind("Failed to update data files: ", 0), 0u) << lines.back();
  EXPECT_EQ(dir.read("last_update"), "failed");
  for (const auto& f : kCacheFiles) EXPECT_EQ(dir.read(f), "[\"old\"]") << f;
}

TEST_F(LoopbackUpdate, ASourceThatNeverAnswersTimesOut) {
  serveEverywhere();
  FakeAnswer never = FakeAnswer::ok("");
  // The server takes the request but sends no answer, so only the client's timeout can end the
  // wait.
  never.never = true;
  mirrorSite.route(mirrorPath("fullness.txt"), never);
  // The timeout is 1 instead of the default 60 to keep the test short.
  auto lines = run(sources(mirrorSite.url(), 1));
  EXPECT_EQ(lines.back(), "Data files updated.");
  EXPECT_EQ(count(lines, "load_data_file exception: "), 1u);
  expectAllCacheFiles();
  // Only the silent file falls back. The other eight still come from the mirror, so one timeout
  // does not turn the whole update away from it.
  EXPECT_EQ(originSite.requests().size(), 1u);
  EXPECT_EQ(originSite.requests()[0].path, originPath("fullness.txt"));
}

}  // namespace
}  // namespace brackwen
