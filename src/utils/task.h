// Background tasks that nobody waits for. Everything a task touches must be
// owned by the task (moved or shared into the callable), never borrowed from
// a caller that may return first.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnix {

inline void Go(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

// Keeps `object` alive until the process ends. For what a command owned and
// background tasks may still be touching when the command returns: the
// process ends right after, and destroying it first would only race them.
inline void KeepUntilExit(std::shared_ptr<void> object) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::shared_ptr<void>>();  // never destroyed
  std::lock_guard lock(mu);
  kept->push_back(std::move(object));
}

}  // namespace tarnix
