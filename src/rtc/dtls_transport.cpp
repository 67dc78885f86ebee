/*
 * Runs a DTLS 1.2 session through OpenSSL over datagrams that the owner feeds in and sends out,
 * accepting the peer only by certificate fingerprint. A custom BIO ties OpenSSL to this class:
 * BioRead hands over the one datagram in incoming_, and BioWrite appends each record to the
 * calling thread's Outbox through capture_. Each SSL call sets capture_ under ssl_mu_ and clears
 * it before unlocking; only then does Flush hand the records to the sender. The handshake advances
 * on datagrams and on a retransmit timer under an overall deadline. Once connected,
 * ReadApplicationData passes decrypted packets to on_packet.
 */
#include "rtc/dtls_transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "utils/log.h"

namespace tarnix::rtc {

namespace {

// Handshake flights are fragmented to fit; data records are SCTP packets of
// about this size already.
constexpr long kMtu = 1200;
// Datagrams held back before Start; any that arrive beyond this many are dropped.
constexpr size_t kMaxEarlyDatagrams = 64;
// The largest DTLS record payload.
constexpr size_t kMaxRecord = 16384;

// ECDHE key exchange with AEAD ciphers only, for ECDSA or RSA certificates.
constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Drains the whole error queue, joining entries with "; ", so the next SSL call starts with an
// empty queue.
std::string OpenSslErrors() {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

// Unknown names give nullptr, which makes FingerprintMatches return false.
const EVP_MD* DigestByName(std::string_view name) {
  if (name == "sha-1") return EVP_sha1();
  if (name == "sha-224") return EVP_sha224();
  if (name == "sha-256") return EVP_sha256();
  if (name == "sha-384") return EVP_sha384();
  if (name == "sha-512") return EVP_sha512();
  return nullptr;
}

// RFC 7983: DTLS records start with a content type in 20..63.
bool IsDtls(std::span<const uint8_t> datagram) {
  return !datagram.empty() && datagram[0] >= 20 && datagram[0] <= 63;
}

// Flush succeeds and the MTU query reports kMtu; every other control request returns 0, meaning
// unsupported.
long BioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return kMtu;
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

}  // namespace

// Records written while the SSL object was locked; sent once it is not.
// One per thread, reused, so that the data path does not allocate.
struct DtlsTransport::Outbox {
  std::vector<uint8_t> bytes;
  std::vector<size_t> sizes;
  // Spans into bytes are built only in Flush, after every write, so growth of bytes cannot move
  // memory they point to.
  std::vector<std::span<const uint8_t>> datagrams;
  void Clear() {
    bytes.clear();
    sizes.clear();
    datagrams.clear();
  }
};

DtlsTransport::Outbox& DtlsTransport::ThreadOutbox() {
  thread_local Outbox outbox;
  return outbox;
}

// Text after the blank is hex pairs joined by colons, compared case-insensitively. For sha-256 the
// digest has 32 bytes, so it must be 32*3-1 = 95 characters; byte i sits at 3i and 3i+1 with its
// colon at 3i-1, so a digest starting 0xAB needs "AB" or "ab" first.
bool FingerprintMatches(X509* x509, const std::string& fingerprint) {
  size_t blank = fingerprint.find(' ');
  if (blank == std::string::npos) return false;
  const EVP_MD* md = DigestByName(std::string_view(fingerprint).substr(0, blank));
  if (!md) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!X509_digest(x509, md, digest, &size)) return false;
  std::string_view expected = std::string_view(fingerprint).substr(blank + 1);
  if (expected.size() != size * 3 - 1) return false;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned int i = 0; i < size; ++i) {
    if (i > 0 && expected[i * 3 - 1] != ':') return false;
    char hi = static_cast<char>(std::toupper(static_cast<unsigned char>(expected[i * 3])));
    char lo = static_cast<char>(std::toupper(static_cast<unsigned char>(expected[i * 3 + 1])));
    if (hi != kHex[digest[i] >> 4] || lo != kHex[digest[i] & 15]) return false;
  }
  return true;
}

std::string_view ToString(DtlsTransport::State state) {
  switch (state) {
    case DtlsTransport::State::kNew:
      return "new";
    case DtlsTransport::State::kConnecting:
      return "connecting";
    case DtlsTransport::State::kConnected:
      return "connected";
    case DtlsTransport::State::kClosed:
      return "closed";
    case DtlsTransport::State::kFailed:
      return "failed";
  }
  return "unknown";
}

Result<std::unique_ptr<DtlsTransport>> DtlsTransport::Create(std::shared_ptr<EventLoop> loop,
                                                             Config config, Sender sender,
                                                             Handlers handlers) {
  std::unique_ptr<DtlsTransport> transport(new DtlsTransport(
      std::move(loop), std::move(config), std::move(sender), std::move(handlers)));
  if (Error err = transport->Init()) return err;
  return transport;
}

DtlsTransport::DtlsTransport(std::shared_ptr<EventLoop> loop, Config config, Sender sender,
                             Handlers handlers)
    : loop_(std::move(loop)),
      config_(std::move(config)),
      sender_(std::move(sender)),
      handlers_(std::move(handlers)),
      read_buffer_(kMaxRecord + 1024) {}

Error DtlsTransport::Init() {
  if (!config_.certificate) return Error("DTLS needs a certificate");
  ERR_clear_error();
  ctx_ = SSL_CTX_new(DTLS_method());
  if (!ctx_) return Errorf("creating the DTLS context: {}", OpenSslErrors());
  SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
  // With NO_QUERY_MTU, OpenSSL uses the value from SSL_set_mtu instead of asking the BIO.
  SSL_CTX_set_options(ctx_, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  if (!SSL_CTX_set_cipher_list(ctx_, kCiphers) || !SSL_CTX_set1_groups_list(ctx_, "X25519:P-256") ||
      !SSL_CTX_use_certificate(ctx_, config_.certificate->x509()) ||
      !SSL_CTX_use_PrivateKey(ctx_, config_.certificate->key())) {
    return Errorf("configuring DTLS: {}", OpenSslErrors());
  }
  // Both sides present a certificate; the chain is not checked, the
  // fingerprint is.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // This callback replaces chain verification entirely; the peer is accepted only when VerifyPeer
  // returns 1.
  SSL_CTX_set_cert_verify_callback(ctx_, &DtlsTransport::VerifyPeer, this);

  ssl_ = SSL_new(ctx_);
  if (!ssl_) return Errorf("creating the DTLS session: {}", OpenSslErrors());
  SSL_set_mtu(ssl_, kMtu);

  // Records are read straight from the datagram at hand and written into the
  // calling thread's outbox: no copy into or out of a memory BIO.
  static BIO_METHOD* method = [] {
    // Created once and shared by every transport; each BIO finds its own transport through
    // BIO_set_data.
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ice-datagram");
    BIO_meth_set_write(m, &DtlsTransport::BioWrite);
    BIO_meth_set_read(m, &DtlsTransport::BioRead);
    BIO_meth_set_ctrl(m, &BioCtrl);
    BIO_meth_set_create(m, &BioCreate);
    return m;
  }();
  BIO* bio = BIO_new(method);
  if (!bio) return Errorf("creating the DTLS BIO: {}", OpenSslErrors());
  BIO_set_data(bio, this);
  // ssl_ takes ownership of the BIO, so SSL_free in the destructor releases it.
  SSL_set_bio(ssl_, bio, bio);  // one reference, for both directions
  if (config_.client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  return {};
}

// Timers live on the loop thread: cancel them there. The owner never
// destroys the transport from inside one of its handlers.
DtlsTransport::~DtlsTransport() {
  auto stop_timers = [this] {
    retransmit_timer_.Cancel();
    handshake_deadline_.Cancel();
  };
  if (!loop_->Invoke(stop_timers)) stop_timers();
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

int DtlsTransport::BioWrite(BIO* bio, const char* data, int size) {
  auto* self = static_cast<DtlsTransport*>(BIO_get_data(bio));
  // Called with ssl_mu_ held, from inside an SSL call made by this class,
  // which always sets the capture.
  Outbox* out = self->capture_;
  if (out && size > 0) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    out->bytes.insert(out->bytes.end(), bytes, bytes + size);
    out->sizes.push_back(static_cast<size_t>(size));
  }
  return size;
}

int DtlsTransport::BioRead(BIO* bio, char* data, int size) {
  auto* self = static_cast<DtlsTransport*>(BIO_get_data(bio));
  // Called with ssl_mu_ held, like BioWrite.
  BIO_clear_retry_flags(bio);
  std::span<const uint8_t> datagram = self->incoming_;
  // With no datagram pending, a retryable empty read makes OpenSSL report SSL_ERROR_WANT_READ.
  if (datagram.empty() || size <= 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  // Like a datagram socket: one read takes the datagram, cut to the room.
  size_t n = std::min(datagram.size(), static_cast<size_t>(size));
  std::memcpy(data, datagram.data(), n);
  // Clearing incoming_ makes a second read in the same SSL call report WANT_READ, so each datagram
  // is read at most once.
  self->incoming_ = {};
  return static_cast<int>(n);
}

// Runs without ssl_mu_. All records from one SSL call go to the sender in one batch, in the order
// written, and the outbox is emptied for reuse.
void DtlsTransport::Flush(Outbox& out) {
  if (out.sizes.empty()) return;
  const uint8_t* p = out.bytes.data();
  for (size_t size : out.sizes) {
    out.datagrams.emplace_back(p, size);
    p += size;
  }
  // A lost datagram is recovered by DTLS or SCTP retransmission.
  (void)sender_(out.datagrams);
  out.Clear();
}

// An empty fingerprint list rejects every peer. The mismatch flag lets ContinueHandshake report
// the cause instead of OpenSSL's generic error.
int DtlsTransport::VerifyPeer(X509_STORE_CTX* store, void* arg) {
  auto* self = static_cast<DtlsTransport*>(arg);
  X509* cert = X509_STORE_CTX_get0_cert(store);
  if (cert) {
    for (const std::string& fingerprint : self->config_.remote_fingerprints) {
      if (FingerprintMatches(cert, fingerprint)) return 1;
    }
  }
  self->fingerprint_mismatch_ = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

void DtlsTransport::Start() {
  // Acts only once and only from kNew, so a call after Close or Fail does nothing.
  if (started_ || state_ != State::kNew) return;
  started_ = true;
  SetState(State::kConnecting);
  handshake_deadline_.Start(loop_->context(), config_.handshake_timeout, [this] {
    if (state_ == State::kConnecting) Fail("DTLS handshake timed out");
    return false;
  });
  ContinueHandshake();
  std::deque<std::vector<uint8_t>> early;
  // Swapped out first: with the state now kConnecting, the replayed datagrams reach SSL instead of
  // going back into early_.
  early.swap(early_);
  for (const auto& datagram : early) HandleDatagram(datagram);
}

void DtlsTransport::HandleDatagram(std::span<const uint8_t> datagram) {
  if (!IsDtls(datagram)) return;
  // A snapshot. If ContinueHandshake moves state_ to kConnected, the re-read below also drains
  // records that followed the final handshake message.
  State state = state_;
  if (state == State::kNew) {
    if (early_.size() < kMaxEarlyDatagrams) early_.emplace_back(datagram.begin(), datagram.end());
    return;
  }
  if (state != State::kConnecting && state != State::kConnected) return;
  {
    std::lock_guard lock(ssl_mu_);
    incoming_ = datagram;
  }
  if (state == State::kConnecting) ContinueHandshake();
  if (state_ == State::kConnected) ReadApplicationData();
  // A datagram that SSL did not read (one that came while the handshake
  // had nothing to read, say) is dropped, as a socket would have it.
  std::lock_guard lock(ssl_mu_);
  incoming_ = {};
}

void DtlsTransport::ContinueHandshake() {
  Outbox& out = ThreadOutbox();
  int result, error;
  {
    std::lock_guard lock(ssl_mu_);
    capture_ = &out;
    ERR_clear_error();
    result = SSL_do_handshake(ssl_);
    error = SSL_get_error(ssl_, result);
    capture_ = nullptr;
  }
  Flush(out);
  // Both timers stop before the state change, so no retransmit or deadline fires after the
  // handshake completes.
  if (result == 1) {
    retransmit_timer_.Cancel();
    handshake_deadline_.Cancel();
    LOG_INFO("DTLS connected as {} with {}", config_.client ? "client" : "server",
             SSL_get_cipher_name(ssl_));
    SetState(State::kConnected);
    return;
  }
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    UpdateRetransmitTimer();
    return;
  }
  Fail(fingerprint_mismatch_ ? "peer certificate does not match the fingerprint in its description"
                             : "DTLS handshake failed: " + OpenSslErrors());
}

void DtlsTransport::ReadApplicationData() {
  Outbox& out = ThreadOutbox();
  // Repeats until SSL_read has nothing left; stops at once if a handler or a failure moves the
  // state away from kConnected.
  while (state_ == State::kConnected) {
    int result, error;
    {
      std::lock_guard lock(ssl_mu_);
      capture_ = &out;
      result = SSL_read(ssl_, read_buffer_.data(), static_cast<int>(read_buffer_.size()));
      error = result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
      capture_ = nullptr;
    }
    // SSL_read can emit records such as alerts, so captured output is sent.
    if (!out.sizes.empty()) Flush(out);
    if (result > 0) {
      // The span points into read_buffer_, which the next SSL_read overwrites; a handler must copy
      // what it keeps.
      if (handlers_.on_packet)
        handlers_.on_packet({read_buffer_.data(), static_cast<size_t>(result)});
      continue;
    }
    if (error == SSL_ERROR_WANT_READ) return;
    if (error == SSL_ERROR_ZERO_RETURN) {
      LOG_INFO("DTLS peer sent close_notify");
      SetState(State::kClosed);
      return;
    }
    // A record that does not authenticate is dropped by OpenSSL without an
    // error; anything reported here is fatal.
    Fail("DTLS read failed: " + OpenSslErrors());
    return;
  }
}

void DtlsTransport::UpdateRetransmitTimer() {
  timeval timeout{};
  int pending;
  {
    std::lock_guard lock(ssl_mu_);
    // Returns 1 with the time until the next retransmission; otherwise no retransmission is
    // pending and our timer is cancelled.
    pending = DTLSv1_get_timeout(ssl_, &timeout);
  }
  if (pending != 1) {
    retransmit_timer_.Cancel();
    return;
  }
  // Example: 1 s and 500000 us give 1500 ms; a zero timeout is raised to 1 ms so the timer still
  // fires.
  auto delay = std::chrono::milliseconds(timeout.tv_sec * 1000 + timeout.tv_usec / 1000);
  retransmit_timer_.Start(loop_->context(), std::max(delay, std::chrono::milliseconds(1)), [this] {
    if (state_ != State::kConnecting) return false;
    Outbox& out = ThreadOutbox();
    int result;
    {
      std::lock_guard lock(ssl_mu_);
      capture_ = &out;
      // Resends the last flight when due; a negative result means OpenSSL has given up.
      result = DTLSv1_handle_timeout(ssl_);
      capture_ = nullptr;
    }
    Flush(out);
    if (result < 0) {
      Fail("DTLS handshake gave up: " + OpenSslErrors());
      return false;
    }
    // Each firing is one-shot (the function returns false); the next delay always comes from
    // OpenSSL again.
    UpdateRetransmitTimer();  // restarts this timer with the next delay
    return false;
  });
}

// Terminal states are never left, so a later failure is not logged and fires no handler. failure_
// is set before SetState so an on_state handler for kFailed can read it.
void DtlsTransport::Fail(std::string reason) {
  State state = state_;
  if (state == State::kFailed || state == State::kClosed) return;
  LOG_ERROR("{}", reason);
  failure_ = std::move(reason);
  retransmit_timer_.Cancel();
  handshake_deadline_.Cancel();
  SetState(State::kFailed);
}

void DtlsTransport::SetState(State state) {
  // exchange returns the previous state; setting the same state again runs no handler.
  if (state_.exchange(state) == state) return;
  auto on_state = handlers_.on_state;
  if (on_state) on_state(state);
}

void DtlsTransport::Close() {
  retransmit_timer_.Cancel();
  handshake_deadline_.Cancel();
  // Swapping to kClosed first makes sends fail and the read loop stop. SetState is bypassed, so
  // on_state does not run.
  State state = state_.exchange(State::kClosed);
  // Only an established session gets close_notify; a handshake in progress is simply dropped.
  if (state != State::kConnected) return;
  Outbox& out = ThreadOutbox();
  {
    std::lock_guard lock(ssl_mu_);
    capture_ = &out;
    SSL_shutdown(ssl_);
    capture_ = nullptr;
  }
  Flush(out);
}

Error DtlsTransport::SendPacket(std::span<const uint8_t> packet) {
  std::span<const uint8_t> one[] = {packet};
  return SendPackets(one);
}

Error DtlsTransport::SendPackets(std::span<const std::span<const uint8_t>> packets) {
  Outbox& out = ThreadOutbox();
  Error err;
  {
    std::lock_guard lock(ssl_mu_);
    // Checked under ssl_mu_, so once Close has switched the state, no further SSL_write begins.
    if (state_ != State::kConnected) return Error("DTLS transport is not connected");
    capture_ = &out;
    for (std::span<const uint8_t> packet : packets) {
      // Every packet is attempted even after a failure; only the first error is returned, and the
      // records already written are still flushed.
      if (SSL_write(ssl_, packet.data(), static_cast<int>(packet.size())) <= 0 && !err) {
        err = Errorf("DTLS write failed: {}", OpenSslErrors());
      }
    }
    capture_ = nullptr;
  }
  Flush(out);
  return err;
}

}  // namespace tarnix::rtc
