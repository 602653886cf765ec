#include "lua/script_limits.hpp"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "util/errors.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen::lua {

namespace {

// Instructions between two looks at the clock: a few microseconds of Lua.
constexpr int kHookInstructions = 10000;

// The registry key of debug.traceback as the libraries made it: the script
// may change its own debug table.
const char kTracebackKey = 0;

// A coarse clock costs a few nanoseconds; its few milliseconds of grain are
// nothing beside a limit of seconds.
int64_t nowNanoseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int scriptTimeLimitFromSetting(const std::optional<std::string>& value) {
  return static_cast<int>(wholeNumberSetting(kScriptTimeLimitVariable, value, kDefaultScriptTimeLimitSeconds,
                                            kMaxScriptTimeLimitSeconds, "a whole number of seconds"));
}

int scriptMemoryLimitFromSetting(const std::optional<std::string>& value) {
  return static_cast<int>(wholeNumberSetting(kScriptMemoryLimitVariable, value, kDefaultScriptMemoryLimitMiB,
                                            kMaxScriptMemoryLimitMiB, "a whole number of MiB"));
}

ScriptLimits checkScriptLimitSettings() {
  return ScriptLimits{scriptTimeLimitFromSetting(maybeGetEnv(kScriptTimeLimitVariable)),
                      scriptMemoryLimitFromSetting(maybeGetEnv(kScriptMemoryLimitVariable))};
}

ScriptLimits scriptLimitsFromEnvironment() {
  // Each bad value is its default alone: start-up has refused it already.
  ScriptLimits limits;
  try {
    limits.timeSeconds = scriptTimeLimitFromSetting(maybeGetEnv(kScriptTimeLimitVariable));
  } catch (const UserError&) {
  }
  try {
    limits.memoryMiB = scriptMemoryLimitFromSetting(maybeGetEnv(kScriptMemoryLimitVariable));
  } catch (const UserError&) {
  }
  return limits;
}

std::string scriptTimeLimitMessage(int seconds) {
  return "the script ran Lua for more than " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds") +
         " without returning into the program (" + kScriptTimeLimitVariable + ")";
}

// ---- the budget of one state ----

StateBudget::~StateBudget() {
  for (void* c : chunks_) std::free(c);
}

StateBudget* StateBudget::of(lua_State* L) {
  void* ud = nullptr;
  return lua_getallocf(L, &ud) == &StateBudget::alloc ? static_cast<StateBudget*>(ud) : nullptr;
}

// A block of nsize bytes with the first bytes of ptr's; null only when a
// block grows and there is no memory. A block that shrinks and finds no
// memory for its smaller place stays where it is: one that came from malloc
// then ends in a free list and is not given back when the state closes, which
// happens only when malloc itself has failed.
inline void* StateBudget::resize(void* ptr, size_t osize, size_t nsize) {
#if defined(__SANITIZE_ADDRESS__)
  void* q = std::realloc(ptr, nsize);
  return q || nsize > osize ? q : ptr;
#else
  if (!ptr) return allocate(nsize);
  if (osize > kSmall && nsize > kSmall) {
    void* q = std::realloc(ptr, nsize);
    return q || nsize > osize ? q : ptr;
  }
  if (osize <= kSmall && nsize <= kSmall && sizeClass(osize) == sizeClass(nsize)) return ptr;
  void* p = allocate(nsize);
  if (!p) return nsize > osize ? nullptr : ptr;
  std::memcpy(p, ptr, std::min(osize, nsize));
  release(ptr, osize);
  return p;
#endif
}

inline void* StateBudget::allocate(size_t n) {
  if (n > kSmall) return std::malloc(n);
  size_t c = sizeClass(n);
  if (FreeBlock* b = free_[c]) {
    free_[c] = b->next;
    return b;
  }
  size_t bytes = c * kGrain;
  if (static_cast<size_t>(end_ - next_) < bytes) {
    void* chunk = std::malloc(kChunk);
    if (!chunk) return nullptr;
    try {
      chunks_.push_back(chunk);
    } catch (...) {
      std::free(chunk);
      return nullptr;
    }
    next_ = static_cast<char*>(chunk);
    end_ = next_ + kChunk;  // what was left of the last chunk is not worth a list
  }
  void* p = next_;
  next_ += bytes;
  return p;
}

inline void StateBudget::release(void* p, size_t n) {
#if defined(__SANITIZE_ADDRESS__)
  (void)n;
  std::free(p);
#else
  if (n > kSmall) {
    std::free(p);
    return;
  }
  auto* b = static_cast<FreeBlock*>(p);
  size_t c = sizeClass(n);
  b->next = free_[c];
  free_[c] = b;
#endif
}

void* StateBudget::alloc(void* ud, void* ptr, size_t osize, size_t nsize) noexcept {
  auto* b = static_cast<StateBudget*>(ud);
  if (nsize == 0) {
    if (ptr) {
      b->held_ -= osize;
      b->release(ptr, osize);
    }
    return nullptr;
  }
  if (!ptr) osize = 0;
  if (nsize <= osize) {
    b->held_ -= osize - nsize;
    return b->resize(ptr, osize, nsize);
  }
  // Only growth may be refused.
  size_t grow = nsize - osize;
  if (grow > b->limit_ || b->held_ > b->limit_ - grow) return nullptr;
  void* p = b->resize(ptr, osize, nsize);
  if (!p) return nullptr;
  b->held_ += grow;
  if (b->held_ > b->peak_) b->peak_ = b->held_;
  return p;
}

void StateBudget::beginRun(lua_State* L, const ScriptLimits& limits) {
  // Taken before the script runs, so that it is the libraries' own.
  lua_pushlightuserdata(L, const_cast<char*>(&kTracebackKey));
  lua_getfield(L, LUA_GLOBALSINDEX, "debug");
  if (lua_istable(L, -1)) {
    lua_pushliteral(L, "traceback");
    lua_rawget(L, -2);
  } else {
    lua_pushnil(L);
  }
  lua_remove(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
  limit_ = static_cast<size_t>(limits.memoryMiB) << 20;
  timeLimitSeconds_ = limits.timeSeconds;
  timeLimit_ = static_cast<int64_t>(limits.timeSeconds) * 1000000000;
  timedOut_.reset();
  used_ = 0;
  since_ = nowNanoseconds();
  counting_ = true;
  running_ = true;
  lua_sethook(L, countHook, LUA_MASKCOUNT, kHookInstructions);
}

void StateBudget::endRun() {
  running_ = false;
  counting_ = false;
  limit_ = SIZE_MAX;
}

bool StateBudget::enterHost() {
  if (!counting_) return false;
  used_ += nowNanoseconds() - since_;
  counting_ = false;
  return true;
}

void StateBudget::leaveHost(bool counted) {
  if (!counting_ && !counted) return;
  int64_t now = nowNanoseconds();
  if (counting_) used_ += now - since_;  // Lua that the host function ran
  counting_ = counted;
  since_ = now;
}

bool StateBudget::overTime(lua_State* L) {
  if (timedOut_) return true;
  int64_t now = nowNanoseconds();
  if (!counting_) {
    // Lua that a host function runs: it counts from here until the host
    // function returns.
    counting_ = true;
    since_ = now;
    return false;
  }
  if (used_ + (now - since_) <= timeLimit_) return false;
  stop(L);
  return true;
}

void StateBudget::raiseStopped(lua_State* L) {
  // From now on at every instruction of this thread (a coroutine has its own
  // count), and the state no longer grows: the table is refused, which is a
  // memory error.
  lua_sethook(L, countHook, LUA_MASKCOUNT, 1);
  lua_newtable(L);
  // Not reached: the state grows no more once stopped.
  lua_error(L);
}

void StateBudget::countHook(lua_State* L, lua_Debug*) { checkTime(L); }

void StateBudget::checkTime(lua_State* L) {
  StateBudget* b = of(L);
  if (b && b->running_ && b->overTime(L)) raiseStopped(L);
}

void StateBudget::stop(lua_State* L) {
  // The innermost Lua function: inside a library call (a string pattern) it
  // is the caller's line.
  std::string where;
  lua_Debug ar;
  for (int level = 0; lua_getstack(L, level, &ar); ++level) {
    if (!lua_getinfo(L, "Sl", &ar)) break;
    if (ar.currentline > 0) {
      where = std::string(ar.short_src) + ":" + std::to_string(ar.currentline) + ": ";
      break;
    }
  }
  timedOut_ = where + scriptTimeLimitMessage(timeLimitSeconds_);
  // The traceback the message handler would have kept, from where the run
  // was; set raw, so that no metamethod of the script's runs here.
  int top = lua_gettop(L);
  lua_pushlightuserdata(L, const_cast<char*>(&kTracebackKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (lua_isfunction(L, -1)) {
    lua_pushliteral(L, "");
    lua_pushinteger(L, 1);  // the traceback function itself is level 0 here
    if (lua_pcall(L, 2, 1, 0) == 0 && lua_isstring(L, -1)) {
      lua_pushliteral(L, "brackwen_debug_traceback");
      lua_insert(L, -2);
      lua_rawset(L, LUA_GLOBALSINDEX);
    }
  }
  lua_settop(L, top);
  limit_ = 0;
}

}  // namespace brackwen::lua
