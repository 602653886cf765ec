#include "state/settings.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "util/errors.hpp"
#include "util/output.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {

namespace {

UserError failure(std::string_view op, const std::string& what) { return UserError(std::string(op) + ": " + what); }

// Whose settings these are, from the session map that the status filled.
struct SessionFacts {
  std::string name;
  int64_t ascension = 0;
  int64_t day = 0;
};

std::string sessionEntry(std::string_view op, const State& state, const std::string& name) {
  auto it = state.session.find(name);
  if (it == state.session.end()) throw failure(op, "the session state has no " + vt::show(name));
  return it->second;
}

int64_t wholeNumber(std::string_view op, const std::string& text, const std::string& what) {
  auto n = maybeRead<int64_t>(text);
  if (!n) throw failure(op, what + " is not a whole number: " + vt::show(text));
  return *n;
}

SessionFacts sessionFacts(std::string_view op, const std::optional<State>& state) {
  if (!state) throw failure(op, "the state is not loaded");
  SessionFacts facts;
  facts.name = sessionEntry(op, *state, "character");
  facts.ascension = wholeNumber(op, sessionEntry(op, *state, "ascension number"), "the session's \"ascension number\"");
  facts.day = wholeNumber(op, sessionEntry(op, *state, "day"), "the session's \"day\"");
  return facts;
}

std::string ascensionDay(const SessionFacts& facts) {
  return std::to_string(facts.ascension) + "-" + std::to_string(facts.day);
}

constexpr std::string_view kApply = "applyServerSettings";

// The stored turn count, a whole number of any size (the notation reads
// them so): one that fits 64 bits compares as one; a longer one lies beyond
// every current count, above or below by its sign.
struct StoredCount {
  std::string decimal;  // without leading zeros
  std::optional<int64_t> value;
  bool negative = false;

  bool lessThan(int64_t n) const { return value ? *value < n : negative; }
};

// The white space the notation skips before a value.
constexpr const char* kBlanks = " \t\n\v\f\r\xA0";

StoredCount storedCount(const std::string& text) {
  if (auto n = maybeRead<int64_t>(text)) return StoredCount{std::to_string(*n), *n, *n < 0};
  // Only what maybeRead takes for a whole number, written in decimal digits.
  size_t i = text.find_first_not_of(kBlanks);
  bool negative = i != std::string::npos && text[i] == '-';
  if (negative) i = text.find_first_not_of(kBlanks, i + 1);
  if (i == std::string::npos || text.find_first_not_of("0123456789", i) != std::string::npos)
    throw failure(kApply, "the stored turn count is not a whole number: " + vt::show(text));
  std::string digits = text.substr(std::min(text.find_first_not_of('0', i), text.size() - 1));
  return StoredCount{(negative ? "-" : "") + digits, std::nullopt, negative};
}

// The stored value is an object of objects of texts; anything else fails
// before a single member is used.
void checkShape(const Json& stored) {
  bool ok = stored.isObject();
  for (const auto& [name, part] : stored.members) {
    if (!ok) break;
    ok = part.isObject();
    for (const auto& [member, value] : part.members) ok = ok && value.isString();
  }
  if (!ok) throw failure(kApply, "the stored settings are not an object of objects of texts");
}

const Json& part(const Json& stored, std::string_view name) {
  const Json* p = stored.find(name);
  if (!p) throw failure(kApply, "the stored settings have no " + vt::show(name));
  return *p;
}

const std::string& member(const Json& part, std::string_view partName, std::string_view name) {
  const Json* m = part.find(name);
  if (!m) throw failure(kApply, "the stored " + vt::show(partName) + " has no " + vt::show(name));
  return m->text;
}

StateMap storedMap(const Json& part, std::string_view partName) {
  auto map = maybeRead<StateMap>(member(part, partName, "state"));
  if (!map) throw failure(kApply, "the stored " + vt::show(partName) + " state is not one name/value map");
  return std::move(*map);
}

Json textMember(std::string name, std::string value) {
  return Json::object({{std::move(name), Json::ofString(std::move(value))}});
}

}  // namespace

Json buildServerSettings(const RefType& ref, int64_t turnsplayed) {
  constexpr std::string_view op = "buildServerSettings";
  SessionFacts facts;
  std::string character, ascension, day;
  // One look at the state, so the three maps and the session facts belong together.
  getStateRef(ref)->modify([&](const std::optional<State>& state) {
    facts = sessionFacts(op, state);
    character = vt::show(state->character);
    ascension = vt::show(state->ascension);
    day = vt::show(state->day);
  });

  Json timestamp = textMember("turnsplayed", std::to_string(turnsplayed));
  Json settings = Json::object({
      {"character", Json::object({{"name", Json::ofString(facts.name)}, {"state", Json::ofString(character)}})},
      {"ascension", Json::object({{"ascension", Json::ofString(std::to_string(facts.ascension))},
                                  {"state", Json::ofString(ascension)}})},
      {"day", Json::object({{"ascension-day", Json::ofString(ascensionDay(facts))}, {"state", Json::ofString(day)}})},
      {"timestamp", timestamp},
  });
  printLine("new server settings timestamp: (" + std::to_string(turnsplayed) + "," + writeJson(timestamp) + ")");
  return settings;
}

std::vector<std::string> applyServerSettings(const RefType& ref, const Json& stored, int64_t turnsplayed) {
  SessionFacts facts = getStateRef(ref)->modify(
      [](const std::optional<State>& state) { return sessionFacts(kApply, state); });
  checkShape(stored);

  const Json* timestamp = stored.find("timestamp");
  if (!timestamp) {
    printLine("no turnsplayed timestamp for server settings");
    return {"Nothing"};
  }
  StoredCount stamped = storedCount(member(*timestamp, "timestamp", "turnsplayed"));
  if (stamped.lessThan(turnsplayed)) {
    printLine("server settings are old (" + stamped.decimal + "," + std::to_string(turnsplayed) + ")");
    return {"Nothing"};
  }

  // Every map is read and checked here; the state changes only after the last.
  std::optional<StateMap> character, ascension, day;
  std::vector<std::string> labels;
  printLine("loading character state");
  const Json& storedCharacter = part(stored, "character");
  if (member(storedCharacter, "character", "name") == facts.name) {
    character = storedMap(storedCharacter, "character");
    labels = {"account", "skills"};
    printLine("loading ascension state");
    const Json& storedAscension = part(stored, "ascension");
    // Compared as numbers ("012" is 12); a text that is no number differs.
    if (maybeRead<int64_t>(member(storedAscension, "ascension", "ascension")) == facts.ascension) {
      ascension = storedMap(storedAscension, "ascension");
      labels.push_back("ascension flags");
      printLine("loading day state");
      const Json& storedDay = part(stored, "day");
      // Compared as text: "12-03" is not "12-3".
      if (member(storedDay, "day", "ascension-day") == ascensionDay(facts)) {
        day = storedMap(storedDay, "day");
        labels.push_back("day flags");
      }
    }
  }
  if (!character) return {"Nothing"};

  getStateRef(ref)->modify([&](std::optional<State>& state) {
    if (!state) throw failure(kApply, "the state is not loaded");
    state->character = std::move(*character);
    if (ascension) state->ascension = std::move(*ascension);
    if (day) state->day = std::move(*day);
  });
  return labels;
}

}  // namespace brackwen
