#pragma once
// A one-slot blocking box: created empty or full; take empties it, put fills it,
// read waits for a value and leaves it in place.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brackwen::util {

template <class T>
class Box {
 public:
  Box() = default;
  explicit Box(T value) : slot_(std::move(value)) {}
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  static std::shared_ptr<Box> empty() { return std::make_shared<Box>(); }
  static std::shared_ptr<Box> full(T value) { return std::make_shared<Box>(std::move(value)); }

  // Waiters are woken once the lock is free, so that they do not wake only to
  // wait for it; no system call is made while nobody waits.
  T take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return slot_.has_value(); });
    T value = std::move(*slot_);
    slot_.reset();
    lock.unlock();
    changed_.notify_all();
    return value;
  }

  void put(T value) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !slot_.has_value(); });
    slot_.emplace(std::move(value));
    lock.unlock();
    changed_.notify_all();
  }

  T read() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return slot_.has_value(); });
    return *slot_;
  }

  std::optional<T> tryTake() {
    std::unique_lock lock(mutex_);
    if (!slot_) return std::nullopt;
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    lock.unlock();
    changed_.notify_all();
    return value;
  }

  bool tryPut(T value) {
    std::unique_lock lock(mutex_);
    if (slot_) return false;
    slot_.emplace(std::move(value));
    lock.unlock();
    changed_.notify_all();
    return true;
  }

  std::optional<T> tryRead() {
    std::lock_guard lock(mutex_);
    return slot_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> slot_;
};

template <class T>
using BoxPtr = std::shared_ptr<Box<T>>;

}  // namespace brackwen::util
