// The session descriptions of a data-channel-only peer connection: one
// bundled "application" media section carrying SCTP over DTLS (RFC 8841,
// RFC 8839, RFC 8122). Both the current form ("UDP/DTLS/SCTP
// webrtc-datachannel" with a=sctp-port) and the older one ("DTLS/SCTP 5000"
// with a=sctpmap) are understood; we write the current one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/candidate.h"
#include "utils/error.h"

namespace tarnix::rtc {

// a=setup (RFC 4145, RFC 8842): who opens the DTLS connection.
enum class DtlsSetup { kActpass, kActive, kPassive };
std::string_view ToString(DtlsSetup setup);

// The largest message a peer takes when its description names no limit.
inline constexpr uint64_t kDefaultMaxMessageSize = 65536;

struct SdpMessage {
  uint64_t session_id = 0;
  uint64_t session_version = 0;
  std::string ice_ufrag;
  std::string ice_pwd;
  bool ice_lite = false;
  // "sha-256 AB:CD:...", one per a=fingerprint line, in order.
  std::vector<std::string> fingerprints;
  DtlsSetup setup = DtlsSetup::kActpass;
  std::string mid = "0";
  uint16_t sctp_port = 5000;
  // a=max-message-size; 0 means no limit.
  uint64_t max_message_size = kDefaultMaxMessageSize;
  std::vector<Candidate> candidates;
  bool end_of_candidates = false;

  // The description text, lines ending in CRLF.
  std::string ToString() const;
  // Reads the first usable data-channel section; session-level ICE and DTLS
  // attributes apply unless the section gives its own. Candidate lines that
  // do not parse are skipped.
  static Result<SdpMessage> Parse(std::string_view text);
};

}  // namespace tarnix::rtc
