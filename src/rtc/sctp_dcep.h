// The data channel establishment protocol (RFC 8832) and the payload protocol
// identifiers of WebRTC data channels (RFC 8831).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "utils/error.h"

namespace tarnix::rtc::dcep {

inline constexpr uint32_t kPpidControl = 50;
inline constexpr uint32_t kPpidString = 51;
inline constexpr uint32_t kPpidBinary = 53;
inline constexpr uint32_t kPpidStringEmpty = 56;
inline constexpr uint32_t kPpidBinaryEmpty = 57;

inline constexpr uint8_t kMessageAck = 0x02;
inline constexpr uint8_t kMessageOpen = 0x03;

// Channel types of DATA_CHANNEL_OPEN. The high bit asks for unordered delivery.
inline constexpr uint8_t kReliable = 0x00;
inline constexpr uint8_t kPartialReliableRexmit = 0x01;
inline constexpr uint8_t kPartialReliableTimed = 0x02;
inline constexpr uint8_t kUnorderedBit = 0x80;

struct OpenMessage {
  uint8_t channel_type = kReliable;
  uint16_t priority = 0;
  uint32_t reliability = 0;
  std::string label;
  std::string protocol;

  bool ordered() const { return (channel_type & kUnorderedBit) == 0; }
};

std::vector<uint8_t> EncodeOpen(const OpenMessage& open);
// Parses a DATA_CHANNEL_OPEN message, type byte included.
Result<OpenMessage> ParseOpen(std::span<const uint8_t> message);
std::vector<uint8_t> EncodeAck();

}  // namespace tarnix::rtc::dcep
