/*
 * Runs a fixed pool of worker threads fed from a queue, plus one poller thread that owns an epoll
 * set. Start creates the stop eventfd and the epoll set, then launches the threads. Submit queues
 * a connection for the next free worker. Park stores a connection in a map keyed by descriptor and
 * arms it in epoll; the poller resubmits it once it is readable, or destroys it once its deadline
 * passes. Stop sets the shared stopping flag, writes the eventfd, joins every thread and then
 * destroys whatever is still queued or parked.
 */
#include "relay/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <array>
#include <cerrno>

#include "utils/log.h"

namespace tarnix::relay {

namespace {
// How often parked connections are checked against their deadlines.
constexpr int kSweepMillis = 200;
}  // namespace

EventLoop::EventLoop(size_t workers, ServeFn serve)
    : worker_count_(workers), serve_(std::move(serve)) {}

EventLoop::~EventLoop() {
  // Stop returns at once when stopping is already set, so calling it again after an explicit Stop
  // does nothing.
  Stop();
}

Error EventLoop::Start() {
  stop_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  epoll_fd_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!stop_fd_.valid() || !epoll_fd_.valid()) return Errorf("event loop: {}", strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = stop_fd_.get();
  if (epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, stop_fd_.get(), &ev) != 0) {
    return Errorf("event loop: {}", strerror(errno));
  }
  // Threads start only after the eventfd is in the epoll set, so a Stop can always wake the
  // poller.
  for (size_t i = 0; i < worker_count_; ++i) workers_.emplace_back([this] { WorkerLoop(); });
  poller_ = std::thread([this] { PollLoop(); });
  return Error();
}

void EventLoop::Submit(std::unique_ptr<Connection> c) {
  std::lock_guard lock(queue_mu_);
  // Once stopping, the connection is not queued and is destroyed when c goes out of scope.
  if (stopping_) return;
  queue_.push_back(std::move(c));
  queue_cv_.notify_one();
}

void EventLoop::Park(std::unique_ptr<Connection> c, Clock::time_point deadline) {
  int fd = c->fd();
  // parked_mu_ is taken before queue_mu_, the same order Stop uses; no code here nests them the
  // other way.
  std::lock_guard lock(parked_mu_);
  {
    std::lock_guard qlock(queue_mu_);
    if (stopping_) return;
  }
  // The entry is stored before the descriptor is armed, and the poller cannot look it up until
  // this lock is released.
  parked_[fd] = Parked{std::move(c), deadline};
  epoll_event ev{};
  // One-shot: after one readiness report the descriptor stays silent, and the poller deletes it
  // from the set anyway.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.fd = fd;
  if (epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    LOG_ERROR("parking connection: {}", strerror(errno));
    parked_.erase(fd);
  }
}

void EventLoop::WorkerLoop() {
  for (;;) {
    std::unique_ptr<Connection> c;
    {
      std::unique_lock lock(queue_mu_);
      // Returns on stop even with connections still queued; Stop destroys those after the join.
      queue_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      c = std::move(queue_.front());
      queue_.pop_front();
    }
    serve_(std::move(c));
  }
}

void EventLoop::ExpireParked(Clock::time_point now) {
  std::vector<std::unique_ptr<Connection>> expired;
  {
    std::lock_guard lock(parked_mu_);
    for (auto it = parked_.begin(); it != parked_.end();) {
      if (it->second.deadline <= now) {
        // Taken out of epoll while the connection, and so its descriptor, still exists.
        epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, it->first, nullptr);
        expired.push_back(std::move(it->second.conn));
        it = parked_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Closed outside the lock.
}

void EventLoop::PollLoop() {
  std::array<epoll_event, 256> events;
  auto next_sweep = Clock::now();
  for (;;) {
    int n =
        epoll_wait(epoll_fd_.get(), events.data(), static_cast<int>(events.size()), kSweepMillis);
    if (n < 0 && errno != EINTR) {
      LOG_ERROR("epoll_wait: {}", strerror(errno));
      return;
    }
    for (int i = 0; i < n; ++i) {
      int fd = events[static_cast<size_t>(i)].data.fd;
      // The eventfd is never read, so once Stop writes it, it stays readable and ends the loop.
      if (fd == stop_fd_.get()) return;
      std::unique_ptr<Connection> ready;
      {
        std::lock_guard lock(parked_mu_);
        auto it = parked_.find(fd);
        // Readiness for a descriptor that is no longer parked, for example one just expired, is
        // skipped.
        if (it == parked_.end()) continue;
        epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, fd, nullptr);
        ready = std::move(it->second.conn);
        parked_.erase(it);
      }
      // Submitted after parked_mu_ is released, so queue_mu_ is never taken inside it here.
      Submit(std::move(ready));
    }
    auto now = Clock::now();
    // Sweeps at most once per kSweepMillis however busy the poller is, so a deadline can be
    // overshot by roughly that much.
    if (now >= next_sweep) {
      ExpireParked(now);
      next_sweep = now + std::chrono::milliseconds(kSweepMillis);
    }
  }
}

void EventLoop::Stop() {
  {
    std::lock_guard lock(queue_mu_);
    if (stopping_) return;
    stopping_ = true;
    queue_cv_.notify_all();
  }
  if (stop_fd_.valid()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = write(stop_fd_.get(), &one, sizeof one);
  }
  if (poller_.joinable()) poller_.join();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  // Parked and queued connections are destroyed only after every thread has been joined, so none
  // of them is still in use.
  std::lock_guard lock(parked_mu_);
  parked_.clear();
  std::lock_guard qlock(queue_mu_);
  queue_.clear();
}

}  // namespace tarnix::relay
