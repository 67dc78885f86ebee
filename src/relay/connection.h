// One client connection of the relay, plain or TLS, on a non-blocking socket.
//
// A connection is only ever touched by one thread at a time: a worker while
// bytes flow, the event loop's poller while it waits for the next bytes. The
// worker gathers a whole request (head and body) without waiting, parking the
// connection between reads, so a slow or idle client holds no thread.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "utils/io.h"

namespace tarnix::relay {

using Clock = std::chrono::steady_clock;

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

enum class Io { kOk, kWantRead, kWantWrite, kEof, kError };

// What the buffered input holds.
enum class Framing {
  kIncomplete,    // more bytes are needed
  kComplete,      // a whole request (head and body) is buffered
  kHandOver,      // let the HTTP layer read the rest itself (100-continue, odd framing)
  kHeadTooLarge,  // no end of the head within the limit
};

class Connection {
 public:
  // `ssl_ctx` null: plain HTTP. `live` counts open connections.
  Connection(UniqueFd fd, SSL_CTX* ssl_ctx, std::shared_ptr<std::atomic<size_t>> live);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool valid() const { return fd_.valid() && (!tls_ || ssl_); }
  int fd() const { return fd_.get(); }

  // One step of the TLS handshake (done at once for plain HTTP).
  Io Handshake();
  bool handshake_done() const { return handshake_done_; }

  // Reads what the socket has now, up to `cap` buffered bytes, without waiting.
  Io FillNow(size_t cap);
  // Reads at least one byte more, waiting at most until `deadline` or until
  // `stop_fd` becomes readable.
  Io FillWait(Clock::time_point deadline, int stop_fd);
  bool HasInput() const { return in_pos_ < in_.size(); }
  size_t buffered() const { return in_.size() - in_pos_; }
  size_t Take(char* out, size_t n);
  Framing Frame(size_t max_head, size_t max_body) const;

  // Writes all of `data` before `deadline`.
  bool WriteAll(const char* data, size_t n, Clock::time_point deadline, int stop_fd);

  // Sends what is pending, ends our direction and discards what the client
  // still sends for a moment, so that it reads our last response instead of
  // a reset.
  void LingeringClose(Clock::duration limit, size_t max_discard);

  const std::string& remote_ip() const { return remote_ip_; }
  int remote_port() const { return remote_port_; }
  const std::string& local_ip() const { return local_ip_; }
  int local_port() const { return local_port_; }

  // Bookkeeping of the worker that serves it.
  size_t served = 0;
  bool must_close = false;
  bool reached_routing = false;  // the request parsed well enough to be routed
  bool request_started = false;
  Clock::time_point deadline;  // of the handshake, or of the request under way

 private:
  Io ReadSome(char* buf, size_t n, size_t& got);
  Io WriteSome(const char* buf, size_t n, size_t& put);

  UniqueFd fd_;
  bool tls_ = false;
  std::unique_ptr<SSL, SslFree> ssl_;
  bool handshake_done_ = false;
  std::string in_;
  size_t in_pos_ = 0;
  std::string remote_ip_, local_ip_;
  int remote_port_ = 0, local_port_ = 0;
  std::shared_ptr<std::atomic<size_t>> live_;
};

// Waits until `fd` is ready for `events`; false on the deadline or when
// `stop_fd` becomes readable.
bool WaitReady(int fd, short events, int stop_fd, Clock::time_point deadline);

// The HTTP layer's view of one request on a connection. Reads come from the
// buffered input first; every wait ends at the request's deadline or at
// shutdown, and a request may not read more than `budget` bytes.
class RequestStream : public httplib::Stream {
 public:
  RequestStream(Connection& c, Clock::time_point read_deadline, Clock::duration write_timeout,
                size_t budget, int stop_fd);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  int socket() const override { return c_.fd(); }

 private:
  Connection& c_;
  Clock::time_point read_deadline_;
  Clock::duration write_timeout_;
  size_t budget_;
  size_t delivered_ = 0;
  int stop_fd_;
};

}  // namespace tarnix::relay
