/*
 * Checks the path of a downloaded data file: settings become a DataSources, its URLs are fetched
 * from a mirror and then from the origin, and the text is split into lines and tab-separated
 * fields. The latest-version check is tested beside it, as it shares the settings and the fetching
 * but has no mirror. Most tests use FakeSources, which answers by URL and records what was
 * requested, with OutputCapture collecting the printed lines. Tests of the process environment and
 * of real transfer limits use a loopback FakeGameServer instead.
 */
#include "gamedata/downloads.hpp"

#include <gtest/gtest.h>

#include <map>

#include "gamedata/default_sources.hpp"
#include "gamedata_support.hpp"
#include "support/fake_game_server.hpp"
#include "support/temp_dir.hpp"
#include "util/output.hpp"
#include "zoz/http.hpp"
#include "zoz/limits.hpp"

namespace brackwen {
namespace {

using gamedata_testing::FakeSources;

// The returned function owns its copy of the map, so it stays valid after the call. A name that is
// absent gives nullopt, while one set to an empty text gives that text; the settings treat the two
// differently.
SettingLookup lookupFrom(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// With no variable set, each address falls back to its constant and a fetch function is already in
// place.
TEST(DataSourcesSettings, DefaultsArePlaceholderHttpAddresses) {
  DataSources s = dataSourcesFrom(lookupFrom({}));
  EXPECT_EQ(s.dataSite, kDefaultDataSite);
  EXPECT_EQ(s.quillmarkMainUrl, kDefaultQuillmarkMainUrl);
  EXPECT_EQ(s.downloadTimeoutSeconds, 60);
  EXPECT_TRUE(static_cast<bool>(s.fetch));
  EXPECT_EQ(s.mirrorUrl("faxbot.xml"), std::string(kDefaultDataSite) + "/brackwen/files/data-mirror/faxbot.xml");
  EXPECT_EQ(s.latestVersionUrl(), std::string(kDefaultDataSite) + "/brackwen/latest-version");
}

TEST(DataSourcesSettings, OneTrailingSlashIsDroppedBeforeAPathIsJoined) {
  DataSources s = dataSourcesFrom(lookupFrom({{"BRACKWEN_DATA_SITE", "http://127.0.0.1:8080/"},
                                              {"BRACKWEN_QUILLMARK_SITE", "http://repo.test/prefix/"},
                                              {"BRACKWEN_QUILLMARK_MAIN_URL", "http://repo.test/Q.java?view=co"},
                                              {"BRACKWEN_USERSCRIPT_SITE", "http://scripts.test"},
                                              {"BRACKWEN_FAXBOT_SITE", "HTTP://fax.test:81/"},
                                              {"BRACKWEN_DOWNLOAD_TIMEOUT", "5"}}));
  EXPECT_EQ(s.mirrorUrl("itemdescs.txt"), "http://127.0.0.1:8080/brackwen/files/data-mirror/itemdescs.txt");
  EXPECT_EQ(s.quillmarkDataUrl("fullness.txt"), "http://repo.test/prefix/svnroot/quillmark/src/data/fullness.txt");
  EXPECT_EQ(s.quillmarkMainUrl, "http://repo.test/Q.java?view=co");
  EXPECT_EQ(s.userscriptUrl("68727.user.js"), "http://scripts.test/scripts/source/68727.user.js");
  EXPECT_EQ(s.faxbotUrl(), "HTTP://fax.test:81/faxbot/faxbot.xml");
  EXPECT_EQ(s.downloadTimeoutSeconds, 5);
}

// One variable is set at a time and the others keep their defaults, so the error can only come
// from that one. A site must be plain http with a host and neither query nor fragment; a timeout
// must be a whole positive number within range. An empty value is an error, unlike a variable that
// is not set.
TEST(DataSourcesSettings, AValueThatIsNoHttpUrlIsAnErrorNamingTheVariable) {
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"BRACKWEN_DATA_SITE", "https://data.test"},    {"BRACKWEN_DATA_SITE", "data.test"},
      {"BRACKWEN_DATA_SITE", ""},                      {"BRACKWEN_QUILLMARK_SITE", "ftp://repo.test"},
      {"BRACKWEN_QUILLMARK_SITE", "http://repo.test/?x"}, {"BRACKWEN_QUILLMARK_MAIN_URL", "/Quillmark.java"},
      {"BRACKWEN_USERSCRIPT_SITE", "http://"},         {"BRACKWEN_FAXBOT_SITE", "http://fax.test/#top"},
      {"BRACKWEN_DOWNLOAD_TIMEOUT", "0"},              {"BRACKWEN_DOWNLOAD_TIMEOUT", "-3"},
      {"BRACKWEN_DOWNLOAD_TIMEOUT", "10s"},            {"BRACKWEN_DOWNLOAD_TIMEOUT", ""},
      {"BRACKWEN_DOWNLOAD_TIMEOUT", "99999999999"},
  };
  for (const auto& [name, value] : bad) {
    try {
      // Reaching the line after this call means the value was accepted; an exception of another
      // type escapes the handler and fails the test as well.
      dataSourcesFrom(lookupFrom({{name, value}}));
      ADD_FAILURE() << name << "=" << value << " was accepted";
    } catch (const UserError& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
}

// A good mirror answer ends the matter: nothing is printed and the origin gets no request.
TEST(LoadDataFile, TakesTheMirrorWhenItAnswersWithData) {
  FakeSources fake;
  fake.serve("http://m.test/f", "mirror text");
  fake.serve("http://o.test/f", "origin text");
  OutputCapture out;
  // The origin is the first address argument and the mirror the second, although the mirror is
  // asked first.
  EXPECT_EQ(load_data_file(fake.sources(), "http://o.test/f", "http://m.test/f"), "mirror text");
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(fake.requested(), std::vector<std::string>{"http://m.test/f"});
}

// Whatever the way the mirror fails, one line naming the cause is printed and the origin's text is
// returned. In the first case nothing is served for the mirror's address, which FakeSources
// reports as a refused connection.
TEST(LoadDataFile, AsksTheOriginWhenTheMirrorFails) {
  struct Case {
    const char* what;
    std::function<void(FakeSources&)> mirror;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"unreachable", [](FakeSources&) {},
       "load_data_file exception: connect: Connection refused (http://m.test/f)"},
      {"broken exchange", [](FakeSources& f) { f.fail("http://m.test/f", "simpleHTTP [end of stream]"); },
       "load_data_file exception: simpleHTTP [end of stream]"},
      {"error page", [](FakeSources& f) { f.serve("http://m.test/f", "<html>Not Found</html>", 404); },
       "load_data_file exception: status 404 from http://m.test/f"},
      {"server error", [](FakeSources& f) { f.serve("http://m.test/f", "oops", 500); },
       "load_data_file exception: status 500 from http://m.test/f"},
  };
  for (const auto& c : cases) {
    // A new fake for each case keeps the list of requests to the two made by this call.
    FakeSources fake;
    c.mirror(fake);
    fake.serve("http://o.test/f", "origin text");
    OutputCapture out;
    EXPECT_EQ(load_data_file(fake.sources(), "http://o.test/f", "http://m.test/f"), "origin text") << c.what;
    EXPECT_EQ(out.lines(), std::vector<std::string>{c.line}) << c.what;
    EXPECT_EQ(fake.requested(), (std::vector<std::string>{"http://m.test/f", "http://o.test/f"})) << c.what;
  }
}

// Even an address that cannot be parsed must not keep the origin from being asked.
TEST(LoadDataFile, AMirrorUrlThatIsNoUrlCountsAsAMirrorFailure) {
  FakeSources fake;
  fake.serve("http://o.test/f", "origin text");
  OutputCapture out;
  EXPECT_EQ(load_data_file(fake.sources(), "http://o.test/f", "not a url"), "origin text");
  ASSERT_EQ(out.lines().size(), 1u);
  // Only the start of the line is compared, as rfind with position 0 matches nowhere else; the
  // rest is the wording of the parse error.
  EXPECT_EQ(out.lines()[0].rfind("load_data_file exception: ", 0), 0u);
}

TEST(LoadDataFile, FailsWithTheOriginsFailureWhenBothFail) {
  {
    FakeSources fake;
    fake.fail("http://o.test/f", "origin is down");
    OutputCapture out;
    // EXPECT_THROW looks only at the type, so the inner handler checks the message and throws the
    // exception on. The origin's failure goes to the caller and is not printed.
    EXPECT_THROW(
        {
          try {
            load_data_file(fake.sources(), "http://o.test/f", "http://m.test/f");
          } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "origin is down");
            throw;
          }
        },
        IOError);
    EXPECT_EQ(out.lines().size(), 1u);  // the mirror's line only
  }
  {
    // An origin answering with an error page is no data either.
    FakeSources fake;
    fake.serve("http://m.test/f", "gone", 404);
    fake.serve("http://o.test/f", "gone too", 404);
    OutputCapture out;
    EXPECT_THROW(load_data_file(fake.sources(), "http://o.test/f", "http://m.test/f"), IOError);
  }
}

// The status decides, not the length of the body. No origin is served here, so falling back to it
// would throw.
TEST(LoadDataFile, AnEmptyBodyIsData) {
  FakeSources fake;
  fake.serve("http://m.test/f", "", 204);
  EXPECT_EQ(load_data_file(fake.sources(), "http://o.test/f", "http://m.test/f"), "");
}

// The first line is dropped as a header even when it looks like data, and after it empty lines and
// lines with # in the first column. A space before the # makes the line data. Each tab separates
// two fields, so "a\t\tb\t" has four, two of them empty. Lines end at \n alone, which leaves a \r
// in the last field.
TEST(QuillmarkDataText, LinesAndFields) {
  using Fields = std::vector<std::vector<std::string>>;
  struct Case {
    std::string text;
    Fields want;
  };
  const std::vector<Case> cases = {
      {"header", {}},
      {"header\n", {}},
      {"1\tfirst line is a data line\nx", {{"x"}}},
      {"h\n\n# comment\n#\tx\n #not a comment\t1\n", {{" #not a comment", "1"}}},
      {"h\na\t\tb\t", {{"a", "", "b", ""}}},
      {"h\n\t", {{"", ""}}},
      {"h\r\na\tb\r\nc\r\n", {{"a", "b\r"}, {"c\r"}}},
      {"h\n\n\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(quillmarkFieldLists(c.text), c.want) << vt::show(c.text);
  // Text without even a header line is an error, whereas a lone header is a valid file with no
  // rows.
  EXPECT_THROW(quillmarkFieldLists(""), UserError);
}

TEST(QuillmarkDataText, LinesAndFieldsAreBounded) {
  // A closing newline opens no further line, so these newlines make one line less than the limit.
  // Adding "x" reaches the limit exactly, and adding "\nx" goes one past it.
  std::string lines(kMaxDataLines - 1, '\n');
  EXPECT_EQ(splitLineViews(lines).size(), kMaxDataLines - 1);
  EXPECT_EQ(splitLineViews(lines + "x").size(), kMaxDataLines);
  EXPECT_THROW(splitLineViews(lines + "\nx"), UserError);
  EXPECT_THROW(splitLines(lines + "\nx"), UserError);
  std::string header = "h\n";
  // A row with n tabs has n + 1 fields, so this one holds exactly the limit.
  EXPECT_EQ(quillmarkFieldLists(header + std::string(kMaxDataFields - 1, '\t')).at(0).size(), kMaxDataFields);
  // The limit counts the fields of all rows together. Each of these rows has kMaxDataFields / 2 +
  // 1 fields and would pass alone, but their sum is over the limit.
  EXPECT_THROW(quillmarkFieldLists(header + std::string(kMaxDataFields / 2, '\t') + "\n" +
                                   std::string(kMaxDataFields / 2, '\t')),
               UserError);
}

// A parser that returns nullopt drops its line without an error: "b" has one field and leaves no
// gap between "1" and "3".
TEST(QuillmarkDataText, TheParserSkipsLinesItGivesNothingFor) {
  LineParser<std::string> secondField = [](const std::vector<std::string>& f) -> std::optional<std::string> {
    if (f.size() < 2) return std::nullopt;
    return f[1];
  };
  EXPECT_EQ(parseQuillmarkDataText("h\na\t1\nb\nc\t3\t4\n", secondField), (std::vector<std::string>{"1", "3"}));

  // Only the origin is served, so the file arrives by way of the failed mirror and then goes
  // through the same parser.
  FakeSources fake;
  fake.serve(gamedata_testing::origin("concoctions.txt"), "h\nx\ty\n");
  OutputCapture out;
  EXPECT_EQ(fetchQuillmarkDataFile(fake.sources(), "concoctions.txt", secondField), std::vector<std::string>{"y"});
  EXPECT_EQ(fake.requested(),
            (std::vector<std::string>{gamedata_testing::mirror("concoctions.txt"), gamedata_testing::origin("concoctions.txt")}));
}

// White space is removed first, inside the text as well as around it. What is left must be a small
// v followed by at least one allowed character, 100 characters at most in all; otherwise the
// result is "?". The length counts after the removal, so the last case passes with 105 characters
// of raw text.
TEST(VersionCheck, ValidatesTheDownloadedTag) {
  // Some literals are split before "28" because a hex escape takes in every hex digit that
  // follows: "\xa028" would be read as one escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"v2.28", "v2.28"},
      {" v2.28\n", "v2.28"},
      {"v 2.28", "v2.28"},
      {"\tv2.28-beta.1\r\n", "v2.28-beta.1"},
      {"v2.\xc2\xa0" "28", "v2.28"},    // no-break space in UTF-8
      {"v2.\xa0" "28", "v2.28"},        // and as one byte
      {"v2.\xe3\x80\x80" "28", "v2.28"},  // ideographic space
      {"2.28", "?"},
      {"v", "?"},
      {"v2_28", "?"},
      {"", "?"},
      {"V2.28", "?"},
      {"v2.28!", "?"},
      {"v2.28\xc3\xa9", "?"},
      {"<html><body>404 Not Found</body></html>", "?"},
      {"v" + std::string(99, '1'), "v" + std::string(99, '1')},
      {"v" + std::string(100, '1'), "?"},
      {"  v" + std::string(99, '1') + "  \n", "v" + std::string(99, '1')},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(validateVersionText(text), want) << vt::show(text);
}

TEST(VersionCheck, CurrentAndLatest) {
  EXPECT_EQ(currentVersionTag, "v2.27b");
  EXPECT_EQ(currentVersionInfo(), "v2.27b");

  FakeSources fake;
  fake.serve(gamedata_testing::kDataSite + "/brackwen/latest-version", "v2.30\n");
  EXPECT_EQ(latestVersionCheck(fake.sources()), "v2.30");
  // Serving the same address again replaces the earlier answer, and the next check must see it.
  fake.serve(gamedata_testing::kDataSite + "/brackwen/latest-version", "release 2.30");
  EXPECT_EQ(latestVersionCheck(fake.sources()), "?");
  EXPECT_EQ(fake.requested().size(), 2u);  // no mirror, nothing remembered

  // An answer that is not the file is no tag, whatever its body.
  fake.serve(gamedata_testing::kDataSite + "/brackwen/latest-version", "v9.9", 404);
  // The body alone would pass as a tag; the 404 is what turns it into "?".
  EXPECT_EQ(latestVersionCheck(fake.sources()), "?");
  fake.serve(gamedata_testing::kDataSite + "/brackwen/latest-version", "<html><h1>Internal Server Error</h1></html>", 500);
  EXPECT_EQ(latestVersionCheck(fake.sources()), "?");
  // The unvalidated text of an error answer is empty, and validation in turn makes "?" of an empty
  // text.
  EXPECT_EQ(fetchLatestVersionText(fake.sources()), "");
  // A download that fails is the caller's to see.
  FakeSources none;
  EXPECT_THROW(latestVersionCheck(none.sources()), IOError);
}

// The calls without arguments read the environment themselves. The faxbot and Quillmark settings
// are bad on purpose, and the version check must work regardless.
TEST(VersionCheck, ReadsOnlyTheSettingsItUses) {
  testing::FakeGameServer site;
  site.route("/brackwen/latest-version", testing::FakeAnswer::ok("v3.1\n"));
  site.route("/gone/brackwen/latest-version", testing::FakeAnswer::withStatus(404, "<html>Not Found</html>"));
  testing_support::ScopedEnv data("BRACKWEN_DATA_SITE", site.url());
  testing_support::ScopedEnv fax("BRACKWEN_FAXBOT_SITE", "not a site");
  testing_support::ScopedEnv quill("BRACKWEN_QUILLMARK_SITE", "ftp://elsewhere");
  // Proves that these values really are refused when all settings are read; without this the
  // checks below would show nothing.
  EXPECT_THROW(dataSourcesFromEnvironment(), UserError) << "the data-file update does read them";
  EXPECT_EQ(latestVersionCheck(), "v3.1");
  // The fetched text keeps its newline; only the validation removes it.
  EXPECT_EQ(fetchLatestVersionText(), "v3.1\n");
  {
    // The site may have a path of its own, and the version path is joined after it, which leads to
    // the route answering 404.
    testing_support::ScopedEnv gone("BRACKWEN_DATA_SITE", site.url("/gone"));
    EXPECT_EQ(latestVersionCheck(), "?");
  }
  testing_support::ScopedEnv badData("BRACKWEN_DATA_SITE", "nowhere");
  EXPECT_THROW(latestVersionCheck(), UserError) << "its own site is a setting it needs";
}

// ---- limits ----

TEST(DownloadLimits, TheSettingWithoutProgressTenMinutesAndSixtyFourMebibytesInAll) {
  // The argument sets only the time allowed without progress; the total time and the body size are
  // fixed.
  limits::ExchangeLimits l = limits::downloadExchange(5);
  EXPECT_EQ(l.idle, std::chrono::seconds(5));
  EXPECT_EQ(l.total, std::chrono::minutes(10));
  EXPECT_EQ(l.maxBody, 64u * 1024 * 1024);
  EXPECT_EQ(limits::downloadExchange().idle, std::chrono::seconds(kDefaultDownloadTimeoutSeconds));
}

// A transfer cut off by a limit counts as a mirror failure like any other: its message is printed
// and the origin's text is returned.
TEST(DownloadLimits, AMirrorPastTheLimitsGivesWayToTheOrigin) {
  using namespace std::chrono_literals;
  testing::FakeGameServer mirror, origin;
  // Steady bytes, far longer in all than the limit.
  mirror.route("/slow", testing::FakeAnswer::trickled(std::string(500, 's'), 20ms));
  // Twice the 1000 bytes allowed below.
  mirror.route("/big", testing::FakeAnswer::ok(std::string(2000, 'b')));
  origin.route("/file", testing::FakeAnswer::ok("origin text"));
  DataSources s;
  // Small limits keep the test short. The total of 300 ms is far below the idle limit of 10 s, so
  // the slow answer can only run into the total. The origin is fetched under the same limits, and
  // its 11 bytes fit.
  s.fetch = [](const Uri& uri) { return fetchUrlAnswer(uri, limits::ExchangeLimits{10s, 300ms, 1000}); };
  // The failure message names the peer by host and port, and the port differs from run to run.
  const std::string peer = "127.0.0.1:" + std::to_string(mirror.port());
  struct Case {
    std::string path, failure;
  };
  const std::vector<Case> cases = {
      {"/slow", "ErrorMisc " + vt::show("the exchange with " + peer + " took longer than 0.3 seconds in all")},
      {"/big", "ErrorParse " + vt::show("switchResponse the answer's body is longer than 1000 bytes")},
  };
  for (const auto& c : cases) {
    OutputCapture out;
    EXPECT_EQ(load_data_file(s, origin.url("/file"), mirror.url(c.path)), "origin text");
    // The whole nested wording is compared, so a failure for some other reason would not pass as
    // the expected limit.
    EXPECT_TRUE(out.contains("load_data_file exception: user error (simpleHTTP [" + c.failure + "])")) << out.text();
  }
}

}  // namespace
}  // namespace brackwen
