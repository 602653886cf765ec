/*
 * Checks how detailed logs are found, read and boiled down to a summary of turns. The fixture
 * tests write lines with detailedLogLine, the page-load log's own writer, store them plain or
 * compressed in a temporary directory, and compare the HTML of customLogsPage. The other tests
 * enter lower down, at the line reader, the time reader, the parser of one line or the summary of
 * ready-made entries. Reading also writes diagnostics, so a test that compares them must create
 * its OutputCapture before the call. Most expected texts are exact, down to order and spacing.
 */
#include "state/log_viewer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "state/page_log.hpp"
#include "support/bzip2_data.hpp"
#include "support/fake_databases.hpp"
#include "util/errors.hpp"
#include "util/output.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {
namespace {

using namespace std::chrono;
using testing_support::bzip2;
using Lines = std::vector<std::string>;

// The link has no leading slash, while the zone table prints it as /adventure.php?snarfblat=15.
// This constant and kTime must stay above kFiveLines and kFiveDiagnostics, whose initialisers use
// them, because globals in one file are initialised from top to bottom.
const std::string kMisty = R"({"name":"Misty Glade","link":"adventure.php?snarfblat=15"})";
// The written form of summerMorning(): 07:05:07 plus 7200 seconds gives 09:05:07, and 123400
// microseconds print as .1234 without the trailing zeros. Change the two together, or the expected
// diagnostics no longer match.
const std::string kTime = "2011-06-01 09:05:07.1234 CEST";

DateTime summerMorning() {
  WallTime t = sys_days{year{2011} / 6 / 1} + hours{7} + minutes{5} + seconds{7} + microseconds{123400};
  return DateTime{t, 7200, "CEST"};
}

// Both arguments go into the JSON unquoted. A caller can therefore pass a number (7), a string
// with its own quotes ("7"), a fraction or an object, and must supply valid JSON unless a failure
// is wanted.
std::string statusText(const std::string& turnsJson, const std::string& lastadvJson = kMisty) {
  return R"({"status":{"name":"Alpha","turnsthisrun":)" + turnsJson + R"(,"lastadv":)" + lastadvJson + "}}";
}

// A detailed-log line as the page-load log writes it.
std::string logLine(const std::string& turnsJson, const std::string& requested, OptParams params = std::nullopt,
                    const std::string& lastadvJson = kMisty, const std::string& pageText = "<p class=\"x\">page</p>") {
  // The fields are given by position: time, status before and after, state before and after,
  // session id, requested URL, parameters, retrieved URL, page text. The summary tests vary only
  // the first status, the requested URL, the parameters and the page text.
  LogItem item{summerMorning(), statusText(turnsJson, lastadvJson), "{}", std::nullopt, std::nullopt,
               "0123456789abcdef", mkuri(requested), std::move(params), mkuri("https://game.test/x.php"), pageText};
  return detailedLogLine(item);
}

// Ends the last line with a line feed too, so two joined blocks can be put one after the other
// without merging lines.
std::string joined(const Lines& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The turns and the URL come in their shown form, such as "Just 10" or "Nothing", and are not
// wrapped here. The time is fixed, so only lines stamped with kTime can match.
std::string diagnostic(int line, const std::string& turns, const std::string& requested) {
  return "(" + std::to_string(line) + "," + turns + "," + requested + ",Just " + kTime + ")";
}

// Five page loads at turns 10, 10, 11, 11 and 12 in one zone.
const Lines kFiveLines{logLine("10", "/main.php"), logLine("10", "/adventure.php?snarfblat=15"),
                       logLine("11", "/fight.php"), logLine("11", "/adventure.php?snarfblat=15"),
                       logLine("12", "/main.php")};
// The order is part of the check: one diagnostic for each line as it is read, then the number of
// entries, then the zone table. All five lines name the same zone, so it takes one row, and the
// Hidden City row closes the table.
const Lines kFiveDiagnostics{diagnostic(1, "Just 10", "Just /main.php"),
                             diagnostic(2, "Just 10", "Just /adventure.php?snarfblat=15"),
                             diagnostic(3, "Just 11", "Just /fight.php"),
                             diagnostic(4, "Just 11", "Just /adventure.php?snarfblat=15"),
                             diagnostic(5, "Just 12", "Just /main.php"),
                             "parsed length OK: 5",
                             "lastadvstuff:",
                             "  (/adventure.php?snarfblat=15,\"Misty Glade\")",
                             "  (/hiddencity.php,\"The Hidden City\")"};

// A new fixture object is made for each test, so no log file carries over from one test to the
// next.
class LogViewer : public ::testing::Test {
 protected:
  fakes::TempDataDir dir;

  // Kept as a function of the temporary directory, and it only builds the path. A test that needs
  // the directory to exist must call put or create it.
  std::string logDir() { return dir.file("logs/detailed"); }
  // Creates the directory first because opening an ofstream does not. Binary mode keeps compressed
  // bytes and line feeds unchanged on platforms that translate them. The temporary stream closes
  // at the end of the statement, so the file is complete before a page is asked for.
  void put(const std::string& name, const std::string& content) {
    std::filesystem::create_directories(logDir());
    std::ofstream(logDir() + "/" + name, std::ios::binary) << content;
  }
};

// ---- the list page ----

TEST_F(LogViewer, ListsEachCharactersLogsNewestFirstWithCompressedOnesSmall) {
  // Empty files are enough, since the list is built from file names alone. The numbers 12 and 9
  // show that newest first means by value: in descending text order 9 would come before 12.
  put("Alpha-12-detailed.txt", "");
  put("Alpha-9-detailed.txt.bz2", "");
  put("Beta-3-detailed.txt", "");
  put("notes.txt", "");
  EXPECT_EQ(customLogsPage(std::nullopt),
            "<html><table>\n"
            "<tr><td>Alpha</td><td><a href=\"custom-logs?which=Alpha-12\">12</a>, "
            "<small><a href=\"custom-logs?which=Alpha-9\">9</a></small></td></tr>\n"
            "<tr><td>Beta</td><td><a href=\"custom-logs?which=Beta-3\">3</a></td></tr>\n"
            "</table></html>");
}

TEST_F(LogViewer, AnEmptyOrMissingDirectoryListsNothing) {
  EXPECT_EQ(customLogsPage(std::nullopt), "<html><table>\n</table></html>");
  // Has to follow the page request above, because nothing in this test creates the directory
  // itself.
  EXPECT_TRUE(std::filesystem::is_directory(logDir())) << "the directory is made when missing";
}

TEST_F(LogViewer, ListRecognisesLogNamesSortsByBytesAndEncodesLinkNames) {
  // The name ends at the last hyphen before the number, so a-b-7 belongs to a-b. Names are left
  // out when the number is missing (Alpha--), the name is missing (-4), the dot is another
  // character (detailedXtxt) or anything follows .bz2 (.part).
  for (const char* name : {"alice-1-detailed.txt", "Zed-2-detailed.txt", "a-b-7-detailed.txt", "Gil-007-detailed.txt",
                           "Gil-10-detailed.txt.bz2", "Gil-10-detailed.txt", "Alpha-3-detailedXtxt",
                           "Alpha-3-detailed.txt.bz2.part", "Alpha--detailed.txt", "-4-detailed.txt",
                           "Mr X.Y-4-detailed.txt", "Big-123456789012345678901234567890-detailed.txt"})
    put(name, "");
  std::string page = customLogsPage(std::nullopt);
  // The plain and compressed logs of Gil 10 keep the directory's order between them.
  bool plainFirst = page.find("<a href=\"custom-logs?which=Gil-10\">10</a>, <small>") != std::string::npos;
  // Directory iteration has no specified order, and two logs with the same number are not ordered
  // any further. The expected text is therefore chosen from what the page shows, and either order
  // passes as long as the compressed one is small and Gil 7 comes last.
  std::string gil10 = plainFirst ? "<a href=\"custom-logs?which=Gil-10\">10</a>, <small><a "
                                   "href=\"custom-logs?which=Gil-10\">10</a></small>"
                                 : "<small><a href=\"custom-logs?which=Gil-10\">10</a></small>, <a "
                                   "href=\"custom-logs?which=Gil-10\">10</a>";
  // Rows sort by byte value: capitals come before small letters, and a-b comes before alice
  // because a hyphen is lower than l. The number 007 is shown as 7, and the 30-digit number keeps
  // all its digits, so it cannot pass through a built-in integer.
  EXPECT_EQ(page,
            "<html><table>\n"
            "<tr><td>Big</td><td><a href=\"custom-logs?which=Big-123456789012345678901234567890\">"
            "123456789012345678901234567890</a></td></tr>\n"
            "<tr><td>Gil</td><td>" + gil10 + ", <a href=\"custom-logs?which=Gil-7\">7</a></td></tr>\n"
            "<tr><td>Mr X.Y</td><td><a href=\"custom-logs?which=Mr%20X%2EY-4\">4</a></td></tr>\n"
            "<tr><td>Zed</td><td><a href=\"custom-logs?which=Zed-2\">2</a></td></tr>\n"
            "<tr><td>a-b</td><td><a href=\"custom-logs?which=a-b-7\">7</a></td></tr>\n"
            "<tr><td>alice</td><td><a href=\"custom-logs?which=alice-1\">1</a></td></tr>\n"
            "</table></html>");
}

TEST_F(LogViewer, NamesAndSummaryLinesShowAsTextNotMarkup) {
  // A name is written in two ways in one row: escaped for HTML as the visible text, and
  // percent-encoded inside the link, where & becomes %26. Escaping it for only one of the two
  // places would fail here.
  put("<b>Al&Co<b>-5-detailed.txt", "");
  EXPECT_EQ(customLogsPage(std::nullopt),
            "<html><table>\n"
            "<tr><td>&lt;b&gt;Al&amp;Co&lt;b&gt;</td><td><a "
            "href=\"custom-logs?which=%3Cb%3EAl%26Co%3Cb%3E-5\">5</a></td></tr>\n"
            "</table></html>");
  // What a zone's name or a request carries reaches the summary as it was sent.
  const std::string zone = R"({"name":"<script>x()</script> & Co","link":"adventure.php?snarfblat=15"})";
  Lines lines;
  // The braces for the parameters make an empty optional, not an empty list. Three turns are
  // needed because the last is dropped: 10 and 11 remain and print as 11 and 12.
  for (const char* turns : {"10", "11", "12"}) lines.push_back(logLine(turns, "/adventure.php?snarfblat=15", {}, zone));
  put("Alpha-12-detailed.txt", joined(lines));
  OutputCapture out;
  EXPECT_EQ(customLogsPage(std::string("Alpha-12")),
            "<html><pre>[11-12] &lt;script&gt;x()&lt;/script&gt; &amp; Co</pre></html>");
}

TEST(LogViewerNames, PercentEncodingKeepsOnlyTheUnreservedBytes) {
  EXPECT_EQ(percentEncodeName("Alpha-12_x~"), "Alpha-12_x~");
  // The explicit length of 10 keeps the NUL and the byte after it, which a string built from the
  // bare literal would lose. A dot is encoded as well, although URI syntax counts it as
  // unreserved.
  EXPECT_EQ(percentEncodeName(std::string("a b.c/%+\0\xe9", 10)), "a%20b%2Ec%2F%25%2B%00%E9");
}

// ---- the summary page ----

TEST_F(LogViewer, FiveEntriesOverThreeTurnsGiveOneRunWithItsDiagnostics) {
  put("Alpha-12-detailed.txt", joined(kFiveLines));
  OutputCapture out;
  // Turn 10 is represented by its adventure page, and so is turn 11, since fight.php does not
  // count. Turn 12 is the last and is dropped. Each printed turn is one higher than the logged
  // one, so 10 to 11 becomes [11-12].
  EXPECT_EQ(customLogsPage(std::string("Alpha-12")), "<html><pre>[11-12] Misty Glade</pre></html>");
  EXPECT_EQ(out.lines(), kFiveDiagnostics);
}

TEST_F(LogViewer, TheCompressedLogIsReadWhenBothArePresent) {
  // The plain log has different content on purpose. Were it read instead, the summary would show
  // turn 2 with /main.php and the diagnostics would differ as well.
  put("Alpha-12-detailed.txt", joined({logLine("1", "/main.php"), logLine("2", "/main.php")}));
  put("Alpha-12-detailed.txt.bz2", bzip2(joined(kFiveLines)));
  OutputCapture out;
  EXPECT_EQ(customLogsPage(std::string("Alpha-12")), "<html><pre>[11-12] Misty Glade</pre></html>");
  EXPECT_EQ(out.lines(), kFiveDiagnostics);
}

TEST_F(LogViewer, ConcatenatedBzip2StreamsReadAsOneLog) {
  // The end of the first stream is not the end of the log: stopping there would leave only turns
  // 10 and 11, and with 11 dropped as the last one the run would shrink to a single turn.
  put("Alpha-12-detailed.txt.bz2", bzip2(joined({kFiveLines[0], kFiveLines[1], kFiveLines[2]})) +
                                       bzip2(joined({kFiveLines[3], kFiveLines[4]})));
  OutputCapture out;
  EXPECT_EQ(customLogsPage(std::string("Alpha-12")), "<html><pre>[11-12] Misty Glade</pre></html>");
}

TEST_F(LogViewer, ALogThatCannotBeReadFailsTheRequest) {
  std::string good = bzip2(joined(kFiveLines));
  put("Cut-1-detailed.txt.bz2", good.substr(0, good.size() / 2));
  put("Junk-1-detailed.txt.bz2", "this is not bzip2 data");
  // A compressed file of no bytes counts as cut off, not as an empty log. An empty text given to
  // summarizeDetailedLog, by contrast, is a valid log without entries.
  put("Empty-1-detailed.txt.bz2", "");
  // After a complete stream the reader expects another one or the end of the file, so stray bytes
  // are an error and not ignored.
  put("Tail-1-detailed.txt.bz2", good + "trailing");
  // A directory may bear the name of a log, so existence alone is not enough to open it.
  std::filesystem::create_directories(logDir() + "/Dir-1-detailed.txt");
  struct Case {
    std::string which;
    std::string failure;
  };
  const std::vector<Case> cases{
      {"Nobody-1", "custom-logs: no detailed log named \"Nobody-1\""},
      {"Cut-1", "ends in the middle of its bzip2 data"},
      {"Junk-1", "is not valid bzip2 data"},
      {"Empty-1", "ends in the middle of its bzip2 data"},
      {"Tail-1", "is not valid bzip2 data"},
      {"Dir-1", "is not a regular file"},
  };
  OutputCapture out;
  for (const auto& c : cases) {
    try {
      // The page is not used, only the exception matters. Reaching the next line means the request
      // was answered, which is the failure being tested for.
      customLogsPage(c.which);
      ADD_FAILURE() << c.which << " gave a page";
    } catch (const UserError& e) {
      // Looks only for the telling part of the message, unlike the tests that compare it whole.
      EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << c.which << ": " << e.what();
    }
  }
}

TEST_F(LogViewer, ANameWithASlashOrNulNamesNoLog) {
  // A log the name would reach if it were used as a path.
  std::ofstream(dir.file("logs/secret-detailed.txt")) << joined(kFiveLines);
  put("ok-detailed.txt", joined(kFiveLines));
  // The length of 4 keeps the NUL inside the second name. The first name, joined to the log
  // directory, would lead to the file written above, so a readable log does exist for it to reach.
  for (const std::string& which : {std::string("../secret"), std::string("ok\0x", 4), std::string("/etc/passwd")}) {
    try {
      customLogsPage(which);
      ADD_FAILURE() << which << " gave a page";
    } catch (const UserError& e) {
      // The wording is the same as for a log that does not exist, so the answer does not tell a
      // refused name from an unknown one. vt::show puts the name in quotes and writes the NUL as
      // an escape.
      EXPECT_EQ(std::string(e.what()), "user error (custom-logs: no detailed log named " + vt::show(which) + ")");
    }
  }
}

// ---- reading lines ----

TEST(LogLines, AreCutAtLineFeedsAndBoundedInLength) {
  struct Case {
    std::string text;
    Lines lines;
  };
  const std::string longLine(600000, 'x');  // spans several reads
  // A line feed ends a line and does not begin another: "a\n" gives one line, "\n" gives one empty
  // line and an empty text gives none. A last line without a line feed still counts.
  const std::vector<Case> cases{
      {"", {}},          {"a", {"a"}},         {"a\n", {"a"}},        {"a\nb", {"a", "b"}},
      {"\n", {""}},      {"a\n\nb\n", {"a", "", "b"}}, {longLine + "\nz", {longLine, "z"}},
  };
  for (const auto& c : cases) {
    TextLineReader reader(c.text);
    Lines got;
    // next fills the string and returns false once no line is left, so empty lines do not stop the
    // loop.
    for (std::string line; reader.next(line);) got.push_back(line);
    EXPECT_EQ(got, c.lines) << vt::show(c.text.substr(0, 20));
  }

  // The bound counts bytes without the line feed: "12345" fits a bound of 5, and "123456" does
  // not. The error carries the number of the offending line, 3, after two good reads.
  TextLineReader bounded("1234\n12345\n123456\n", 5);
  std::string line;
  EXPECT_TRUE(bounded.next(line));
  EXPECT_TRUE(bounded.next(line));
  EXPECT_EQ(line, "12345");
  try {
    bounded.next(line);
    ADD_FAILURE() << "a line over the bound was read";
  } catch (const UserError& e) {
    EXPECT_EQ(std::string(e.what()), "user error (custom-logs: line 3 of the log is longer than 5 bytes)");
  }
}

TEST(LogLines, TheTimeReadsBackAsItWasWritten) {
  // These texts are already in the written form, so they must come back unchanged. They cover a
  // zone name, offsets of both signs, a half-hour offset, a leap day and a fraction of one
  // microsecond.
  for (const char* text : {"2011-06-01 09:05:07.1234 CEST", "2011-06-01 09:05:07 UTC", "2024-02-29 23:59:59.5 -0330",
                           "1999-12-31 00:00:00.000001 +0100"})
    EXPECT_EQ(vt::show(readLogTime(text)), std::string("Just ") + text);
  // Reading accepts more than writing produces: leading spaces are skipped, and .1200 comes back
  // as .12.
  EXPECT_EQ(vt::show(readLogTime("  2011-06-01 09:05:07.1200 CEST")), "Just 2011-06-01 09:05:07.12 CEST");
  // Refused are a trailing space, a day or an hour that does not exist, a dot without digits, a
  // missing zone, a two-digit year and plain text. The whole text has to match, not just its
  // start.
  for (const char* text : {"2011-06-01 09:05:07.1234 CEST ", "2011-02-30 09:05:07 UTC", "2011-06-01 24:00:00 UTC",
                           "2011-06-01 09:05:07.", "2011-06-01 09:05:07", "11-06-01 09:05:07 UTC", "x"})
    EXPECT_FALSE(readLogTime(text)) << text;
}

// ---- what a line gives: an entry, none, or a failure of the summary ----

TEST(LogSummary, EachLineGivesAnEntryNoneOrAFailure) {
  const std::string time = "(\"time\",\"" + kTime + "\")";
  auto pairs = [&](const std::string& rest) { return "[" + time + "," + rest + "]"; };
  // The JSON is shown twice because the log holds it that way: once as the value's own written
  // form, and again as the string inside the pair. Shown only once, it would be an unreadable
  // status value.
  auto status = [](const std::string& json) { return "(\"status\"," + vt::show(vt::show(json)) + ")"; };
  const std::string rest =
      "(\"requested url\",\"/main.php\"),(\"parameters\",\"Nothing\"),(\"retrieved url\",\"/main.php\"),"
      "(\"page text\",\"\\\"page\\\"\")";
  // Entry and NoEntry both write one diagnostic; Fails throws and writes none. NoEntry lets the
  // summary go on to the next line, whereas Fails ends it.
  enum Outcome { Entry, NoEntry, Fails };
  struct Case {
    std::string name;
    std::string line;
    Outcome outcome;
    std::string diagnosticTurns = "Just 7";
  };
  const std::string fightText = "(\"page text\",\"\\\"no|in a fight\\\"\")";
  const std::string noLastadv = R"({"status":{"turnsthisrun":7}})";
  // The cases show what is needed when. The turns are read whenever the status value reads, so a
  // bad number fails even during a fight. The zone is needed only for a line that gives an entry,
  // so a missing lastadv is harmless in a fight or without page text. Numbers count by value: 7.0
  // and 0.7e1 are both 7, but 7.5 fails. Nesting too deep fails the line, but inside the page text
  // it only costs the entry.
  const std::vector<Case> cases{
      {"whole line", pairs(status(statusText("7")) + "," + rest), Entry},
      {"turns as a string", pairs(status(statusText("\"7\"")) + "," + rest), Entry},
      {"turns as 7.0", pairs(status(statusText("7.0")) + "," + rest), Entry},
      {"turns as 0.7e1", pairs(status(statusText("0.7e1")) + "," + rest), Entry},
      {"no page text", pairs(status(noLastadv) + ",(\"requested url\",\"/main.php\")"), NoEntry},
      {"in a fight without lastadv", pairs(status(noLastadv) + "," + fightText), NoEntry},
      {"no status", pairs(rest), NoEntry, "Nothing"},
      {"unreadable status value", pairs("(\"status\",\"{}\")," + rest), NoEntry, "Nothing"},
      // The first pair of a key counts: here one that does not read.
      {"parameters that do not read", pairs(status(statusText("7")) + ",(\"parameters\",\"Just [\")," + rest),
       NoEntry},
      {"status not an object", pairs(status("[1]") + "," + fightText), Fails},
      {"status not JSON", pairs(status("{nope") + "," + rest), Fails},
      {"no status member", pairs(status(R"({"turnsthisrun":7})") + "," + fightText), Fails},
      {"turns missing", pairs(status(R"({"status":{}})") + "," + fightText), Fails},
      {"turns a fraction", pairs(status(statusText("7.5")) + "," + fightText), Fails},
      {"turns a word", pairs(status(statusText("\"seven\"")) + "," + fightText), Fails},
      {"entry without lastadv", pairs(status(noLastadv) + "," + rest), Fails},
      {"lastadv name a number", pairs(status(statusText("7", R"({"name":1,"link":"x"})")) + "," + rest), Fails},
      {"not a list of pairs", "[(\"time\",1)]", Fails},
      {"an empty line", "", Fails},
      {"a carriage return", pairs(rest) + "\r", Fails},
      {"nested too deeply", "[" + std::string(100000, '(') + "\"a\",\"b\"" + std::string(100000, ')') + "]", Fails},
      {"a page text nested too deeply",
       pairs(status(statusText("7")) + ",(\"page text\",\"" + std::string(100000, '(') + "\\\"x\\\"" +
             std::string(100000, ')') + "\")," + rest),
       NoEntry},
  };
  for (const auto& c : cases) {
    OutputCapture out;
    if (c.outcome == Fails) {
      EXPECT_THROW(parseLogEntryLine(3, c.line), UserError) << c.name;
      EXPECT_EQ(out.text(), "") << c.name << ": a failing line writes no diagnostic";
      continue;
    }
    // Declared outside the macro so that the result survives it. The assertion ends the whole test
    // on an exception, because the checks below would have no result to look at.
    std::optional<LogEntry> entry;
    ASSERT_NO_THROW(entry = parseLogEntryLine(3, c.line)) << c.name;
    EXPECT_EQ(entry.has_value(), c.outcome == Entry) << c.name;
    // Derived from the line's own text: when the key is absent, the diagnostic shows Nothing in
    // place of the URL.
    std::string requested = c.line.find("requested url") != std::string::npos ? "Just /main.php" : "Nothing";
    EXPECT_EQ(out.lines(), Lines{diagnostic(3, c.diagnosticTurns, requested)}) << c.name;
  }
}

TEST(LogSummary, ALineWithoutAnyKnownKeyGivesNothingAndAnEmptyLogStillWritesTheTable) {
  OutputCapture out;
  // An unknown key is not an error. The line still gets its diagnostic, with Nothing in each
  // place, but adds no entry to the count.
  EXPECT_EQ(summarizeDetailedLog("[(\"other\",\"x\")]\n"), Lines{});
  EXPECT_EQ(out.lines(), (Lines{"(1,Nothing,Nothing,Nothing)", "parsed length OK: 0", "lastadvstuff:",
                                "  (/hiddencity.php,\"The Hidden City\")"}));
  // Drops the output of the first call, so the next comparison covers the empty log alone, which
  // has no diagnostic lines.
  out.clear();
  EXPECT_EQ(summarizeDetailedLog(""), Lines{});
  EXPECT_EQ(out.lines(), (Lines{"parsed length OK: 0", "lastadvstuff:", "  (/hiddencity.php,\"The Hidden City\")"}));
}

TEST(LogSummary, AFailingLineStopsTheSummaryAfterTheDiagnosticsBeforeIt) {
  OutputCapture out;
  // The blank line in the middle is what fails. The good line after it is never reached, and
  // neither the count nor the zone table is written.
  EXPECT_THROW(summarizeDetailedLog(kFiveLines[0] + "\n\n" + kFiveLines[1] + "\n"), UserError);
  EXPECT_EQ(out.lines(), Lines{kFiveDiagnostics[0]});
}

TEST(LogSummary, ABadZoneLinkFailsOnceEveryLineIsRead) {
  OutputCapture out;
  std::string bad = logLine("1", "/main.php", std::nullopt, R"({"name":"Bad","link":"a b"})");
  try {
    summarizeDetailedLog(bad + "\n" + kFiveLines[1] + "\n");
    ADD_FAILURE() << "a link that is no URI reference was taken";
  } catch (const UserError& e) {
    EXPECT_EQ(std::string(e.what()), "user error (custom-logs: the zone link \"a b\" is not a URI reference)");
  }
  // Fixes the moment of the failure: both diagnostics and the count are out, but not the heading
  // of the zone table. Links are therefore checked after all lines are read and before the table
  // is written.
  EXPECT_EQ(out.lines(), (Lines{diagnostic(1, "Just 1", "Just /main.php"), kFiveDiagnostics[1], "parsed length OK: 2"}));
}

TEST(LogSummary, InAFightLinesWriteTheirDiagnosticAndGiveNoEntry) {
  OutputCapture out;
  // The third line has no zone at all, which would fail if it were taken for an entry. It passes
  // because its page text marks it as in a fight.
  Lines lines{logLine("4", "/adventure.php?snarfblat=15"), logLine("5", "/adventure.php?snarfblat=15"),
              logLine("6", "/adventure.php?snarfblat=99", std::nullopt, "{}", "no|in a fight"),
              logLine("6", "/main.php")};
  EXPECT_EQ(summarizeDetailedLog(joined(lines)), Lines{"[5-6] Misty Glade"});
  EXPECT_EQ(out.lines()[2], diagnostic(3, "Just 6", "Just /adventure.php?snarfblat=99"));
  // Four lines give four diagnostics but only three entries, so the count stands at index 4 and
  // says 3.
  EXPECT_EQ(out.lines()[4], "parsed length OK: 3");
}

TEST(LogSummary, TurnNumbersOfAnySizeArePrintedExactly) {
  struct Case {
    std::vector<std::string> turns;  // "turnsthisrun" of three lines in one zone, as JSON
    std::string line;                // the summary (the last line's turn is dropped)
    std::string firstDiagnostic;
  };
  // One is added to each turn, here across the limits of 64-bit integers: 9223372036854775807
  // becomes 9223372036854775808. Spaces and leading zeros in a string are dropped. For turns
  // -9223372036854775809 and -2 the range ends in -1, hence the double hyphen. The value
  // 1.00000000000000000001e20 is whole and keeps its last digit, which a double would lose.
  // Diagnostics put negative numbers in parentheses.
  const std::vector<Case> cases{
      {{"9223372036854775806", "9223372036854775807", "9223372036854775808"},
       "[9223372036854775807-9223372036854775808] Misty Glade", "Just 9223372036854775806"},
      {{"99999999999999999999", "\"100000000000000000000\"", "0"},
       "[100000000000000000000-100000000000000000001] Misty Glade", "Just 99999999999999999999"},
      {{"\" -000123456789012345678901234\"", "-1", "5"}, "[-123456789012345678901233-0] Misty Glade",
       "Just (-123456789012345678901234)"},
      {{"-9223372036854775809", "-2", "5"}, "[-9223372036854775808--1] Misty Glade", "Just (-9223372036854775809)"},
      {{"1e19", "1.00000000000000000001e20", "0"}, "[10000000000000000001-100000000000000000002] Misty Glade",
       "Just 10000000000000000000"},
  };
  for (const auto& c : cases) {
    Lines lines;
    for (const auto& t : c.turns) lines.push_back(logLine(t, "/adventure.php?snarfblat=15"));
    OutputCapture out;
    EXPECT_EQ(summarizeDetailedLog(joined(lines)), Lines{c.line}) << c.turns[0];
    EXPECT_EQ(out.lines().at(0), diagnostic(1, c.firstDiagnostic, "Just /adventure.php?snarfblat=15")) << c.turns[0];
  }
  // A short number with many zeros to come is refused, not written out.
  try {
    OutputCapture out;
    summarizeDetailedLog(logLine("1e1000000", "/main.php") + "\n");
    ADD_FAILURE();
  } catch (const UserError& e) {
    // The number is quoted as it was sent, not expanded. message() gives the bare text, while
    // what() in the other tests wraps it in "user error (...)".
    EXPECT_EQ(e.message(), "custom-logs: line 1 of the log has a \"turnsthisrun\" whose digits are too many to write out: 1e1000000");
  }
  // The sum is worked out on decimal digits, so the awkward steps are checked one by one: -1 loses
  // its sign, -10 loses a digit and 199 carries twice.
  EXPECT_EQ((WholeNumber{"-1"}).plusOne(), "0");
  EXPECT_EQ((WholeNumber{"-10"}).plusOne(), "-9");
  EXPECT_EQ((WholeNumber{"199"}).plusOne(), "200");
}

// ---- the summary proper ----

LogEntry entry(int64_t turns, const std::string& requested, OptParams params = std::nullopt,
               const std::string& zoneName = "Misty Glade", const std::string& link = "adventure.php?snarfblat=15") {
  // The retrieved URL is the same for all entries, so no expected line can depend on it.
  return LogEntry{WholeNumber::of(turns), mkuri(requested), std::move(params), mkuri("/x.php"), {zoneName, link}};
}

TEST(LogSummary, TurnsArePlacedByTheirCountedPage) {
  using E = std::vector<LogEntry>;
  // The rules behind the cases: neighbouring entries with equal turns form one turn, its latest
  // counted page stands for it, a turn without one disappears, the last turn is dropped, and
  // neighbouring turns with the same label join into a run.
  struct Case {
    std::string name;
    E entries;
    Lines lines;
  };
  const std::string inv = "/inventory.php?which=2";
  // In the first case turns 5 and 7 count, 6 has only a fight and 8 is dropped, so the run prints
  // as [6-8]. The separated turns 3, 4, 3 make one run that starts and ends at 3, printed as
  // [4-4], whereas a run of a single turn prints one number. An adventure page matches by its
  // number and other pages by path, and an unmatched page shows its URL and parameters.
  const std::vector<Case> cases{
      {"an uncounted-only turn does not split a run",
       E{entry(5, "/adventure.php?snarfblat=15"), entry(6, "/fight.php"), entry(7, "/adventure.php?snarfblat=15"),
         entry(8, "/main.php")},
       Lines{"[6-8] Misty Glade"}},
      {"main.php has no zone",
       E{entry(20, "/main.php"), entry(21, "/main.php")},
       Lines{"[21] /main.php ???    Nothing -- ???"}},
      {"a run of labels",
       E{entry(1, inv), entry(2, inv), entry(3, "/main.php", Params{{"a", "1"}}), entry(4, "/x.php")},
       Lines{"[2-3] /inventory.php?which=2 ???    Nothing -- ???",
             "[4] /main.php ???    Just [(\"a\",\"1\")] -- ???"}},
      {"form parameters carry the adventure number",
       E{entry(1, "/adventure.php", Params{{"snarfblat", "15"}}), entry(2, "/main.php")},
       Lines{"[2] Misty Glade"}},
      {"another number is no match",
       E{entry(1, "/adventure.php?snarfblat=16"), entry(2, "/main.php")},
       Lines{"[2] /adventure.php?snarfblat=16 ???    Nothing -- ???"}},
      {"a zone without a number never matches",
       E{entry(1, "/adventure.php?snarfblat=3", std::nullopt, "Nowhere", "adventure.php"), entry(2, "/main.php")},
       Lines{"[2] /adventure.php?snarfblat=3 ???    Nothing -- ???"}},
      {"adv stands in for a missing snarfblat; text may follow a number",
       E{entry(1, "/adventure.php?adv=15x"), entry(2, "/adventure.php?snarfblat=x&adv=15"), entry(3, "/main.php")},
       Lines{"[2] Misty Glade", "[3] /adventure.php?snarfblat=x&adv=15 ???    Nothing -- ???"}},
      {"a fraction is no number",
       E{entry(1, "/adventure.php?snarfblat=15.5"), entry(2, "/main.php")},
       Lines{"[2] /adventure.php?snarfblat=15.5 ???    Nothing -- ???"}},
      {"other paths match by path alone, the first row winning",
       E{entry(1, "/town.php?x=1", std::nullopt, "Town", "town.php?place=a"),
         entry(2, "/town.php?y=2", std::nullopt, "Town again", "/town.php"), entry(3, "/main.php")},
       Lines{"[2-3] Town"}},
      {"a latest counted entry stands for its turn",
       E{entry(1, "/adventure.php?snarfblat=15"), entry(1, "/main.php"), entry(1, "/charpane.php"),
         entry(2, "/main.php")},
       Lines{"[2] /main.php ???    Nothing -- ???"}},
      {"equal turns apart are separate turns",
       E{entry(3, "/adventure.php?snarfblat=15"), entry(4, "/adventure.php?snarfblat=15"),
         entry(3, "/adventure.php?snarfblat=15"), entry(9, "/main.php")},
       Lines{"[4-4] Misty Glade"}},
      {"every entry at one turn", E{entry(1, "/adventure.php?snarfblat=15"), entry(1, "/main.php")}, Lines{}},
      {"no entries", E{}, Lines{}},
  };
  for (const auto& c : cases) {
    // The summary writes the zone table as a side effect. The capture keeps it out of the test
    // output, and it is not compared here.
    OutputCapture out;
    EXPECT_EQ(summarizeLogEntries(c.entries), c.lines) << c.name;
  }
}

TEST(LogSummary, TheZoneTableKeepsFirstOccurrencesAndEndsWithTheHiddenCity) {
  OutputCapture out;
  // Duplicates are judged by resolved link and name together: the first two entries are the same
  // row with and without a slash, while another name on the same link keeps its own row. The fixed
  // last row is added even when the log already has it, so the Hidden City appears twice.
  summarizeLogEntries({entry(1, "/a.php", std::nullopt, "Glade", "adventure.php?snarfblat=15"),
                       entry(1, "/a.php", std::nullopt, "Glade", "/adventure.php?snarfblat=15"),
                       entry(1, "/a.php", std::nullopt, "Other name", "adventure.php?snarfblat=15"),
                       entry(1, "/a.php", std::nullopt, "The Hidden City", "hiddencity.php")});
  EXPECT_EQ(out.lines(), (Lines{"lastadvstuff:", "  (/adventure.php?snarfblat=15,\"Glade\")",
                                "  (/adventure.php?snarfblat=15,\"Other name\")",
                                "  (/hiddencity.php,\"The Hidden City\")", "  (/hiddencity.php,\"The Hidden City\")"}));
}

TEST(LogSummary, FirstCountedEntrySkipsThePagesThatNeverStandForATurn) {
  std::vector<LogEntry> entries;
  for (const char* path : {"/charpane.php", "/api.php", "/fight.php", "/choice.php", "/actionbar.php", "/skills.php",
                           "/inv_equip.php", "/store.php"})
    entries.push_back(entry(1, path));
  EXPECT_EQ(firstCountedEntry(entries), std::nullopt);
  // The comparison of paths is case-sensitive, so /Fight.php counts although /fight.php does not.
  // It stands at index 8, after the eight skipped pages, and is chosen over /main.php because it
  // comes first.
  entries.push_back(entry(1, "/Fight.php"));
  entries.push_back(entry(1, "/main.php"));
  EXPECT_EQ(firstCountedEntry(entries), entries[8]);
}

}  // namespace
}  // namespace brackwen
