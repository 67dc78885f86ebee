/*
 * Reads and writes ICE candidate lines. Parse drops an optional "a=" and "candidate:" prefix and
 * trailing whitespace, splits the rest on blanks, checks the eight fixed fields and then reads the
 * raddr, rport and tcptype extensions into a Candidate. ToAttribute writes the attribute form
 * back. ToString builds the one-line form for users, and when the address text is an IP it uses
 * ParseIp and CanonicalText to add a resolved form. Both directions share the helpers in the
 * anonymous namespace: zone stripping, case-insensitive matching and strict number parsing.
 */
#include "rtc/candidate.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <vector>

namespace tarnix::rtc {

namespace {

std::string_view StripZone(std::string_view address) {
  // find gives npos when there is no '%', and min with size then keeps the whole text;
  // "fe80::1%eth0" becomes "fe80::1".
  return address.substr(0, std::min(address.find('%'), address.size()));
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts keep bytes above 127 within the range that tolower accepts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

template <typename Int>
bool ParseNumber(std::string_view text, Int& out) {
  if (text.empty()) return false;
  // Rejects trailing characters, values outside Int's range and a sign that Int can't hold: "12a",
  // "65536" and "-1" all fail for uint16_t.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// An IP address parsed from text; IPv4 addresses written in IPv6 form
// (::ffff:a.b.c.d) count as IPv4.
struct IpAddress {
  bool v6 = false;
  in_addr v4addr{};
  in6_addr v6addr{};
};

// IPv4 dotted text is tried first, then IPv6; a host name fails both and gives nullopt. The zone
// is cut off first because inet_pton doesn't take it.
std::optional<IpAddress> ParseIp(std::string_view text) {
  std::string s(StripZone(text));
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), &ip.v4addr) == 1) return ip;
  if (inet_pton(AF_INET6, s.c_str(), &ip.v6addr) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&ip.v6addr)) {
    std::memcpy(&ip.v4addr, &ip.v6addr.s6_addr[12], 4);
    return ip;
  }
  ip.v6 = true;
  return ip;
}

std::string CanonicalText(const IpAddress& ip) {
  // INET6_ADDRSTRLEN holds either form, and the zeroed buffer gives an empty string if inet_ntop
  // writes nothing. IPv6 comes out compressed: "2001:0db8:0:0::1" becomes "2001:db8::1".
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.v6) {
    inet_ntop(AF_INET6, &ip.v6addr, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET, &ip.v4addr, buf, sizeof buf);
  }
  return buf;
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::optional<CandidateType> ParseType(std::string_view text) {
  for (auto type : {CandidateType::kHost, CandidateType::kSrflx, CandidateType::kPrflx,
                    CandidateType::kRelay}) {
    // Matches against each type's own ToString text, so "HOST" and "Srflx" are accepted.
    if (EqualsIgnoreCase(text, ToString(type))) return type;
  }
  return std::nullopt;
}

// Splits on single blanks, keeping a leading empty field (an empty
// foundation) but dropping other empty fields.
std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  // The <= lets the text after the last blank be read. " 1 udp" gives "", "1" and "udp". "a  b"
  // gives "a" and "b". Empty text gives one empty field, which Parse then rejects as too few
  // fields.
  while (start <= text.size()) {
    size_t end = std::min(text.find(' ', start), text.size());
    std::string_view field = text.substr(start, end - start);
    if (!field.empty() || fields.empty()) fields.push_back(field);
    start = end + 1;
  }
  return fields;
}

}  // namespace

std::string_view ToString(CandidateType type) {
  switch (type) {
    case CandidateType::kHost:
      return "host";
    case CandidateType::kSrflx:
      return "srflx";
    case CandidateType::kPrflx:
      return "prflx";
    case CandidateType::kRelay:
      return "relay";
  }
  return "unknown";
}

std::string_view ToString(TransportProtocol protocol) {
  switch (protocol) {
    case TransportProtocol::kUdp:
      return "udp";
    case TransportProtocol::kTcp:
      return "tcp";
  }
  return "unknown";
}

std::string Candidate::ToAttribute() const {
  // A foundation that is a single blank is written as empty, so the line starts with a blank, and
  // SplitFields reads that back as an empty foundation.
  std::string_view found = foundation == " " ? std::string_view() : std::string_view(foundation);
  std::string out =
      fmt::format("{} {} {} {} {} {} typ {}", found, component, rtc::ToString(protocol), priority,
                  StripZone(address), port, rtc::ToString(type));
  // tcptype is written only for TCP with a known value. raddr and rport are written only when both
  // are set, so a related address with port 0 is dropped.
  if (protocol == TransportProtocol::kTcp && !tcp_type.empty()) {
    out += fmt::format(" tcptype {}", tcp_type);
  }
  if (!related_address.empty() && related_port != 0) {
    out += fmt::format(" raddr {} rport {}", StripZone(related_address), related_port);
  }
  return out;
}

std::string Candidate::ToString() const {
  std::optional<IpAddress> ip = ParseIp(address);
  bool v6 = ip ? ip->v6 : address.find(':') != std::string::npos;
  std::string network = fmt::format("{}{}", rtc::ToString(protocol), v6 ? 6 : 4);
  std::string related;
  if (!related_address.empty())
    related = fmt::format(" related {}:{}", related_address, related_port);
  // A host name (an mDNS name, say) has no resolved form of its own.
  std::string resolved = ip ? JoinHostPort(CanonicalText(*ip), port) : "unresolved";
  return fmt::format("{} {} {}{} (resolved: {})", network, rtc::ToString(type),
                     JoinHostPort(address, port), related, resolved);
}

Result<Candidate> Candidate::Parse(std::string_view text) {
  // The prefixes are stripped in this order, so "a=candidate:..." is accepted. Trailing CR or LF
  // goes, but leading blanks stay.
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.starts_with("candidate:")) text.remove_prefix(std::strlen("candidate:"));
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  std::vector<std::string_view> f = SplitFields(text);
  auto invalid = [&](std::string_view why) {
    return Errorf("invalid candidate \"{}\": {}", text, why);
  };
  // The eight fields are: foundation, component, transport, priority, address, port, the word
  // "typ" and the type.
  if (f.size() < 8) return invalid("too few fields");

  Candidate c;
  c.foundation = std::string(f[0]);
  // Component 0 is refused; a component above 65535 fails inside ParseNumber.
  if (!ParseNumber(f[1], c.component) || c.component == 0) return invalid("bad component");
  if (EqualsIgnoreCase(f[2], "udp")) {
    c.protocol = TransportProtocol::kUdp;
  } else if (EqualsIgnoreCase(f[2], "tcp")) {
    c.protocol = TransportProtocol::kTcp;
  } else {
    return invalid("unknown transport");
  }
  if (!ParseNumber(f[3], c.priority)) return invalid("bad priority");
  c.address = std::string(StripZone(f[4]));
  if (c.address.empty()) return invalid("empty address");
  if (!ParseNumber(f[5], c.port)) return invalid("bad port");
  // "typ" must be lower case, while the transport and the type match in any case.
  if (f[6] != "typ") return invalid("missing typ");
  std::optional<CandidateType> type = ParseType(f[7]);
  if (!type) return invalid("unknown type");
  c.type = *type;

  // Extensions come as name/value pairs; unknown ones (generation, ufrag,
  // network-id, ...) are skipped.
  for (size_t i = 8; i + 1 < f.size(); i += 2) {
    std::string_view name = f[i], value = f[i + 1];
    if (name == "raddr") {
      c.related_address = std::string(StripZone(value));
    } else if (name == "rport") {
      if (!ParseNumber(value, c.related_port)) return invalid("bad rport");
    } else if (name == "tcptype") {
      c.tcp_type = std::string(value);
    }
  }
  // This runs after the loop, so a bad rport in an earlier pair is reported first. For example, 11
  // fields leave (11 - 8) % 2 = 1 and are refused.
  if ((f.size() - 8) % 2 != 0) return invalid("extension without value");
  return c;
}

}  // namespace tarnix::rtc
