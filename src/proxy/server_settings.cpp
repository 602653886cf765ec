/*
 * Moves settings between the request's state and the action-bar object the game keeps, with
 * fetchActionBar as the first step in both directions.
 */
#include "proxy/server_settings.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "state/session_state.hpp"
#include "state/settings.hpp"
#include "util/errors.hpp"
#include "util/json.hpp"
#include "zoz/api.hpp"
#include "zoz/info.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {

namespace {

constexpr std::string_view kMember = "brackwen state";

std::string fetchUrl() {
  // The plus signs stand for blanks in a query, so "for" carries the same text as the POST in
  // storeSettingsOnServer.
  return "/actionbar.php?action=fetch&for=brackwen+" + std::string(brackwenVersion) + "+by+Orvane&format=json";
}

Json fetchActionBar(std::string_view op, const RefType& ref) {
  // JSON that is no object, such as a list, is refused as well, because the callers look through
  // its members.
  std::optional<Json> bar = parseJson(rawGetPage(fetchUrl(), ref));
  if (!bar || !bar->isObject()) throw UserError(std::string(op) + ": the action bar of the game is not a JSON object");
  return std::move(*bar);
}

}  // namespace

std::string storeSettingsOnServer(const RefType& ref) {
  Json bar = fetchActionBar("storeSettingsOnServer", ref);
  Json settings = buildServerSettings(ref, getApiInfo(ref).turnsplayed());
  // Drops duplicates too, so the member appended next is the only one of its name.
  std::erase_if(bar.members, [](const Json::Member& m) { return m.first == kMember; });
  bar.members.emplace_back(std::string(kMember), std::move(settings));
  std::string text = writeJson(bar);
  rawPostPage("/actionbar.php",
              Params{{"action", "set"},
                     {"for", "brackwen " + std::string(brackwenVersion) + " by Orvane"},
                     {"format", "json"},
                     {"bar", text}},
              ref);
  return text;
}

std::optional<std::string> loadSettingsFromServer(const RefType& ref) {
  Json bar = fetchActionBar("loadSettingsFromServer", ref);
  const Json* stored = bar.find(kMember);
  if (!stored) return std::nullopt;
  // When this fails, saveState is not reached.
  std::vector<std::string> labels = applyServerSettings(ref, *stored, getApiInfo(ref).turnsplayed());
  saveState(ref);
  return vt::show(labels);
}

}  // namespace brackwen
