#include "zoz/api.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "util/output.hpp"
#include "zoz/info.hpp"
#include "zoz/text_logs.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {

namespace {

std::string versionedQuery(std::string_view what) {
  return "/api.php?what=" + std::string(what) + "&for=brackwen+" + std::string(brackwenVersion) +
         "+by+Orvane&format=json";
}

// The page's head only: a status of megabytes would fill the terminal on every page.
void printFramed(std::string_view heading, std::string_view page) {
  printLine(std::string(heading) + "\n  ===\n\n" + cutRawText(page, printedStatusLimit()) + "\n\n  ===\n\n");
}

template <class T, class F>
std::variant<T, std::exception_ptr> attempt(F&& f) {
  try {
    return f();
  } catch (...) {
    return std::current_exception();
  }
}

template <class T>
const T& value(const std::variant<T, std::exception_ptr>& field) {
  if (auto* e = std::get_if<std::exception_ptr>(&field)) std::rethrow_exception(*e);
  return std::get<T>(field);
}

// The top-level object of a status text.
Json statusObject(std::string_view statusText) {
  auto top = parseJson(statusText);
  if (!top || !top->isObject()) throw UserError("status text is not a JSON object");
  return *top;
}

const Json& member(const Json& obj, std::string_view name) {
  const Json* m = obj.find(name);
  if (!m) throw UserError("status has no member " + vt::show(name));
  return *m;
}

// Whether the text is written as a whole number, however large: then a
// failed reading means that it does not fit, not that it is no number.
bool looksWhole(std::string_view text) {
  size_t i = text.find_first_not_of(" \t\n\v\f\r");
  if (i == std::string_view::npos) return false;
  if (text[i] == '-') i = text.find_first_not_of(" \t\n\v\f\r", i + 1);
  return i != std::string_view::npos && text.find_first_not_of("0123456789", i) == std::string_view::npos;
}

[[noreturn]] void outOfRange(std::string_view name) {
  throw UserError("status member " + vt::show(name) + " is out of range: the program counts from " +
                  std::to_string(INT64_MIN) + " to " + std::to_string(INT64_MAX));
}

// A JSON number rounded half to even, or a JSON string holding one integer,
// counted in 64 bits.
int64_t readNumberMember(const Json& status, std::string_view name) {
  const Json& m = member(status, name);
  if (m.isNumber()) {
    // An integer's text is read exactly: a double would lose digits above 2^53.
    if (looksWhole(m.text)) {
      if (auto n = maybeRead<int64_t>(m.text)) return *n;
      outOfRange(name);
    }
    double d = std::nearbyint(m.asDouble());  // the default rounding mode goes half to even
    // Both bounds are powers of two, so the comparison is exact.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) outOfRange(name);
    return static_cast<int64_t>(d);
  }
  if (m.isString()) {
    if (auto n = maybeRead<int64_t>(m.text)) return *n;
    if (looksWhole(m.text)) outOfRange(name);
  }
  throw UserError("status member " + vt::show(name) + " is not a number");
}

// The run in progress: the game counts the ascensions completed.
int64_t runInProgress(const Json& status) {
  int64_t completed = readNumberMember(status, "ascensions");
  if (completed == INT64_MAX)
    throw UserError("status member \"ascensions\" is out of range: the program counts up to " +
                    std::to_string(INT64_MAX - 1) + " completed ascensions");
  return completed + 1;
}

std::string readStringMember(const Json& status, std::string_view name) {
  const Json& m = member(status, name);
  if (!m.isString()) throw UserError("status member " + vt::show(name) + " is not a string");
  return m.text;
}

}  // namespace

ApiInfo ApiInfo::fromStatusText(std::string_view statusText) {
  auto status = attempt<Json>([&] {
    Json top = statusObject(statusText);  // the member below refers into it
    const Json& s = member(top, "status");
    if (!s.isObject()) throw UserError("status member \"status\" is not an object");
    return s;
  });
  auto field = [&](auto read) -> decltype(attempt<decltype(read(Json{}))>(read)) {
    using T = decltype(read(Json{}));
    return attempt<T>([&] { return read(value(status)); });
  };
  ApiInfo info;
  info.name_ = field([](const Json& s) { return readStringMember(s, "name"); });
  info.turnsplayed_ = field([](const Json& s) { return readNumberMember(s, "turnsplayed"); });
  info.ascensions_ = field([](const Json& s) { return runInProgress(s); });
  info.daysthisrun_ = field([](const Json& s) { return readNumberMember(s, "daysthisrun"); });
  info.pwd_ = field([](const Json& s) { return readStringMember(s, "pwd"); });
  return info;
}

const std::string& ApiInfo::name() const { return value(name_); }
int64_t ApiInfo::turnsplayed() const { return value(turnsplayed_); }
int64_t ApiInfo::ascensions() const { return value(ascensions_); }
int64_t ApiInfo::daysthisrun() const { return value(daysthisrun_); }
const std::string& ApiInfo::pwd() const { return value(pwd_); }

namespace {
std::string statusTextOf(std::string page) {
  auto top = parseJson(page);
  if (top && top->isObject()) return page;
  printFramed("API status,inventory returned:", page);
  throw ApiPageException(page);
}
}  // namespace

std::string fetchApiStatus(const RefType& ref) {
  return statusTextOf(rawGetApiPage(versionedQuery("status,inventory"), ref));
}

void fetchApiStatusThen(const RefType& ref, std::function<void(const StatusOutcome&)> done) {
  auto url = std::make_shared<const std::string>(versionedQuery("status,inventory"));
  Uri requested = mkuri(*url);
  auto whenDone = [url, requested, done = std::move(done)](const util::Waiting<FetchResult>& fetched) {
    StatusOutcome outcome;
    try {
      outcome.text = statusTextOf(checkedGet(*url, requested, fetched.get()));
    } catch (...) {
      outcome.failure = std::current_exception();
    }
    done(outcome);
  };
  fetchPagePiped(ref, requested, std::nullopt, connectionValues(getConnection(ref)), {}, {}, std::move(whenDone));
}

Json fetchApiItem(int64_t itemId, const RefType& ref) {
  std::string page = rawGetApiPage(versionedQuery("item") + "&id=" + std::to_string(itemId), ref);
  if (auto top = parseJson(page)) return *top;
  printFramed("API item returned:", page);
  throw ApiPageException(page);
}

ApiInfo getApiInfo(const RefType& ref) {
  std::string text = getStatusGetter(ref)(ref);
  // The state store and the database registry ask for the same status many
  // times per page; reading each text once spares parsing the whole status,
  // inventory included, at every call. The result depends on the text alone.
  thread_local std::string lastText;
  thread_local std::optional<ApiInfo> lastInfo;
  if (!lastInfo || text != lastText) {
    lastInfo = ApiInfo::fromStatusText(text);
    lastText = std::move(text);
  }
  return *lastInfo;
}

std::string getCharName(const RefType& ref) { return getApiInfo(ref).name(); }

Json getStatusJson(const RefType& ref) {
  std::string text = getStatusGetter(ref)(ref);
  return member(statusObject(text), "status");
}

Json getInventoryJson(const RefType& ref) {
  std::string text = getStatusGetter(ref)(ref);
  return member(statusObject(text), "inventory");
}

std::pair<int64_t, int64_t> InventoryPair::get() const { return value(read_); }

std::vector<InventoryPair> getInventoryCounts(const RefType& ref) {
  Json inventory = getInventoryJson(ref);
  if (!inventory.isObject()) throw UserError("status member \"inventory\" is not an object");
  // The count of a name is that of its first member; one pass finds them all,
  // so a long inventory is not searched once per member.
  std::unordered_map<std::string_view, const Json*> firsts;
  firsts.reserve(inventory.members.size());
  for (const auto& [name, v] : inventory.members) firsts.try_emplace(name, &v);
  std::vector<InventoryPair> out;
  out.reserve(inventory.members.size());
  for (const auto& member : inventory.members) {
    const std::string& name = member.first;  // not a binding: clang before 16 cannot capture one
    out.emplace_back(attempt<std::pair<int64_t, int64_t>>([&] {
      int64_t id = read_e<int64_t>(name);
      const Json& first = *firsts.at(name);
      int64_t count;
      if (first.isNumber()) {
        auto n = first.asRoundedInt();
        if (!n) throw UserError("inventory count of " + name + " is out of range");
        count = *n;
      } else if (first.isString()) {
        count = read_e<int64_t>(first.text);
      } else {
        throw UserError("inventory count of " + name + " is neither a number nor a string");
      }
      return std::pair(id, count);
    }));
  }
  return out;
}

}  // namespace brackwen
