/*
 * Checks the registry that opens SQLite files by name and has a worker run the actions queued for
 * them, along with the session table and the functions that choose a state or log file from the
 * player's status. Most tests queue writes and then a read through run(), which waits for its
 * result; as a file's actions run in queue order, that read also shows that the earlier ones are
 * done. Later tests hold the worker back on purpose, to see which writes share a commit and when
 * flush gives up.
 */
#include "proxy/database_registry.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/test_database.hpp"
#include "util/output.hpp"
#include "zoz/database.hpp"
#include "zoz/util.hpp"

namespace brackwen {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

class Registry : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv env{"BRACKWEN_DIRECTORY", tmp.path()};

  static RefType refWithStatus(const std::string& name, int ascensions) {
    RefType ref;
    // The name goes into the JSON unescaped, so it must hold no quote or backslash. The lambda
    // takes its own copy of the text, because it outlives this call inside the returned ref.
    std::string status = R"({"status":{"name":")" + name + R"(","turnsplayed":5,"ascensions":)" +
                         std::to_string(ascensions) + R"(,"daysthisrun":2,"pwd":"p"}})";
    ref.processingstuff.getstatus = [status](const RefType&) { return status; };
    return ref;
  }

  template <class T>
  static T run(DatabaseRegistry& reg, const std::string& file, std::function<T(sqlite3*)> fn) {
    // The future delivers the action's result or rethrows its exception here in the test's thread.
    // Do not call this while the file's worker is held, as it would wait for ever.
    auto [action, waiting] = actionWithResult<T>(std::move(fn));
    reg.queue(file, std::move(action));
    return waiting.get();
  }
};

TEST_F(Registry, SessionsAreRegisteredOnceEach) {
  testing_support::TestDatabase db{openSessionsDatabase()};
  auto registerSession = makeRegisterSession(db);
  registerSession("abc", mkuri("http://game.example/"), "Zed", 3);
  OutputCapture out;
  // The session id is already taken, so the insert fails, and the row checked below is still the
  // first one.
  EXPECT_THROW(registerSession("abc", mkuri("http://other/"), "Other", 4), DbError);
  auto lines = out.lines();
  ASSERT_EQ(lines.size(), 2u);
  // rfind with position 0 looks only at the start, which makes it a test for a prefix.
  EXPECT_EQ(lines[0].rfind("db exception: ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("  for query: INSERT INTO sessions", 0), 0u);
  // Only the length of the timestamp is compared, since its value differs from run to run.
  DbRows rows = dbQuery(db, "SELECT sessionid, serverurl, charactername, ascension, length(timestamp) FROM sessions");
  EXPECT_EQ(rows, (DbRows{{"abc", "http://game.example/", "Zed", "3", "19"}}));
  // Opening again at the next start keeps the rows.
  EXPECT_EQ(dbQuery(testing_support::TestDatabase(openSessionsDatabase()), "SELECT count(*) FROM sessions"),
            (DbRows{{"1"}}));
}

TEST_F(Registry, NewDatabasesGetTheRegistrysPageSizeAndOldOnesKeepTheirs) {
  getDirectory("sqlite3 log");
  sqlite3* old = openDatabasePath(tmp.path() + "/logs/raw/old.sqlite3");
  // SQLite settles the page size when it first writes a database. Without this table the file
  // would still be empty and would take the 16384 asked for below.
  dbExec(old, "CREATE TABLE t(x)");
  sqlite3_close(old);
  OutputCapture out;
  DatabaseRegistry logs("sqlite3 log", "opening log db: ", std::string("CREATE TABLE IF NOT EXISTS t(x);"), 16384);
  auto pageSize = [](sqlite3* db) { return dbQuery(db, "PRAGMA page_size").at(0).at(0); };
  EXPECT_EQ(run<std::optional<std::string>>(logs, "new.sqlite3", pageSize), "16384");
  EXPECT_EQ(run<std::optional<std::string>>(logs, "old.sqlite3", pageSize), "4096");
}

TEST_F(Registry, EachDatabaseIsOpenedOnceAndRunsItsActionsInOrder) {
  auto states = std::make_shared<DatabaseRegistry>("state", "opening state db: ", std::nullopt);
  auto getstatedb = makeGetStateDb(states);
  RefType ref = refWithStatus("Zed", 0);
  OutputCapture out;
  getstatedb(ref, [](sqlite3* db) { dbExec(db, "CREATE TABLE t (n INTEGER)"); });
  for (int i = 0; i < 50; ++i)
    getstatedb(ref, [i](sqlite3* db) { dbExec(db, "INSERT INTO t VALUES (?)", {std::to_string(i)}); });
  // Queued after the fifty inserts, so it sees them all, and group_concat gives "0,1,...,49" if
  // they ran in order.
  auto rows = run<DbRows>(*states, "character-Zed.state.sqlite3",
                          [](sqlite3* db) { return dbQuery(db, "SELECT group_concat(n) FROM t"); });
  std::string expected;
  for (int i = 0; i < 50; ++i) expected += (i ? "," : "") + std::to_string(i);
  EXPECT_EQ(rows[0][0], expected);
  // One opening line for 52 actions: the create, fifty inserts and the read.
  EXPECT_EQ(out.lines(), std::vector<std::string>{"opening state db: character-Zed.state.sqlite3"});
  EXPECT_EQ(states->openCount(), 1u);
  EXPECT_TRUE(testing_support::fileExists(tmp.path() + "/state/character-Zed.state.sqlite3"));
}

TEST_F(Registry, EachAscensionHasItsOwnLogDatabaseWithItsTable) {
  auto logs = std::make_shared<DatabaseRegistry>("sqlite3 log", "opening log db: ",
                                                 "CREATE TABLE IF NOT EXISTS pageloads(idx INTEGER)");
  auto getlogdb = makeGetLogDb(logs);
  OutputCapture out;
  // The file number is one more than the ascensions in the status: 11 finished gives Zed-12. The
  // insert can rely on its table because the registry's create statement runs before the first
  // action.
  getlogdb(refWithStatus("Zed", 11), [](sqlite3* db) { dbExec(db, "INSERT INTO pageloads VALUES (1)"); });
  getlogdb(refWithStatus("Zed", 12), [](sqlite3* db) { dbExec(db, "INSERT INTO pageloads VALUES (2)"); });
  EXPECT_EQ(run<DbRows>(*logs, "Zed-12.ascension-log.sqlite3",
                        [](sqlite3* db) { return dbQuery(db, "SELECT idx FROM pageloads"); }),
            (DbRows{{"1"}}));
  EXPECT_EQ(run<DbRows>(*logs, "Zed-13.ascension-log.sqlite3",
                        [](sqlite3* db) { return dbQuery(db, "SELECT idx FROM pageloads"); }),
            (DbRows{{"2"}}));
  EXPECT_EQ(out.lines(), (std::vector<std::string>{"opening log db: Zed-12.ascension-log.sqlite3",
                                                    "opening log db: Zed-13.ascension-log.sqlite3"}));
}

TEST_F(Registry, AFailingActionReleasesItsWaiterAndTheWorkerGoesOn) {
  DatabaseRegistry reg("state", "opening state db: ", std::nullopt);
  // Nothing waits for this exception, so it must end at the worker. The next action's failure
  // reaches its waiter through the future, and the third shows that the same worker still serves
  // the file.
  reg.queue("x.sqlite3", [](sqlite3*) { throw std::runtime_error("nobody waits for this"); });
  EXPECT_THROW(run<DbRows>(reg, "x.sqlite3", [](sqlite3* db) { return dbQuery(db, "SELECT * FROM missing"); }),
               DbError);
  EXPECT_EQ(run<DbRows>(reg, "x.sqlite3", [](sqlite3* db) { return dbQuery(db, "SELECT 7"); }), (DbRows{{"7"}}));
}

TEST_F(Registry, AFailingCreateStatementKeepsNothingAndTheNextUseTriesAgain) {
  // There is no IF NOT EXISTS here, so the statement fails on the table made below through a
  // separate connection.
  DatabaseRegistry reg("sqlite3 log", "opening log db: ", "CREATE TABLE pageloads(idx INTEGER)");
  testing_support::TestDatabase existing{openDatabase("sqlite3 log", "Zed-2.ascension-log.sqlite3")};
  dbExec(existing, "CREATE TABLE pageloads(idx INTEGER)");
  dbExec(existing, "INSERT INTO pageloads VALUES (5)");
  OutputCapture out;
  bool ran = false;
  // The exception comes out of queue itself, so the caller learns of the failed opening at once
  // and the action never runs. Two opening lines show that the second attempt really opened the
  // file again.
  for (int attempt = 0; attempt < 2; ++attempt)
    EXPECT_THROW(reg.queue("Zed-2.ascension-log.sqlite3", [&](sqlite3*) { ran = true; }), DbError);
  EXPECT_EQ(reg.openCount(), 0u);
  EXPECT_FALSE(ran);
  auto lines = out.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "opening log db: Zed-2.ascension-log.sqlite3"), 2);
  EXPECT_EQ(dbQuery(existing, "SELECT idx FROM pageloads"), (DbRows{{"5"}}));
}

TEST_F(Registry, NamesFromTheGameServerCannotLeaveTheDirectory) {
  auto states = std::make_shared<DatabaseRegistry>("state", "opening state db: ", std::nullopt);
  OutputCapture out;
  bool ran = false;
  // A name with a slash is refused before anything is opened, hence no opening line, no open
  // database and no action run.
  EXPECT_THROW(makeGetStateDb(states)(refWithStatus("../../evil", 0), [&](sqlite3*) { ran = true; }), UserError);
  EXPECT_THROW(makeGetStateDb(states)(refWithStatus("a/b", 0), [&](sqlite3*) { ran = true; }), UserError);
  EXPECT_EQ(states->openCount(), 0u);
  EXPECT_EQ(out.text(), "");
  EXPECT_FALSE(ran);
}

// Page-load rows may come faster than a commit each would take them: the
// writes that wait behind each other in a database's queue go in one
// transaction, in queue order; any other action (a read) closes the run.
class WriteRuns : public Registry {
 protected:
  const std::string file = "Zed-1.ascension-log.sqlite3";
  DatabaseRegistry logs{"sqlite3 log", "opening log db: ", std::string("CREATE TABLE IF NOT EXISTS t(n INTEGER)")};
  // Used by the worker's hook until the process ends.
  std::atomic<int>* commits = new std::atomic<int>(0);
  // Its future can be taken only once, so a test calls holdWorker once, and must set the value
  // before it waits for anything queued on this file.
  std::promise<void> release;

  // The worker counts the commits from now on and waits for release, so that
  // what is queued meanwhile waits behind each other.
  void holdWorker() {
    // The pointer is copied into the lambda, so the hook does not reach into the fixture. share()
    // turns the move-only future into one that can be copied along with the lambda.
    logs.queue(file, [commits = commits, held = release.get_future().share()](sqlite3* db) {
      sqlite3_commit_hook(
          db,
          [](void* c) {
            static_cast<std::atomic<int>*>(c)->fetch_add(1);
            // Zero lets the commit go ahead; any other value would make SQLite roll it back.
            return 0;
          },
          commits);
      held.wait();
    });
  }
  void insert(const std::string& sql) {
    // queueWrite marks the action as one that may share a transaction with its neighbours; plain
    // queue, as used by numbers(), does not.
    logs.queueWrite(file, [sql](sqlite3* db) { dbExec(db, sql); });
  }
  void insert(int n) { insert("INSERT INTO t VALUES (" + std::to_string(n) + ")"); }
  std::string numbers() {
    return run<DbRows>(logs, file, [](sqlite3* db) {
             // The inner query sorts by rowid, so the numbers come in the order they were
             // inserted; coalesce gives an empty text when there are no rows.
             return dbQuery(db, "SELECT coalesce(group_concat(n), '') FROM (SELECT n FROM t ORDER BY rowid)");
           })[0][0]
        .value_or("NULL");
  }
};

TEST_F(WriteRuns, WritesWaitingTogetherAreCommittedTogetherAndAReadClosesTheRun) {
  OutputCapture out;
  holdWorker();
  std::string first, all;
  for (int n = 0; n < 100; ++n) {
    insert(n);
    first += (n ? "," : "") + std::to_string(n);
  }
  // Placed between two groups of writes while the worker is held, so the queue is a hundred
  // writes, this read, then three writes.
  auto [read, readRows] = actionWithResult<DbRows>(
      [](sqlite3* db) { return dbQuery(db, "SELECT group_concat(n) FROM (SELECT n FROM t ORDER BY rowid)"); });
  logs.queue(file, std::move(read));
  for (int n = 100; n < 103; ++n) insert(n);
  release.set_value();
  // The read sees the writes queued before it, and only those.
  EXPECT_EQ(readRows.get()[0][0], first);
  // This has to come before the commits are counted: its own read waits until the last three rows
  // have been written.
  EXPECT_EQ(numbers(), first + ",100,101,102");
  EXPECT_EQ(commits->load(), 2) << "one commit for the hundred rows before the read, one for the three after";
}

TEST_F(WriteRuns, AWriteThatFailsInARunFailsAsItWouldAloneAndTheOthersLand) {
  OutputCapture out;
  holdWorker();
  insert(1);
  insert(2);
  // The table does not exist, so this write fails in the middle of the run; neither 1 and 2 before
  // it nor 4 after it may be lost.
  insert("INSERT INTO missing VALUES (3)");
  insert(4);
  release.set_value();
  EXPECT_EQ(numbers(), "1,2,4");
  auto lines = out.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("database action failed: ", 0) == 0; }),
            1)
      << out.text();
  // A lone write needs no transaction, and the next run starts afresh.
  insert(5);
  EXPECT_EQ(numbers(), "1,2,4,5");
}

TEST_F(Registry, NoStatusMeansNothingIsQueued) {
  auto states = std::make_shared<DatabaseRegistry>("state", "opening state db: ", std::nullopt);
  RefType ref;
  // The status is asked for before a file can be named, so its exception reaches the caller and no
  // database is opened.
  ref.processingstuff.getstatus = [](const RefType&) -> std::string { throw NotLoggedInException(); };
  EXPECT_THROW(makeGetStateDb(states)(ref, [](sqlite3*) {}), NotLoggedInException);
  EXPECT_EQ(states->openCount(), 0u);
}

}  // namespace
}  // namespace brackwen

namespace brackwen {
namespace {

TEST(RegistryFlush, WaitsForWhatWasQueuedUpToItsDeadline) {
  testing_support::TempDir tmp;
  testing_support::ScopedEnv env("BRACKWEN_DIRECTORY", tmp.path());
  DatabaseRegistry reg("state", "opening state db: ", std::nullopt);
  std::atomic<bool> ran{false};
  reg.queue("a.sqlite3", [&](sqlite3*) {
    // The pause makes the check mean something: a flush that returned without waiting would find
    // ran still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ran = true;
  });
  EXPECT_TRUE(reg.flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_TRUE(ran);
  std::promise<void> hold;
  auto held = hold.get_future().share();
  // This action cannot end before hold is set, so the 20 milliseconds run out and flush reports
  // false instead of waiting on.
  reg.queue("a.sqlite3", [held](sqlite3*) { held.wait(); });
  EXPECT_FALSE(reg.flush(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  hold.set_value();
}

}  // namespace
}  // namespace brackwen
