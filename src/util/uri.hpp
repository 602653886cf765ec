#pragma once
// An RFC 3986 URI reference as its components. Parsing is checked by
// liburiparser; resolution follows section 5.2.
#include <optional>
#include <string>
#include <string_view>

namespace brackwen {

struct Uri {
  std::string scheme;                   // without ":"; empty when there is none
  bool hasAuthority = false;
  std::optional<std::string> userinfo;  // without "@"
  std::string host;                     // as written (IPv6 literals keep their brackets)
  std::optional<std::string> port;      // without ":"
  std::string path;
  std::string query;     // with its "?"; empty when there is no query
  std::string fragment;  // with its "#"; empty when there is no fragment

  // A URI reference, absolute or relative; none when the text is no reference.
  static std::optional<Uri> parse(std::string_view text);
  // An absolute URI (scheme required).
  static std::optional<Uri> parseAbsolute(std::string_view text);

  bool isAbsolute() const { return !scheme.empty(); }

  // The full RFC 3986 recomposition.
  std::string text() const;
  // The URL text form shown in logs and messages: a password is written "...".
  std::string shown() const;
  // Path and query, as a request target.
  std::string pathAndQuery() const { return path + query; }
  // The authority as written ("user@host:port"), empty without one.
  std::string authority() const;

  // This reference resolved against base (RFC 3986 section 5.2). The base may
  // itself be relative; then so may the result be.
  Uri resolvedAgainst(const Uri& base) const;

  bool operator==(const Uri&) const = default;
};

}  // namespace brackwen
