/*
 * Encodes and parses DCEP messages with big-endian fields. An open message is a 12-byte fixed
 * header (type, channel type, priority, reliability, label length, protocol length) followed by
 * the label bytes and then the protocol bytes. An ack is its type byte alone.
 */
#include "rtc/sctp_dcep.h"

namespace tarnix::rtc::dcep {
namespace {

constexpr size_t kOpenHeaderSize = 12;

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  PutU16(out, static_cast<uint16_t>(v >> 16));
  PutU16(out, static_cast<uint16_t>(v));
}

uint16_t GetU16(std::span<const uint8_t> in, size_t at) {
  // in[at] is promoted to int, so the shift by eight keeps the high byte.
  return static_cast<uint16_t>((in[at] << 8) | in[at + 1]);
}

uint32_t GetU32(std::span<const uint8_t> in, size_t at) {
  return (static_cast<uint32_t>(GetU16(in, at)) << 16) | GetU16(in, at + 2);
}

}  // namespace

std::vector<uint8_t> EncodeOpen(const OpenMessage& open) {
  std::vector<uint8_t> out;
  // Reserves exactly the encoded size: the fixed header plus both strings.
  out.reserve(kOpenHeaderSize + open.label.size() + open.protocol.size());
  out.push_back(kMessageOpen);
  out.push_back(open.channel_type);
  PutU16(out, open.priority);
  PutU32(out, open.reliability);
  PutU16(out, static_cast<uint16_t>(open.label.size()));
  PutU16(out, static_cast<uint16_t>(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

Result<OpenMessage> ParseOpen(std::span<const uint8_t> message) {
  // Checked before any field is read, so offsets 0 to 11 are in bounds.
  if (message.size() < kOpenHeaderSize || message[0] != kMessageOpen) {
    return Errorf("malformed DATA_CHANNEL_OPEN ({} bytes)", message.size());
  }
  OpenMessage open;
  open.channel_type = message[1];
  open.priority = GetU16(message, 2);
  open.reliability = GetU32(message, 4);
  size_t label_size = GetU16(message, 8);
  size_t protocol_size = GetU16(message, 10);
  // Trailing bytes after the protocol are accepted and ignored. For example, a 3-byte label and an
  // empty protocol need at least 15 bytes, and the label is taken from bytes 12 to 14.
  if (message.size() < kOpenHeaderSize + label_size + protocol_size) {
    return Errorf("DATA_CHANNEL_OPEN shorter than its label and protocol ({} bytes)",
                  message.size());
  }
  auto text = message.subspan(kOpenHeaderSize);
  open.label.assign(text.begin(), text.begin() + label_size);
  open.protocol.assign(text.begin() + label_size, text.begin() + label_size + protocol_size);
  return open;
}

std::vector<uint8_t> EncodeAck() {
  return {kMessageAck};
}

}  // namespace tarnix::rtc::dcep
