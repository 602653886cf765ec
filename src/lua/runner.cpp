#include "lua/runner.hpp"

#include <lua.hpp>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lua/functions.hpp"
#include "lua/script_limits.hpp"
#include "lua/string_patterns.hpp"
#include "lua/values.hpp"
#include "util/output.hpp"
#include "util/spawn.hpp"
#include "zoz/after_answer.hpp"
#include "zoz/platform.hpp"
#include "zoz/text_logs.hpp"
#include "zoz/value_text.hpp"

namespace brackwen::lua {

namespace {

constexpr const char* kTracebackHandler =
    "local dtb = debug.traceback; return function(e) brackwen_debug_traceback = dtb(\"\", 2) return e end";

// A Lua error outside any protected call would otherwise end the process.
int throwOnPanic(lua_State* L) {
  const char* m = lua_tostring(L, -1);
  throw std::runtime_error(std::string("unprotected Lua error: ") + (m ? m : "(no message)"));
}

// After a state that held this much is closed, the memory goes back to the
// system: glibc keeps freed memory for the process, and what a script grew
// to would otherwise stay with it.
constexpr size_t kGiveBackAfter = 64 << 20;

class LuaState {
 public:
  LuaState() : budget_(std::make_unique<StateBudget>()), L_(lua_newstate(StateBudget::alloc, budget_.get())) {
    if (!L_) throw std::bad_alloc();
    lua_atpanic(L_, throwOnPanic);
  }
  ~LuaState() { close(); }
  LuaState(const LuaState&) = delete;
  LuaState& operator=(const LuaState&) = delete;

  lua_State* get() const { return L_; }
  StateBudget& budget() const { return *budget_; }
  void close() {
    if (L_) lua_close(std::exchange(L_, nullptr));
    if (!budget_) return;
    bool large = budget_->peak() >= kGiveBackAfter;
    budget_.reset();
    if (large) giveBackFreeMemory(std::chrono::milliseconds(0));
  }

 private:
  std::unique_ptr<StateBudget> budget_;  // outlives the state
  lua_State* L_;
};

// The Lua state of one run and the request it runs for. Every host function
// of the state reads the request from `request`, the state's request slot,
// which the run fills when it takes the state; it stays filled until the
// state is closed (a script's __gc handler may still call a host function
// while the state closes).
struct RunState {
  std::unique_ptr<RefType> request = std::make_unique<RefType>();
  LuaState lua;  // declared after the slot: closed before it goes
  // The text of the script compiled at stack index 2 ahead of the run; none:
  // nothing compiled.
  std::shared_ptr<const std::string> chunkText;
};

// Named after its file ("@" + path), so messages and tracebacks read
// "scripts/x.lua:4: ...".
std::string chunkName(const std::string& scriptFile) { return "@" + scriptFile; }

using Globals = std::span<const GlobalText>;

void setGlobals(lua_State* L, Globals globals) {
  for (const auto& [name, value] : globals) {
    pushText(L, value);
    lua_setfield(L, LUA_GLOBALSINDEX, std::string(name).c_str());
  }
}

// The set-up before the script is loaded: every standard library, the type's
// host functions, the string globals when given, brackwen_debug_print, and
// the message handler at stack index 1.
std::unique_ptr<RunState> buildState(ScriptType type, const HostFunctionRegistry& registry, const Globals* globals) {
  auto run = std::make_unique<RunState>();
  lua_State* L = run->lua.get();
  // Nothing set up here is garbage: the collector would only walk the young
  // state again and again while it grows. It starts with the run.
  lua_gc(L, LUA_GCSTOP, 0);
  luaL_openlibs(L);
  installBoundedPatterns(L);
  registry.registerInto(L, type, *run->request);
  if (globals) setGlobals(L, *globals);
  RefType* slot = run->request.get();
  registerTypedFunction(L, "brackwen_debug_print", [slot](const std::string& message) {
    lua_log_line(*slot, "brackwen_debug_print: " + message, [] {});
  });
  luaL_loadstring(L, kTracebackHandler);
  lua_pcall(L, 0, 1, 0);
  return run;
}

// A state made ahead sets the string globals after the handler and the debug
// print; the same as setting them before unless a global has one of these names.
bool preparedOrderHolds(Globals globals) {
  return std::none_of(globals.begin(), globals.end(),
                      [](const auto& g) { return g.name == "debug" || g.name == "brackwen_debug_print"; });
}

void closeTimed(const RefType& ref, RunState& run) {
  logTimeInterval(ref, "close lua", [&] { run.lua.close(); });
}

// ---- states made ahead -----------------------------------------------------

// Fresh states for the scripts of the program's registry, set up on a
// background thread at low priority while the proxy waits for the browser, so
// that a run only fills in its request and globals. Each shelf (script type
// and file) keeps at most kShelfSize; a run that finds its shelf empty builds
// its own state. The script compiled ahead is the text the last run read, and
// a run uses it only when the file's text is still byte for byte the same.
class StateShelves {
 public:
  static constexpr size_t kShelfSize = 2;
  static constexpr size_t kMaxShelves = 8;

  static StateShelves& program() {
    static StateShelves* shelves = new StateShelves;  // used by its thread until the process ends
    return *shelves;
  }

  std::unique_ptr<RunState> take(ScriptType type, const std::string& file, std::shared_ptr<const std::string> text) {
    std::unique_lock lock(mutex_);
    Shelf* shelf = find(type, file);
    if (!shelf) {
      if (shelves_.size() >= kMaxShelves) return nullptr;
      shelves_.push_back(Shelf{type, file, nullptr, {}, {}});
      shelf = &shelves_.back();
    }
    shelf->text = std::move(text);
    wanted_ = true;
    if (shelf->ready.empty()) {
      wake(lock);  // runs build their own now: the shelf is filled at once
      return nullptr;
    }
    std::unique_ptr<RunState> run = std::move(shelf->ready.back());
    shelf->ready.pop_back();
    taken_.fetch_add(1);
    return run;
  }

  // Once a request is answered: states handed over are closed, and a shelf
  // that has run empty is filled. Waking the preparer for the last state of a
  // shelf instead of for each one spares a wake-up every other page.
  void refill() {
    std::unique_lock lock(mutex_);
    if (!closing_.empty()) {
      wake(lock);
      return;
    }
    if (!wanted_) return;
    for (const Shelf& s : shelves_)
      if (s.ready.empty()) {
        wake(lock);
        return;
      }
  }

  // A state whose run is over, closed by the thread that set most states up:
  // the memory goes back where it came from, without waiting for another
  // thread's allocator, and off the request worker. Closed at once when too
  // many wait already.
  void retire(const RefType& ref, std::shared_ptr<RunState> run, size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      if (closing_.size() < kMaxClosing && closingBytes_ + bytes <= kMaxClosingBytes) {
        closingBytes_ += bytes;
        closing_.push_back(Closing{ref, std::move(run), bytes});
        return;
      }
    }
    closeTimed(ref, *run);
  }

  int taken() const { return taken_.load(); }
  int ready(ScriptType type, const std::string& file) {
    std::lock_guard lock(mutex_);
    Shelf* shelf = find(type, file);
    return shelf ? static_cast<int>(shelf->ready.size()) : 0;
  }

 private:
  // A script compiled once, as Lua's binary chunk: loading it into the next
  // states costs a fraction of compiling the text again.
  struct Compiled {
    std::shared_ptr<const std::string> text;  // what it was compiled from
    std::shared_ptr<const std::string> chunk;
  };

  struct Shelf {
    ScriptType type;
    std::string file;
    std::shared_ptr<const std::string> text;
    std::vector<std::unique_ptr<RunState>> ready;
    Compiled compiled;  // preparer's own
  };

  Shelf* find(ScriptType type, const std::string& file) {
    for (Shelf& s : shelves_)
      if (s.type == type && s.file == file) return &s;
    return nullptr;
  }

  struct Closing {
    RefType ref;
    std::shared_ptr<RunState> run;
    size_t bytes = 0;
  };
  // A preparer that hardly runs (a busy machine, its low priority) must not
  // let closed states pile up.
  static constexpr size_t kMaxClosing = 32;
  static constexpr size_t kMaxClosingBytes = 16 << 20;

  void wake(std::unique_lock<std::mutex>&) {
    if (!started_) {
      started_ = true;
      // A service of the process, like the log writer, not work to wait for:
      // not counted among the spawned threads.
      try {
        std::thread([this] { util::runReportingFailure([this] { prepareForever(); }); }).detach();
      } catch (const std::exception&) {
        started_ = false;  // no thread now: the runs build their own, and a later one tries again
        return;
      }
    }
    if (sleeping_) {
      sleeping_ = false;  // one wake-up, however many ask for it before it runs
      ready_.notify_one();
    }
  }

  void prepareForever() {
    // Low priority: the states are for later, the pages of now come first.
    setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
    std::unique_lock lock(mutex_);
    for (;;) {
      sleeping_ = true;
      ready_.wait(lock, [&] { return wanted_ || !closing_.empty(); });
      sleeping_ = false;
      // Closed first: they hold memory.
      while (!closing_.empty()) {
        Closing c = std::move(closing_.front());
        closing_.pop_front();
        closingBytes_ -= c.bytes;
        lock.unlock();
        closeTimed(c.ref, *c.run);
        c = Closing{};
        lock.lock();
      }
      if (!wanted_) continue;
      wanted_ = false;
      for (size_t i = 0; i < shelves_.size(); ++i) {
        while (shelves_[i].ready.size() < kShelfSize) {
          ScriptType type = shelves_[i].type;
          std::string file = shelves_[i].file;
          std::shared_ptr<const std::string> text = shelves_[i].text;
          Compiled compiled = shelves_[i].compiled;
          lock.unlock();
          std::unique_ptr<RunState> run = prepare(type, file, text, compiled);
          lock.lock();
          shelves_[i].compiled = std::move(compiled);
          if (!run) break;
          if (shelves_[i].ready.size() < kShelfSize) shelves_[i].ready.push_back(std::move(run));
        }
      }
    }
  }

  static int appendChunk(lua_State*, const void* p, size_t n, void* out) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(p), n);
    return 0;
  }

  // The state, with the text compiled at index 2 when it compiles; from the
  // binary chunk made of the same text before, else compiled and dumped for
  // the next ones.
  static std::unique_ptr<RunState> prepare(ScriptType type, const std::string& file,
                                           const std::shared_ptr<const std::string>& text, Compiled& compiled) {
    try {
      std::unique_ptr<RunState> run = buildState(type, programHostFunctions(), nullptr);
      lua_State* L = run->lua.get();
      if (!text) return run;
      if (compiled.text == text || (compiled.text && *compiled.text == *text)) {
        // A chunk of our own making: its source name and lines are the text's.
        if (luaL_loadbuffer(L, compiled.chunk->data(), compiled.chunk->size(), chunkName(file).c_str()) == 0) {
          run->chunkText = text;
          return run;
        }
        lua_settop(L, 1);
      }
      if (luaL_loadbuffer(L, text->data(), text->size(), chunkName(file).c_str()) != 0) {
        lua_settop(L, 1);
        return run;
      }
      auto chunk = std::make_shared<std::string>();
      if (lua_dump(L, appendChunk, chunk.get()) == 0) compiled = Compiled{text, std::move(chunk)};
      run->chunkText = text;
      return run;
    } catch (const std::exception&) {
      return nullptr;  // the run builds its own, and meets the failure there
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Shelf> shelves_;  // never shrinks: the preparer keeps to its index while unlocked
  std::deque<Closing> closing_;
  size_t closingBytes_ = 0;
  bool wanted_ = false;
  bool started_ = false;
  bool sleeping_ = false;
  std::atomic<int> taken_{0};
};

// ---- one run ---------------------------------------------------------------

// A value as text for the printed lines and messages; a script may raise any
// value, and the traceback may be missing (the handler does not run for a
// memory error).
std::string valueText(lua_State* L, int index) {
  if (auto t = readText(L, index)) return *t;
  return std::string("(error object is a ") + lua_typename(L, lua_type(L, index)) + " value)";
}

// States that wait for the request's answer before they are closed may hold
// this much memory together; beyond it a state is closed at once.
constexpr size_t kDeferredCloseLimit = 16 << 20;

// Closing is work the answer does not need: once the answer is written the
// state goes to the preparer's thread, which closes it, unless the request has
// set aside enough already. The shelves are refilled then too.
void closeAfterAnswer(const RefType& ref, std::unique_ptr<RunState> run) {
  const auto& later = ref.otherstuff.afteranswer;
  size_t bytes = static_cast<size_t>(lua_gc(run->lua.get(), LUA_GCCOUNT, 0)) * 1024;
  if (!later || !later->setAside(bytes, kDeferredCloseLimit)) {
    closeTimed(ref, *run);
    StateShelves::program().refill();
    return;
  }
  std::shared_ptr<RunState> held = std::move(run);
  later->add([ref, held, bytes]() mutable { StateShelves::program().retire(ref, std::move(held), bytes); });
  later->atEnd([] { StateShelves::program().refill(); });
}

const std::string_view* lookup(Globals globals, std::string_view name) {
  for (const auto& g : globals)
    if (g.name == name) return &g.value;
  return nullptr;
}

void writeOpeningLine(const RefType& ref, const std::string& scriptFile, Globals globals) {
  try {
    const std::string_view* path = lookup(globals, "path");
    const std::string_view* params = lookup(globals, "params");
    const std::string_view* text = lookup(globals, "text");
    std::string label = "run_lua_code:" + scriptFile + " [" +
                        vt::show(path ? std::optional<std::string>(*path) : std::nullopt) + ", param length " +
                        std::to_string(params ? params->size() : 0);
    label += text ? ", text length " + std::to_string(text->size()) + "]" : ", no text]";
    lua_log_line(ref, label, [] {});
  } catch (const std::exception& e) {
    printLine(std::string("run_lua_code error: ") + e.what());
  }
}

ScriptType knownType(std::string_view scriptType) {
  auto type = scriptTypeFromName(scriptType);
  if (!type) throw std::invalid_argument("registerScriptFunctions: unknown script type " + vt::show(scriptType));
  return *type;
}

}  // namespace

int preparedStatesTaken() { return StateShelves::program().taken(); }

int preparedStatesReady(std::string_view scriptType, const std::string& scriptFile) {
  auto type = scriptTypeFromName(scriptType);
  return type ? StateShelves::program().ready(*type, scriptFile) : 0;
}

RunResult run_lua_code(std::string_view scriptType, const std::string& scriptFile, const RefType& ref,
                       const Params& globals, const HostFunctionRegistry& registry) {
  std::vector<GlobalText> texts;
  texts.reserve(globals.size());
  for (const auto& [name, value] : globals) texts.push_back({name, value});
  return run_lua_code(scriptType, scriptFile, ref, std::span<const GlobalText>(texts), registry);
}

RunResult run_lua_code(std::string_view scriptType, const std::string& scriptFile, const RefType& ref,
                       Globals globals, const HostFunctionRegistry& registry) {
  writeOpeningLine(ref, scriptFile, globals);
  const ScriptLimits limits = scriptLimitsFromEnvironment();

  std::unique_ptr<RunState> run;  // closed on every way out, an escaping failure included
  int loadStatus = logTimeInterval(ref, "setup lua: " + scriptFile, [&] {
    auto code = std::make_shared<const std::string>(readWholeFile(scriptFile));
    ScriptType type = knownType(scriptType);
    if (&registry == &programHostFunctions() && preparedOrderHolds(globals))
      run = StateShelves::program().take(type, scriptFile, code);
    bool compiled = false;
    if (run) {
      *run->request = ref;
      setGlobals(run->lua.get(), globals);
      compiled = run->chunkText && *run->chunkText == *code;
      if (!compiled) lua_settop(run->lua.get(), 1);
    } else {
      run = buildState(type, registry, &globals);
      *run->request = ref;
    }
    // The limits hold from here, for this run on this thread: the set-up
    // before is the program's.
    run->lua.budget().beginRun(run->lua.get(), limits);
    if (compiled) return 0;
    // Loaded with its length, so a NUL byte does not cut it.
    return luaL_loadbuffer(run->lua.get(), code->data(), code->size(), chunkName(scriptFile).c_str());
  });
  lua_State* L = run->lua.get();
  StateBudget& budget = run->lua.budget();
  lua_gc(L, LUA_GCRESTART, 0);

  RunResult result;
  if (loadStatus != 0) {
    budget.endRun();
    std::string message = valueText(L, -1);
    printLines({"luaload error!", "luaload error, top = " + std::to_string(lua_gettop(L)),
                "luaload error: " + message});
    result = ScriptFailure{"error " + std::to_string(loadStatus) + " loading code (" + scriptFile + "):\n" + message,
                           ""};
  } else {
    int status = logTimeInterval(ref, "run lua code: " + scriptFile,
                                 [&] { return lua_pcall(L, 0, LUA_MULTRET, 1); });
    budget.endRun();
    // A run over its time fails with that, whatever it ended with: the
    // script's own pcall may have caught an error raised for it.
    const std::optional<std::string>& timedOut = budget.timedOut();
    if (status != 0 || timedOut) {
      int top = lua_gettop(L);
      std::string message = timedOut ? *timedOut : valueText(L, -1);
      // Read raw: a metamethod of the script's would run with no limit now.
      lua_pushliteral(L, "brackwen_debug_traceback");
      lua_rawget(L, LUA_GLOBALSINDEX);
      std::string traceback = readText(L, -1).value_or("");
      printLines({"lua error!", "lua error, top = " + std::to_string(top), "lua error: " + message,
                  "traceback: " + traceback});
      result = ScriptFailure{"error running code (" + scriptFile + "):\n" + message, traceback};
    } else {
      ScriptValues values;
      int n = lua_gettop(L);
      for (int i = 2; i <= n; ++i) values.push_back(readText(L, i));
      result = std::move(values);
    }
  }
  closeAfterAnswer(ref, std::move(run));
  return result;
}

}  // namespace brackwen::lua
