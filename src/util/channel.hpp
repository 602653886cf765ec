/*
 * One mutex guards the deque and a condition variable wakes waiting readers: values join at the
 * back and leave from the front, so each value goes to exactly one reader.
 */
#pragma once
// An unbounded FIFO channel: write never blocks, read blocks until a value is there.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brackwen::util {

template <class T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  static std::shared_ptr<Channel> make() { return std::make_shared<Channel>(); }

  void write(T value) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(value));
    }
    // One value can satisfy only one reader, so one is woken, and only after the lock is free.
    ready_.notify_one();
  }

  T read() {
    std::unique_lock lock(mutex_);
    // The condition is tested again under the lock after every wake-up, since tryRead may have
    // taken the value first.
    ready_.wait(lock, [&] { return !queue_.empty(); });
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

  std::optional<T> tryRead() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
};

template <class T>
using ChannelPtr = std::shared_ptr<Channel<T>>;

}  // namespace brackwen::util
