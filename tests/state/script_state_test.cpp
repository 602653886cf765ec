/*
 * Checks the state calls that scripts make by stateset name, on a session backed by fake databases
 * and a temporary data directory. A stateset name picks one of the maps in the request's state,
 * and an accepted write also reaches the character's SQLite file. Refused calls must leave both
 * alone. Chat values take another road, a text file per character that needs no loaded state.
 */
#include "state/script_state.hpp"

#include <gtest/gtest.h>

#include "state/state_store.hpp"
#include "support/fake_databases.hpp"
#include "util/errors.hpp"
#include "util/output.hpp"

namespace brackwen {
namespace {

using fakes::FakeDatabases;
using fakes::FakeSession;
using fakes::statusJson;

class ScriptState : public ::testing::Test {
 protected:
  fakes::TempDataDir dir;
  FakeDatabases dbs;
  // The status reports 11 and 3, yet the day table below is day_12_3: the ascension being played
  // is one more than the number in the status.
  FakeSession session{dbs, statusJson("Aria", 11, 3)};

  // Turns a call's exception into its text so that a table of cases can compare messages. A call
  // that throws nothing gives "(no failure)", which matches none of the expected messages.
  template <class F>
  std::string failure(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no failure)";
  }
};

TEST_F(ScriptState, FailuresCarryTheirMessagesAndChangeNothing) {
  State start;
  start.character["c"] = "1";
  RefType unloaded = session.ref();
  RefType ref = session.ref(start);
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  // The "nonsense" case gets the availability message, so loaded state is checked before the
  // stateset name. Names are matched with case, as "Day" is refused. The quote in a"b stays bare
  // in the availability message but is escaped in the stateset one.
  const std::vector<Case> cases{
      {[&] { getScriptState(unloaded, "day", "a\"b"); },
       "user error (Error: Trying to get state \"a\"b\" before state is available.)"},
      {[&] { getScriptState(unloaded, "nonsense", "n"); },
       "user error (Error: Trying to get state \"n\" before state is available.)"},
      {[&] { setScriptState(unloaded, "character", "n", "v"); },
       "user error (Error: Trying to set state \"n\" before state is available.)"},
      {[&] { getScriptState(ref, "request", "n"); }, "user error (cannot read stateset \"request\")"},
      {[&] { getScriptState(ref, "a\"b", "n"); }, "user error (cannot read stateset \"a\\\"b\")"},
      {[&] { getScriptState(ref, "Day", "n"); }, "user error (cannot read stateset \"Day\")"},
      {[&] { setScriptState(ref, "character", "c", "2"); }, "user error (cannot write to stateset \"character\")"},
      {[&] { setScriptState(ref, "request", "c", "2"); }, "user error (cannot write to stateset \"request\")"},
      {[&] { setScriptState(ref, "character", "c", ""); }, "user error (cannot write to stateset \"character\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.call), c.message);
  EXPECT_EQ(getStateRef(ref)->get(), start);
  EXPECT_EQ(getStateRef(unloaded)->get(), std::nullopt);
  // A refused write must be turned away before a database is opened.
  EXPECT_TRUE(dbs.opened().empty());
}

TEST_F(ScriptState, StatesetsMapOntoTheScopes) {
  RefType ref = session.ref(State{});
  setScriptState(ref, "fight", "round", "3");
  setScriptState(ref, "day", "d", "1");
  setScriptState(ref, "ascension", "a", "2");
  setScriptState(ref, "session", "s", "4");
  State s = *getStateRef(ref)->get();
  // The fight stateset has no map of its own: round is kept in the day map as fight.round, so it
  // can be read through either stateset and shares the day's table.
  EXPECT_EQ(s.day, (StateMap{{"d", "1"}, {"fight.round", "3"}}));
  EXPECT_EQ(s.ascension, (StateMap{{"a", "2"}}));
  EXPECT_EQ(s.session, (StateMap{{"s", "4"}}));
  EXPECT_EQ(getScriptState(ref, "fight", "round"), "3");
  EXPECT_EQ(getScriptState(ref, "day", "fight.round"), "3");
  EXPECT_EQ(getScriptState(ref, "fight", "missing"), "");

  // Scripts may read the character map but not write it, so the value is put straight into memory
  // here.
  getStateRef(ref)->modify([](std::optional<State>& st) { st->character["c"] = "read"; });
  EXPECT_EQ(getScriptState(ref, "character", "c"), "read");

  // An empty value removes the entry, in memory and in the table.
  setScriptState(ref, "day", "d", "");
  EXPECT_FALSE(getStateRef(ref)->get()->day.contains("d"));
  EXPECT_EQ(getScriptState(ref, "day", "d"), "");
  // The sqlite3 program reads the file from outside, so pending writes have to be finished first.
  dbs.drain();
  EXPECT_EQ(fakes::runProgram({"sqlite3", dir.file("state/character-Aria.state.sqlite3"),
                               "SELECT name, value FROM day_12_3"}),
            "fight.round|3\n");
}

TEST_F(ScriptState, ChatStateLivesInTheCharactersFile) {
  RefType ref = session.ref();  // the chat road has no loaded state
  {
    OutputCapture out;
    EXPECT_EQ(getChatState(ref, "channel"), "");
    EXPECT_EQ(out.lines(), std::vector<std::string>{"State file chat-Aria.state does not already exist."});
  }
  setChatState(ref, "channel", "clan");
  // Unlike in the statesets, an empty chat value stays as an entry: the file below still lists
  // muted.
  setChatState(ref, "muted", "");
  EXPECT_EQ(getChatState(ref, "channel"), "clan");
  EXPECT_EQ(getChatState(ref, "muted"), "");
  EXPECT_EQ(fakes::readFileText(dir.file("state/chat-Aria.state")),
            "fromList [(\"channel\",\"clan\"),(\"muted\",\"\")]\n");

  // The character's name becomes part of a file name, where a slash would start a new directory,
  // so both calls must refuse it.
  FakeSession slashed(dbs, statusJson("Ar/ia", 11, 3));
  EXPECT_THROW(getChatState(slashed.ref(), "channel"), UserError);
  EXPECT_THROW(setChatState(slashed.ref(), "channel", "x"), UserError);
  EXPECT_FALSE(fakes::fileExists(dir.file("state/chat-Ar")));
}

}  // namespace
}  // namespace brackwen
