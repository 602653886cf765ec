/*
 * Exercises loading a session's state, changing it and saving it for the next request. A load
 * takes the copy saved in the session record when its key (character, ascension, day and hashed
 * session id) matches the current one, and otherwise reads the tables. Setting a value changes the
 * request's maps and writes the database, while saving puts those maps into the session record.
 * Database writes are queued, so the tests drain them before looking at the file with the sqlite3
 * program.
 */
#include "state/session_state.hpp"

#include <gtest/gtest.h>

#include "support/fake_databases.hpp"
#include "state/state_store.hpp"
#include "util/errors.hpp"
#include "util/output.hpp"
#include "zoz/database.hpp"
#include "zoz/util.hpp"

namespace brackwen {
namespace {

using fakes::FakeDatabases;
using fakes::FakeSession;
using fakes::statusJson;

// The map made from statusJson("Aria", 11, 3). The ascension number is 12, one above the status's
// 11, because it counts the run in progress.
const StateMap kStatusSession{{"ascension number", "12"}, {"character", "Aria"}, {"day", "3"}, {"pwd", "f00dface"}};

class SessionState : public ::testing::Test {
 protected:
  fakes::TempDataDir dir;
  FakeDatabases dbs;

  // A request of the session whose state the pipeline has just loaded.
  RefType loadedRequest(const FakeSession& session) {
    RefType ref = session.ref();
    getStateRef(ref)->set(loadSessionState(ref));
    return ref;
  }

  std::string sql(const std::string& statement) {
    // Finishes queued writes first so that the outside sqlite3 process sees them. The state
    // directory is asked for because a test may run a statement before its first load.
    dbs.drain();
    getDirectory("state");
    return fakes::runProgram({"sqlite3", dir.file("state/character-Aria.state.sqlite3"), statement});
  }
  std::string rows(const std::string& table) {
    return sql("SELECT name, value FROM " + quoteSqlIdentifier(table) + " ORDER BY name");
  }
};

TEST_F(SessionState, TheFirstLoadReadsTheDatabaseAndLaterOnesTheSavedCopy) {
  FakeSession session(dbs, statusJson("Aria", 11, 3));
  OutputCapture out;
  RefType first = session.ref();
  State loaded = loadSessionState(first);
  // The last two lines appear because the session table has no rows yet, so the session map is
  // made from the status instead.
  EXPECT_EQ(out.lines(), (std::vector<std::string>{"loading state from DB...",
                                                   "opening state db: character-Aria.state.sqlite3",
                                                   "DB:Retrieving session data...", "DB:retrieved name=Aria"}));
  EXPECT_EQ(loaded.session, kStatusSession);
  EXPECT_TRUE(loaded.request.empty());

  getStateRef(first)->set(loaded);
  setState(first, "request", "carried", "yes");
  setState(first, "day", "d", "1");
  saveState(first);

  out.clear();
  // No output means that no table was read. The saved copy includes the request map, so carried
  // reaches the next request, although a load from the tables starts that map empty.
  State again = loadSessionState(session.ref());
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(again, *getStateRef(first)->get());
  EXPECT_EQ(again.request, (StateMap{{"carried", "yes"}}));
}

TEST_F(SessionState, AValueSetOnOneRequestIsReadOnTheNext) {
  {
    FakeSession session(dbs, statusJson("Aria", 11, 3));
    RefType ref = loadedRequest(session);
    setState(ref, "character", "c", "1");
    setState(ref, "ascension", "a", "2");
    saveState(ref);
    EXPECT_EQ(getState(loadedRequest(session), "character", "c"), "1");
    setState(ref, "day", "late", "3");  // after the save: in the database only
    EXPECT_EQ(getState(loadedRequest(session), "day", "late"), std::nullopt);
  }
  // A new session record, as after a restart, reads the tables.
  FakeSession restarted(dbs, statusJson("Aria", 11, 3));
  // late was set after the save, so the saved copy lacked it, but it is found here: setState
  // writes to the database without waiting for a save.
  RefType ref = loadedRequest(restarted);
  EXPECT_EQ(getState(ref, "character", "c"), "1");
  EXPECT_EQ(getState(ref, "ascension", "a"), "2");
  EXPECT_EQ(getState(ref, "day", "late"), "3");
  EXPECT_EQ(getStateRef(ref)->get()->session, kStatusSession);
}

TEST_F(SessionState, ANewDayOrAscensionReadsTheTablesAfresh) {
  FakeSession session(dbs, statusJson("Aria", 11, 3));
  RefType ref = loadedRequest(session);
  setState(ref, "day", "d", "day 3");
  setState(ref, "ascension", "a", "asc 12");
  setState(ref, "character", "c", "char");
  saveState(ref);

  OutputCapture out;
  // The key goes from 12, 3 to 12, 4, so the saved copy no longer fits. Day 4's table has no rows,
  // while the ascension and character tables do not depend on the day and keep their values.
  session.setStatus(statusJson("Aria", 11, 4));
  RefType nextDay = loadedRequest(session);
  EXPECT_EQ(out.lines().front(), "loading state from DB...");
  State s = *getStateRef(nextDay)->get();
  EXPECT_TRUE(s.day.empty());
  EXPECT_EQ(s.ascension, (StateMap{{"a", "asc 12"}}));
  EXPECT_EQ(s.character, (StateMap{{"c", "char"}}));
  EXPECT_EQ(s.session.at("day"), "4");

  // A new ascension changes both the day and the ascension tables that are read, to 13 and 1, and
  // neither has rows. Of the three stored maps only the character's carries over.
  session.setStatus(statusJson("Aria", 12, 1));
  s = *getStateRef(loadedRequest(session))->get();
  EXPECT_TRUE(s.day.empty());
  EXPECT_TRUE(s.ascension.empty());
  EXPECT_EQ(s.character, (StateMap{{"c", "char"}}));
  EXPECT_EQ(s.session.at("ascension number"), "13");

  // Back to the first day's key: the saved copy is the new key's, so the tables are read.
  session.setStatus(statusJson("Aria", 11, 3));
  EXPECT_EQ(getState(loadedRequest(session), "day", "d"), "day 3");
}

TEST_F(SessionState, TheSessionTableGivesItsMapOnlyWithACharacterRow) {
  // The session table's name is made of the hashed session id, the character, the ascension and
  // the day, so it ends in _Aria_12_3 here.
  const std::string table = "session_" + md5hex("abc123") + "_Aria_12_3";
  {
    FakeSession session(dbs, statusJson("Aria", 11, 3));
    RefType ref = loadedRequest(session);
    setState(ref, "session", "stray", "row");
  }
  {
    // Rows but no "character": the status map only, and the rows stay.
    FakeSession session(dbs, statusJson("Aria", 11, 3));
    OutputCapture out;
    EXPECT_EQ(getStateRef(loadedRequest(session))->get()->session, kStatusSession);
    EXPECT_TRUE(out.contains("DB:retrieved name=Aria"));
  }
  dbs.drain();
  EXPECT_EQ(fakes::runProgram({"sqlite3", dir.file("state/character-Aria.state.sqlite3"),
                               "SELECT name FROM " + quoteSqlIdentifier(table)}),
            "stray\n");

  // With a character row present the table's map is taken whole: Someone stands instead of Aria,
  // and the day and ascension number from the status are not merged in. The lines about retrieving
  // session data are not printed either.
  sql("INSERT INTO " + quoteSqlIdentifier(table) + " VALUES('character', 'Someone')");
  FakeSession session(dbs, statusJson("Aria", 11, 3));
  OutputCapture out;
  EXPECT_EQ(getStateRef(loadedRequest(session))->get()->session,
            (StateMap{{"character", "Someone"}, {"stray", "row"}}));
  EXPECT_EQ(out.lines(), std::vector<std::string>{"loading state from DB..."});
}

TEST_F(SessionState, AFailingReadFailsTheLoadAndALaterLoadTriesAgain) {
  // A character table without a value column makes the load's SELECT fail.
  sql("CREATE TABLE character(name TEXT PRIMARY KEY)");
  FakeSession session(dbs, statusJson("Aria", 11, 3));
  {
    OutputCapture out;
    EXPECT_THROW(loadSessionState(session.ref()), DbError);
    EXPECT_TRUE(out.contains("db exception: "));
    EXPECT_TRUE(out.contains("\n  for query: SELECT name, value FROM \"character\"\n"));
  }
  // A failed load leaves no saved copy, so the next one goes to the tables again instead of
  // reusing a partial state.
  EXPECT_FALSE(session.sessionData().savedstate->get().has_value());

  sql("DROP TABLE character; CREATE TABLE character(name TEXT, value TEXT)");
  // The query itself works this time; it is the NULL value that is refused, hence UserError rather
  // than DbError.
  sql("INSERT INTO character VALUES('n', NULL)");
  EXPECT_THROW(loadSessionState(session.ref()), UserError);

  sql("DELETE FROM character");
  sql("INSERT INTO character VALUES('n', 'v')");
  EXPECT_EQ(loadSessionState(session.ref()).character, (StateMap{{"n", "v"}}));
}

TEST_F(SessionState, ALoadWithoutStatusOrSessionIdFailsBeforePrinting) {
  FakeSession notLoggedIn(dbs, "<html>login</html>");
  // The status is good here, but the cookie has another name, so there is no session id to build a
  // key from.
  FakeSession noCookie(dbs, statusJson("Aria", 11, 3), std::string("other=1"));
  OutputCapture out;
  EXPECT_ANY_THROW(loadSessionState(notLoggedIn.ref()));
  EXPECT_THROW(loadSessionState(noCookie.ref()), UserError);
  // Status and session id both go into the key, so a load must have them before it prints its
  // first message or opens a database.
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(dbs.opened().empty());
}

TEST_F(SessionState, SavingWithoutStateOrSessionIdDoesNothing) {
  FakeSession session(dbs, statusJson("Aria", 11, 3));
  FakeSession noCookie(dbs, statusJson("Aria", 11, 3), std::nullopt);
  OutputCapture out;
  // The first request has no state, and the second has state but no session id. Either way
  // saveState returns without asking for the status.
  saveState(session.ref());
  saveState(noCookie.ref(State{}));
  EXPECT_EQ(out.text(), "");
  EXPECT_FALSE(session.sessionData().savedstate->get().has_value());
  EXPECT_FALSE(noCookie.sessionData().savedstate->get().has_value());
  EXPECT_EQ(session.statusReads() + noCookie.statusReads(), 0);
}

TEST_F(SessionState, SavingKeepsTheMapsUnderTheKeyTheyWereLoadedWith) {
  FakeSession session(dbs, statusJson("Aria", 11, 3));
  RefType ref = loadedRequest(session);
  setState(ref, "day", "new", "1");
  // The status is not needed: the maps carry their key.
  ref.processingstuff.getstatus = [](const RefType&) -> std::string { throw NotLoggedInException(); };
  OutputCapture out;
  saveState(ref);
  EXPECT_EQ(out.text(), "");
  SavedState saved = session.sessionData().savedstate->get();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->first, (StateKey{"Aria", 12, 3, md5hex("abc123")}));
  EXPECT_EQ(saved->second.day, (StateMap{{"new", "1"}}));
}

TEST_F(SessionState, SavingMapsWithoutAKeyWhenTheStatusCannotBeHadKeepsTheCopy) {
  FakeSession session(dbs, statusJson("Aria", 11, 3));
  // This State did not come from a load and carries no key, so saveState has to ask for the status
  // to make one, and that fails here.
  RefType ref = session.ref(State{});
  ref.processingstuff.getstatus = [](const RefType&) -> std::string { throw NotLoggedInException(); };
  OutputCapture out;
  saveState(ref);
  EXPECT_EQ(out.lines(), std::vector<std::string>{"saveState exception: Not logged in"});
  EXPECT_FALSE(session.sessionData().savedstate->get().has_value());

  // Only the game-server client's failures are caught.
  ref.processingstuff.getstatus = [](const RefType&) -> std::string { throw std::runtime_error("boom"); };
  EXPECT_THROW(saveState(ref), std::runtime_error);
}

TEST_F(SessionState, ThePageThatFirstShowsANewDayOrAscensionCountsInTheOldOnes) {
  FakeSession session(dbs, statusJson("Aria", 11, 3));
  // Adds one to n in both scopes, taking an absent value as 0, and then saves, as a page that
  // keeps counters would.
  auto count = [&](const RefType& ref) {
    for (const char* scope : {"day", "ascension"}) {
      int n = std::stoi(getState(ref, scope, "n").value_or("0"));
      setState(ref, scope, "n", std::to_string(n + 1));
    }
    saveState(ref);
  };
  count(loadedRequest(session));
  RefType page = loadedRequest(session);
  // The page's own status shows the next day, after its state was loaded.
  session.setStatus(statusJson("Aria", 11, 4));
  count(page);
  // The status already says day 4, but the maps were loaded for day 3 and are saved under it. The
  // next load therefore finds a key that does not match and reads day 4's tables. Filed under day
  // 4, the old day's counts would pass for the new day's.
  EXPECT_EQ(session.sessionData().savedstate->get()->first.daysthisrun, 3);

  OutputCapture out;
  RefType nextDay = loadedRequest(session);
  EXPECT_TRUE(out.contains("loading state from DB...")) << "the new day's tables are read";
  EXPECT_EQ(getState(nextDay, "day", "n"), std::nullopt) << "the new day starts from nothing";
  // The ascension's count runs on over the change of day: 1 from the first page and 2 from the
  // page that saw the change.
  EXPECT_EQ(getState(nextDay, "ascension", "n"), "2");
  count(nextDay);

  // Then an ascension, seen first by a page loaded on the old one.
  page = loadedRequest(session);
  session.setStatus(statusJson("Aria", 12, 1));
  count(page);
  RefType nextRun = loadedRequest(session);
  EXPECT_EQ(getState(nextRun, "day", "n"), std::nullopt);
  EXPECT_EQ(getState(nextRun, "ascension", "n"), std::nullopt);
  EXPECT_EQ(getStateRef(nextRun)->get()->session.at("ascension number"), "13");
  count(nextRun);

  // Two counts fall on 12_3, the second from the page that first saw day 4, and two on 12_4, the
  // second from the page that first saw the new run. Ascension 12 collects all four, and the new
  // run has one count in each scope.
  EXPECT_EQ(rows("day_12_3"), "n|2\n");
  EXPECT_EQ(rows("day_12_4"), "n|2\n");
  EXPECT_EQ(rows("ascension_12"), "n|4\n");
  EXPECT_EQ(rows("day_13_1"), "n|1\n");
  EXPECT_EQ(rows("ascension_13"), "n|1\n");
}

TEST_F(SessionState, TheStatusSessionMapCountsTheCurrentAscension) {
  EXPECT_EQ(statusSessionMap(ApiInfo::fromStatusText(statusJson("Aria", 11, 3))), kStatusSession);
}

}  // namespace
}  // namespace brackwen
