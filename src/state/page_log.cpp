/*
 * Records one page load in two places: as a row in the log database and as a line in a text file
 * named after the character and ascension. logPageLoad takes both names from the current session
 * state, puts the URLs and parameters through the log masking and builds one LogItem. writeLogItem
 * then hands that item to a database callback and to a queued file action, which format it through
 * pageloadsRow and detailedLogLine respectively. A missing state, name, ascension number or
 * session id raises UserError before anything is handed over.
 */
#include "state/page_log.hpp"

#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "zoz/text_logs.hpp"
#include "util/errors.hpp"
#include "zoz/failure_lines.hpp"
#include "zoz/log_masking.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {

// "Ann" and "12" give "Ann-12-detailed.txt", which the log viewer finds as "Ann-12".
std::string detailedLogFileName(std::string_view characterName, std::string_view ascensionNumber) {
  return std::string(characterName) + "-" + std::string(ascensionNumber) + "-detailed.txt";
}

std::optional<std::string> showLoggedState(const std::optional<State>& state) {
  if (!state) return std::nullopt;
  using Entry = std::pair<std::string_view, const StateMap&>;
  std::string out;
  // Entry holds references into the state, so the list must not outlive this call. The session map
  // is left out of the row.
  vt::write(out, std::vector<Entry>{{"character", state->character},
                                    {"ascension", state->ascension},
                                    {"day", state->day}});
  return out;
}

// The values carry no names, so their order has to match the parameters of kPageloadsInsertSql.
DbParams pageloadsRow(const LogItem& item) {
  DbParams row;
  row.reserve(10);
  row.emplace_back(item.time.text());
  row.emplace_back(item.statusbefore);
  row.emplace_back(item.statusafter);
  row.emplace_back(showLoggedState(item.statebefore));
  row.emplace_back(showLoggedState(item.stateafter));
  row.emplace_back(item.sessionid);
  row.emplace_back(item.requestedurl.shown());
  // Absent parameters become a null value here, whereas the text line writes the empty optional
  // through vt::show.
  row.emplace_back(item.parameters ? DbValue(vt::show(*item.parameters)) : std::nullopt);
  row.emplace_back(item.retrievedurl.shown());
  row.emplace_back(item.pagetext);
  return row;
}

// A reader must undo two layers: first the list of text pairs, then the written form inside each
// value. The time and URLs skip vt::show because they already come in written form.
std::string detailedLogLine(const LogItem& item) {
  // Each value is a written form, written once more as a text by the list.
  std::vector<std::pair<std::string_view, std::string>> pairs;
  pairs.reserve(9);
  pairs.emplace_back("time", item.time.text());
  pairs.emplace_back("type", vt::show("page load"));
  pairs.emplace_back("status", vt::show(item.statusbefore));
  pairs.emplace_back("state", vt::show(item.statebefore));
  pairs.emplace_back("session id", vt::show(item.sessionid));
  pairs.emplace_back("requested url", item.requestedurl.shown());
  pairs.emplace_back("parameters", vt::show(item.parameters));
  pairs.emplace_back("retrieved url", item.retrievedurl.shown());
  pairs.emplace_back("page text", vt::show(item.pagetext));
  return vt::show(pairs);
}

void writeLogItem(const RefType& ref, const std::string& fileName, LogItem item) {
  debugLog([&] { return "writing log: " + fileName; });
  checkFileName(fileName);
  // Both lambdas share ownership, so the item lives until the later of them is done, even after
  // the caller has returned.
  auto shared = std::make_shared<const LogItem>(std::move(item));
  getSessionData(ref).getlogdb(ref, [shared](sqlite3* db) {
    // On a full disk every row fails alike: one line a minute says so.
    try {
      dbExecQuiet(db, kPageloadsInsertSql, pageloadsRow(*shared));
    } catch (const std::exception& e) {
      // The exception ends here, so a failed insert costs only this row; the text line is queued
      // separately.
      printDatabaseFailure(db, e);
    }
  });
  queueLogAction(ref, [shared, fileName] {
    std::string line = detailedLogLine(*shared);
    againInRemadeDirectories([&] { appendLogLine(getFilePath("detailed log", fileName), std::move(line)); });
  });
}

void logPageLoad(const RefType& ref, const std::string& statusBefore, const DateTime& time,
                 const std::optional<State>& stateBefore, const Uri& requestedUri, const OptParams& parameters,
                 const Uri& retrievedUri, std::string pageText, const std::string& statusAfter,
                 const std::optional<State>& stateAfter) {
  // This local copy must stay in scope to the end, since the iterators below point into its
  // session map.
  std::optional<State> current = getStateRef(ref)->get();
  if (!current) throw UserError("logPageLoad: the state is not loaded");
  auto character = current->session.find("character");
  if (character == current->session.end()) throw UserError("logPageLoad: the session state has no \"character\"");
  auto ascension = current->session.find("ascension number");
  if (ascension == current->session.end())
    throw UserError("logPageLoad: the session state has no \"ascension number\"");
  std::optional<std::string> sessionId = getSessionId(getConnection(ref).cookie);
  if (!sessionId) throw UserError("logPageLoad: the request's cookie holds no session id");
  // The name becomes part of a file name: "a/b" would otherwise point into a directory "a".
  if (character->second.find('/') != std::string::npos)
    throw UserError("logPageLoad: refusing the character name " + vt::show(character->second));

  // No login password reaches the log, whether asked for or reached by a redirect.
  LogItem item{time,
               statusBefore,
               statusAfter,
               stateBefore,
               stateAfter,
               *sessionId,
               uriForLogs(requestedUri),
               paramsForLogs(requestedUri, parameters),
               uriForLogs(retrievedUri),
               std::move(pageText)};
  writeLogItem(ref, detailedLogFileName(character->second, ascension->second), std::move(item));
}

}  // namespace brackwen
