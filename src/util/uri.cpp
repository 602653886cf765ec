#include "util/uri.hpp"

#include <uriparser/Uri.h>

#include <stdexcept>

namespace brackwen {

namespace {

// Path, query and fragment: the part of a reference after its authority.
void splitPathOn(Uri& u, std::string_view s) {
  size_t pathEnd = s.find_first_of("?#");
  if (pathEnd == std::string_view::npos) pathEnd = s.size();
  u.path = std::string(s.substr(0, pathEnd));
  size_t i = pathEnd;
  if (i < s.size() && s[i] == '?') {
    size_t qEnd = s.find('#', i);
    if (qEnd == std::string_view::npos) qEnd = s.size();
    u.query = std::string(s.substr(i, qEnd - i));
    i = qEnd;
  }
  if (i < s.size()) u.fragment = std::string(s.substr(i));
}

// Splits a text that is known to be a valid reference by the regular expression
// of RFC 3986 appendix B, which is exact for valid references.
Uri split(std::string_view s) {
  Uri u;
  size_t i = 0;
  // scheme: up to the first ":" when it comes before any of "/?#".
  size_t colon = s.find(':');
  size_t stop = s.find_first_of("/?#");
  if (colon != std::string_view::npos && colon > 0 && (stop == std::string_view::npos || colon < stop)) {
    u.scheme = std::string(s.substr(0, colon));
    i = colon + 1;
  }
  if (s.substr(i, 2) == "//") {
    u.hasAuthority = true;
    i += 2;
    size_t end = s.find_first_of("/?#", i);
    if (end == std::string_view::npos) end = s.size();
    std::string_view auth = s.substr(i, end - i);
    size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
      u.userinfo = std::string(auth.substr(0, at));
      auth.remove_prefix(at + 1);
    }
    // A port follows the last ":" unless that colon is inside an IPv6 literal.
    size_t pc = auth.rfind(':');
    size_t rb = auth.rfind(']');
    if (pc != std::string_view::npos && (rb == std::string_view::npos || pc > rb)) {
      u.port = std::string(auth.substr(pc + 1));
      auth = auth.substr(0, pc);
    }
    u.host = std::string(auth);
    i = end;
  }
  splitPathOn(u, s.substr(i));
  return u;
}

bool valid(std::string_view s) {
  UriUriA parsed;
  const char* errorPos = nullptr;
  int rc = uriParseSingleUriExA(&parsed, s.data(), s.data() + s.size(), &errorPos);
  if (rc == URI_SUCCESS) uriFreeUriMembersA(&parsed);
  return rc == URI_SUCCESS;
}

struct Parsed {
  UriUriA uri{};
  bool ok = false;
  explicit Parsed(const std::string& s) {
    const char* errorPos = nullptr;
    ok = uriParseSingleUriExA(&uri, s.data(), s.data() + s.size(), &errorPos) == URI_SUCCESS;
  }
  ~Parsed() {
    if (ok) uriFreeUriMembersA(&uri);
  }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
};

// The path written so that it reads back as a path: without an authority a
// path cannot begin with "//" (it would be read as one), and without a scheme
// its first segment cannot hold a ":" (it would be read as a scheme). A dot
// segment in front keeps the same path (RFC 3986 sections 3.3 and 4.2).
std::string unambiguousPath(const Uri& u) {
  if (u.hasAuthority) return u.path;
  if (u.path.starts_with("//")) return "/." + u.path;
  if (u.scheme.empty()) {
    size_t colon = u.path.find(':');
    if (colon != std::string::npos && colon < u.path.find('/')) return "./" + u.path;
  }
  return u.path;
}

// A scheme no real base uses, put in front of a relative base so that the
// library (which resolves only against absolute bases) can do the work.
constexpr std::string_view kStandIn = "brackwen-relative-base";

}  // namespace

std::optional<Uri> Uri::parse(std::string_view text) {
  if (!valid(text)) return std::nullopt;
  return split(text);
}

std::optional<Uri> Uri::parseAbsolute(std::string_view text) {
  auto u = parse(text);
  if (!u || !u->isAbsolute()) return std::nullopt;
  return u;
}

std::string Uri::authority() const {
  if (!hasAuthority) return "";
  std::string out;
  if (userinfo) out += *userinfo + "@";
  out += host;
  if (port) out += ":" + *port;
  return out;
}

std::string Uri::text() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (hasAuthority) out += "//" + authority();
  out += unambiguousPath(*this);
  out += query;
  out += fragment;
  return out;
}

std::string Uri::shown() const {
  if (!userinfo || userinfo->find(':') == std::string::npos) return text();
  Uri masked = *this;
  masked.userinfo = userinfo->substr(0, userinfo->find(':')) + ":...";
  return masked.text();
}

Uri Uri::resolvedAgainst(const Uri& base) const {
  // A reference with a scheme ignores the base (it only loses its dot segments),
  // and the library still wants an absolute base: the reference serves.
  std::string baseText = isAbsolute() ? text() : base.text();
  bool standIn = !isAbsolute() && !base.isAbsolute();
  if (standIn) baseText = std::string(kStandIn) + ":" + baseText;
  std::string refText = text();
  Parsed b(baseText), r(refText);
  if (!b.ok || !r.ok) throw std::invalid_argument("cannot resolve " + refText + " against " + base.text());
  UriUriA out{};
  if (uriAddBaseUriExA(&out, &r.uri, &b.uri, URI_RESOLVE_STRICTLY) != URI_SUCCESS) {
    throw std::invalid_argument("cannot resolve " + refText + " against " + base.text());
  }
  int chars = 0;
  std::string result;
  if (uriToStringCharsRequiredA(&out, &chars) == URI_SUCCESS) {
    result.resize(static_cast<size_t>(chars) + 1);
    uriToStringA(result.data(), &out, chars + 1, nullptr);
    result.resize(static_cast<size_t>(chars));
  }
  uriFreeUriMembersA(&out);
  // The recomposed text is ambiguous where dot segments left a path that
  // begins with "//" and no authority: the parts are taken by what section
  // 5.2.2 gives each, never by reading the text again. The result has an
  // authority exactly when the reference brought one (having a scheme or an
  // authority of its own) or else when the base has one.
  bool withAuthority = isAbsolute() || hasAuthority ? hasAuthority : base.hasAuthority;
  size_t colon = result.find(':');
  if (colon == std::string::npos) throw std::logic_error("resolved URI without a scheme: " + result);
  Uri u;
  if (withAuthority) {
    u = split(result);
    // The authority as written: the library writes an IPv6 host in full
    // ("[::1]" comes back as "[0000:...:0001]").
    const Uri& from = isAbsolute() || hasAuthority ? *this : base;
    u.userinfo = from.userinfo;
    u.host = from.host;
    u.port = from.port;
  } else {
    u.scheme = result.substr(0, colon);
    splitPathOn(u, std::string_view(result).substr(colon + 1));
  }
  if (standIn) u.scheme.clear();
  u.path = unambiguousPath(u);
  return u;
}

}  // namespace brackwen
