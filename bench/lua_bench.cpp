// One script run end to end: new state, all libraries, every host function of
// the script type, the string globals, the handler, load, run, close.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lua/functions.hpp"
#include "lua/runner.hpp"
#include "lua/string_patterns.hpp"
#include "zoz/text_logs.hpp"
#include "util/cell.hpp"
#include "util/channel.hpp"

namespace fs = std::filesystem;
using namespace brackwen;

namespace {

// A temporary working directory for the scripts, left in place while the
// benchmarks run.
struct WorkDir {
  WorkDir() {
    std::string tmpl = (fs::temp_directory_path() / "brackwen-lua-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    fs::current_path(dir);
    fs::create_directories("scripts");
  }
  ~WorkDir() {
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(), ec);
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The program's functions, with the slots that other units fill taken by
// typed stand-ins, so that every global of the script type is registered.
const lua::HostFunctionRegistry& fullRegistry() {
  static const lua::HostFunctionRegistry registry = [] {
    auto entries = lua::allHostFunctionEntries();
    std::set<std::string> have;
    for (const auto& e : entries) have.insert(e.name);
    for (auto type : {lua::ScriptType::Automate, lua::ScriptType::Intercept, lua::ScriptType::Printer,
                      lua::ScriptType::Process, lua::ScriptType::Whenever})
      for (const auto& name : lua::registrationOrder(type))
        if (have.insert(name).second)
          entries.push_back({name, [](lua_State* L, const RefType&) {
                               lua::pushTypedFunction(L, [](const std::string& a, const std::string& b) {
                                 return a + b;
                               });
                             }});
    return lua::HostFunctionRegistry(std::move(entries));
  }();
  return registry;
}

// With a log thread, every queued line wakes it (a futex call per line);
// without one the lines are queued and dropped between measurements.
RefType benchRef(bool logThread) {
  RefType ref;
  ref.logstuff.logchan = util::Channel<LogAction>::make();
  if (logThread) startDiscardingLogSink(ref.logstuff.logchan);
  ref.processingstuff = placeholderProcessing();
  ref.otherstuff.stateref = util::Cell<std::optional<State>>::make();
  return ref;
}

const Params kGlobals{{"path", "/fight.php"},   {"query", "?ireallymeanit=1"}, {"params", "[]"},
                      {"requestpath", "/main.php"}, {"requestquery", ""},         {"text", std::string(2000, 'x')}};

void runScript(benchmark::State& state, const std::string& file, bool logThread) {
  static const RefType withThread = benchRef(true);
  static const RefType queueOnly = benchRef(false);
  const RefType& ref = logThread ? withThread : queueOnly;
  int64_t n = 0;
  for (auto _ : state) {
    auto result = lua::run_lua_code("automate", file, ref, kGlobals, fullRegistry());
    benchmark::DoNotOptimize(result);
    if (lua::failureOf(result)) state.SkipWithError("script failed");
    if (!logThread && ++n % 4096 == 0) {
      state.PauseTiming();
      while (ref.logstuff.logchan->tryRead()) {
      }
      state.ResumeTiming();
    }
  }
  if (!logThread)
    while (ref.logstuff.logchan->tryRead()) {
    }
}

void BM_RunTrivialScript(benchmark::State& state) {
  writeFile("scripts/trivial.lua", "return text");
  runScript(state, "scripts/trivial.lua", false);
}

void BM_RunTrivialScriptWithLogThread(benchmark::State& state) {
  writeFile("scripts/trivial.lua", "return text");
  runScript(state, "scripts/trivial.lua", true);
}

void BM_RunGeneratedScript200KB(benchmark::State& state) {
  std::string code = "local t = {}\n";
  for (int i = 0; code.size() < 200 * 1024; ++i)
    code += "t[#t + 1] = { id = " + std::to_string(i) + ", name = 'generated line " + std::to_string(i) +
            "', f = function(x) return x * " + std::to_string(i) + " end }\n";
  code += "return #t\n";
  writeFile("scripts/generated.lua", code);
  state.counters["script_bytes"] = static_cast<double>(code.size());
  runScript(state, "scripts/generated.lua", false);
}

// Ten thousand calls of a host function: what the trampoline costs a call.
void BM_RunHostFunctionCalls(benchmark::State& state) {
  writeFile("scripts/calls.lua", "local f = can_read_state for i = 1, 10000 do f() end return text");
  runScript(state, "scripts/calls.lua", false);
}

// A million turns of a Lua loop: what watching the run's time costs the
// interpreter.
void BM_RunLuaLoop(benchmark::State& state) {
  writeFile("scripts/loop.lua", "local s = 0 for i = 1, 1000000 do s = s + i % 7 end return text");
  runScript(state, "scripts/loop.lua", false);
}

// The process's resident memory and its high-water mark, in MiB.
double statusMiB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024.0;
  return -1;
}

// A script that grows a table of eight million small tables (about 700 MiB
// of Lua memory), run on a thread of its own as a page's script is, whose
// host function keeps a little memory now and then (as queued log lines
// do), so that blocks the program holds lie among the state's: what the
// process holds before the run, at its peak, and once the state is closed.
void BM_CloseLargeState(benchmark::State& state) {
  static std::vector<std::string> kept;
  static const lua::HostFunctionRegistry keeping({{"get_state", [](lua_State* L, const RefType&) {
                                                     lua::pushTypedFunction(L, [] {
                                                       kept.push_back(std::string(100, 'k'));
                                                       return std::string("kept");
                                                     });
                                                   }}});
  writeFile("scripts/large.lua", "local t = {} for i = 1, 8000000 do t[i] = {i} if i % 100000 == 0 then get_state() end end return text");
  for (auto _ : state) {
    state.counters["rss_before_mib"] = statusMiB("VmRSS:");
    bool failed = false;
    std::thread([&] {
      failed = lua::failureOf(lua::run_lua_code("process", "scripts/large.lua", benchRef(false), kGlobals, keeping));
    }).join();
    if (failed) state.SkipWithError("script failed");
    state.counters["rss_peak_mib"] = statusMiB("VmHWM:");
    state.counters["rss_after_close_mib"] = statusMiB("VmRSS:");
  }
}

// A page script's usual pattern work on a 30 KB page (a gsub with captures,
// a gmatch, a plain find, a match, a gsub of blanks), with Lua's own string
// functions (0) and the program's bounded ones (1).
void BM_PagePatterns(benchmark::State& state) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  if (state.range(0) == 1) lua::installBoundedPatterns(L);
  std::string page = "<html><head><title>The page</title></head><body>\n";
  for (int i = 0; page.size() < 30 * 1024; ++i)
    page += "<tr><td>cell " + std::to_string(i) + "</td>  <td><a href=\"adventure.php?snarfblat=" + std::to_string(i) +
            "\">go</a></td></tr>\n";
  page += "</body></html>";
  lua_pushlstring(L, page.data(), page.size());
  lua_setfield(L, LUA_GLOBALSINDEX, "page");
  const char* code =
      "local p = page:gsub('<td>(.-)</td>', '<td class=\"x\">%1</td>')\n"
      "local n = 0 for href in p:gmatch('href=\"([^\"]+)\"') do n = n + 1 end\n"
      "local a = p:find('</body>', 1, true)\n"
      "local title = p:match('<title>(.-)</title>')\n"
      "p = p:gsub('%s+', ' ')\n"
      "return #p + n + a + #title";
  if (luaL_loadstring(L, code) != 0) std::abort();
  int chunk = luaL_ref(L, LUA_REGISTRYINDEX);
  for (auto _ : state) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, chunk);
    if (lua_pcall(L, 0, 1, 0) != 0) state.SkipWithError(lua_tostring(L, -1));
    benchmark::DoNotOptimize(lua_tointeger(L, -1));
    lua_pop(L, 1);
  }
  lua_close(L);
}

}  // namespace

BENCHMARK(BM_PagePatterns)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_RunTrivialScript)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_RunTrivialScriptWithLogThread)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_RunGeneratedScript200KB)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_RunHostFunctionCalls)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_RunLuaLoop)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_CloseLargeState)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  WorkDir dir;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
