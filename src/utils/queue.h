// Blocking primitives whose waits end on the first of: the awaited event,
// a deadline, or the cancellation of a session (std::stop_token).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace tarnix {

using Clock = std::chrono::steady_clock;

enum class WaitStatus { kReady, kTimeout, kCanceled };

// No deadline: the wait ends only on the event or the cancellation.
inline constexpr std::optional<Clock::time_point> kNoDeadline = std::nullopt;

inline std::optional<Clock::time_point> DeadlineIn(Clock::duration d) { return Clock::now() + d; }

// A first-in first-out queue with room for a fixed number of items.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room; ends early, dropping the item, when `stop` is requested.
  WaitStatus Push(T item, std::stop_token stop,
                  std::optional<Clock::time_point> deadline = kNoDeadline) {
    std::unique_lock lock(mu_);
    auto has_room = [&] { return items_.size() < capacity_; };
    WaitStatus status = Wait(lock, not_full_, stop, deadline, has_room);
    if (status != WaitStatus::kReady) return status;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return WaitStatus::kReady;
  }

  // Adds the item only if there is room now.
  bool TryPush(T item) {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Waits for an item; `out` is set only when the result is kReady.
  WaitStatus Pop(T& out, std::stop_token stop,
                 std::optional<Clock::time_point> deadline = kNoDeadline) {
    std::unique_lock lock(mu_);
    auto has_item = [&] { return !items_.empty(); };
    WaitStatus status = Wait(lock, not_empty_, stop, deadline, has_item);
    if (status != WaitStatus::kReady) return status;
    out = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return WaitStatus::kReady;
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  // When the event and the cancellation are both ready, the event wins; the
  // callers treat either outcome as valid.
  template <typename Pred>
  static WaitStatus Wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                         std::stop_token stop, std::optional<Clock::time_point> deadline,
                         Pred ready) {
    bool ok = deadline ? cv.wait_until(lock, stop, *deadline, ready) : cv.wait(lock, stop, ready);
    if (ok) return WaitStatus::kReady;
    return stop.stop_requested() ? WaitStatus::kCanceled : WaitStatus::kTimeout;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_;
};

// A one-shot signal: once raised, every wait returns at once.
class OneShot {
 public:
  void Raise() {
    std::lock_guard lock(mu_);
    raised_ = true;
    cv_.notify_all();
  }
  bool raised() const {
    std::lock_guard lock(mu_);
    return raised_;
  }
  WaitStatus Wait(std::stop_token stop = {},
                  std::optional<Clock::time_point> deadline = kNoDeadline) {
    std::unique_lock lock(mu_);
    auto is_raised = [&] { return raised_; };
    bool ok = deadline ? cv_.wait_until(lock, stop, *deadline, is_raised)
                       : cv_.wait(lock, stop, is_raised);
    if (ok) return WaitStatus::kReady;
    return stop.stop_requested() ? WaitStatus::kCanceled : WaitStatus::kTimeout;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool raised_ = false;
};

}  // namespace tarnix
