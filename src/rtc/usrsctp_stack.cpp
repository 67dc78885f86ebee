#include "rtc/usrsctp_stack.h"

#include <usrsctp.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace tarnix::rtc::usrsctp {
namespace {

// usrsctp's own timer thread ticks every 10 ms as well.
constexpr auto kTimerTick = std::chrono::milliseconds(10);

struct Registry {
  std::mutex mu;
  std::unordered_map<uintptr_t, std::weak_ptr<Endpoint>> endpoints;
  uintptr_t next_id = 1;
};

// Deliberately never destroyed: usrsctp can call back from any thread until
// the very end of the process, also while static objects are torn down.
Registry& TheRegistry() {
  static Registry* registry = new Registry;  // NOLINT: process-lifetime singleton
  return *registry;
}

struct CurrentEndpoint {
  uintptr_t id = 0;
  Endpoint* endpoint = nullptr;
};
thread_local CurrentEndpoint t_current;

std::shared_ptr<Endpoint> Find(uintptr_t id) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.endpoints.find(id);
  if (it == r.endpoints.end()) return nullptr;
  return it->second.lock();
}

int ConnOutput(void* addr, void* buffer, size_t length, uint8_t /*tos*/, uint8_t /*set_df*/) {
  uintptr_t id = reinterpret_cast<uintptr_t>(addr);
  if (t_current.id == id) {
    t_current.endpoint->OnPacketOut(static_cast<uint8_t*>(buffer), length);
    return 0;
  }
  auto endpoint = Find(id);
  if (endpoint) endpoint->OnPacketOut(static_cast<uint8_t*>(buffer), length);
  return 0;
}

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    usrsctp_init_nothreads(0, &ConnOutput, nullptr);
    // usrsctp resets its tunables in init, so they are set afterwards.
    // Offer nothing a minimal peer could trip over: no ECN, no dynamic
    // address reconfiguration and hence no AUTH. Stream reconfiguration
    // (stream resets close channels) and partial reliability stay on.
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auth_enable(0);
    usrsctp_sysctl_set_sctp_reconfig_enable(1);
    usrsctp_sysctl_set_sctp_pr_enable(1);
    // DTLS authenticates every packet, so incoming checksums are not checked;
    // outgoing ones are filled in by the transport (sctp_crc32c.h).
    usrsctp_enable_crc32c_offload();
    // Bursts are limited by count only (SCTP_MAX_BURST, which the transport
    // lifts), never by cutting the congestion window down to the flight.
    usrsctp_sysctl_set_sctp_use_cwnd_based_maxburst(0);
  });
}

std::mutex& StackMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::shared_ptr<Stack> Stack::Acquire() {
  static std::weak_ptr<Stack> current;
  std::lock_guard lock(StackMutex());
  if (auto stack = current.lock()) return stack;
  InitOnce();
  std::shared_ptr<Stack> stack(new Stack);
  current = stack;
  return stack;
}

Stack::Stack() : timers_([this](std::stop_token stop) { RunTimers(stop); }) {}

Stack::~Stack() {
  // The last holder could in principle be the timer thread itself.
  if (timers_.get_id() == std::this_thread::get_id()) {
    timers_.request_stop();
    timers_.detach();
  }
}

void Stack::RunTimers(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto last = std::chrono::steady_clock::now();
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    cv.wait_for(lock, stop, kTimerTick, [] { return false; });
    auto now = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
    if (elapsed.count() <= 0) continue;
    last += elapsed;
    usrsctp_handle_timers(static_cast<uint32_t>(elapsed.count()));
  }
}

uintptr_t Stack::Register(std::weak_ptr<Endpoint> endpoint) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  uintptr_t id = r.next_id++;
  r.endpoints.emplace(id, std::move(endpoint));
  return id;
}

void Stack::Unregister(uintptr_t id) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.endpoints.erase(id);
}

ScopedEndpoint::ScopedEndpoint(uintptr_t id, Endpoint* endpoint)
    : previous_id_(t_current.id), previous_(t_current.endpoint) {
  t_current = {id, endpoint};
}

ScopedEndpoint::~ScopedEndpoint() {
  t_current = {previous_id_, previous_};
}

void Stack::Upcall(struct socket* sock, void* arg, int /*flags*/) {
  uintptr_t id = reinterpret_cast<uintptr_t>(arg);
  if (t_current.id == id) {
    t_current.endpoint->OnSocketEvents(sock);
    return;
  }
  auto endpoint = Find(id);
  if (endpoint) endpoint->OnSocketEvents(sock);
}

}  // namespace tarnix::rtc::usrsctp
