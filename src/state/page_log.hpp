#pragma once
// The page-load log: per processed page one row of the ascension log
// database's pageloads table and one line of the character's detailed log.
// Both are queued (the row through the session's getlogdb, the line on the
// request's log channel) and written later; the values are put into their
// written forms on the database worker and on the log-writer thread.
#include <optional>
#include <string>
#include <string_view>

#include "util/date_time.hpp"
#include "util/uri.hpp"
#include "zoz/basic_types.hpp"
#include "zoz/database.hpp"
#include "zoz/util_types.hpp"

namespace brackwen {

// Run by the log database registry right after opening a log database.
inline constexpr std::string_view kPageloadsCreateSql =
    "CREATE TABLE IF NOT EXISTS pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TEXT NOT NULL, "
    "statusbefore TEXT NOT NULL, statusafter TEXT, statebefore TEXT, stateafter TEXT, sessionid TEXT NOT NULL, "
    "requestedurl TEXT NOT NULL, parameters TEXT, retrievedurl TEXT, pagetext TEXT);";

// A pageloads row holds a whole page: with pages of 16 KB a row of tens of KB
// takes a short chain of overflow pages, each a write of its own to the log,
// instead of eight or so. Larger pages write more bytes than they save calls.
inline constexpr int kLogDatabasePageSize = 16384;

inline constexpr std::string_view kPageloadsInsertSql =
    "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, requestedurl, "
    "parameters, retrievedurl, pagetext) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

// The detailed log of a character's ascension, as the session map holds both:
// name + "-" + ascension number + "-detailed.txt".
std::string detailedLogFileName(std::string_view characterName, std::string_view ascensionNumber);

// Queues the pageloads row (through getlogdb) and then the detailed-log line
// (on the log channel) and returns. A file name that would leave the detailed
// log directory, or a failure of getlogdb, fails the call with nothing queued.
// A row that fails later is printed as "db exception: " + the failure, once a
// minute for the same database and reason.
void writeLogItem(const RefType& ref, const std::string& fileName, LogItem item);

// Builds the LogItem of one processed page and hands it to writeLogItem. Takes
// the character's name and ascension number from the session map and the
// session id from the cookie; fails, writing nothing, when the state is not
// loaded, either entry is missing, there is no session id, or the name holds "/".
// Both URIs and the parameters are logged as uriForLogs and paramsForLogs give them.
void logPageLoad(const RefType& ref, const std::string& statusBefore, const DateTime& time,
                 const std::optional<State>& stateBefore, const Uri& requestedUri, const OptParams& parameters,
                 const Uri& retrievedUri, std::string pageText, const std::string& statusAfter,
                 const std::optional<State>& stateAfter);

// The written forms (exposed for tests and tools).
// The state columns: the list of ("character", map), ("ascension", map),
// ("day", map); none when the state was not loaded.
std::optional<std::string> showLoggedState(const std::optional<State>& state);
// The ten bound values of the INSERT, in column order.
DbParams pageloadsRow(const LogItem& item);
// One detailed-log line, without its line feed.
std::string detailedLogLine(const LogItem& item);

}  // namespace brackwen
