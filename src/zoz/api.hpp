#pragma once
// The game's JSON interface at /api.php: the status-with-inventory and item
// requests, and the facts read out of the status text.
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/json.hpp"
#include "zoz/util_types.hpp"

namespace brackwen {

// Each field is read on its own: a field that could not be read holds its
// failure and raises it where it is used; the others still read.
class ApiInfo {
 public:
  static ApiInfo fromStatusText(std::string_view statusText);

  const std::string& name() const;
  int64_t turnsplayed() const;
  int64_t ascensions() const;  // the run in progress, from 1: the game's count plus one
  int64_t daysthisrun() const;
  const std::string& pwd() const;

 private:
  template <class T>
  using Field = std::variant<T, std::exception_ptr>;
  Field<std::string> name_;
  Field<int64_t> turnsplayed_;
  Field<int64_t> ascensions_;
  Field<int64_t> daysthisrun_;
  Field<std::string> pwd_;
};

// "/api.php?what=status,inventory&for=brackwen+<version>+by+Orvane&format=json"
// over the ref's apifetch; the answer text, once it is known to be a JSON object.
std::string fetchApiStatus(const RefType& ref);
// What fetchApiStatus gives or raises.
struct StatusOutcome {
  std::string text;
  std::exception_ptr failure;
};
// fetchApiStatus queued now on the session's connection channel (the page
// road's apifetch, hooks doing nothing), and `done` run with its outcome where
// the answer arrives: in the channel's own thread, so it must not block.
void fetchApiStatusThen(const RefType& ref, std::function<void(const StatusOutcome&)> done);
// One item's data, an object or an array.
Json fetchApiItem(int64_t itemId, const RefType& ref);

ApiInfo getApiInfo(const RefType& ref);
std::string getCharName(const RefType& ref);
// The "status" / "inventory" member of the ref's status text.
Json getStatusJson(const RefType& ref);
Json getInventoryJson(const RefType& ref);
// One member of "inventory": its (item id, count), or the failure met reading
// it, which get() raises; the other members still read.
class InventoryPair {
 public:
  explicit InventoryPair(std::variant<std::pair<int64_t, int64_t>, std::exception_ptr> read) : read_(std::move(read)) {}
  std::pair<int64_t, int64_t> get() const;

 private:
  std::variant<std::pair<int64_t, int64_t>, std::exception_ptr> read_;
};
// One pair per member of "inventory", in the text's order. A failure of the
// status, or an "inventory" that is no object, is raised at once.
std::vector<InventoryPair> getInventoryCounts(const RefType& ref);

}  // namespace brackwen
