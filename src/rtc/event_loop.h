// A GLib main context iterated on a thread of its own. libnice does all its
// work (gathering, checks, timers, receiving) on the context it is given;
// the DTLS timers run there too, so everything of one peer connection that
// is not a send happens on this one thread, in order.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GSource GSource;

namespace tarnix::rtc {

class EventLoop : public std::enable_shared_from_this<EventLoop> {
 public:
  // Starts the thread. The loop runs until Stop().
  static std::shared_ptr<EventLoop> Start();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  GMainContext* context() const { return context_; }
  bool InLoopThread() const { return std::this_thread::get_id() == thread_id_; }

  // Runs `task` on the loop thread after the tasks posted before it. Tasks
  // posted before Stop() still run (after the loop ends, on its thread).
  // False when the loop has finished and the task was dropped.
  bool Post(std::function<void()> task);
  // Runs `task` on the loop thread and waits for it; inline when called on
  // the loop thread. False when the loop has finished and it did not run.
  bool Invoke(const std::function<void()>& task);

  // Ends the loop after the current dispatch. Waits for the thread unless
  // called on it. Idempotent.
  void Stop();

 private:
  EventLoop();
  void Run();
  static int RunPosted(void* self);  // GSourceFunc
  void RunPostedTasks();

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  std::thread::id thread_id_;

  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  bool wakeup_pending_ = false;
  bool finished_ = false;
  bool stopping_ = false;
};

// A repeating or one-shot timer on an EventLoop; destroying it cancels it.
// Use it on the loop thread only. Its function may destroy the timer.
class LoopTimer {
 public:
  LoopTimer() = default;
  ~LoopTimer() { Cancel(); }
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  // Calls `fn` after `delay`, and again after each further `delay` while fn
  // returns true.
  void Start(GMainContext* context, std::chrono::milliseconds delay, std::function<bool()> fn);
  void Cancel();
  bool active() const { return state_ && !state_->cancelled; }

 private:
  struct State {
    std::function<bool()> fn;
    bool cancelled = false;
  };
  static int Fire(void* data);  // GSourceFunc

  GSource* source_ = nullptr;
  std::shared_ptr<State> state_;
};

}  // namespace tarnix::rtc
