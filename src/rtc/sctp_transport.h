// SCTP over DTLS (RFC 8261) with usrsctp's AF_CONN sockets, carrying data
// channels (RFC 8831) opened with DCEP (RFC 8832).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "rtc/data_channel.h"
#include "rtc/packet_transport.h"

namespace tarnix::rtc {

class SctpTransport {
 public:
  enum class State { kConnecting, kConnected, kClosed, kFailed };

  struct Config {
    // The DTLS client uses even stream IDs, the server odd ones (RFC 8832).
    bool dtls_client = true;
    uint16_t local_port = 5000;
    uint16_t remote_port = 5000;
    // The peer's a=max-message-size (65536 when it gave none; 0 = no limit).
    uint64_t remote_max_message_size = 65536;
  };

  // `lower` must outlive the transport.
  static std::shared_ptr<SctpTransport> Create(PacketTransport* lower, Config config);
  virtual ~SctpTransport() = default;

  // Feeds one datagram from the peer. Called by the lower transport on its
  // own thread, one datagram at a time.
  virtual void HandlePacket(std::span<const uint8_t> packet) = 0;

  // While the returned hold lives, the packets that calls on this thread
  // make SCTP emit go to the lower transport together when it ends: the
  // acknowledgements and data released by a batch of received datagrams
  // leave in one send. Empty when the transport is not running.
  class OutputHold {
   public:
    virtual ~OutputHold() = default;
  };
  virtual std::unique_ptr<OutputHold> HoldOutput() = 0;

  // SCTP packets of 1,200 bytes fit a DTLS record in any IPv4/IPv6 path
  // with room to spare; larger ones only where the path is known to carry
  // them: SCTP here has no way to find out on its own.
  static constexpr size_t kSafePacketSize = 1200;

  // Starts the association, with packets of at most `max_packet_size`
  // bytes. Channels added before or after are opened once it is up.
  // Datagrams that arrive before it starts wait for it.
  virtual Error Start(size_t max_packet_size) = 0;
  Error Start() { return Start(kSafePacketSize); }
  virtual void AddChannel(std::shared_ptr<DataChannel> channel) = 0;
  // A channel the peer opened (DCEP OPEN received).
  virtual void OnRemoteChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) = 0;
  virtual void OnStateChange(std::function<void(State)> handler) = 0;

  // Closes every channel and shuts the association down.
  virtual void Close() = 0;
};

}  // namespace tarnix::rtc
