#pragma once
// What one script run may take: Lua time and Lua memory.
//
// Time: a run that executes Lua for BRACKWEN_SCRIPT_TIME_LIMIT seconds in all
// without returning into the program is stopped. Only Lua's own work counts:
// the time inside a host function (a page fetch, a database read) does not,
// the Lua that a host function runs in turn (brackwen_log_time_interval)
// does. A count hook looks at a cheap clock every few thousand instructions.
// Once the run is over its time, the hook raises a memory error at every
// instruction and the state refuses to grow. A memory error reaches no
// message handler: a handler called for an error raised in a hook runs with
// hooks off, and one of the script's own could loop for ever there. A pcall
// of the script's own that catches it meets the next one at its next
// instruction. The run then fails with the time message, whatever error value
// it ended with. The string pattern functions, which run in C where no hook
// sees them, look at the clock themselves (string_patterns). What no hook
// sees: another single call of a library function (none is slower than its
// input is long) and a __gc metamethod, which Lua runs with hooks off.
//
// Memory: the Lua memory of one state is bounded by BRACKWEN_SCRIPT_MEMORY_LIMIT
// MiB while its run runs; growth past it is refused, so Lua raises its "not
// enough memory" error. Shrinking and freeing never fail, as Lua requires.
#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brackwen::lua {

inline constexpr const char* kScriptTimeLimitVariable = "BRACKWEN_SCRIPT_TIME_LIMIT";
inline constexpr const char* kScriptMemoryLimitVariable = "BRACKWEN_SCRIPT_MEMORY_LIMIT";
inline constexpr int kDefaultScriptTimeLimitSeconds = 30;
inline constexpr int kMaxScriptTimeLimitSeconds = 86400;
inline constexpr int kDefaultScriptMemoryLimitMiB = 1024;
inline constexpr int kMaxScriptMemoryLimitMiB = 1024 * 1024;

struct ScriptLimits {
  int timeSeconds = kDefaultScriptTimeLimitSeconds;
  int memoryMiB = kDefaultScriptMemoryLimitMiB;
};

// Unset: the default. Set: a whole number in range (seconds from 1 to 86400,
// MiB from 1 to 1048576), else a UserError naming the setting and the value.
int scriptTimeLimitFromSetting(const std::optional<std::string>& value);
int scriptMemoryLimitFromSetting(const std::optional<std::string>& value);
// Both from the environment, a bad value refused: the start-up check.
ScriptLimits checkScriptLimitSettings();
// Both from the environment for a run: a bad value gives its default (the
// start-up check has refused it already).
ScriptLimits scriptLimitsFromEnvironment();

// "the script ran Lua for more than 30 seconds without returning into the
// program (BRACKWEN_SCRIPT_TIME_LIMIT)"
std::string scriptTimeLimitMessage(int seconds);

// The memory and the Lua time of one Lua state: the user data of its
// allocator. A state lives for one run and is closed whole, so its small
// blocks (nearly all of them: strings, tables, closures) come from chunks the
// state owns, kept for reuse in a free list per size, and go back with the
// chunks when the state is closed; the few large ones (page texts) come from
// malloc. Setting up the libraries and closing the state then cost a fraction
// of what they cost with malloc, where most of the time went into the
// allocator (and into freeing, on the thread that closes it, memory that
// another thread's arena gave). Under AddressSanitizer every block comes from
// malloc, so that it watches each one.
//
// Used by one thread at a time: the one that sets the state up, then the one
// that runs it (the hand-over between them is synchronised by whoever hands
// the state on), then the one that closes it.
class StateBudget {
 public:
  StateBudget() = default;
  StateBudget(const StateBudget&) = delete;
  StateBudget& operator=(const StateBudget&) = delete;
  ~StateBudget();

  // Lua's allocator function, with a StateBudget as its user data.
  static void* alloc(void* ud, void* ptr, size_t osize, size_t nsize) noexcept;
  // The budget of a state made with alloc; null for any other state.
  static StateBudget* of(lua_State* L);

  // The bytes the state holds now, and the most it held.
  size_t held() const { return held_; }
  size_t peak() const { return peak_; }

  // The run begins on L (the state's main thread): its limits count from now.
  void beginRun(lua_State* L, const ScriptLimits& limits);
  // The run has returned: nothing is limited any more (its results are read,
  // the state is closed).
  void endRun();
  // Once the run passed its time: the message, with the place it was at.
  const std::optional<std::string>& timedOut() const { return timedOut_; }

  // Over the run's time, stops the run on L with a memory error. The count
  // hook calls it, and so does a long library call now and then (a string
  // pattern), which no hook sees. A state not made with alloc is not limited.
  static void checkTime(lua_State* L);

  // Around a host function's body: the time inside does not count. enterHost
  // gives whether the clock ran, for leaveHost.
  bool enterHost();
  void leaveHost(bool counted);

 private:
  static void countHook(lua_State* L, lua_Debug* ar);
  // Whether the run is over its time, stopping it when it has just passed.
  bool overTime(lua_State* L);
  static void raiseStopped(lua_State* L);  // raises; never returns
  void stop(lua_State* L);

  void* resize(void* ptr, size_t osize, size_t nsize);
  void* allocate(size_t n);
  void release(void* p, size_t n);

  static constexpr size_t kGrain = 16;
  static constexpr size_t kSmall = 512;
  static constexpr size_t kChunk = 16 * 1024;
  static size_t sizeClass(size_t n) { return (n + kGrain - 1) / kGrain; }

  struct FreeBlock {
    FreeBlock* next;
  };
  FreeBlock* free_[kSmall / kGrain + 1] = {};
  char* next_ = nullptr;
  char* end_ = nullptr;
  std::vector<void*> chunks_;

  size_t held_ = 0;
  size_t peak_ = 0;
  size_t limit_ = SIZE_MAX;  // no limit outside a run: the set-up is the program's

  bool running_ = false;
  bool counting_ = false;  // Lua is running (not a host function)
  int64_t since_ = 0;      // when the clock last started, in nanoseconds
  int64_t used_ = 0;       // Lua time of the run before `since_`
  int64_t timeLimit_ = 0;
  int timeLimitSeconds_ = 0;
  std::optional<std::string> timedOut_;
};

// While it lives, the time does not count as the run's Lua time: the body of
// a host function. A state not made with StateBudget::alloc has no clock.
class HostFunctionTime {
 public:
  explicit HostFunctionTime(lua_State* L) : budget_(StateBudget::of(L)), counted_(budget_ && budget_->enterHost()) {}
  ~HostFunctionTime() {
    if (budget_) budget_->leaveHost(counted_);
  }
  HostFunctionTime(const HostFunctionTime&) = delete;
  HostFunctionTime& operator=(const HostFunctionTime&) = delete;

 private:
  StateBudget* budget_;
  bool counted_;
};

}  // namespace brackwen::lua
