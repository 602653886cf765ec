#pragma once
// What the request-road tests share: a temporary data and working directory
// (scripts/ lives there), the fake game server with a logged-in character, the
// state and log databases, and a session whose requests go over a real
// connection channel to the fake server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "support/fake_databases.hpp"
#include "support/fake_game_server.hpp"
#include "util/spawn.hpp"
#include "util/thread_pool.hpp"
#include "zoz/database.hpp"
#include "zoz/network.hpp"
#include "zoz/util.hpp"

namespace brackwen::road_testing {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeCharacter;
using testing::FakeGameServer;
using testing::FakeRequest;

inline constexpr const char* kCookie = "PHPSESSID=abc123";

// Polls until the condition holds; false after the time-out.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline void writeText(const std::string& path, const std::string& text) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::vector<std::string> fileLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class RoadTest : public ::testing::Test {
 protected:
  RoadTest() {
    baseThreads_ = background();
    server.setCharacter(character, kCookie);
    chan = connChanWorker(server.url());
    session = std::make_unique<fakes::FakeSession>(databases, "", std::string(kCookie));
  }
  ~RoadTest() override {
    // Background work of a test (page logs, status refreshes) ends before the
    // directory it writes into goes; with the channel gone its threads end too.
    chan.reset();
    eventually([this] { return background() <= baseThreads_; }, 3s);
    databases.drain();
  }

  // The record the server builds for a request of the session.
  // Each cookie is a session of its own, as the server keys its records.
  RefType serverRef(std::optional<std::string> cookie = std::string(kCookie)) {
    std::string key = cookie.value_or("");
    auto& s = key == kCookie ? session : others[key];
    if (!s) s = std::make_unique<fakes::FakeSession>(databases, "", cookie);
    RefType r = s->ref();
    r.processingstuff = placeholderProcessing();
    r.otherstuff.connection.cookie = std::move(cookie);
    r.otherstuff.connection.baseuri = mkuri(server.url());
    r.otherstuff.connection.connchan = chan;
    auto uses = logDbUses;
    auto real = r.otherstuff.sessiondata.getlogdb;
    r.otherstuff.sessiondata.getlogdb = [uses, real](const RefType& ref, DbAction action) {
      uses->fetch_add(1);
      real(ref, std::move(action));
    };
    return r;
  }

  void script(const std::string& name, const std::string& code) { writeText("scripts/" + name, code); }
  // Every script at its point leaves the page as it is.
  void plainScripts() {
    script("process-page.lua", "return text");
    script("automate.lua", "return text");
    script("printer.lua", "return text");
    // parse_table_string gives Lua source; its chunk gives the table.
    script("intercept.lua", "return submit_page(request_type, requestpath, loadstring(parse_table_string(params))())");
    script("chat.lua", "return text");
  }

  int requestsTo(const std::string& path) const {
    int n = 0;
    for (const auto& r : server.requests())
      if (r.path == path) ++n;
    return n;
  }
  int statusRequests() const { return requestsTo("/api.php"); }

  // The pageloads rows of the character's log database.
  DbRows pageloads(const std::string& columns = "requestedurl, parameters, retrievedurl, pagetext") {
    databases.drain();
    std::string path = getFilePath("sqlite3 log", "Tester-6.ascension-log.sqlite3");
    if (!fakes::fileExists(path)) return {};
    sqlite3* db = openDatabasePath(path);
    // The file may be there a moment before its table.
    DbRows rows;
    if (!dbQuery(db, "SELECT name FROM sqlite_master WHERE name = 'pageloads'").empty())
      rows = dbQuery(db, "SELECT " + columns + " FROM pageloads ORDER BY idx");
    sqlite3_close(db);
    return rows;
  }

  // Waits until no more background threads run than the given count.
  static bool settledTo(int threads) {
    return eventually([threads] { return background() <= threads; });
  }
  // Background work running now: threads and pooled functions.
  static int background() { return util::runningSpawned() + util::runningPooled(); }

  FakeCharacter character;
  fakes::TempDataDir dir;
  FakeGameServer server;
  fakes::FakeDatabases databases;
  std::unique_ptr<fakes::FakeSession> session;
  std::map<std::string, std::unique_ptr<fakes::FakeSession>> others;
  std::shared_ptr<ConnChan> chan;
  std::shared_ptr<std::atomic<int>> logDbUses = std::make_shared<std::atomic<int>>(0);
  int baseThreads_ = 0;
};

}  // namespace brackwen::road_testing
