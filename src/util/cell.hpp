#pragma once
// A mutable cell: a value behind a mutex. Every change is one atomic
// read-change-store through modify.
#include <memory>
#include <mutex>
#include <utility>

namespace brackwen::util {

template <class T>
class Cell {
 public:
  Cell() = default;
  explicit Cell(T value) : value_(std::move(value)) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  static std::shared_ptr<Cell> make(T value = T{}) { return std::make_shared<Cell>(std::move(value)); }

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

  // Runs f on the value under the lock and returns what f returns.
  template <class F>
  decltype(auto) modify(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

template <class T>
using CellPtr = std::shared_ptr<Cell<T>>;

}  // namespace brackwen::util
