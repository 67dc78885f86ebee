// The process-wide usrsctp instance.
//
// usrsctp is initialised once per process with usrsctp_init_nothreads(): it
// starts no threads of its own, and its timers run on one thread of ours that
// lives while any transport holds the stack. Packets enter usrsctp on the
// caller's thread (usrsctp_conninput) and leave through one C callback; socket
// events arrive through a C callback too. Both callbacks name the transport
// by a numeric id (its AF_CONN address and upcall argument) that is never
// reused, and look it up in a registry: usrsctp may still call back for a
// socket after its transport has gone, and such calls find nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

struct socket;

namespace tarnix::rtc::usrsctp {

// What usrsctp calls back into for one AF_CONN endpoint.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // One outgoing SCTP packet; the buffer is usrsctp's and may be modified.
  virtual void OnPacketOut(uint8_t* data, size_t size) = 0;
  // The socket may have become readable or writable, or failed.
  virtual void OnSocketEvents(struct socket* sock) = 0;
};

// While one lives on a thread, usrsctp's callbacks on that thread for `id`
// go straight to `endpoint`, without the registry. For an endpoint that
// calls into usrsctp and so is alive until the call returns.
class ScopedEndpoint {
 public:
  ScopedEndpoint(uintptr_t id, Endpoint* endpoint);
  ~ScopedEndpoint();
  ScopedEndpoint(const ScopedEndpoint&) = delete;
  ScopedEndpoint& operator=(const ScopedEndpoint&) = delete;

 private:
  uintptr_t previous_id_;
  Endpoint* previous_;
};

class Stack {
 public:
  // Initialises usrsctp on first use and keeps its timers running while the
  // returned reference (or another) is held.
  static std::shared_ptr<Stack> Acquire();
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Registers an endpoint and returns its id: use it as the sconn_addr of the
  // socket's AF_CONN addresses, as the address given to usrsctp_conninput and
  // as the upcall argument (see Upcall).
  uintptr_t Register(std::weak_ptr<Endpoint> endpoint);
  void Unregister(uintptr_t id);

  // The upcall to install with usrsctp_set_upcall(sock, Upcall, (void*)id).
  static void Upcall(struct socket* sock, void* arg, int flags);

 private:
  Stack();
  void RunTimers(std::stop_token stop);

  std::jthread timers_;
};

}  // namespace tarnix::rtc::usrsctp
