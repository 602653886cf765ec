// The whole data-file update over generated source files of real sizes
// (11,000 item lines, 3,000 recipe lines, 2 MB of Java source, 1,000 fax-bot
// entries), and its heaviest steps alone. The sources are served from memory
// through the injected fetch, and once more over HTTP from a loopback server.
// Then each parser of a downloaded file alone on 1 MB of hostile input.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "gamedata/faxbot.hpp"
#include "gamedata/items.hpp"
#include "gamedata/semirares.hpp"
#include "gamedata/spoilers.hpp"
#include "gamedata/update.hpp"
#include "support/fake_game_server.hpp"
#include "zoz/http.hpp"

namespace {

using namespace brackwen;

// Item 4321 takes the tests' blueprint name and the others a numbered one. The consumption strides
// (11, 13, 53) and the recipes (up to item 3002) all pass over 4321, so that name stands only in
// itemdescs.txt.
std::string itemName(int i) { return i == 4321 ? std::string(kBlueprintsTestName) : "generated item number " + std::to_string(i); }

// Builds the sources in memory, keyed by file name. The keys must equal the last segment of the
// URLs the update asks for, since the fetches look a file up by that segment.
std::map<std::string, std::string> generateSources() {
  std::map<std::string, std::string> files;
  // A reference into the map is safe to hold while more files are added: inserting into a std::map
  // never moves its existing values.
  std::string& items = files["itemdescs.txt"];
  items = "1\n";
  for (int i = 1; i <= 11000; ++i)
    items += std::to_string(i) + "\t" + std::to_string(100000000 + i * 37) + "\t" + itemName(i) + ".gif\t" +
             itemName(i) + "\tgenerated items\n";
  // Takes `count` items, `every` numbers apart, starting at item 1. For fullness.txt (11, 900) the
  // last is 1 + 11 * 899 = 9890. The three calls all stay below 11000, so every name used here
  // also has a line in itemdescs.txt. The amount cycles through 1 to 6.
  auto consumption = [](int every, int count) {
    std::string text = "1\n# name\tamount\tlevel\n";
    for (int i = 1, n = 0; n < count; i += every, ++n) text += itemName(i) + "\t" + std::to_string(1 + i % 6) + "\t1\n";
    return text;
  };
  files["fullness.txt"] = consumption(11, 900);
  files["inebriety.txt"] = consumption(13, 800);
  files["spleenhit.txt"] = consumption(53, 200);
  std::string& recipes = files["concoctions.txt"];
  recipes = "2\n";
  const char* types[] = {"ACOCK", "SCOCK", "MIX", "MSTILL", "BSTILL", "COOK", "SMITH", "PASTE"};
  // Item i + 1 is made from the items after it, so recipes chain into one another: the first makes
  // item 1 from 2 and 3, the next item 2 from 3 and 4. The eight types take turns, 375 recipes
  // each.
  for (int i = 0; i < 3000; ++i) {
    std::string type = types[i % 8];
    recipes += itemName(i + 1) + "\t" + type + "\t" + itemName(i + 2);
    // The two still types get a single ingredient, the other six get two, so both line lengths
    // occur.
    if (type != "MSTILL" && type != "BSTILL") recipes += "\t" + itemName(i + 3);
    recipes += "\n";
  }
  std::string& java = files["Quillmark.java"];
  java = "package net.quillmark;\npublic class Quillmark {\n";
  // Grows by size, not by line count: at about 75 bytes a line, 2 MB takes some 28,000 lines.
  for (int i = 0; java.size() < 2 * 1024 * 1024; ++i) {
    // One line in 250 is a semirare entry, so the parser mostly meets lines it has to pass over.
    // The special name needs an index that is a multiple of 250 to be written at all; 5000 is one
    // (20 * 250).
    if (i % 250 == 0) {
      java += "    { \"" + (i == 5000 ? std::string(kSemirareTestName) : "Encounter " + std::to_string(i)) +
              "\", SEMIRARE },\n";
    } else {
      java += "    private static final int FIELD_" + std::to_string(i) + " = compute( \"value\", " +
              std::to_string(i) + " ); // x\n";
    }
  }
  java += "}\n";
  std::string& choices = files["68727.user.js"];
  choices = "// ==UserScript==\nvar advOptions = {\n";
  for (int i = 1; i <= 800; ++i)
    choices += "  " + std::to_string(i) + ":[\"Choice " + std::to_string(i) +
               "\",\"gain some meat\",\"lose a little hp\",\"skip the adventure\"],\n";
  choices += "};\n";
  std::string& groups = files["67792.user.js"];
  groups = "var worthless = eval({";
  // Ten entries to a line: the break follows the entries where i ends in 9. The groupList loop
  // below does the same.
  for (int i = 0; i < 300; ++i) groups += std::to_string(2000 + i) + ":1, " + (i % 10 == 9 ? "\n" : "");
  groups += "\n});\nvar groupList = eval({";
  // Item numbers start at 3000, clear of the worthless ones (2000 to 2299). The first value in the
  // brackets runs from 0 to 39, as many values as groupNames has entries.
  for (int i = 0; i < 2000; ++i)
    groups += std::to_string(3000 + i) + ":[" + std::to_string(i % 40) + ",1,1], " + (i % 10 == 9 ? "\n" : "");
  groups += "\n});\nvar groupNames = [";
  for (int i = 0; i < 40; ++i) groups += std::string(i ? ", " : "") + "\"" + (i == 7 ? "Worthless" : "Group " + std::to_string(i)) + "\"";
  groups += "];\n";
  std::string& fax = files["faxbot.xml"];
  fax = "<?xml version=\"1.0\"?>\n<faxbot>\n<monsterlist>\n";
  // The &amp; in each name gives the parser an entity to deal with, and the 1,000 entries share 30
  // categories.
  for (int i = 0; i < 1000; ++i)
    fax += "<monsterdata>\n<name>Monster " + std::to_string(i) + " &amp; co</name>\n<actual_name>monster " +
           std::to_string(i) + "</actual_name>\n<command>cmd" + std::to_string(i) + "</command>\n<category>Area " +
           std::to_string(i % 30) + "</category>\n</monsterdata>\n";
  fax += "</monsterlist>\n</faxbot>\n";
  return files;
}

// Generated on the first call and kept for the whole run, so a benchmark that calls this before
// its loop keeps the generation out of its time.
const std::map<std::string, std::string>& sourceFiles() {
  static const auto files = generateSources();
  return files;
}

// The host names are never contacted, because the fetch below answers from memory. They only have
// to give URLs whose last segment is a key of sourceFiles().
DataSources benchSources() {
  DataSources s;
  s.dataSite = "http://data.bench";
  s.quillmarkSite = "http://quill.bench";
  s.quillmarkMainUrl = "http://quill.bench/Quillmark.java";
  s.userscriptSite = "http://scripts.bench";
  s.faxbotSite = "http://fax.bench";
  // Every file from its mirror: the URL's last segment names it.
  s.fetch = [](const Uri& uri) {
    HttpAnswer a;
    a.uri = uri;
    a.status = 200;
    a.body = sourceFiles().at(uri.path.substr(uri.path.rfind('/') + 1));
    return a;
  };
  return s;
}

// A fresh directory that is removed with all its contents when the object goes out of scope.
struct BenchDir {
  std::string path;
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brackwen-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the XXXXXX in place, so tmpl holds the real path only
    // after this call.
    if (!mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~BenchDir() { std::filesystem::remove_all(path); }
};

// The update's progress lines would fill the report: standard output goes to
// /dev/null while a benchmark runs.
struct QuietStdout {
  int saved;
  QuietStdout() {
    // Sends out what was buffered before the switch; otherwise it would end up in /dev/null with
    // the update's lines.
    std::fflush(stdout);
    saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~QuietStdout() {
    // The flush must come before descriptor 1 is restored, or lines still in the buffer would
    // appear in the report.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
};

// All iterations share one directory: the first writes into an empty one, the later ones over the
// files already there.
void runWholeUpdates(benchmark::State& state, const DataSources& sources) {
  BenchDir dir;
  QuietStdout quiet;
  for (auto _ : state) {
    // The stamps of the previous iteration would make the next update not due, and the loop would
    // time a call that does nothing. They are removed with the clock stopped.
    state.PauseTiming();
    std::filesystem::remove(dir.path + "/last_update");
    std::filesystem::remove(dir.path + "/last_attempt");
    state.ResumeTiming();
    updateDataFilesIfDue(wallNow(), dir.path, [&] { return sources; });
  }
  // Looks for two of the written files once, after the loop, so that an update that failed quickly
  // is not reported as a fast one.
  if (!std::filesystem::exists(dir.path + "/faxbot-monsterlist") || !std::filesystem::exists(dir.path + "/items"))
    state.SkipWithError("the update did not write its files");
}

void BM_WholeUpdate(benchmark::State& state) {
  // Generates the sources now, so that the first timed update does not pay for it.
  sourceFiles();
  runWholeUpdates(state, benchSources());
}
BENCHMARK(BM_WholeUpdate)->Unit(benchmark::kMillisecond);

// The same update with every file fetched over HTTP from a loopback server.
void BM_WholeUpdateOverLoopback(benchmark::State& state) {
  brackwen::testing::FakeGameServer site;
  for (const auto& [name, body] : sourceFiles()) site.route("/files/" + name, brackwen::testing::FakeAnswer::ok(body));
  DataSources sources = benchSources();
  // Keeps only the last segment of the address asked for and puts it under /files/, the prefix of
  // the routes above. The server is captured by reference and outlives the updates, which end
  // before this function returns.
  sources.fetch = [&site](const Uri& uri) {
    return fetchUrlAnswer(*Uri::parse(site.url("/files/" + uri.path.substr(uri.path.rfind('/') + 1))), 60);
  };
  runWholeUpdates(state, sources);
}
BENCHMARK(BM_WholeUpdateOverLoopback)->Unit(benchmark::kMillisecond);

// Fetches and parses the item names as well as writing the item files. The fetch is only a copy
// from memory.
void BM_ItemStep(benchmark::State& state) {
  DataSources sources = benchSources();
  BenchDir dir;
  for (auto _ : state) cacheItems(sources, dir.path, fetchItemNames(sources));
}
BENCHMARK(BM_ItemStep)->Unit(benchmark::kMillisecond);

void BM_RecipeStep(benchmark::State& state) {
  DataSources sources = benchSources();
  BenchDir dir;
  for (auto _ : state) cacheRecipes(sources, dir.path);
}
BENCHMARK(BM_RecipeStep)->Unit(benchmark::kMillisecond);

void BM_SemirareParse(benchmark::State& state) {
  const std::string& java = sourceFiles().at("Quillmark.java");
  for (auto _ : state) benchmark::DoNotOptimize(parseSemirares(java));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * java.size()));
}
BENCHMARK(BM_SemirareParse)->Unit(benchmark::kMillisecond);

void BM_FaxbotParse(benchmark::State& state) {
  const std::string& xml = sourceFiles().at("faxbot.xml");
  for (auto _ : state) benchmark::DoNotOptimize(parseFaxbotMonsterList(xml));
}
BENCHMARK(BM_FaxbotParse)->Unit(benchmark::kMillisecond);

// Both parsers run in each iteration, so the reported time is their sum.
void BM_SpoilerAndGroupParse(benchmark::State& state) {
  const std::string& choices = sourceFiles().at("68727.user.js");
  const std::string& groups = sourceFiles().at("67792.user.js");
  for (auto _ : state) {
    benchmark::DoNotOptimize(parseChoiceSpoilers(choices));
    benchmark::DoNotOptimize(parsePulverizeGroups(groups));
  }
}
BENCHMARK(BM_SpoilerAndGroupParse)->Unit(benchmark::kMillisecond);

// ---- hostile inputs ----------------------------------------------------------
// Each parser of a downloaded file on 1 MB made to be its worst case: one long
// digit run where the parser reads numbers, and one long line that nearly
// matches but never does. Each must stay linear (at most 50 ms here).

constexpr size_t kHostileSize = 1 << 20;

// The result may run past `size` by less than one piece, which the reserve allows for: ten digits
// at a time give 1,048,580 bytes for 1,048,576 asked. An empty piece would loop forever.
std::string repeated(const std::string& piece, size_t size = kHostileSize) {
  std::string out;
  out.reserve(size + piece.size());
  while (out.size() < size) out += piece;
  return out;
}

const std::string& digits() {
  static const std::string d = repeated("1234567890");
  return d;
}

// The text is a function, so a case's megabytes are built only when that case runs, not for the
// whole table at once.
struct HostileCase {
  const char* name;
  std::function<std::string()> text;
  std::function<void(const std::string&)> parse;
};

// Turns a rule for one line into a parser of a whole text, so that a case runs the rule through
// parseQuillmarkDataText.
template <class R>
std::function<void(const std::string&)> quillmark(std::optional<R> (*rule)(const std::vector<std::string>&)) {
  return [rule](const std::string& text) {
    benchmark::DoNotOptimize(parseQuillmarkDataText<R>(text, LineParser<R>(rule)));
  };
}

// For parsers that may reject a hostile text by throwing: the time up to the throw is what counts,
// so the exception is dropped.
template <class F>
std::function<void(const std::string&)> failing(F parse) {
  return [parse](const std::string& text) {
    try {
      benchmark::DoNotOptimize(parse(text));
    } catch (const std::exception&) {
    }
  };
}

// The benchmark's argument is an index into this list. A case added here also needs the upper end
// of the DenseRange below raised.
const std::vector<HostileCase>& hostileCases() {
  static const std::vector<HostileCase> cases = {
      {"itemdescs/digits", [] { return "1\n" + digits() + "\tx\tx\tname\n"; },
       quillmark<std::pair<int64_t, std::string>>(itemNameLine)},
      {"itemdescs/line", [] { return "1\n" + repeated("((((((((((") + "\n"; },
       quillmark<std::pair<int64_t, std::string>>(itemNameLine)},
      {"fullness/digits", [] { return "1\nname\t" + digits() + "\n"; },
       quillmark<std::pair<std::string, int64_t>>(consumptionLine)},
      {"fullness/line", [] { return "1\nname\t" + repeated("(") + "\n"; },
       quillmark<std::pair<std::string, int64_t>>(consumptionLine)},
      {"concoctions/digits", [] { return "1\n" + digits() + "\tMIX\t" + digits() + "\n"; },
       quillmark<Recipe>(recipeLine)},
      {"concoctions/line", [] { return "1\n" + repeated("ACOCK MIX MSTILL ") + "\n"; }, quillmark<Recipe>(recipeLine)},
      // Not a near miss but the most fields a line can hold: one list entry per byte.
      {"concoctions/tabs", [] { return "1\n" + repeated("\t") + "\n"; }, quillmark<Recipe>(recipeLine)},
      {"Quillmark.java/digits", [] { return "{ \"" + digits() + "\", SEMIRARE }\n"; },
       [](const std::string& t) { benchmark::DoNotOptimize(parseSemirares(t)); }},
      {"Quillmark.java/line", [] { return repeated("{ \"{\", SEMIRARE ") + "\n"; },
       [](const std::string& t) { benchmark::DoNotOptimize(parseSemirares(t)); }},
      {"68727.user.js/digits", [] { return "var advOptions = {\n" + digits() + "\n};\n"; },
       [](const std::string& t) { benchmark::DoNotOptimize(parseChoiceSpoilers(t)); }},
      {"68727.user.js/line", [] { return "var advOptions = {\n" + repeated("1:[\"x\"]") + "\n};\n"; },
       [](const std::string& t) { benchmark::DoNotOptimize(parseChoiceSpoilers(t)); }},
      {"67792.user.js/digits",
       [] {
         // The digit run stands in all three sections, so this text is about 3 MB, not 1 MB.
         return "var worthless = {\n" + digits() + "\n});\nvar groupList = {\n" + digits() +
                "\n});\nvar groupNames = [\"" + digits() + "\"];\n";
       },
       failing(parsePulverizeGroups)},
      {"67792.user.js/line",
       [] {
         return "var worthless = {\n" + repeated("1:2") + "\n});\nvar groupList = {\n1:[" + repeated("1,") +
                "\n});\nvar groupNames = [" + repeated("\"\",") + "];\n";
       },
       failing(parsePulverizeGroups)},
      {"faxbot.xml/digits", [] { return "<monsterdata>\n<name>" + digits() + "</name>\n</monsterdata>\n"; },
       failing(parseFaxbotMonsterList)},
      {"faxbot.xml/line",
       [] { return "<monsterdata>\n" + repeated("<actual_name><command><category><name>") + "\n</monsterdata>\n"; },
       failing(parseFaxbotMonsterList)},
  };
  return cases;
}

void BM_HostileParse(benchmark::State& state) {
  const HostileCase& c = hostileCases()[static_cast<size_t>(state.range(0))];
  state.SetLabel(c.name);
  // Built before the loop, so only the parsing is timed.
  const std::string text = c.text();
  QuietStdout quiet;
  for (auto _ : state) c.parse(text);
  // Uses the real length, since some cases hold the hostile run two or three times.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// Indexes 0 to 14 cover the 15 cases.
BENCHMARK(BM_HostileParse)->DenseRange(0, 14)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
