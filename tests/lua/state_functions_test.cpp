/*
 * Checks the functions through which scripts read and write the session, fight, day and ascension
 * state, the chat state and player ids. Most tests build a request, load its state, run a script
 * that calls the functions, and then look at the result in memory, in the SQLite tables or in the
 * chat file. State set by a script lives in the request until saveState hands it on to the next
 * request of the session. A second FakeSession on the same databases stands for a restart and sees
 * only what the tables hold. Chat functions work on a file of their own and need no loaded state.
 */
#include "lua/state_functions.hpp"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "lua_test_support.hpp"
#include "state/session_state.hpp"
#include "support/fake_databases.hpp"
#include "util/output.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen::lua::testing {
namespace {

using fakes::FakeDatabases;
using fakes::FakeSession;
using fakes::statusJson;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Scripts run against a session of the character Aria (11 finished
// ascensions, day 3) in a temporary data directory that is also the working
// directory, with state databases of their own.
class StateFunctions : public ::testing::Test {
 protected:
  fakes::TempDataDir dir;
  FakeDatabases dbs;
  // Declared after dbs because it is built from it, and members are constructed in the order of
  // their declaration. With 11 ascensions finished the character is in its 12th, so the tables of
  // day 3 end in _12_3.
  FakeSession session{dbs, statusJson("Aria", 11, 3)};

  void SetUp() override { std::filesystem::create_directories("scripts"); }

  // A request of the session with its state loaded, as the pipeline sets it up.
  RefType loaded(const FakeSession& s) {
    RefType ref = s.ref();
    // Without this step the state functions treat the request as having no state, and
    // can_read_state() answers "no".
    getStateRef(ref)->set(loadSessionState(ref));
    return ref;
  }
  RefType loaded() { return loaded(session); }

  RunResult run(const RefType& ref, const std::string& code, const std::string& type = "process") {
    // Each run overwrites the same file. The type passed on decides which state functions the
    // script can see.
    writeFile("scripts/test.lua", code);
    return run_lua_code(type, "scripts/test.lua", ref, {{"params", "[]"}});
  }
  // The single text returned by a run that must succeed.
  std::string text(const RefType& ref, const std::string& code, const std::string& type = "process") {
    RunResult r = run(ref, code, type);
    if (auto* f = failureOf(r)) {
      ADD_FAILURE() << "script failed: " << f->message;
      return {};
    }
    const ScriptValues& v = *valueOf(r);
    // An empty first entry is a result that was not text, such as nil, and must not be
    // dereferenced.
    if (v.size() != 1 || !v[0]) {
      ADD_FAILURE() << "expected one text, got " << v.size() << " values";
      return {};
    }
    return *v[0];
  }
  // "true <result>" or "false <message>" of one protected call in a script.
  std::string outcome(const RefType& ref, const std::string& call, const std::string& type = "process") {
    // Strings are put in brackets so that they can be told from other results: "true [1.5]" is a
    // string, "true 2.5" a number and "true nil" no value. Errors raised as strings get the
    // brackets as well.
    return text(ref,
                "local ok, r = pcall(function() return " + call + " end)\n"
                "return tostring(ok) .. ' ' .. (type(r) == 'string' and ('[' .. r .. ']') or tostring(r))",
                type);
  }

  std::string sql(const std::string& statement) {
    // Draining comes first, because the rows are then read from the character's file by a separate
    // sqlite3 process.
    dbs.drain();
    return fakes::runProgram({"sqlite3", dir.file("state/character-Aria.state.sqlite3"), statement});
  }

  // The labels of lua-log.txt, without their duration.
  std::vector<std::string> luaLogLabels() {
    // The log actions have to run before the file is read.
    session.runLogActions();
    std::vector<std::string> out;
    // The first 13 characters are cut off. A shorter line is kept whole, since substr throws when
    // its start lies beyond the end.
    for (const auto& line : fileLines("lua-log.txt")) out.push_back(line.size() >= 13 ? line.substr(13) : line);
    return out;
  }
};

TEST_F(StateFunctions, EachScriptTypeGetsItsStateFunctions) {
  const std::pair<const char*, const char*> cases[] = {
      {"automate", "can_read_state get_state set_state"},
      {"intercept", "can_read_state get_state set_state"},
      {"printer", "can_read_state get_state reset_fight_state"},
      {"process", "can_read_state get_state reset_fight_state set_state"},
      {"whenever", "can_read_state get_character_name get_chat_state get_player_id set_chat_state"},
  };
  // The names are tried in alphabetical order, so the joined list can be compared directly with
  // the expected one. The functions are callable userdata, so a check for type "function" would
  // find none of them.
  const std::string listPresent =
      "local names = {}\n"
      "for _, n in ipairs({'can_read_state', 'get_character_name', 'get_chat_state', 'get_player_id',\n"
      "                    'get_state', 'reset_fight_state', 'set_chat_state', 'set_state'}) do\n"
      "  if type(_G[n]) == 'userdata' then names[#names + 1] = n end\n"
      "end\n"
      "return table.concat(names, ' ')";
  // No state is loaded here: which functions are present depends on the script type alone.
  RefType ref = session.ref();
  for (const auto& [type, expected] : cases) EXPECT_EQ(text(ref, listPresent, type), expected) << type;

  OutputCapture out;
  // A function that a type does not offer is simply a nil global, so calling it fails as a
  // misspelt name would.
  RunResult r = run(loaded(), "set_state('day', 'a', 'b')", "printer");
  ASSERT_NE(failureOf(r), nullptr);
  EXPECT_THAT(failureOf(r)->message, ::testing::HasSubstr("attempt to call global 'set_state' (a nil value)"));
}

TEST_F(StateFunctions, ArgumentsAndResultsCrossAsTexts) {
  RefType ref = loaded();
  struct Case {
    const char* call;
    const char* outcome;
  };
  // The calls share one request and build on each other: 7 and 1.5 are stored as "7" and "1.5",
  // then read back with '7', and Lua's own coercion makes "1.5" + 1 into 2.5. A name never set
  // reads as a string, not nil. The setters return one nil, which select('#') counts as 1, and not
  // an empty result list.
  const Case cases[] = {
      {"can_read_state()", "true [yes]"},
      // Numbers are taken in their Lua string form, results come back as strings.
      {"set_state('day', 7, 1.5)", "true nil"},
      {"get_state('day', '7')", "true [1.5]"},
      {"get_state('day', 7) + 1", "true 2.5"},
      {"type(get_state('day', 'missing'))", "true [string]"},
      {"select('#', set_state('fight', 'n', 'v'))", "true 1"},
      {"get_state('fight', 'n', 'ignored extra')", "true [v]"},
      {"select('#', reset_fight_state())", "true 1"},
      {"reset_fight_state()", "true nil"},
      {"set_state('day', 'x')", "false [string expected, got no value]"},
      {"set_state('day', 'x', nil)", "false [string expected, got nil]"},
      {"get_state('day', {})", "false [string expected, got table]"},
      {"get_state(true, 'x')", "false [string expected, got boolean]"},
  };
  OutputCapture out;
  for (const auto& c : cases) EXPECT_EQ(outcome(ref, c.call), c.outcome) << c.call;
  EXPECT_EQ(out.text(), "");
  // Only the first entry is left: the fight entry was removed by the reset, and the rejected calls
  // added nothing.
  EXPECT_EQ(getStateRef(ref)->get()->day, (StateMap{{"7", "1.5"}}));

  // Texts are bytes: a NUL and bytes beyond ASCII pass unchanged both ways.
  EXPECT_EQ(text(ref, "set_state('day', 'k\\0\\255', 'caf\\195\\169\\0end') return get_state('day', 'k\\0\\255')"),
            std::string("caf\xc3\xa9\0end", 9));
  // The lengths 3 and 9 are given because both texts contain a NUL. The é takes two bytes, so the
  // count is 3 + 2 + 1 + 3.
  EXPECT_EQ(getStateRef(ref)->get()->day.at(std::string("k\0\xff", 3)), std::string("caf\xc3\xa9\0end", 9));
}

TEST_F(StateFunctions, FailuresReachTheScriptWithTheirTextsAndChangeNothing) {
  RefType unloaded = session.ref();
  State start;
  // Gives the character stateset something to read, and something that a refused write must leave
  // unchanged.
  start.character["c"] = "1";
  RefType ref = session.ref(start);
  struct Case {
    const RefType* ref;
    const char* call;
    const char* outcome;
  };
  // The character stateset can be read but not written, request can be neither, and names are
  // case-sensitive, so "Day" is unknown. An empty value, which removes an entry elsewhere, is
  // refused in the same way.
  const Case cases[] = {
      {&unloaded, "can_read_state()", "true [no]"},
      // The name stands unescaped; the state check comes before the stateset check.
      {&unloaded, "get_state('day', 'a\"b')",
       "false [user error (Error: Trying to get state \"a\"b\" before state is available.)]"},
      {&unloaded, "get_state('nonsense', 'n')",
       "false [user error (Error: Trying to get state \"n\" before state is available.)]"},
      {&unloaded, "set_state('character', 'n', 'v')",
       "false [user error (Error: Trying to set state \"n\" before state is available.)]"},
      {&unloaded, "set_state('day', 'n', '')",
       "false [user error (Error: Trying to set state \"n\" before state is available.)]"},
      {&unloaded, "reset_fight_state()", "false [user error (dropFightStateEntries: the state is not loaded)]"},
      // The stateset stands quoted, with its escapes.
      {&ref, "get_state('request', 'n')", "false [user error (cannot read stateset \"request\")]"},
      {&ref, "get_state('a\"b\\n', 'n')", "false [user error (cannot read stateset \"a\\\"b\\n\")]"},
      {&ref, "get_state('Day', 'n')", "false [user error (cannot read stateset \"Day\")]"},
      {&ref, "get_state('character', 'c')", "true [1]"},
      {&ref, "set_state('character', 'c', '2')", "false [user error (cannot write to stateset \"character\")]"},
      {&ref, "set_state('character', 'c', '')", "false [user error (cannot write to stateset \"character\")]"},
      {&ref, "set_state('request', 'c', '2')", "false [user error (cannot write to stateset \"request\")]"},
      {&ref, "set_state('', 'c', '2')", "false [user error (cannot write to stateset \"\")]"},
  };
  OutputCapture out;
  for (const auto& c : cases) EXPECT_EQ(outcome(*c.ref, c.call), c.outcome) << c.call;
  EXPECT_EQ(out.text(), "") << "typed functions print nothing";
  EXPECT_EQ(getStateRef(unloaded)->get(), std::nullopt);
  // The whole state is compared, so a write that changed some other entry would show up too.
  EXPECT_EQ(getStateRef(ref)->get(), start);
  // The refusals come before any database is opened.
  EXPECT_TRUE(dbs.opened().empty());

  // Uncaught, the failure ends the run with the same text.
  RunResult r = run(ref, "set_state('character', 'c', '2')", "automate");
  ASSERT_NE(failureOf(r), nullptr);
  // Unlike an error raised with error('boom'), the text carries no script name and line in front.
  // The traceback still names the function that was called.
  EXPECT_EQ(failureOf(r)->message,
            "error running code (scripts/test.lua):\nuser error (cannot write to stateset \"character\")");
  EXPECT_THAT(failureOf(r)->traceback, ::testing::HasSubstr("in function 'set_state'"));
}

TEST_F(StateFunctions, AValueSetByOneRunIsReadByTheNext) {
  RefType first = loaded();
  // Writes to each of the four writable statesets. Setting 'gone' to the empty string takes the
  // entry away again, and its row with it, as the table check further down shows.
  text(first,
       "set_state('day', 'd', 'day value')\n"
       "set_state('ascension', 'a', 'asc value')\n"
       "set_state('session', 's', 'session value')\n"
       "set_state('fight', 'round', '4')\n"
       "set_state('day', 'gone', 'soon')\n"
       "set_state('day', 'gone', '')\n"
       "set_state('day', 'bytes', 'caf\\195\\169 \"q\" \\\\\\0end')\n"
       "return 'ok'");
  // Must come before the next loaded(), which takes its state from what was saved here.
  saveState(first);

  // 'round' is read twice, as fight/round and as day/fight.round, because the fight stateset is
  // the part of the day map whose names start with "fight.".
  const std::string readAll =
      "local parts = {}\n"
      "for _, p in ipairs({{'day', 'd'}, {'ascension', 'a'}, {'session', 's'}, {'fight', 'round'},\n"
      "                    {'day', 'fight.round'}, {'day', 'gone'}, {'day', 'bytes'}, {'session', 'character'}}) do\n"
      "  parts[#parts + 1] = get_state(p[1], p[2])\n"
      "end\n"
      "return table.concat(parts, '|')";
  // The NUL is added separately, since the text built from the first literal would otherwise end
  // there.
  const std::string bytes = std::string("caf\xc3\xa9 \"q\" \\") + '\0' + "end";
  // The next request of the session reads the saved copy.
  EXPECT_EQ(text(loaded(), readAll, "printer"), "day value|asc value|session value|4|4||" + bytes + "|Aria");
  // A new session record (as after a restart) reads the tables. A session table
  // without a "character" row gives the session map made from the status, so
  // the script's session entry is not among them; its row stays.
  FakeSession restarted(dbs, statusJson("Aria", 11, 3));
  // The third field is empty now, while the day, ascension and fight values came back from the
  // tables.
  EXPECT_EQ(text(loaded(restarted), readAll, "intercept"), "day value|asc value||4|4||" + bytes + "|Aria");
  // The values are printed in hex so that the NUL is visible, as the 00 before 656E64 ("end"), and
  // cannot cut the output short. No row is left for 'gone'.
  EXPECT_EQ(sql("SELECT name, hex(value) FROM day_12_3 ORDER BY name"),
            "bytes|636166C3A920227122205C00656E64\nd|6461792076616C7565\nfight.round|34\n");
  // The session table's name combines the session id from the cookie, the character's name, the
  // ascension and the day.
  EXPECT_EQ(sql("SELECT name, value FROM \"session_" + *getSessionId(session.ref().otherstuff.connection.cookie) +
                "_Aria_12_3\""),
            "s|session value\n");
}

TEST_F(StateFunctions, ResetFightStateClearsTheFightEntriesInMemoryOnly) {
  RefType ref = loaded();
  // Only names that start with exactly "fight." are cleared. That covers "fight.round" and also
  // "fight.", which is what the empty name in the fight stateset becomes. "fight" without the dot,
  // "fightx", "Fight.x" and "x.fight.y" fail the match in one way each and stay.
  EXPECT_EQ(text(ref,
                 "set_state('fight', 'round', '3')\n"
                 "set_state('fight', '', 'the prefix alone')\n"
                 "set_state('day', 'fight', 'no dot')\n"
                 "set_state('day', 'fightx', 'other character')\n"
                 "set_state('day', 'Fight.x', 'other case')\n"
                 "set_state('day', 'x.fight.y', 'further in')\n"
                 "reset_fight_state()\n"
                 "return get_state('fight', 'round') .. '|' .. get_state('day', 'fight.') .. '|' ..\n"
                 "       get_state('day', 'fight')"),
            "||no dot");
  EXPECT_EQ(getStateRef(ref)->get()->day, (StateMap{{"Fight.x", "other case"},
                                                    {"fight", "no dot"},
                                                    {"fightx", "other character"},
                                                    {"x.fight.y", "further in"}}));
  // The rows stay, and come back when the day table is read again.
  EXPECT_EQ(sql("SELECT name FROM day_12_3 ORDER BY name"), "Fight.x\nfight\nfight.\nfight.round\nfightx\nx.fight.y\n");
  FakeSession restarted(dbs, statusJson("Aria", 11, 3));
  // The reset left the row in place, so a new session record reads the old round 3 again.
  EXPECT_EQ(text(loaded(restarted), "return get_state('fight', 'round')", "printer"), "3");
}

TEST_F(StateFunctions, ChatStateIsKeptInTheCharactersFile) {
  RefType ref = session.ref();  // the chat road loads no state
  const std::string file = dir.file("state/chat-Aria.state");
  {
    // The capture covers only the first read. A missing file counts as an empty map, so the value
    // is "" and a single notice is printed.
    OutputCapture out;
    EXPECT_EQ(text(ref, "return get_character_name() .. ':' .. get_chat_state('channel')", "whenever"), "Aria:");
    EXPECT_THAT(out.lines(), ElementsAre("State file chat-Aria.state does not already exist."));
  }
  EXPECT_EQ(text(ref,
                 "set_chat_state('channel', 'clan')\n"
                 "set_chat_state('muted', '')\n"
                 "set_chat_state('q', 'say \"hi\"\\n')\n"
                 "return tostring(set_chat_state('channel', 'trade'))",
                 "whenever"),
            "nil");
  // The file holds one map in sorted order, with quotes and newlines escaped. The later 'trade'
  // replaced 'clan'. 'muted' is kept with its empty value, whereas set_state would have removed
  // the entry.
  EXPECT_EQ(fakes::readFileText(file),
            "fromList [(\"channel\",\"trade\"),(\"muted\",\"\"),(\"q\",\"say \\\"hi\\\"\\n\")]\n");

  // A new file's ordinary mode: 0644 less the umask.
  mode_t mask = umask(0);
  // umask can be read only by setting it, so the call above returns the old mask and this one puts
  // it back before another file is created.
  umask(mask);
  // With a mask of 022 this is 0644, and with 077 it is 0600.
  const mode_t ordinary = 0644 & ~mask;
  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, ordinary);
  // Reads the old values before writing, in a run of its own, so they come from the file. A name
  // that was never set reads as "", just like the empty 'muted'.
  EXPECT_EQ(text(ref,
                 "local before = get_chat_state('channel') .. '/' .. get_chat_state('muted') .. '/' ..\n"
                 "               get_chat_state('q') .. '/' .. get_chat_state('never set')\n"
                 "set_chat_state('channel', 'clan')\n"
                 "return before",
                 "whenever"),
            "trade//say \"hi\"\n/");
  struct stat after {};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  // Writing in place would keep the inode. A different number means that a newly created file was
  // put under the old name, which is why its mode is checked again below.
  EXPECT_NE(after.st_ino, before.st_ino) << "a new file took the name";
  EXPECT_EQ(after.st_mode & 0777, ordinary);
  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("state"))) files.insert(e.path().filename());
  EXPECT_EQ(files, std::set<std::string>{"chat-Aria.state"}) << "no temporary file is left behind";

  // The state functions write no Lua-log line of their own: only each run's opening line.
  auto labels = luaLogLabels();
  // One line for each of the three scripts run above, although together they call the chat
  // functions many times.
  ASSERT_EQ(labels.size(), 3u);
  for (const auto& l : labels) EXPECT_THAT(l, StartsWith("run_lua_code:scripts/test.lua ["));
}

TEST_F(StateFunctions, ChatStateFailuresLeaveTheFileAlone) {
  const std::string file = dir.file("state/chat-Aria.state");
  // The second newline is the fault: a file written by set_chat_state ends in just one. Such a
  // file is neither read nor overwritten, so what it holds is not lost.
  writeFile(file, "fromList [(\"a\",\"1\")]\n\n");
  RefType ref = session.ref();
  // The slash would turn the file name into a path below a directory "chat-Ar". Reads and writes
  // both refuse it.
  FakeSession slashed(dbs, statusJson("Ar/ia", 11, 3));
  RefType slashedRef = slashed.ref();
  OutputCapture out;
  for (const char* call : {"get_chat_state('a')", "set_chat_state('a', '2')"}) {
    EXPECT_EQ(outcome(ref, call, "whenever"),
              "false [user error (state file \"chat-Aria.state\" does not hold one name/value map)]")
        << call;
    EXPECT_EQ(outcome(slashedRef, call, "whenever"), "false [user error (refusing the file name \"chat-Ar/ia.state\")]")
        << call;
  }
  // The notice printed for a missing file does not appear for these failures.
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(fakes::readFileText(file), "fromList [(\"a\",\"1\")]\n\n");
  EXPECT_FALSE(fakes::fileExists(dir.file("state/chat-Ar")));
  // The name is refused only for building a file name; a script can still ask for it.
  EXPECT_EQ(outcome(slashedRef, "get_character_name()", "whenever"), "true [Ar/ia]");
}

TEST_F(StateFunctions, PlayerIdIsTheOneLinkedPlayerOrMinusOne) {
  auto linkTo = [](const std::string& id) { return "<a target=mainpane href=\"showplayer.php?who=" + id + "\">x</a>"; };
  // One answer per request, in order: a page with one player link, one with two, one with none,
  // and finally the login page.
  std::vector<std::pair<std::string, std::string>> answers{
      {"/submitnewchat.php", "<b>" + linkTo("12345") + "</b>"},
      {"/submitnewchat.php", linkTo("1") + linkTo("2")},
      {"/submitnewchat.php", "Unknown player"},
      {"/login.php", ""},
  };
  std::vector<std::string> asked;
  RefType ref = session.ref();
  // Takes the place of the network. The lambda refers to the local vectors, so ref must not be
  // used for fetching after they are gone.
  ref.processingstuff.rawfetch = [&](const RefType&, const Uri& uri, const OptParams&) {
    // The request is recorded first, and its number minus one then picks the answer. A fifth
    // request would make at() throw.
    asked.push_back(vt::show(uri));
    auto [path, page] = answers.at(asked.size() - 1);
    // The result carries its own address, which can differ from the one asked for. That is how the
    // last answer shows that the request ended at the login page.
    return util::Waiting<FetchResult>::ofValue(FetchResult{page, mkuri(path), {}});
  };
  OutputCapture out;
  // Only a single linked player counts as found: "12345" comes back as a string, while two links
  // and no link both give -1.
  EXPECT_EQ(text(ref,
                 "local a, b, c = get_player_id('Some Body'), get_player_id('Twin'), get_player_id(7)\n"
                 "return type(a) .. ' ' .. a .. ' ' .. b .. ' ' .. c",
                 "whenever"),
            "string 12345 -1 -1");
  // Landing on the login page raises an error, so a script can tell a lost login from a player who
  // was not found.
  EXPECT_EQ(outcome(ref, "get_player_id('x')", "whenever"), "false [Not logged in]");
  ASSERT_EQ(asked.size(), 4u);
  // Spaces in the name are sent as "+", and the number 7 is taken in its string form.
  EXPECT_EQ(asked[0], "/submitnewchat.php?pwd=f00dface&graf=/whois+Some+Body");
  EXPECT_EQ(asked[2], "/submitnewchat.php?pwd=f00dface&graf=/whois+7");
}

}  // namespace
}  // namespace brackwen::lua::testing
