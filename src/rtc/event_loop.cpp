#include "rtc/event_loop.h"

#include <glib.h>

#include <future>

namespace tarnix::rtc {

std::shared_ptr<EventLoop> EventLoop::Start() {
  std::shared_ptr<EventLoop> loop(new EventLoop());
  std::promise<void> started;
  std::future<void> ready = started.get_future();
  // The thread holds the loop until it ends, so the context outlives every
  // callback dispatched on it.
  loop->thread_ = std::thread([loop, &started] {
    loop->thread_id_ = std::this_thread::get_id();
    started.set_value();
    loop->Run();
  });
  ready.wait();
  return loop;
}

EventLoop::EventLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

EventLoop::~EventLoop() {
  // The last reference is dropped either by the owner after Stop() joined
  // the thread, or by the thread itself after the loop ended.
  if (thread_.joinable()) thread_.detach();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void EventLoop::Run() {
  g_main_context_push_thread_default(context_);
  g_main_loop_run(loop_);
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  RunPostedTasks();
  g_main_context_pop_thread_default(context_);
}

bool EventLoop::Post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (finished_) return false;
  tasks_.push_back(std::move(task));
  if (!wakeup_pending_) {
    wakeup_pending_ = true;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &EventLoop::RunPosted, this, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
  }
  return true;
}

int EventLoop::RunPosted(void* self) {
  static_cast<EventLoop*>(self)->RunPostedTasks();
  return G_SOURCE_REMOVE;
}

void EventLoop::RunPostedTasks() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
    wakeup_pending_ = false;
  }
  for (auto& task : tasks) task();
}

bool EventLoop::Invoke(const std::function<void()>& task) {
  if (InLoopThread()) {
    task();
    return true;
  }
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  if (!Post([&task, &done] {
        task();
        done.set_value();
      })) {
    return false;
  }
  finished.wait();
  return true;
}

void EventLoop::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  g_main_loop_quit(loop_);
  if (InLoopThread()) {
    // The thread ends after the current dispatch and drops its reference.
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

void LoopTimer::Start(GMainContext* context, std::chrono::milliseconds delay,
                      std::function<bool()> fn) {
  Cancel();
  state_ = std::make_shared<State>();
  state_->fn = std::move(fn);
  source_ = g_timeout_source_new(static_cast<guint>(delay.count()));
  // The source owns a reference to the state, so a firing timer never
  // touches this object, which its function may have destroyed.
  auto holder = std::make_unique<std::shared_ptr<State>>(state_);
  g_source_set_callback(source_, &LoopTimer::Fire, holder.release(),
                        [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
  g_source_attach(source_, context);
}

void LoopTimer::Cancel() {
  if (!source_) return;
  state_->cancelled = true;
  g_source_destroy(source_);
  g_source_unref(source_);
  source_ = nullptr;
  state_.reset();
}

int LoopTimer::Fire(void* data) {
  std::shared_ptr<State> state = *static_cast<std::shared_ptr<State>*>(data);
  if (state->cancelled) return G_SOURCE_REMOVE;
  bool again = state->fn();
  if (!again) state->cancelled = true;
  return state->cancelled ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

}  // namespace tarnix::rtc
