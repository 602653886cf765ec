/*
 * Checks the path of a state change: setState and unsetState queue a statement for the character's
 * database and change the request's maps in memory, while loads, saved copies and answers depend
 * on what has been queued or committed. FakeSession supplies the status and cookie that table
 * names are built from, and FakeDatabases runs the statements on one worker thread per database
 * file. HeldWorker blocks such a worker, which lets a test decide what is waiting in the queue at
 * a given moment. Rows are checked with the external sqlite3 program, independently of the code
 * that wrote them.
 */
#include "state/state_store.hpp"

#include <gmock/gmock.h>

#include <future>
#include <thread>

#include "support/fake_databases.hpp"
#include "state/session_state.hpp"
#include "util/errors.hpp"
#include "util/output.hpp"
#include "zoz/after_answer.hpp"
#include "zoz/database.hpp"
#include "zoz/failure_lines.hpp"
#include "zoz/util.hpp"

namespace brackwen {
namespace {

using fakes::FakeDatabases;
using fakes::FakeSession;
using fakes::statusJson;

// The hash covers the cookie's value alone, without "PHPSESSID=", and forms part of the session
// tables' names.
const std::string kSessionId = md5hex("abc123");

// The status text with the name's "NUL" written as a JSON escape of the byte 0.
std::string withNul(std::string status) {
  // The escape goes in after statusJson has run, because statusJson would double its backslash.
  // The text must contain "NUL": otherwise find returns npos and replace throws.
  return status.replace(status.find("NUL"), 3, "\\u0000");
}

class StateStore : public ::testing::Test {
 protected:
  fakes::TempDataDir dir;
  // Declared after dir and so destroyed before it: the workers are joined and the files closed
  // before the directory is removed.
  FakeDatabases dbs;

  // All rows of a table of the character's state database, read with the sqlite3 tool.
  std::string sqliteRows(const std::string& character, const std::string& table) {
    // The sqlite3 tool is another process and sees only committed rows, so everything queued has
    // to run first. It prints a row as "name|value" and a line feed, and nothing for an empty
    // table.
    dbs.drain();
    return fakes::runProgram({"sqlite3", dir.file("state/character-" + character + ".state.sqlite3"),
                              "SELECT name, value FROM " + quoteSqlIdentifier(table) + " ORDER BY name"});
  }
};

TEST_F(StateStore, TableNamesFollowTheStatus) {
  struct Case {
    std::string name;
    Scope scope;
    std::string table;
  };
  // The status counts finished ascensions, so 11 of them put the character in number 12; with day
  // 3 the day table is day_12_3. Quotes and blanks in a name go into the session table's name
  // unchanged.
  const std::vector<Case> cases{
      {"Aria", Scope::Character, "character"},
      {"Aria", Scope::Ascension, "ascension_12"},
      {"Aria", Scope::Day, "day_12_3"},
      {"Aria", Scope::Session, "session_" + kSessionId + "_Aria_12_3"},
      {"Sam \"the\" O'Brien", Scope::Session, "session_" + kSessionId + "_Sam \"the\" O'Brien_12_3"},
  };
  for (const auto& c : cases) {
    FakeSession session(dbs, statusJson(c.name, 11, 3));
    EXPECT_EQ(stateTableName(session.ref(), c.scope), c.table) << c.name << " " << scopeName(c.scope);
  }
  FakeSession session(dbs, statusJson("Aria", 11, 3));
  // The request scope has no table at all, and scope names must match in case.
  EXPECT_THROW(stateTableName(session.ref(), Scope::Request), UserError);
  EXPECT_THROW(stateTableName(session.ref(), "Day"), UserError);
  // Without a cookie only the session scope fails, as the day table's name needs no session id.
  FakeSession noCookie(dbs, statusJson("Aria", 11, 3), std::nullopt);
  EXPECT_EQ(stateTableName(noCookie.ref(), Scope::Day), "day_12_3");
  EXPECT_THROW(stateTableName(noCookie.ref(), Scope::Session), UserError);
}

TEST_F(StateStore, StatementsOfANameWithQuotesAndBlanksHitOneTable) {
  const std::string name = "Sam \"the\" O'Brien";
  FakeSession session(dbs, statusJson(name, 11, 3));
  RefType ref = session.ref(State{});
  setState(ref, "session", "keep", "1");
  setState(ref, "session", "gone", "2");
  setState(ref, "session", "keep", "again");  // one row, second value
  unsetState(ref, "session", "gone");
  // Removing a name that has no row is no error and leaves the other rows alone.
  unsetState(ref, "session", "never there");
  setState(ref, "session", "empty", "");

  const std::string table = "session_" + kSessionId + "_" + name + "_12_3";
  EXPECT_EQ(sqliteRows(name, table), "empty|\nkeep|again\n");

  // The load reads the same table back.
  StateMap read;
  auto done = std::make_shared<std::promise<void>>();
  dbs.queueStateDb("character-" + name + ".state.sqlite3", [&](sqlite3* db) {
    read = readStateTable(db, table);
    done->set_value();
  });
  // Besides waiting for the load, get() orders the two threads: the worker fills the map before
  // set_value, so reading it afterwards is no race.
  done->get_future().get();
  EXPECT_EQ(read, (StateMap{{"empty", ""}, {"keep", "again"}}));
}

TEST_F(StateStore, ChangesAreInMemoryAtOnceAndQueuedForTheirTable) {
  FakeSession session(dbs, statusJson("Aria", 11, 3));
  RefType ref = session.ref(State{});
  for (const char* scope : {"session", "character", "ascension", "day"}) setState(ref, scope, "k", scope);
  // Visible before the database has run anything.
  for (const char* scope : {"session", "character", "ascension", "day"}) EXPECT_EQ(getState(ref, scope, "k"), scope);
  // A missing name gives nullopt, which callers can tell from a stored empty string.
  EXPECT_EQ(getState(ref, "day", "missing"), std::nullopt);

  EXPECT_EQ(sqliteRows("Aria", "character"), "k|character\n");
  EXPECT_EQ(sqliteRows("Aria", "ascension_12"), "k|ascension\n");
  EXPECT_EQ(sqliteRows("Aria", "day_12_3"), "k|day\n");
  EXPECT_EQ(sqliteRows("Aria", "session_" + kSessionId + "_Aria_12_3"), "k|session\n");

  unsetState(ref, "day", "k");
  EXPECT_EQ(getState(ref, "day", "k"), std::nullopt);
  EXPECT_EQ(sqliteRows("Aria", "day_12_3"), "");
}

TEST_F(StateStore, TheRequestScopeStaysInMemory) {
  FakeSession session(dbs, statusJson("Aria", 11, 3));
  RefType ref = session.ref(State{});
  setState(ref, "request", "r", "1");
  setState(ref, Scope::Request, "s", "2");
  unsetState(ref, "request", "s");
  EXPECT_EQ(getStateRef(ref)->get()->request, (StateMap{{"r", "1"}}));
  // No database was opened and the status was never asked for, so this scope also works where
  // neither is available.
  EXPECT_TRUE(dbs.opened().empty());
  EXPECT_EQ(session.statusReads(), 0);
}

TEST_F(StateStore, AFailedChangeChangesNothing) {
  // Both maps start with "k", so a failed unsetState that still removed it would show up as well
  // as a failed setState that replaced it.
  State start;
  start.day["k"] = "old";
  start.session["k"] = "old";

  struct Case {
    std::string what;
    std::string status;
    std::optional<std::string> cookie;
    bool loaded;
    std::string scope;
  };
  const std::vector<Case> cases{
      {"state not loaded", statusJson("Aria", 11, 3), "PHPSESSID=abc123", false, "day"},
      {"scope differing in case", statusJson("Aria", 11, 3), "PHPSESSID=abc123", true, "Day"},
      {"unknown scope", statusJson("Aria", 11, 3), "PHPSESSID=abc123", true, "fight"},
      {"status without a name", "{\"status\":{\"ascensions\":\"1\",\"daysthisrun\":\"1\"}}", "PHPSESSID=abc123", true,
       "day"},
      {"status not JSON", "not logged in", "PHPSESSID=abc123", true, "day"},
      {"session without session id", statusJson("Aria", 11, 3), std::nullopt, true, "session"},
      {"character name holding NUL", withNul(statusJson("ArNULia", 11, 3)), "PHPSESSID=abc123", true, "session"},
      {"character name holding /", statusJson("Ar/ia", 11, 3), "PHPSESSID=abc123", true, "day"},
  };
  for (const auto& c : cases) {
    FakeSession session(dbs, c.status, c.cookie);
    RefType ref = c.loaded ? session.ref(start) : session.ref();
    // The cases fail in different places and with different types, so any exception counts; what
    // matters is the state left behind.
    EXPECT_ANY_THROW(setState(ref, c.scope, "k", "new")) << c.what;
    EXPECT_ANY_THROW(unsetState(ref, c.scope, "k")) << c.what;
    // Compares the whole state, so a change in the wrong scope is noticed too. Where nothing was
    // loaded, it must still be unset.
    EXPECT_EQ(getStateRef(ref)->get(), c.loaded ? std::optional<State>(start) : std::nullopt) << c.what;
  }
  dbs.drain();
  // The failures must come before anything is queued, since queueing would have opened the
  // character's database.
  EXPECT_TRUE(dbs.opened().empty());
}

TEST_F(StateStore, ReadingNeedsLoadedStateAndAKnownScope) {
  FakeSession session(dbs, statusJson("Aria", 11, 3));
  EXPECT_THROW(getState(session.ref(), "day", "k"), UserError);
  EXPECT_THROW(getState(session.ref(State{}), "Day", "k"), UserError);
  // An empty scope name is refused like an unknown one and stands for no default.
  EXPECT_THROW(getState(session.ref(State{}), "", "k"), UserError);
}

TEST_F(StateStore, DroppingFightEntriesKeepsOthersAndTheRows) {
  FakeSession session(dbs, statusJson("Aria", 11, 3));
  RefType ref = session.ref(State{});
  // The prefix includes the dot, so "fight." alone already matches.
  const std::vector<std::string> dropped{"fight.", "fight.round", "fight.x.y"};
  // Near misses of the prefix: no dot, another character where the dot belongs, a capital letter,
  // a match that is not at the start, and a name sorting just after those that begin with "fight".
  const std::vector<std::string> kept{"fight", "fight_round", "Fight.round", "xfight.round", "fighu"};
  for (const auto& n : dropped) setState(ref, "day", n, "v");
  for (const auto& n : kept) setState(ref, "day", n, "v");
  // The same name in another scope, to show that only the day map is swept.
  setState(ref, "session", "fight.round", "v");

  dropFightStateEntries(ref);
  State after = *getStateRef(ref)->get();
  for (const auto& n : dropped) EXPECT_FALSE(after.day.contains(n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(after.day.contains(n)) << n;
  EXPECT_TRUE(after.session.contains("fight.round"));

  // The rows stay; only memory forgets.
  std::string rows = sqliteRows("Aria", "day_12_3");
  for (const auto& n : dropped) EXPECT_NE(rows.find(n + "|v\n"), std::string::npos) << n;

  EXPECT_THROW(dropFightStateEntries(session.ref()), UserError);
}

// Holds the state database's worker until release(), so that the writes queued
// meanwhile reach it together.
class HeldWorker {
 public:
  HeldWorker(const FakeDatabases& dbs, const std::string& file) {
    // A shared_future can be copied along with the action, which a plain future can't. It also
    // keeps the promise's shared state alive, so the worker may still be waking up when this
    // object is gone.
    dbs.queueStateDb(file, [future = release_.get_future().share()](sqlite3*) { future.wait(); });
  }
  // Tests usually release by leaving the block: they queue their writes inside the braces, and the
  // closing brace lets them run.
  ~HeldWorker() { release(); }
  void release() {
    // Setting a promise twice throws, so the flag allows an explicit release() before the
    // destructor's.
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

TEST_F(StateStore, WritesQueuedTogetherLandInCallOrder) {
  FakeSession session(dbs, statusJson("Aria", 11, 3));
  RefType ref = session.ref(State{});
  {
    // Six changes wait together. For x the order 1, removed, 2 must end as 2, and y must end with
    // no row. Running the removals after the insertions, or keeping the first value, would give
    // other rows.
    HeldWorker held(dbs, "character-Aria.state.sqlite3");
    setState(ref, "day", "x", "1");
    unsetState(ref, "day", "x");
    setState(ref, "day", "x", "2");
    setState(ref, "day", "y", "1");
    unsetState(ref, "day", "y");
    setState(ref, "character", "c", "1");
  }
  EXPECT_EQ(sqliteRows("Aria", "day_12_3"), "x|2\n");
  EXPECT_EQ(sqliteRows("Aria", "character"), "c|1\n");
}

TEST_F(StateStore, AFailingWriteAmongOthersLosesOnlyItself) {
  // The sqlite3 tool creates a missing database file but not a missing directory.
  getDirectory("state");
  // The table exists beforehand with a CHECK that refuses the value 'bad', so one chosen write
  // fails inside SQLite while its neighbours are valid.
  fakes::runProgram({"sqlite3", dir.file("state/character-Aria.state.sqlite3"),
                     "CREATE TABLE day_12_3(name TEXT NOT NULL, value TEXT NOT NULL CHECK(value <> 'bad'), "
                     "PRIMARY KEY(name))"});
  FakeSession session(dbs, statusJson("Aria", 11, 3));
  RefType ref = session.ref(State{});
  OutputCapture out;
  {
    HeldWorker held(dbs, "character-Aria.state.sqlite3");
    setState(ref, "day", "a", "good");
    setState(ref, "day", "b", "bad");
    setState(ref, "day", "c", "good");
  }
  // The good writes before and after the failing one are both kept, so the failure neither rolls
  // back nor stops the rest.
  EXPECT_EQ(sqliteRows("Aria", "day_12_3"), "a|good\nc|good\n");
  EXPECT_TRUE(out.contains("db exception: "));
  // Memory keeps every change; the database learns what it could take.
  EXPECT_EQ(getState(ref, "day", "b"), "bad");
}

TEST_F(StateStore, AWriteThatCouldNotBeQueuedIsNotWrittenLater) {
  FakeSession session(dbs, statusJson("Aria", 11, 3));
  RefType ref = session.ref(State{});
  // The copy shares the state cell with ref, so both see the same maps; only its way to the
  // database is replaced.
  RefType failing = ref;
  failing.otherstuff.sessiondata.getstatedb = [](const RefType&, DbAction) {
    throw std::runtime_error("cannot open");
  };
  {
    HeldWorker held(dbs, "character-Aria.state.sqlite3");
    setState(ref, "day", "a", "1");
    // This write throws while "a" is still waiting. It must not travel along when "a" is run, and
    // memory must not show it either.
    EXPECT_THROW(setState(failing, "day", "b", "1"), std::runtime_error);
  }
  EXPECT_EQ(sqliteRows("Aria", "day_12_3"), "a|1\n");
  EXPECT_EQ(getState(ref, "day", "b"), std::nullopt);
}

TEST_F(StateStore, WritesOfTwoSessionsOfOneCharacterLandInQueueOrder) {
  // The cookies differ but the character is the same, so both sessions use one file and one
  // worker, and their writes to the character table meet in one queue.
  FakeSession a(dbs, statusJson("Aria", 11, 3), std::string("PHPSESSID=aaa"));
  FakeSession b(dbs, statusJson("Aria", 11, 3), std::string("PHPSESSID=bbb"));
  RefType ra = a.ref(State{});
  RefType rb = b.ref(State{});
  {
    // x becomes 1, 2 and then 3 from alternating sessions. The removal of y by one session comes
    // before its insertion by the other, so y stays. Grouping the writes by session would change
    // that.
    HeldWorker held(dbs, "character-Aria.state.sqlite3");
    setState(ra, "character", "x", "1");
    setState(rb, "character", "x", "2");
    setState(ra, "character", "x", "3");
    unsetState(rb, "character", "y");
    setState(ra, "character", "y", "a");
  }
  EXPECT_EQ(sqliteRows("Aria", "character"), "x|3\ny|a\n");
}

TEST_F(StateStore, AReadSeesTheWritesQueuedBeforeItAndNoneAfter) {
  FakeSession a(dbs, statusJson("Aria", 11, 3), std::string("PHPSESSID=aaa"));
  FakeSession b(dbs, statusJson("Aria", 11, 3), std::string("PHPSESSID=bbb"));
  RefType ra = a.ref(State{});
  RefType rb = b.ref();
  std::promise<void> readQueued;
  // Reports the moment the load's read has entered the queue. Without that signal "after" could be
  // queued first and the read would rightly return it. The promise can be set once, so the load
  // may queue only one action here.
  rb.otherstuff.sessiondata.getstatedb = [inner = rb.otherstuff.sessiondata.getstatedb, &readQueued](
                                             const RefType& r, DbAction action) {
    inner(r, std::move(action));
    readQueued.set_value();
  };
  std::future<State> read;
  {
    HeldWorker held(dbs, "character-Aria.state.sqlite3");
    setState(ra, "character", "x", "before");
    // The load waits for the held worker and so needs its own thread; on this one it would never
    // reach the release.
    read = std::async(std::launch::async, [&] { return loadSessionState(rb); });
    readQueued.get_future().wait();
    setState(ra, "character", "x", "after");
  }
  EXPECT_EQ(read.get().character, (StateMap{{"x", "before"}}));
  EXPECT_EQ(sqliteRows("Aria", "character"), "x|after\n");
}

TEST_F(StateStore, AChangeGoesToTheTablesOfTheKeyTheMapsWereLoadedWith) {
  FakeSession session(dbs, statusJson("Aria", 11, 3));
  RefType ref = session.ref();
  // Loading stores the key, ascension 12 and day 3, along with the maps.
  getStateRef(ref)->set(loadSessionState(ref));
  // From here the status describes ascension 13, day 1, while the request still holds maps of
  // ascension 12, day 3. The changes below must follow the maps, or old values would leak into the
  // new run's tables.
  session.setStatus(statusJson("Aria", 12, 1));
  setState(ref, "day", "d", "1");
  setState(ref, "ascension", "a", "1");
  setState(ref, "session", "s", "1");
  EXPECT_EQ(getState(ref, "day", "d"), "1");
  EXPECT_EQ(sqliteRows("Aria", "day_12_3"), "d|1\n");
  EXPECT_EQ(sqliteRows("Aria", "ascension_12"), "a|1\n");
  EXPECT_EQ(sqliteRows("Aria", "session_" + kSessionId + "_Aria_12_3"), "s|1\n");
  // No table of ascension 13 may have been created, not even an empty one.
  EXPECT_EQ(fakes::runProgram({"sqlite3", dir.file("state/character-Aria.state.sqlite3"),
                               "SELECT count(*) FROM sqlite_master WHERE name LIKE '%13%'"}),
            "0\n");
}

TEST_F(StateStore, AChangeRacingAReloadUnderANewKeyStaysOutOfTheNewMaps) {
  FakeSession session(dbs, statusJson("Aria", 11, 3));
  RefType ref = session.ref();
  getStateRef(ref)->set(loadSessionState(ref));
  const State day3 = *getStateRef(ref)->get();
  // Only the day differs, so the day and session tables change names while the ascension and
  // character tables keep theirs.
  StateKey nextDay = *day3.key;
  nextDay.daysthisrun = 4;
  // Another thread reloads the request's state for the next day while the change is queued.
  auto racing = [ref, day3, nextDay](std::string scope, std::string name) {
    RefType r = ref;
    // Every call starts from the day-3 state again, because the previous one left the reloaded
    // state in the shared cell.
    getStateRef(r)->set(day3);
    // The real function queues the change first, then the state is swapped for empty maps under
    // the new key. The swap thus falls between queueing and the update in memory, which makes the
    // race happen on every run without a second thread.
    r.otherstuff.sessiondata.getstatedb = [inner = ref.otherstuff.sessiondata.getstatedb, nextDay](
                                              const RefType& q, DbAction action) {
      inner(q, std::move(action));
      State reloaded;
      reloaded.key = nextDay;
      getStateRef(q)->set(reloaded);
    };
    setState(r, scope, name, "v");
    return getState(r, scope, name);
  };
  EXPECT_EQ(racing("day", "d"), std::nullopt) << "the day-3 change is not in day 4's maps";
  // Session tables carry the day in their name too, so this change is also left out of the new
  // maps.
  EXPECT_EQ(racing("session", "s"), std::nullopt);
  EXPECT_EQ(racing("ascension", "a"), "v") << "the same run: the same table";
  EXPECT_EQ(racing("character", "c"), "v");
  // Left out of memory but not lost: the row is in the table of the day it was made for.
  EXPECT_EQ(sqliteRows("Aria", "day_12_3"), "d|v\n");
}

TEST_F(StateStore, ConcurrentChangesAreNotLost) {
  FakeSession session(dbs, statusJson("Aria", 11, 3));
  RefType ref = session.ref(State{});
  // The prefixes keep the two threads' names apart, so 2 times 300 changes must give 600 entries.
  // An update that read the map and put it back in separate steps would drop some.
  auto writer = [&](const std::string& prefix) {
    for (int i = 0; i < 300; ++i) setState(ref, "day", prefix + std::to_string(i), "v");
  };
  std::thread a(writer, "a");
  std::thread b(writer, "b");
  a.join();
  b.join();
  EXPECT_EQ(getStateRef(ref)->get()->day.size(), 600u);
  dbs.drain();
  EXPECT_EQ(fakes::runProgram({"sqlite3", dir.file("state/character-Aria.state.sqlite3"),
                               "SELECT count(*) FROM day_12_3"}),
            "600\n");
}

// ---- what an answer waits for ----

using namespace std::chrono_literals;
using Failures = std::vector<std::string>;

// A request of the session with the AfterAnswer the server gives each one.
RefType answeredRequest(const FakeSession& session, std::optional<State> state = State{}) {
  // With nullopt the request starts without state, for tests that load it themselves; by default
  // it holds loaded, empty maps.
  RefType ref = state ? session.ref(*state) : session.ref();
  ref.otherstuff.afteranswer = AfterAnswer::make(session.logChannel());
  return ref;
}

std::future<Failures> waitingForCommits(const RefType& ref) {
  // The thread takes its own copy of the pointer, so the request may go out of scope while the
  // wait is still running.
  auto later = ref.otherstuff.afteranswer;
  return std::async(std::launch::async, [later] { return later->waitForCommits(); });
}

TEST_F(StateStore, AnAnswerWaitsUntilTheWritesItsRequestMadeOrReadAreCommitted) {
  FakeSession session(dbs, statusJson("Aria", 11, 3));
  RefType writer = answeredRequest(session);
  RefType idle = answeredRequest(session);
  const std::string db = dir.file("state/character-Aria.state.sqlite3");
  std::future<Failures> written, read;
  {
    HeldWorker held(dbs, "character-Aria.state.sqlite3");
    setState(writer, "day", "a", "1");
    setState(writer, "character", "b", "2");
    unsetState(writer, "day", "a");
    setState(writer, "day", "c", "3");
    saveState(writer);
    written = waitingForCommits(writer);
    // The next request takes the saved copy, which holds those values.
    RefType reader = answeredRequest(session, std::nullopt);
    // The worker is still held, so a load that went to the tables would never return. Getting past
    // this line shows that the saved copy was used.
    getStateRef(reader)->set(loadSessionState(reader));
    EXPECT_EQ(getState(reader, "day", "c"), "3");
    read = waitingForCommits(reader);
    // Both waits run during these 100 ms, so the second check needs no time of its own.
    EXPECT_EQ(written.wait_for(100ms), std::future_status::timeout) << "answered before the commit";
    EXPECT_EQ(read.wait_for(0ms), std::future_status::timeout) << "answered before what it read was committed";
    // Called directly on this thread with the worker still held: if it waited for writes of other
    // requests, the test would hang here.
    EXPECT_EQ(idle.otherstuff.afteranswer->waitForCommits(), Failures{}) << "a request that wrote nothing waits for nothing";
  }
  EXPECT_EQ(written.get(), Failures{});
  // On disk the moment the wait ends, without waiting for the queue.
  EXPECT_EQ(fakes::runProgram({"sqlite3", db, "SELECT name, value FROM day_12_3; SELECT name, value FROM character"}),
            "c|3\nb|2\n");
  EXPECT_EQ(read.get(), Failures{});
}

// The database of the character refuses to grow (SQLite's page limit, as a
// full disk does): every write that needs a new page fails with SQLITE_FULL.
void fillUp(const FakeDatabases& dbs, const std::string& file) {
  dbs.queueStateDb(file, [](sqlite3* db) {
    DbRows pages = dbQuery(db, "PRAGMA page_count");
    // SQLite keeps this limit per connection, so it has to be set through the worker's own
    // connection; the sqlite3 tool could not do it. Setting it to the present page count leaves no
    // page to grow into.
    dbQuery(db, "PRAGMA max_page_count = " + *pages.at(0).at(0));
  });
  dbs.drain();
}

TEST_F(StateStore, AWriteThatFailsIsToldToItsRequestDropsTheSavedCopyAndIsPrintedOnce) {
  // A print of the same reason earlier in this process would suppress the line counted below.
  forgetPrintedFailures();
  FakeSession session(dbs, statusJson("Aria", 11, 3));
  {
    // Creates a table with one row and leaves a saved copy, both while the database can still
    // grow.
    RefType first = session.ref();
    getStateRef(first)->set(loadSessionState(first));
    setState(first, "day", "kept", "1");
    saveState(first);
  }
  // The table must be on disk before the page count is taken, or creating it would hit the limit.
  dbs.drain();
  fillUp(dbs, "character-Aria.state.sqlite3");
  OutputCapture out;
  // Larger than several pages at SQLite's usual 4096 bytes, so storing it needs new pages and
  // fails.
  const std::string big(20000, 'x');
  RefType a = answeredRequest(session, std::nullopt);
  getStateRef(a)->set(loadSessionState(a));
  // The writes fail once the request has saved its copy, as in a page's run
  // (the handler drops a copy saved after a failure itself).
  std::promise<void> saved;
  dbs.queueStateDb("character-Aria.state.sqlite3", [held = saved.get_future().share()](sqlite3*) { held.wait(); });
  for (int i = 0; i < 5; ++i) setState(a, "day", "a" + std::to_string(i), big);
  saveState(a);
  saved.set_value();
  Failures failures = a.otherstuff.afteranswer->waitForCommits();
  // Five writes failed for one reason, and the request is told of it once.
  ASSERT_EQ(failures.size(), 1u) << "each reason once";
  EXPECT_THAT(failures[0], ::testing::HasSubstr("database or disk is full"));
  // The saved copy claims values that the tables never took; keeping it would pass them on to
  // later requests.
  EXPECT_FALSE(session.sessionData().savedstate->get().has_value()) << "the next load reads the tables";
  EXPECT_EQ(getState(a, "day", "a0"), big) << "the request's own maps keep the change";

  // Another request, another batch, the same database and reason: told, not printed again.
  RefType b = answeredRequest(session);
  setState(b, "day", "b", big);
  EXPECT_EQ(b.otherstuff.afteranswer->waitForCommits().size(), 1u);
  std::vector<std::string> lines;
  // Both requests failed, yet the captured output must hold a single line with this reason.
  for (const std::string& line : out.lines())
    if (line.find("database or disk is full") != std::string::npos) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u) << out.text();
  EXPECT_TRUE(lines[0].starts_with("db exception: sqlite3 step failed (database or disk is full, code 13)")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(
      " [character-Aria.state.sqlite3; the same failure is printed at most once every 60 s]")) << lines[0];
  // The row written before the limit is untouched, and none of the large values left a trace.
  EXPECT_EQ(sqliteRows("Aria", "day_12_3"), "kept|1\n");
}

}  // namespace
}  // namespace brackwen
