/*
 * Computes CRC32c over whole SCTP packets, using the SSE4.2 crc32 instruction on x86-64 CPUs that
 * have it and a byte-at-a-time table lookup otherwise. Both paths start from an all-ones register,
 * and the final value is inverted. SetSctpChecksum zeroes the header's checksum field before
 * summing, so the old value never enters the sum, and then stores the result low byte first.
 */
#include "rtc/sctp_crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace tarnix::rtc {
namespace {

constexpr size_t kChecksumOffset = 8;
constexpr size_t kCommonHeaderSize = 12;

// Reflected CRC32c polynomial.
constexpr uint32_t kPolynomial = 0x82F63B78;

// For each byte value, the register after eight shifts through the polynomial, built at compile
// time so the portable loop consumes one byte per lookup.
constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? kPolynomial : 0);
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

uint32_t UpdatePortable(uint32_t crc, const uint8_t* data, size_t size) {
  // The byte is xored into the register's low eight bits, which pick the table entry; the rest of
  // the register shifts down eight bits.
  for (size_t i = 0; i < size; ++i) crc = kTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t UpdateSse42(uint32_t crc, const uint8_t* data,
                                                       size_t size) {
  uint64_t crc64 = crc;
  // Eight bytes per instruction, copied through memcpy to avoid an unaligned load; the 0–7
  // leftover bytes go one at a time, so 13 bytes take one 8-byte step and five byte steps.
  while (size >= 8) {
    uint64_t word;
    std::memcpy(&word, data, sizeof(word));
    crc64 = _mm_crc32_u64(crc64, word);
    data += 8;
    size -= 8;
  }
  crc = static_cast<uint32_t>(crc64);
  while (size > 0) {
    crc = _mm_crc32_u8(crc, *data++);
    --size;
  }
  return crc;
}

bool HasSse42() {
  // The CPU is probed once, on the first call; static local initialisation is thread-safe.
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

uint32_t Update(uint32_t crc, const uint8_t* data, size_t size) {
#if defined(__x86_64__)
  if (HasSse42()) return UpdateSse42(crc, data, size);
#endif
  return UpdatePortable(crc, data, size);
}

}  // namespace

uint32_t SctpChecksum(std::span<const uint8_t> packet) {
  // The bit-reflected CRC, inverted, read back in host order on a
  // little-endian machine is exactly the byte sequence the header carries.
  return ~Update(0xFFFFFFFF, packet.data(), packet.size());
}

void SetSctpChecksum(std::span<uint8_t> packet) {
  if (packet.size() < kCommonHeaderSize) return;
  std::memset(packet.data() + kChecksumOffset, 0, 4);
  uint32_t crc = SctpChecksum(packet);
  uint8_t* field = packet.data() + kChecksumOffset;
  // Least significant byte first, matching the little-endian reading SctpChecksum describes.
  field[0] = static_cast<uint8_t>(crc);
  field[1] = static_cast<uint8_t>(crc >> 8);
  field[2] = static_cast<uint8_t>(crc >> 16);
  field[3] = static_cast<uint8_t>(crc >> 24);
}

}  // namespace tarnix::rtc
