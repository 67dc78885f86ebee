// Worker threads and a poller for the relay's connections. A worker serves a
// connection while its bytes flow; a connection waiting for its client is
// parked with the poller, which hands it back to a worker once readable, or
// closes it at its deadline. No thread waits on an idle client.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "relay/connection.h"
#include "utils/error.h"

namespace tarnix::relay {

class EventLoop {
 public:
  using ServeFn = std::function<void(std::unique_ptr<Connection>)>;

  EventLoop(size_t workers, ServeFn serve);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  Error Start();
  // Queues the connection for a worker; dropped (closed) once stopping.
  void Submit(std::unique_ptr<Connection> c);
  // Waits for the client without a thread, until `deadline`.
  void Park(std::unique_ptr<Connection> c, Clock::time_point deadline);
  // Readable once the loop stops: every wait of a worker watches it.
  int stop_fd() const { return stop_fd_.get(); }
  // Closes parked and queued connections and joins the threads. Requests in
  // progress end at their next wait.
  void Stop();

 private:
  struct Parked {
    std::unique_ptr<Connection> conn;
    Clock::time_point deadline;
  };
  void WorkerLoop();
  void PollLoop();
  void ExpireParked(Clock::time_point now);

  const size_t worker_count_;
  const ServeFn serve_;
  UniqueFd stop_fd_;
  UniqueFd epoll_fd_;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<std::unique_ptr<Connection>> queue_;
  bool stopping_ = false;

  std::mutex parked_mu_;
  std::unordered_map<int, Parked> parked_;

  std::vector<std::thread> workers_;
  std::thread poller_;
};

}  // namespace tarnix::relay
