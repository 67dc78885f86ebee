/*
 * Reads and writes the session descriptions of a peer that carries only data channels. Parse walks
 * the lines in order. Each m= line closes the section being read and opens a new one. Attributes
 * before any m= line fill the session-level ICE and DTLS fields. Attributes inside a section are
 * applied only while that section is usable. The first usable section is kept, and after the last
 * line its ICE credentials, fingerprints and setup fall back to the session-level ones. ToString
 * writes the fixed current form from the struct's fields.
 */
#include "rtc/sdp_message.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "utils/log.h"

namespace tarnix::rtc {

namespace {

// Splits on LF, drops one trailing CR from each line and skips empty lines, so "v=0\r\n\r\ns=-"
// gives "v=0" and "s=-". A last line with no newline after it is kept.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Splits on single spaces only. Runs of spaces yield no empty words, so "a  b" gives "a" and "b";
// tabs are not separators.
std::vector<std::string_view> SplitWords(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

template <typename Int>
std::optional<Int> ParseNumber(std::string_view text) {
  Int value{};
  // The whole text must be the number. A failed parse, a value out of Int's range ("70000" as
  // uint16_t) or trailing characters ("5000x") all give nullopt.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<DtlsSetup> ParseSetup(std::string_view text) {
  if (text == "actpass") return DtlsSetup::kActpass;
  if (text == "active") return DtlsSetup::kActive;
  if (text == "passive") return DtlsSetup::kPassive;
  return std::nullopt;
}

// ICE and DTLS attributes may sit at session level or in the section.
struct TransportAttributes {
  std::optional<std::string> ice_ufrag, ice_pwd;
  std::vector<std::string> fingerprints;
  std::optional<DtlsSetup> setup;
};

// Applies one "a=" attribute that may appear at either level. Returns false
// when the attribute is not one of them.
Result<bool> ApplyTransportAttribute(std::string_view name, std::string_view value,
                                     TransportAttributes& attrs) {
  // A repeated ice-ufrag, ice-pwd or setup replaces the earlier value, while each fingerprint line
  // adds one entry.
  if (name == "ice-ufrag") {
    attrs.ice_ufrag = std::string(value);
  } else if (name == "ice-pwd") {
    attrs.ice_pwd = std::string(value);
  } else if (name == "fingerprint") {
    std::vector<std::string_view> words = SplitWords(value);
    // The value must be exactly two words. Only the algorithm is lowercased and the digest is kept
    // as given, so "SHA-256 AB:CD" is stored as "sha-256 AB:CD".
    if (words.size() != 2) return Errorf("invalid fingerprint \"{}\"", value);
    std::string algorithm(words[0]);
    for (char& c : algorithm) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    attrs.fingerprints.push_back(fmt::format("{} {}", algorithm, words[1]));
  } else if (name == "setup") {
    attrs.setup = ParseSetup(value);
    // ParseSetup yields nullopt for any value other than the three names, so an unknown setup
    // fails the whole description.
    if (!attrs.setup) return Errorf("invalid setup \"{}\"", value);
  } else {
    return false;
  }
  return true;
}

struct MediaSection {
  bool usable = false;  // a data-channel section with a non-zero port
  // Filled only by the older m-line form. Parse prefers sctp_port from the a= attributes over it.
  std::optional<uint16_t> legacy_sctp_port;
  TransportAttributes attrs;
  std::optional<std::string> mid;
  std::optional<uint16_t> sctp_port;
  std::optional<uint64_t> max_message_size;
  std::vector<Candidate> candidates;
  bool end_of_candidates = false;
};

// "m=application 9 UDP/DTLS/SCTP webrtc-datachannel" or the older
// "m=application 9 DTLS/SCTP 5000".
MediaSection ReadMediaLine(std::string_view value) {
  MediaSection section;
  std::vector<std::string_view> words = SplitWords(value);
  // A line with fewer than four words, a media type other than application, or port "0" (as in
  // "application 0 UDP/DTLS/SCTP webrtc-datachannel") leaves the section unusable. Its attributes
  // are then ignored and it is never chosen.
  if (words.size() < 4 || words[0] != "application" || words[1] == "0") return section;
  std::string_view proto = words[2];
  if ((proto == "UDP/DTLS/SCTP" || proto == "TCP/DTLS/SCTP") && words[3] == "webrtc-datachannel") {
    section.usable = true;
  } else if (proto == "DTLS/SCTP") {
    // In the older form the fourth word is the SCTP port. If that word does not parse, the section
    // is unusable.
    section.legacy_sctp_port = ParseNumber<uint16_t>(words[3]);
    section.usable = section.legacy_sctp_port.has_value();
  }
  return section;
}

Error ApplyMediaAttribute(std::string_view name, std::string_view value, MediaSection& m) {
  // Transport attributes are tried first. A bad value there fails the parse, and a match ends the
  // handling here.
  Result<bool> transport = ApplyTransportAttribute(name, value, m.attrs);
  if (!transport.ok()) return transport.error();
  if (*transport) return {};
  if (name == "mid") {
    m.mid = std::string(value);
  } else if (name == "sctp-port") {
    m.sctp_port = ParseNumber<uint16_t>(value);
    if (!m.sctp_port) return Errorf("invalid sctp-port \"{}\"", value);
  } else if (name == "sctpmap") {
    // "5000 webrtc-datachannel 1024": the port is the format number.
    std::vector<std::string_view> words = SplitWords(value);
    // If the first word does not parse, sctp_port is set to empty without an error, replacing any
    // earlier value.
    if (!words.empty()) m.sctp_port = ParseNumber<uint16_t>(words[0]);
  } else if (name == "max-message-size") {
    m.max_message_size = ParseNumber<uint64_t>(value);
    if (!m.max_message_size) return Errorf("invalid max-message-size \"{}\"", value);
  } else if (name == "candidate") {
    // A candidate that fails to parse is only logged, and unknown attribute names fall through.
    // Neither one fails the description.
    Result<Candidate> candidate = Candidate::Parse(value);
    if (candidate.ok()) {
      m.candidates.push_back(std::move(*candidate));
    } else {
      LOG_DEBUG("skipping candidate line: {}", candidate.error().message());
    }
  } else if (name == "end-of-candidates") {
    m.end_of_candidates = true;
  }
  return {};
}

}  // namespace

std::string_view ToString(DtlsSetup setup) {
  switch (setup) {
    case DtlsSetup::kActpass:
      return "actpass";
    case DtlsSetup::kActive:
      return "active";
    case DtlsSetup::kPassive:
      return "passive";
  }
  // Reached only for a value outside the three enumerators.
  return "unknown";
}

std::string SdpMessage::ToString() const {
  std::string out;
  // Appends the text and a CRLF, so every line, including the last, ends in CRLF.
  auto line = [&out](std::string_view text) {
    out += text;
    out += "\r\n";
  };
  line("v=0");
  line(fmt::format("o=- {} {} IN IP4 0.0.0.0", session_id, session_version));
  line("s=-");
  line("t=0 0");
  line(fmt::format("a=group:BUNDLE {}", mid));
  if (ice_lite) line("a=ice-lite");
  line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  line("c=IN IP4 0.0.0.0");
  line(fmt::format("a=mid:{}", mid));
  line(fmt::format("a=ice-ufrag:{}", ice_ufrag));
  line(fmt::format("a=ice-pwd:{}", ice_pwd));
  line("a=ice-options:trickle");
  for (const std::string& fingerprint : fingerprints)
    line(fmt::format("a=fingerprint:{}", fingerprint));
  line(fmt::format("a=setup:{}", rtc::ToString(setup)));
  line(fmt::format("a=sctp-port:{}", sctp_port));
  line(fmt::format("a=max-message-size:{}", max_message_size));
  for (const Candidate& candidate : candidates) line("a=candidate:" + candidate.ToAttribute());
  if (end_of_candidates) line("a=end-of-candidates");
  return out;
}

Result<SdpMessage> SdpMessage::Parse(std::string_view text) {
  SdpMessage sdp;
  TransportAttributes session_attrs;
  std::optional<MediaSection> chosen;
  std::optional<MediaSection> current;  // the section being read
  bool seen_version = false;

  auto finish_section = [&] {
    // Only the first usable section is kept. Later usable sections are read and then dropped.
    if (current && current->usable && !chosen) chosen = std::move(current);
    current.reset();
  };

  for (std::string_view line : SplitLines(text)) {
    // Each line must have a type character followed by '='. A line like "foo" fails the whole
    // parse.
    if (line.size() < 2 || line[1] != '=') return Errorf("invalid description line \"{}\"", line);
    char type = line[0];
    std::string_view value = line.substr(2);
    if (type == 'v') {
      seen_version = true;
    } else if (type == 'o') {
      std::vector<std::string_view> words = SplitWords(value);
      if (words.size() >= 3) {
        // The second and third words of o= are the session id and version. Values that do not
        // parse become 0, and with fewer than three words both stay 0.
        sdp.session_id = ParseNumber<uint64_t>(words[1]).value_or(0);
        sdp.session_version = ParseNumber<uint64_t>(words[2]).value_or(0);
      }
    } else if (type == 'm') {
      finish_section();
      current = ReadMediaLine(value);
    } else if (type == 'a') {
      // The name ends at the first colon. "a=fingerprint:sha-256 AB:CD" gives the name
      // "fingerprint" and the value "sha-256 AB:CD"; a flag such as "a=end-of-candidates" gets an
      // empty value.
      size_t colon = value.find(':');
      std::string_view name = value.substr(0, colon);
      std::string_view attr = colon == std::string_view::npos ? "" : value.substr(colon + 1);
      if (current) {
        // Attributes of an unusable section are skipped unchecked, so invalid values there never
        // fail the parse.
        if (!current->usable) continue;
        if (Error err = ApplyMediaAttribute(name, attr, *current)) return err;
      } else if (name == "ice-lite") {
        sdp.ice_lite = true;
      } else {
        Result<bool> applied = ApplyTransportAttribute(name, attr, session_attrs);
        if (!applied.ok()) return applied.error();
      }
    }
  }
  finish_section();

  // Checked after all lines are read, so the v= line may appear anywhere.
  if (!seen_version) return Error("invalid description: no v= line");
  if (!chosen) return Error("description has no data channel section");
  MediaSection& m = *chosen;
  TransportAttributes& attrs = m.attrs;
  // Each credential falls back on its own. A session-level ufrag and a section-level pwd combine.
  auto ufrag = attrs.ice_ufrag ? attrs.ice_ufrag : session_attrs.ice_ufrag;
  auto pwd = attrs.ice_pwd ? attrs.ice_pwd : session_attrs.ice_pwd;
  if (!ufrag || !pwd) return Error("description has no ICE credentials");
  sdp.ice_ufrag = std::move(*ufrag);
  sdp.ice_pwd = std::move(*pwd);
  // The fingerprint list is taken whole: if the section has any, all session-level fingerprints
  // are ignored.
  sdp.fingerprints = attrs.fingerprints.empty() ? session_attrs.fingerprints : attrs.fingerprints;
  if (sdp.fingerprints.empty()) return Error("description has no DTLS fingerprint");
  sdp.setup = attrs.setup.value_or(session_attrs.setup.value_or(DtlsSetup::kActpass));
  sdp.mid = m.mid.value_or("0");
  // a=sctp-port or a=sctpmap wins over the older m-line port. "DTLS/SCTP 5001" with neither
  // attribute gives 5001, and a section with no port at all gives 5000.
  sdp.sctp_port = m.sctp_port.value_or(m.legacy_sctp_port.value_or(5000));
  sdp.max_message_size = m.max_message_size.value_or(kDefaultMaxMessageSize);
  sdp.candidates = std::move(m.candidates);
  sdp.end_of_candidates = m.end_of_candidates;
  return sdp;
}

}  // namespace tarnix::rtc
