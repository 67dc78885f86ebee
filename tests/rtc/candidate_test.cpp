#include "rtc/candidate.h"

#include <gtest/gtest.h>

namespace tarnix::rtc {
namespace {

struct FormCase {
  const char* attribute;  // as a peer writes it (may carry extensions)
  const char* canonical;  // as we write it back
  const char* text;       // the one-line text form
};

TEST(CandidateTest, ParsesAndWritesAttributeAndTextForms) {
  const FormCase cases[] = {
      {"candidate:1 1 udp 1694498815 198.51.100.7 50123 typ srflx raddr 10.0.0.2 rport 40000",
       "1 1 udp 1694498815 198.51.100.7 50123 typ srflx raddr 10.0.0.2 rport 40000",
       "udp4 srflx 198.51.100.7:50123 related 10.0.0.2:40000 (resolved: 198.51.100.7:50123)"},
      {"2 1 UDP 2130706431 10.0.0.2 40000 typ host generation 0 ufrag abcd network-id 1",
       "2 1 udp 2130706431 10.0.0.2 40000 typ host",
       "udp4 host 10.0.0.2:40000 (resolved: 10.0.0.2:40000)"},
      {"3 1 udp 1694498815 2001:db8::7 9 typ srflx raddr fe80::1%eth0 rport 9",
       "3 1 udp 1694498815 2001:db8::7 9 typ srflx raddr fe80::1 rport 9",
       "udp6 srflx [2001:db8::7]:9 related fe80::1:9 (resolved: [2001:db8::7]:9)"},
      {"4 1 tcp 1518280447 192.0.2.1 9 typ host tcptype active",
       "4 1 tcp 1518280447 192.0.2.1 9 typ host tcptype active",
       "tcp4 host 192.0.2.1:9 (resolved: 192.0.2.1:9)"},
      // The TCP type comes before the related address, whatever the input order.
      {"5 1 tcp 1 203.0.113.9 443 typ relay raddr 192.0.2.1 rport 5000 tcptype passive",
       "5 1 tcp 1 203.0.113.9 443 typ relay tcptype passive raddr 192.0.2.1 rport 5000",
       "tcp4 relay 203.0.113.9:443 related 192.0.2.1:5000 (resolved: 203.0.113.9:443)"},
      // An empty foundation stays empty; a zero related port drops the related address.
      {"candidate: 1 udp 7 10.1.1.1 1 typ prflx raddr 0.0.0.0 rport 0",
       " 1 udp 7 10.1.1.1 1 typ prflx",
       "udp4 prflx 10.1.1.1:1 related 0.0.0.0:0 (resolved: 10.1.1.1:1)"},
      // IPv4 in IPv6 form counts as IPv4; its resolved form is canonical.
      {"6 1 udp 1 ::ffff:192.0.2.5 7 typ srflx raddr 10.0.0.3 rport 8",
       "6 1 udp 1 ::ffff:192.0.2.5 7 typ srflx raddr 10.0.0.3 rport 8",
       "udp4 srflx [::ffff:192.0.2.5]:7 related 10.0.0.3:8 (resolved: 192.0.2.5:7)"},
      // An mDNS host name has no resolved address.
      {"7 1 udp 2113937151 0f1e2d3c.local 5353 typ host",
       "7 1 udp 2113937151 0f1e2d3c.local 5353 typ host",
       "udp4 host 0f1e2d3c.local:5353 (resolved: unresolved)"},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.attribute);
    Result<Candidate> parsed = Candidate::Parse(c.attribute);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->ToAttribute(), c.canonical);
    EXPECT_EQ(parsed->ToString(), c.text);
    Result<Candidate> again = Candidate::Parse(parsed->ToAttribute());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->ToAttribute(), c.canonical);
  }
}

TEST(CandidateTest, ParsedFieldsAreTyped) {
  Result<Candidate> c = Candidate::Parse(
      "a=candidate:abc 2 udp 4294967295 198.51.100.7 65535 typ srflx raddr 10.0.0.2 rport 1\r\n");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->foundation, "abc");
  EXPECT_EQ(c->component, 2);
  EXPECT_EQ(c->priority, 4294967295u);
  EXPECT_EQ(c->address, "198.51.100.7");
  EXPECT_EQ(c->port, 65535);
  EXPECT_EQ(c->type, CandidateType::kSrflx);
  EXPECT_EQ(c->related_address, "10.0.0.2");
  EXPECT_EQ(c->related_port, 1);
}

TEST(CandidateTest, RejectsMalformedAttributes) {
  const char* bad[] = {
      "",
      "candidate:",
      "1 1 udp 1 10.0.0.1 5000 typ",             // no type
      "1 1 sctp 1 10.0.0.1 5000 typ host",       // unknown transport
      "1 1 udp 1 10.0.0.1 65536 typ host",       // port out of range
      "1 1 udp 4294967296 10.0.0.1 1 typ host",  // priority beyond 32 bits
      "1 0 udp 1 10.0.0.1 1 typ host",           // component 0
      "1 x udp 1 10.0.0.1 1 typ host",
      "1 1 udp 1 10.0.0.1 1 type host",
      "1 1 udp 1 10.0.0.1 1 typ stun",
      "1 1 udp 1 10.0.0.1 1 typ srflx raddr 10.0.0.2 rport",  // dangling extension
      "1 1 udp 1 10.0.0.1 1 typ srflx raddr 10.0.0.2 rport -5",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(Candidate::Parse(text).ok()) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace tarnix::rtc
