// ICE candidates: the SDP attribute form (RFC 8839, RFC 6544) and the
// one-line text form shown to users.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace tarnix::rtc {

enum class CandidateType { kHost, kSrflx, kPrflx, kRelay };
enum class TransportProtocol { kUdp, kTcp };

struct Candidate {
  std::string foundation;
  uint16_t component = 1;
  TransportProtocol protocol = TransportProtocol::kUdp;
  uint32_t priority = 0;
  std::string address;  // IP address or host name, without an IPv6 zone
  uint16_t port = 0;
  CandidateType type = CandidateType::kHost;
  std::string tcp_type;  // "active", "passive" or "so"; TCP only
  std::string related_address;
  uint16_t related_port = 0;

  // The attribute value, without "candidate:", e.g.
  // "1 1 udp 1694498815 198.51.100.7 50123 typ srflx raddr 10.0.0.2 rport 50123".
  std::string ToAttribute() const;
  // "udp4 srflx 198.51.100.7:50123 related 10.0.0.2:50123 (resolved: 198.51.100.7:50123)"
  // and the like for every type.
  std::string ToString() const;
  // Parses an attribute value, with or without the "candidate:" prefix.
  static Result<Candidate> Parse(std::string_view text);
};

std::string_view ToString(CandidateType type);       // "host", "srflx", "prflx", "relay"
std::string_view ToString(TransportProtocol protocol);  // "udp", "tcp"

// The W3C RTCIceCandidateInit dictionary.
struct IceCandidateInit {
  std::string candidate;  // "candidate:" + attribute text
  std::optional<std::string> sdp_mid;
  std::optional<uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

}  // namespace tarnix::rtc
