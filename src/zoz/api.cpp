#include "zoz/api.hpp"

#include <cmath>
#include <optional>

#include "util/output.hpp"
#include "zoz/info.hpp"
#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace brackwen {

namespace {

std::string versionedQuery(std::string_view what) {
  return "/api.php?what=" + std::string(what) + "&for=brackwen+" + std::string(brackwenVersion) +
         "+by+Orvane&format=json";
}

void printFramed(std::string_view heading, std::string_view page) {
  printLine(std::string(heading) + "\n  ===\n\n" + std::string(page) + "\n\n  ===\n\n");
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

// A JSON number rounded half to even, or a JSON string holding one integer.
int64_t readNumberMember(const Json& status, std::string_view name) {
  const Json& m = member(status, name);
  if (m.isNumber()) {
    // An integer's text is read exactly: a double would lose digits above 2^53.
    bool integral = !m.text.empty() && m.text.find_first_not_of("-0123456789") == std::string::npos;
    if (integral)
      if (auto n = m.asRoundedInt()) return *n;
    double d = std::nearbyint(m.asDouble());  // the default rounding mode goes half to even
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) throw UserError("status member " + vt::show(name) + " is out of range");
    return static_cast<int64_t>(d);
  }
  if (m.isString()) {
    if (auto n = maybeRead<int64_t>(m.text)) return *n;
  }
  throw UserError("status member " + vt::show(name) + " is not a number");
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
  info.ascensions_ = field([](const Json& s) { return readNumberMember(s, "ascensions") + 1; });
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

std::vector<std::pair<int64_t, int64_t>> getInventoryCounts(const RefType& ref) {
  Json inventory = getInventoryJson(ref);
  if (!inventory.isObject()) throw UserError("status member \"inventory\" is not an object");
  std::vector<std::pair<int64_t, int64_t>> out;
  out.reserve(inventory.members.size());
  for (const auto& [name, v] : inventory.members) {
    int64_t id = read_e<int64_t>(name);
    // The count of the first member with this name.
    const Json& first = *inventory.find(name);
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
    out.emplace_back(id, count);
  }
  return out;
}

}  // namespace brackwen
