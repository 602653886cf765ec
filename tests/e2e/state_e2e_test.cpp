// The state the built program keeps for the player, against the worst a
// machine does to it: the program killed the moment a page is answered, and
// a data directory on a disk that is full.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "e2e/road_program.hpp"

namespace brackwen {
namespace {

using namespace road_e2e;

// automate.lua, the last script that may write state, reads the day's "last"
// and writes 40 values of 2 KB for the page, then "last": the writes still
// queue when the page is otherwise ready. The page shows what it read.
const std::string kWritingAutomate =
    "local n = string.match(requestquery, 'n=(%d+)')\n"
    "local size = tonumber(string.match(requestquery, 'size=(%d+)')) or 2000\n"
    "if not n then return text end\n"
    "local before = get_state('day', 'last')\n"
    "for i = 1, 40 do set_state('day', 'p' .. n .. '.' .. i, string.rep('v', size)) end\n"
    "set_state('day', 'last', n)\n"
    "return text .. '[read ' .. before .. ']'\n";

class StateProgram : public RoadProgram {
 protected:
  void SetUp() override {
    RoadProgram::SetUp();
    scripts({{"automate.lua", kWritingAutomate}});
  }

  // One text of the day table (SQLite's own text for the query), read while
  // the program is stopped or running.
  std::string dayTable(const std::string& query) {
    std::string path = data + "/state/character-Tester.state.sqlite3";
    if (!fileExists(path)) return "(no database)";
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 2000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
          sqlite3_column_text(st, 0))
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }
};

TEST_F(StateProgram, WhatAnAnsweredPageWroteOrShowedSurvivesAKillRightAfterIt) {
  std::string last = "";
  int n = 0;
  for (int run = 0; run < 3; ++run) {
    start();
    for (int page = 0; page < 6; ++page) {
      ++n;
      std::string body = get("/main.php?n=" + std::to_string(n)).body;
      // What the page showed is what the page before it wrote, across kills too.
      ASSERT_TRUE(body.ends_with("[read " + last + "][printer]")) << body;
      last = std::to_string(n);
    }
    // The moment the last answer is in, the program is gone.
    proxy->signal(SIGKILL);
    proxy->waitForExit();
    EXPECT_EQ(dayTable("SELECT value FROM day_6_3 WHERE name = 'last'"), last) << "run " << run;
    EXPECT_EQ(dayTable("SELECT count(*) FROM day_6_3 WHERE name LIKE 'p%'"), std::to_string(40 * n))
        << "run " << run;
  }
  EXPECT_EQ(dayTable("PRAGMA integrity_check"), "ok");
}

// The data directory on a file system of its own, small enough to fill.
class FullDisk : public StateProgram {
 protected:
  void SetUp() override {
    StateProgram::SetUp();
    std::filesystem::create_directories(data);
    if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=2m") != 0)
      GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    mounted = true;
  }
  void TearDown() override {
    StateProgram::TearDown();
    if (mounted) ::umount2(data.c_str(), MNT_DETACH);
  }
  // Takes what room is left.
  void fill() {
    std::ofstream out(data + "/filler", std::ios::binary);
    std::string block(64 * 1024, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
  }
  bool mounted = false;
};

TEST_F(FullDisk, AFailedWriteIsShownInRedPrintedOnceAndTheNextPageReadsWhatTheDiskHolds) {
  start();
  EXPECT_TRUE(get("/main.php?n=1&size=10").body.ends_with("[read ][printer]"));
  fill();
  const std::string block =
      "<pre style=\"color: red\">state not saved: sqlite3 step failed (database or disk is full, code 13): database "
      "or disk is full</pre>";
  for (int n = 2; n <= 4; ++n) {
    // The big values cannot land; the small "last" may still find room, when
    // it is tried alone. Whichever it is, memory gave up what the disk did not
    // take: each page reads the value the disk holds.
    std::string onDisk = dayTable("SELECT value FROM day_6_3 WHERE name = 'last'");
    std::string body = get("/main.php?n=" + std::to_string(n) + "&size=20000").body;
    EXPECT_TRUE(body.starts_with(block)) << body.substr(0, 400);
    EXPECT_TRUE(body.ends_with("[read " + onDisk + "][printer]"))
        << onDisk << ": " << body.substr(body.size() > 200 ? body.size() - 200 : 0);
  }
  int stateLines = 0;
  for (const std::string& line : proxy->lines())
    if (line.find("disk is full") != std::string::npos && line.find("character-Tester.state.sqlite3") != std::string::npos)
      ++stateLines;
  EXPECT_EQ(stateLines, 1) << proxy->output();
}

}  // namespace
}  // namespace brackwen
