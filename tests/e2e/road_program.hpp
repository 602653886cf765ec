/*
 * Gives an end-to-end test a fixture that prepares files and a fake game, launches the program
 * against them and looks at the result from three sides. A test first adjusts the scripts,
 * characters, fake routes and extraEnv, then calls start(), which picks the port that get() and
 * post() talk to. A request goes through the program to the fake server, so pathsTo() shows what
 * reached the game while the returned Answer shows what reached the browser. The remaining helpers
 * read the logs and SQLite databases the program leaves under its data directory, and give an
 * empty result when the file is missing.
 */
#pragma once
// The built program on the request road, for end-to-end tests: a working
// directory with the test's scripts and fresh data files, the game server on a
// loopback fake whose /api.php knows a character per session cookie, and
// requests sent as a browser sends them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/browser_client.hpp"
#include "e2e/proxy_process.hpp"
#include "gamedata/update.hpp"
#include "support/fake_game_server.hpp"
#include "support/temp_dir.hpp"
#include "zoz/util.hpp"

namespace brackwen::road_e2e {

using namespace testing_support;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeCharacter;
using testing::FakeGameServer;
using testing::FakeRequest;

// Serves both as the default cookie of get() and post() and as the key of the one character every
// test starts with.
inline const std::string kCookie = "PHPSESSID=road1";

// Each script leaves its marker at the end of the page. A path /fail-<script>.php
// makes that script fail.
inline const std::map<std::string, std::string> kMarkerScripts = {
    {"intercept.lua",
     "if requestpath == '/fail-intercept.php' then error('intercept gave up') end\n"
     "local p = loadstring(parse_table_string(params))()\n"
     "local t, u\n"
     "if next(p) == nil then t, u = submit_page(request_type, requestpath)\n"
     "else t, u = submit_page(request_type, requestpath, p) end\n"
     "return t .. '[intercept]', u\n"},
    {"process-page.lua",
     "if requestpath == '/fail-process.php' then error('process gave up') end\n"
     "return text .. '[process]'\n"},
    {"automate.lua",
     "if requestpath == '/fail-automate.php' then error('automate gave up') end\n"
     "return text .. '[automate]'\n"},
    {"printer.lua",
     "if requestpath == '/fail-printer.php' then error('printer gave up') end\n"
     "return text .. '[printer]'\n"},
    {"chat.lua",
     "if requestquery == '?fail=1' then error('chat gave up') end\n"
     "return text .. '[chat]'\n"},
};

inline std::string lowered(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char above 127 can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Answer {
  std::string head;
  std::string body;
};

// Cuts a raw HTTP answer at its first blank line. The head keeps the line end of its last header,
// so "A: b\r\n\r\nhi" gives head "A: b\r\n" and body "hi". Without a blank line everything is head
// and the body is empty.
inline Answer split(const std::string& raw) {
  auto at = raw.find("\r\n\r\n");
  if (at == std::string::npos) return {raw, ""};
  return {raw.substr(0, at + 2), raw.substr(at + 4)};
}

class RoadProgram : public ::testing::Test {
 protected:
  // Must stay the first member, since work and data are initialised from its path.
  TempDir tmp;
  std::string work = tmp.path() + "/work";
  std::string data = tmp.path() + "/data";
  // Session cookie to character, as the game's /api.php knows them. Declared
  // before the fake server, whose handler thread reads it until the server goes.
  std::map<std::string, FakeCharacter> characters{{kCookie, FakeCharacter{}}};
  // Declared before proxy, so the program's process object is destroyed while the server it talks
  // to still exists.
  FakeGameServer fake;
  std::unique_ptr<ProxyProcess> proxy;
  // Set by start(); get() and post() have no program to reach before that.
  uint16_t port = 0;
  // Settings of the program beyond the ones start() sets (a test's short
  // limits), or in their place.
  ProxyProcess::Env extraEnv;

  void SetUp() override {
    std::filesystem::create_directories(work + "/cache/data");
    std::filesystem::create_directories(work + "/scripts");
    // Both stamps carry the current time, which makes the data files count as fresh from the first
    // page on.
    std::string stamp = showUpdateStamp({brackwenUserAgent, wallNow()});
    writeFile(work + "/cache/data/last_update", stamp);
    writeFile(work + "/cache/data/last_attempt", stamp);
    scripts(kMarkerScripts);
    // A request belongs to the first character, in map order, whose key occurs anywhere in the
    // Cookie header, so no key may be contained in another. Without a match the game answers as it
    // does to a logged-out player, with a redirect to the login page.
    fake.route("/api.php", [this](const FakeRequest& r) {
      std::string cookie = r.header("Cookie").value_or("");
      for (const auto& [session, character] : characters)
        if (cookie.find(session) != std::string::npos) return FakeAnswer::ok(character.statusJson());
      return FakeAnswer::redirect("/login.php");
    });
    fake.route("/login.php", FakeAnswer::ok("<html>login page</html>"));
    fake.route("/main.php", [](const FakeRequest& r) { return FakeAnswer::ok("main(" + r.query + ")"); });
  }
  // Lets go of the program before any member is destroyed; a derived fixture that cleans up the
  // data directory calls this first.
  void TearDown() override { proxy.reset(); }

  // Writes only the named scripts, so a test can replace one marker script and keep the others
  // from SetUp().
  void scripts(const std::map<std::string, std::string>& files) {
    for (const auto& [name, code] : files) writeFile(work + "/scripts/" + name, code);
  }

  // Launches the program and returns once it serves. A free port can be taken by someone else
  // between the pick and the program's bind, so that one failure is retried with a new port, up to
  // five launches in all. May be called again after the previous program has exited, because the
  // new process object is built before the old one is released.
  void start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = freeLoopbackPort();
      ProxyProcess::Env env{{"HOME", tmp.path()},
                            {"BRACKWEN_DIRECTORY", data},
                            {"BRACKWEN_SERVER", fake.url()},
                            {"BRACKWEN_PORT", std::to_string(port)},
                            {"BRACKWEN_DATA_SITE", fake.url("")},
                            {"BRACKWEN_DOWNLOAD_TIMEOUT", "5"}};
      // Applied last, so a test's value wins over the one set above.
      for (const auto& [name, value] : extraEnv) env[name] = value;
      proxy = std::make_unique<ProxyProcess>(work, env, tmp.path() + "/output.txt");
      // An empty answer means nothing listens yet, and a 503 means the program is not ready. An
      // exited program also ends the wait, which is why running() is asked again below.
      bool serving = eventually([&] {
        std::string a = tryAskProxy(port, getRequest("/favicon.ico"));
        return (!a.empty() && !a.starts_with("HTTP/1.1 503")) || !proxy->running();
      });
      if (serving && proxy->running()) return;
      // Any other failure, a timeout included, would only repeat itself.
      if (proxy->output().find("Address already in use") == std::string::npos) break;
    }
    FAIL() << "the program did not start: " << proxy->output();
  }

  Answer get(const std::string& target, const std::string& cookie = kCookie) {
    return split(askProxy(port, getRequest(target, "Cookie: " + cookie + "\r\n")));
  }
  Answer post(const std::string& target, const std::string& body, const std::string& cookie = kCookie) {
    return split(askProxy(port, postRequest(target, body, "Cookie: " + cookie + "\r\n")));
  }

  std::vector<std::string> pathsTo(const std::string& prefix = "") const {
    std::vector<std::string> out;
    // The favicon is left out because start() asks for it while probing. With the default prefix
    // the list includes the program's own /api.php requests.
    for (const auto& r : fake.requests())
      if (r.path.starts_with(prefix) && r.path != "/favicon.ico") out.push_back(r.path);
    return out;
  }

  // The rows of a page-load log database of the program's data directory.
  std::vector<std::vector<std::string>> pageloads(const std::string& file, const std::string& columns) {
    // The columns go into the SELECT as written, so a comma-separated list gives one cell for
    // each, in that order.
    std::vector<std::vector<std::string>> rows;
    std::string path = data + "/logs/raw/" + file;
    if (!fileExists(path)) return rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      // SQLite can hand back a handle even when opening fails, and it still has to be closed.
      sqlite3_close(db);
      return rows;
    }
    // The program may be writing to the database at this moment, so a locked file is waited for,
    // up to two seconds.
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, ("SELECT " + columns + " FROM pageloads ORDER BY idx").c_str(), -1, &st, nullptr) ==
        SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          auto text = sqlite3_column_text(st, i);
          // The text belongs to SQLite and lasts only until the next step, so it is copied; an SQL
          // NULL becomes the word "NULL".
          row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        rows.push_back(row);
      }
    }
    // Finalizing is harmless after a failed prepare, which leaves the statement null.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  }
  // The lines of a file; none when it is missing.
  static std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    if (!fileExists(path)) return out;
    std::istringstream in(readFile(path));
    // A newline at the end of the file adds no empty line: "a\nb\n" gives two.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The name|value rows of a table of a character's state database, by name.
  std::vector<std::string> stateRows(const std::string& character, const std::string& table) {
    std::vector<std::string> rows;
    std::string path = data + "/state/character-" + character + ".state.sqlite3";
    if (!fileExists(path)) return rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return rows;
    }
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    // The table name is quoted as an identifier, and the ordering makes the result independent of
    // the order of writes.
    std::string sql = "SELECT name, value FROM \"" + table + "\" ORDER BY name";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW)
        rows.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + "|" +
                       reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  }
  std::vector<std::string> detailedLog(const std::string& file) {
    std::vector<std::string> lines;
    std::string path = data + "/logs/detailed/" + file;
    if (!fileExists(path)) return lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

}  // namespace brackwen::road_e2e
