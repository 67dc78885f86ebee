// CRC32c (Castagnoli) for SCTP common headers (RFC 9260, appendix A).
//
// usrsctp runs with CRC32c offload switched on: the DTLS record layer already
// authenticates every incoming packet, so verifying the checksum again is
// wasted work. The flag also stops usrsctp from filling in the checksum of
// outgoing packets, so every packet leaving the transport passes through
// SetSctpChecksum: peers are entitled to drop packets whose checksum is wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnix::rtc {

// The checksum of an SCTP packet as it appears in the common header's
// checksum field when that field is read as a little-endian number. The
// checksum field itself must hold zero while it is computed.
uint32_t SctpChecksum(std::span<const uint8_t> packet);

// Zeroes the checksum field of an SCTP packet and stores the packet's
// checksum there. Packets shorter than the 12-byte common header are left
// alone.
void SetSctpChecksum(std::span<uint8_t> packet);

}  // namespace tarnix::rtc
