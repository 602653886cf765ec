#pragma once
// A waiting action: blocks until its result is there and returns it without
// consuming it, any number of times, from any thread; a failure is raised at
// every get. It is always made from a promise that gets fulfilled (value or
// exception), so nobody waits for ever.
#include <exception>
#include <functional>
#include <future>
#include <utility>

namespace brackwen::util {

template <class T>
class Waiting {
 public:
  Waiting() = default;
  explicit Waiting(std::shared_future<T> future) : future_(std::move(future)) {}
  explicit Waiting(std::future<T>&& future) : future_(future.share()) {}

  // Returns a copy for values, so callers may keep it after the waiting action is gone.
  T get() const {
    if constexpr (std::is_void_v<T>) {
      future_.get();
    } else {
      return future_.get();
    }
  }

  // get() for the one reader of a waiting action that nobody else reads: the
  // value moves out instead of being copied, and later gets give what is left.
  template <class U = T>
  U take() const {
    // The shared state's value is no const object: with no other reader it
    // may be moved from.
    return std::move(const_cast<U&>(future_.get()));
  }
  // The value where it is kept, valid while this waiting action lives.
  template <class U = T>
  const U& peek() const {
    return future_.get();
  }

  bool ready() const {
    return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  bool valid() const { return future_.valid(); }

  template <class U = T>
  static Waiting ofValue(U value) {
    std::promise<T> p;
    p.set_value(std::move(value));
    return Waiting(p.get_future());
  }

  static Waiting ofFailure(std::exception_ptr failure) {
    std::promise<T> p;
    p.set_exception(std::move(failure));
    return Waiting(p.get_future());
  }

 private:
  std::shared_future<T> future_;
};

// Fulfils the promise with fn's result, or with the failure fn raised.
template <class T, class F>
void fulfil(std::promise<T>& promise, F&& fn) {
  try {
    if constexpr (std::is_void_v<T>) {
      std::forward<F>(fn)();
      promise.set_value();
    } else {
      promise.set_value(std::forward<F>(fn)());
    }
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
}

}  // namespace brackwen::util
