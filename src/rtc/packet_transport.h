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
};

}  // namespace tarnix::rtc
