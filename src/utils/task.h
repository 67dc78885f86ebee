// Background tasks that nobody waits for. Everything a task touches must be
// owned by the task (moved or shared into the callable), never borrowed from
// a caller that may return first.
#pragma once

#include <functional>
#include <thread>

namespace tarnix {

inline void Go(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

}  // namespace tarnix
