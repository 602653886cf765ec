#pragma once
// A strict JSON value with what the game's interface and the scripts need and
// common libraries drop: members keep their order and duplicates (lookups take
// the first), numbers keep their exact text, strings hold any bytes.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackwen {

struct Json {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  using Member = std::pair<std::string, Json>;

  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a number's exact text, or a string's bytes
  std::vector<Json> items;
  std::vector<Member> members;

  static Json null() { return {}; }
  static Json ofBool(bool b);
  static Json ofNumber(std::string numberText);
  static Json ofInt(int64_t n);
  static Json ofString(std::string s);
  static Json array(std::vector<Json> items = {});
  static Json object(std::vector<Member> members = {});

  bool isNull() const { return kind == Kind::Null; }
  bool isBool() const { return kind == Kind::Bool; }
  bool isNumber() const { return kind == Kind::Number; }
  bool isString() const { return kind == Kind::String; }
  bool isArray() const { return kind == Kind::Array; }
  bool isObject() const { return kind == Kind::Object; }

  // The first member with that name, or null when there is none (or this is no object).
  const Json* find(std::string_view name) const;

  // A number as a double; a number's text as an integer when it is one (a
  // fraction or exponent is rounded half to even, like the status fields need).
  double asDouble() const;
  std::optional<int64_t> asRoundedInt() const;

  bool operator==(const Json&) const = default;
};

struct JsonError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Strict reading: the first character must be "{" or "[" (no white space in
// front); the value must make up the whole text (white space after it is allowed).
// Arrays and objects nest at most 512 deep; deeper input does not read.
std::optional<Json> parseJson(std::string_view text);
// The same, failing with JsonError that says where the text went wrong.
Json parseJsonOrThrow(std::string_view text);
// Reads any JSON value (no first-character rule), for values inside other texts.
std::optional<Json> parseJsonValue(std::string_view text);

// The compact written form. A string's bytes go out as they are, except the
// three-byte form of a UTF-16 surrogate (ED A0-BF 80-BF), which the reader
// makes of an escape without its pair ("\ud800"): it is no UTF-8, so it is
// written as that escape again and reads back as the same bytes. (A high one
// right before a low one reads back as the character of the pair.)
std::string writeJson(const Json& value);
void writeJsonTo(std::string& out, const Json& value);

}  // namespace brackwen
