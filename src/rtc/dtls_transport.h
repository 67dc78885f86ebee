// DTLS 1.2 (RFC 6347) over an ICE transport, as WebRTC uses it: ECDSA
// certificates that are self-signed and authenticated only by the
// fingerprint in the peer's session description (RFC 8122, RFC 8827).
//
// Incoming datagrams arrive on the loop thread; application data is handed
// on from there. Sends may come from any thread: the SSL object is guarded
// by a mutex, and datagrams leave after the mutex is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "rtc/certificate.h"
#include "rtc/event_loop.h"
#include "rtc/packet_transport.h"
#include "utils/error.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace tarnix::rtc {

// Does `fingerprint` ("sha-256 AB:CD:...", any of sha-1/224/256/384/512)
// name this certificate?
bool FingerprintMatches(X509* x509, const std::string& fingerprint);

class DtlsTransport final : public PacketTransport {
 public:
  enum class State { kNew, kConnecting, kConnected, kClosed, kFailed };

  // The most a record adds to the packet it carries, with any of our
  // ciphers: header 13, explicit nonce 8 and tag 16 bytes (AES-GCM).
  static constexpr size_t kRecordOverhead = 37;

  struct Config {
    std::shared_ptr<Certificate> certificate;
    bool client = true;  // we send the ClientHello (a=setup:active)
    // The peer's a=fingerprint values; its certificate must match one.
    std::vector<std::string> remote_fingerprints;
    // The handshake fails when it has not completed by then.
    std::chrono::milliseconds handshake_timeout{30000};
  };
  struct Handlers {
    // Both run on the loop thread.
    std::function<void(State)> on_state;
    std::function<void(std::span<const uint8_t>)> on_packet;
  };
  // Sends datagrams to the peer, in order; any thread.
  using Sender = std::function<Error(std::span<const std::span<const uint8_t>>)>;

  static Result<std::unique_ptr<DtlsTransport>> Create(std::shared_ptr<EventLoop> loop,
                                                       Config config, Sender sender,
                                                       Handlers handlers);
  ~DtlsTransport() override;
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Loop thread. Start begins the handshake once a path to the peer exists;
  // datagrams that arrive earlier wait for it.
  void Start();
  void HandleDatagram(std::span<const uint8_t> datagram);
  // Sends close_notify; no handler runs afterwards.
  void Close();

  // Any thread: encrypts and sends one packet of application data.
  Error SendPacket(std::span<const uint8_t> packet) override;
  // Several packets under one lock, leaving in one batch.
  Error SendPackets(std::span<const std::span<const uint8_t>> packets) override;

  State state() const { return state_; }
  const std::string& failure() const { return failure_; }

 private:
  struct Outbox;
  static Outbox& ThreadOutbox();
  DtlsTransport(std::shared_ptr<EventLoop> loop, Config config, Sender sender, Handlers handlers);
  Error Init();
  static int VerifyPeer(X509_STORE_CTX* store, void* self);
  static int BioWrite(BIO* bio, const char* data, int size);
  static int BioRead(BIO* bio, char* data, int size);

  void ContinueHandshake();
  void ReadApplicationData();
  void UpdateRetransmitTimer();
  void Fail(std::string reason);
  void SetState(State state);
  void Flush(Outbox& out);

  std::shared_ptr<EventLoop> loop_;
  Config config_;
  Sender sender_;
  Handlers handlers_;

  std::mutex ssl_mu_;  // guards ssl_, capture_ and incoming_
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  // The datagram that SSL calls read from, one whole datagram per read.
  std::span<const uint8_t> incoming_;
  Outbox* capture_ = nullptr;

  std::atomic<State> state_{State::kNew};
  std::string failure_;
  bool started_ = false;
  bool fingerprint_mismatch_ = false;
  std::deque<std::vector<uint8_t>> early_;
  std::vector<uint8_t> read_buffer_;
  LoopTimer retransmit_timer_;
  LoopTimer handshake_deadline_;
};

std::string_view ToString(DtlsTransport::State state);

}  // namespace tarnix::rtc
