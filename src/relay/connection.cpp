/*
 * Implements the relay's per-connection I/O on a non-blocking socket, with OpenSSL when a TLS
 * context is given. Input is gathered into in_, whose unread part starts at in_pos_. FillNow
 * drains what the socket holds now, FillWait adds polling until a deadline or a stop fd, Take
 * hands the bytes out, and Frame inspects the buffer to decide whether a whole request is present.
 * WriteAll retries partial writes under the same deadline and stop rules, and LingeringClose ends
 * the connection gently. RequestStream adapts a connection to httplib's Stream, serving reads from
 * the buffer first and capping them at a byte budget.
 */
#include "relay/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>

#include "utils/log.h"

namespace tarnix::relay {

namespace {

constexpr size_t kReadChunk = 16 * 1024;

// Families other than IPv4 and IPv6 leave the port unchanged and the ip empty.
void Address(const sockaddr_storage& ss, std::string& ip, int& port) {
  std::array<char, INET6_ADDRSTRLEN> buf{};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, buf.data(), buf.size());
    port = ntohs(a.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, buf.data(), buf.size());
    port = ntohs(a.sin6_port);
  }
  ip = buf.data();
}

// Compares byte by byte without regard to case, and the lengths must match.
bool IEquals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Only the want, zero-return and error cases are told apart; every other SSL error, including
// syscall failures, becomes kError.
Io SslResult(SSL* ssl, int r) {
  switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_WANT_READ:
      return Io::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Io::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return Io::kEof;
    default:
      return Io::kError;
  }
}

}  // namespace

bool WaitReady(int fd, short events, int stop_fd, Clock::time_point deadline) {
  for (;;) {
    // Rounding up keeps a remaining 0.3 ms as a 1 ms wait instead of ending early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    std::array<pollfd, 2> p{pollfd{fd, events, 0}, pollfd{stop_fd, POLLIN, 0}};
    // A negative stop_fd polls only fd. Each poll waits at most 60 s, and the loop then recomputes
    // the time left.
    int n = poll(p.data(), stop_fd >= 0 ? 2 : 1,
                 static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (n < 0 && errno != EINTR) return false;
    // On EINTR or an expired slice, the loop goes around and checks the deadline again.
    if (n <= 0) continue;
    // Stop is checked first, so it wins when both descriptors are ready. Any event on fd,
    // including an error or hang-up, counts as ready, and the caller's next I/O reports it.
    if (stop_fd >= 0 && p[1].revents) return false;
    if (p[0].revents) return true;
  }
}

Connection::Connection(UniqueFd fd, SSL_CTX* ssl_ctx, std::shared_ptr<std::atomic<size_t>> live)
    : fd_(std::move(fd)), tls_(ssl_ctx != nullptr), live_(std::move(live)) {
  // The count is raised even when the setup below fails, and the destructor always lowers it, so
  // it stays balanced.
  live_->fetch_add(1);
  int flags = fcntl(fd_.get(), F_GETFL);
  // Without non-blocking mode the socket is dropped, and valid() turns false.
  if (flags < 0 || fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    fd_.reset();
    return;
  }
  int one = 1;
  setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    Address(ss, remote_ip_, remote_port_);
  }
  len = sizeof ss;
  if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    Address(ss, local_ip_, local_port_);
  }
  if (tls_) {
    ssl_.reset(SSL_new(ssl_ctx));
    // A failed bind drops the SSL object, which also makes valid() false.
    if (ssl_ && SSL_set_fd(ssl_.get(), fd_.get()) != 1) ssl_.reset();
  }
}

Connection::~Connection() {
  live_->fetch_sub(1);
}

Io Connection::Handshake() {
  if (!tls_ || handshake_done_) {
    handshake_done_ = true;
    return Io::kOk;
  }
  // The error queue is emptied before each SSL call so that SSL_get_error and the log reflect only
  // this call.
  ERR_clear_error();
  int r = SSL_accept(ssl_.get());
  if (r == 1) {
    handshake_done_ = true;
    return Io::kOk;
  }
  Io io = SslResult(ssl_.get(), r);
  if (io == Io::kError) {
    std::array<char, 256> msg{};
    ERR_error_string_n(ERR_peek_last_error(), msg.data(), msg.size());
    LOG_DEBUG("TLS handshake with {} failed: {}", remote_ip_, msg.data());
  }
  return io;
}

Io Connection::ReadSome(char* buf, size_t n, size_t& got) {
  got = 0;
  if (tls_) {
    ERR_clear_error();
    // SSL_read can report kWantWrite mid-handshake, and FillWait then polls for POLLOUT.
    int r = SSL_read(ssl_.get(), buf, static_cast<int>(n));
    if (r > 0) {
      got = static_cast<size_t>(r);
      return Io::kOk;
    }
    return SslResult(ssl_.get(), r);
  }
  for (;;) {
    ssize_t r = recv(fd_.get(), buf, n, 0);
    if (r > 0) {
      got = static_cast<size_t>(r);
      return Io::kOk;
    }
    // A zero return means the peer closed its side.
    if (r == 0) return Io::kEof;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Io::kWantRead : Io::kError;
  }
}

Io Connection::WriteSome(const char* buf, size_t n, size_t& put) {
  put = 0;
  if (tls_) {
    ERR_clear_error();
    // The length is capped so it fits in the int that SSL_write takes.
    int r = SSL_write(ssl_.get(), buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    if (r > 0) {
      put = static_cast<size_t>(r);
      return Io::kOk;
    }
    return SslResult(ssl_.get(), r);
  }
  for (;;) {
    ssize_t r = send(fd_.get(), buf, n, MSG_NOSIGNAL);
    if (r >= 0) {
      put = static_cast<size_t>(r);
      return Io::kOk;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Io::kWantWrite : Io::kError;
  }
}

Io Connection::FillNow(size_t cap) {
  // Consumed bytes are dropped first, so cap bounds only unread bytes.
  if (in_pos_ > 0) {
    in_.erase(0, in_pos_);
    in_pos_ = 0;
  }
  // With cap 20000 and nothing buffered, the loop asks for 16384 bytes and then for 3616. It stops
  // early at the first status other than kOk, typically kWantRead once the socket is drained.
  while (in_.size() < cap) {
    size_t old = in_.size();
    size_t want = std::min(kReadChunk, cap - old);
    in_.resize(old + want);
    size_t got = 0;
    Io io = ReadSome(in_.data() + old, want, got);
    // The buffer shrinks back to what actually arrived.
    in_.resize(old + got);
    if (io != Io::kOk) return io;
  }
  return Io::kOk;
}

Io Connection::FillWait(Clock::time_point deadline, int stop_fd) {
  for (;;) {
    size_t before = buffered();
    Io io = FillNow(before + kReadChunk);
    // Growth is checked before the status, because FillNow usually ends with kWantRead even after
    // reading bytes.
    if (buffered() > before) return Io::kOk;
    if (io == Io::kEof || io == Io::kError) return io;
    short events = io == Io::kWantWrite ? POLLOUT : POLLIN;
    // A missed deadline or a stop turns into kError.
    if (!WaitReady(fd_.get(), events, stop_fd, deadline)) return Io::kError;
  }
}

size_t Connection::Take(char* out, size_t n) {
  n = std::min(n, buffered());
  std::copy_n(in_.data() + in_pos_, n, out);
  in_pos_ += n;
  // The buffer is reset only once every byte has been taken.
  if (in_pos_ == in_.size()) {
    in_pos_ = 0;
    // Idle connections keep no large buffers.
    if (in_.capacity() > 2 * kReadChunk) {
      std::string().swap(in_);
    } else {
      in_.clear();
    }
  }
  return n;
}

Framing Connection::Frame(size_t max_head, size_t max_body) const {
  std::string_view data(in_.data() + in_pos_, buffered());
  size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // Without a terminator the head is too large only when the buffered bytes already exceed
    // max_head.
    return data.size() > max_head ? Framing::kHeadTooLarge : Framing::kIncomplete;
  }
  if (end + 4 > max_head) return Framing::kHeadTooLarge;
  // The head keeps the last header line's CRLF, so each line's search below finds its end.
  std::string_view head = data.substr(0, end + 2);
  std::optional<uint64_t> length;
  size_t pos = head.find("\r\n") + 2;  // past the request line
  while (pos < head.size()) {
    size_t eol = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the HTTP layer rejects it
    std::string_view name = line.substr(0, colon);
    std::string_view value = Trim(line.substr(colon + 1));
    // Chunked bodies and 100-continue need the HTTP layer's own reading.
    if (IEquals(name, "transfer-encoding") || IEquals(name, "expect")) return Framing::kHandOver;
    if (IEquals(name, "content-length")) {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // Non-digits, trailing characters, or a repeated Content-Length with a different value hand
      // the request over. A repeat with the same value is accepted.
      if (ec != std::errc() || p != value.data() + value.size() || (length && *length != n)) {
        return Framing::kHandOver;
      }
      length = n;
    }
  }
  // Without Content-Length the body is empty. With the terminator found at 100 and a length of 50,
  // the request is complete once 154 bytes are buffered.
  uint64_t body = length.value_or(0);
  if (body > max_body) return Framing::kHandOver;
  return data.size() >= end + 4 + body ? Framing::kComplete : Framing::kIncomplete;
}

bool Connection::WriteAll(const char* data, size_t n, Clock::time_point deadline, int stop_fd) {
  size_t done = 0;
  while (done < n) {
    size_t put = 0;
    Io io = WriteSome(data + done, n - done, put);
    // Bytes put before a want status still count as done.
    done += put;
    if (io == Io::kOk) continue;
    // kEof and kError end the write as a failure.
    if (io != Io::kWantRead && io != Io::kWantWrite) return false;
    if (!WaitReady(fd_.get(), io == Io::kWantRead ? POLLIN : POLLOUT, stop_fd, deadline)) {
      return false;
    }
  }
  return true;
}

void Connection::LingeringClose(Clock::duration limit, size_t max_discard) {
  if (!fd_.valid()) return;
  if (tls_ && handshake_done_) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());  // close_notify, once, without waiting for the peer's
  }
  // Half-closing tells the client no more data is coming, while its bytes can still be read.
  shutdown(fd_.get(), SHUT_WR);
  auto deadline = Clock::now() + limit;
  std::array<char, kReadChunk> sink;
  size_t discarded = 0;
  // Discarding stops after max_discard bytes, at the client's close, at the deadline, or on any
  // error other than EAGAIN.
  while (discarded < max_discard) {
    ssize_t r = recv(fd_.get(), sink.data(), sink.size(), 0);
    if (r > 0) {
      discarded += static_cast<size_t>(r);
    } else if (r == 0) {
      break;
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN || !WaitReady(fd_.get(), POLLIN, -1, deadline)) {
      break;
    }
  }
}

RequestStream::RequestStream(Connection& c, Clock::time_point read_deadline,
                             Clock::duration write_timeout, size_t budget, int stop_fd)
    : c_(c),
      read_deadline_(read_deadline),
      write_timeout_(write_timeout),
      budget_(budget),
      stop_fd_(stop_fd) {}

bool RequestStream::is_readable() const {
  // Buffered bytes make the stream readable without waiting. An end of stream also counts as
  // readable, so the next read reports 0.
  if (c_.HasInput()) return true;
  Io io = c_.FillWait(read_deadline_, stop_fd_);
  return io == Io::kOk || io == Io::kEof;
}

bool RequestStream::is_writable() const {
  return WaitReady(c_.fd(), POLLOUT, stop_fd_, Clock::now() + write_timeout_);
}

ssize_t RequestStream::read(char* ptr, size_t size) {
  // Reads past the budget fail. With a budget of 1000, 900 delivered and 4096 asked, only 100
  // bytes may be taken.
  if (delivered_ >= budget_) return -1;
  size = std::min(size, budget_ - delivered_);
  if (!c_.HasInput()) {
    Io io = c_.FillWait(read_deadline_, stop_fd_);
    if (io == Io::kEof) return 0;
    if (io != Io::kOk) return -1;
  }
  size_t n = c_.Take(ptr, size);
  delivered_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t RequestStream::write(const char* ptr, size_t size) {
  // A write either completes in full or reports failure; no partial count is returned.
  if (!c_.WriteAll(ptr, size, Clock::now() + write_timeout_, stop_fd_)) return -1;
  return static_cast<ssize_t>(size);
}

void RequestStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = c_.remote_ip();
  port = c_.remote_port();
}

void RequestStream::get_local_ip_and_port(std::string& ip, int& port) const {
  ip = c_.local_ip();
  port = c_.local_port();
}

}  // namespace tarnix::relay
