#pragma once
// The daily update of the data-file cache: the stamps that say whether an
// update is due and whether one may be tried now, the steps in their order, and
// the one process-wide lock that keeps two runs from overlapping.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "gamedata/items.hpp"
#include "gamedata/sources.hpp"
#include "util/date_time.hpp"

namespace brackwen {

inline constexpr const char* kLastUpdateFile = "last_update";
inline constexpr const char* kLastAttemptFile = "last_attempt";
inline constexpr int64_t kUpdateFreshSeconds = 24 * 60 * 60;
inline constexpr int64_t kAttemptBlockSeconds = 120 * 60;

// (user agent, UTC time): the content of both stamp files.
struct UpdateStamp {
  std::string agent;
  WallTime time;
  bool operator==(const UpdateStamp&) const = default;
};

// '(' the agent quoted ',' "YYYY-MM-DD HH:MM:SS[.fraction] UTC" ')', no line end.
std::string showUpdateStamp(const UpdateStamp& stamp);
// A stamp exactly as showUpdateStamp writes it (a longer fraction is accepted and
// cut to microseconds); anything after ")", a line feed included, is none.
std::optional<UpdateStamp> readUpdateStamp(std::string_view text);

// Seconds with the trailing zeros of the fraction dropped, no point for a whole
// number, then "s": "93784.5s", "86400s", "-300s".
std::string showAge(std::chrono::microseconds age);

// Every download and cache write of one update, failing at the first failing step.
void downloadDataFiles(const DataSources& sources, const std::string& cacheDir);
void cacheDataFiles(const DataSources& sources, const std::string& cacheDir, const ItemNameList& names);

// The checks and, when an update is due and allowed, the update, both stamps
// carrying `now`. The sources are asked for only when the update starts; a
// failure there fails the update like a failed download. Returns at once when
// another run holds the lock. Failures of the update are reported and recorded,
// never raised.
void updateDataFilesIfDue(WallTime now, const std::string& cacheDir, const std::function<DataSources()>& sources);
// In "cache/data" with the sources of the environment.
void updateDataFilesIfDue(WallTime now);

// updateDataFilesIfDue with the current time. Never raises.
void updateDataFiles() noexcept;

}  // namespace brackwen
