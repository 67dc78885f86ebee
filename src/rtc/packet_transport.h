// The seam between the secure transport (ICE + DTLS) and SCTP: a carrier
// of whole datagrams that are already authenticated and decrypted.
#pragma once

#include <cstdint>
#include <span>

#include "utils/error.h"

namespace tarnix::rtc {

class PacketTransport {
 public:
  virtual ~PacketTransport() = default;
  // Sends one datagram to the peer. Safe to call from any thread. A failure
  // means the datagram is lost (SCTP retransmits); it never blocks for long.
  virtual Error SendPacket(std::span<const uint8_t> packet) = 0;
  // Sends several datagrams in this order, as SendPacket would one by one
  // (which is what this default does), and returns the first failure.
  // SCTP hands over the packets that one event produces together (a burst
  // released by an acknowledgement, say): a transport that can pass them
  // to the network in fewer system calls should override this.
  virtual Error SendPackets(std::span<const std::span<const uint8_t>> packets) {
    Error first;
    for (std::span<const uint8_t> packet : packets) {
      Error err = SendPacket(packet);
      if (err && !first) first = err;
    }
    return first;
  }
};

}  // namespace tarnix::rtc
