#pragma once
// What the bridge's tests share: a temporary working directory of their own
// (scripts/ and cache/data/ are relative to it), a request record whose log
// channel the test drains itself and whose status function is a spy, and
// readers for the text logs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lua/runner.hpp"
#include "lua/values.hpp"
#include "util/cell.hpp"
#include "util/channel.hpp"
#include "util/output.hpp"
#include "zoz/util_types.hpp"

namespace brackwen::lua::testing {

namespace fs = std::filesystem;

inline std::string fixturePath(const std::string& name) { return std::string(BRACKWEN_FIXTURE_DIR) + "/lua/" + name; }

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::vector<std::string> fileLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Lua source of a global show(x) that writes any value in a canonical form
// (keys sorted, strings %q-quoted), for comparing tables.
inline const std::string kLuaShow =
    "function show(x)\n"
    "  if type(x) == 'string' then return string.format('%q', x) end\n"
    "  if type(x) ~= 'table' then return tostring(x) end\n"
    "  local keys = {}\n"
    "  for k in pairs(x) do keys[#keys + 1] = k end\n"
    "  table.sort(keys, function(a, b)\n"
    "    if type(a) ~= type(b) then return type(a) < type(b) end return a < b end)\n"
    "  local parts = {}\n"
    "  for _, k in ipairs(keys) do\n"
    "    parts[#parts + 1] = (type(k) == 'string' and k or '[' .. tostring(k) .. ']') .. '=' .. show(x[k])\n"
    "  end\n"
    "  return '{' .. table.concat(parts, ',') .. '}'\n"
    "end\n";

// A request record for script runs: its own log channel (drained by the test),
// a status spy, an empty item-data cell and no loaded state.
struct TestRef {
  RefType ref;
  std::function<std::string()> status = [] { return std::string("{\"status\":{},\"inventory\":{}}"); };
  int statusCalls = 0;

  TestRef() {
    ref.logstuff.logchan = util::Channel<LogAction>::make();
    ref.processingstuff = placeholderProcessing();
    ref.processingstuff.getstatus = [this](const RefType&) {
      ++statusCalls;
      return status();
    };
    ref.otherstuff.stateref = util::Cell<std::optional<State>>::make();
    ref.otherstuff.sessiondata.itemdata = util::Cell<std::shared_ptr<const ItemData>>::make();
  }
  TestRef(const TestRef&) = delete;
  TestRef& operator=(const TestRef&) = delete;

  // Runs every queued log action, as the log writer would.
  void drainLogs() {
    while (auto action = ref.logstuff.logchan->tryRead()) (*action)();
  }
};

// A test in a temporary working directory of its own, with scripts/ and cache/data/.
class LuaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "brackwen-lua-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
    fs::create_directories("scripts");
    fs::create_directories("cache/data");
  }
  void TearDown() override {
    fs::current_path(previous_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Writes the script and runs it as the given type.
  RunResult run(const std::string& code, const std::string& type = "process", const Params& globals = {{"params", "[]"}}) {
    writeFile("scripts/test.lua", code);
    return run_lua_code(type, "scripts/test.lua", t.ref, globals);
  }
  RunResult runWith(const HostFunctionRegistry& registry, const std::string& code, const std::string& type = "process",
                    const Params& globals = {{"params", "[]"}}) {
    writeFile("scripts/test.lua", code);
    return run_lua_code(type, "scripts/test.lua", t.ref, globals, registry);
  }

  // The values of a run that must succeed.
  ScriptValues values(const RunResult& r) {
    if (auto* f = failureOf(r)) {
      ADD_FAILURE() << "script failed: " << f->message << "\n" << f->traceback;
      return {};
    }
    return *valueOf(r);
  }
  // The single text a run that must succeed returned.
  std::string text(const RunResult& r) {
    auto v = values(r);
    if (v.size() != 1 || !v[0]) {
      ADD_FAILURE() << "expected one text, got " << v.size() << " values";
      return {};
    }
    return *v[0];
  }

  // The labels of lua-log.txt, without their "[%8.1fms] " prefix.
  std::vector<std::string> luaLogLabels() {
    t.drainLogs();
    std::vector<std::string> out;
    for (const auto& line : fileLines("lua-log.txt")) {
      EXPECT_GE(line.size(), 13u) << line;
      EXPECT_EQ(line.substr(0, 1), "[") << line;
      EXPECT_EQ(line.substr(9, 4), "ms] ") << line;
      out.push_back(line.size() >= 13 ? line.substr(13) : line);
    }
    return out;
  }
  std::vector<std::string> timingLogLines() {
    t.drainLogs();
    return fileLines("timing-log.txt");
  }

  TestRef t;
  fs::path dir_;
  fs::path previous_;
};

inline ScriptValues strs(std::initializer_list<std::optional<std::string>> xs) { return ScriptValues(xs); }

}  // namespace brackwen::lua::testing
