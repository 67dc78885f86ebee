// DATA_CHANNEL_OPEN on the wire (RFC 8832, section 5.1).
#include "rtc/sctp_dcep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnix::rtc::dcep {
namespace {

TEST(SctpDcep, OpenLaysOutEveryFieldInNetworkOrder) {
  OpenMessage open;
  // The type combines the partial-reliable-by-retransmission value with the unordered bit, which
  // the parser reports back through ordered() as false.
  open.channel_type = kPartialReliableRexmit | kUnorderedBit;
  // Priority and reliability use a different byte value at each position, so a swapped or
  // byte-reversed field would not match the expected bytes.
  open.priority = 0x0102;
  open.reliability = 0x03040506;
  open.label = "data";
  open.protocol = "p";
  const std::vector<uint8_t> expected = {0x03,                    // DATA_CHANNEL_OPEN
                                         0x81,                    // channel type
                                         0x01, 0x02,              // priority
                                         0x03, 0x04, 0x05, 0x06,  // reliability parameter
                                         0x00, 0x04,              // label length
                                         0x00, 0x01,              // protocol length
                                         'd',  'a',  't',  'a',  'p'};
  EXPECT_EQ(EncodeOpen(open), expected);

  // The parse is fed the hand-written bytes rather than the encoder's output, so a fault shared by
  // both directions cannot cancel itself out.
  Result<OpenMessage> parsed = ParseOpen(expected);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->channel_type, open.channel_type);
  EXPECT_FALSE(parsed->ordered());
  EXPECT_EQ(parsed->priority, open.priority);
  EXPECT_EQ(parsed->reliability, open.reliability);
  EXPECT_EQ(parsed->label, "data");
  EXPECT_EQ(parsed->protocol, "p");
}

TEST(SctpDcep, LongLabelsSurviveTheRoundTrip) {
  OpenMessage open;
  // A 5000-byte label and a 300-byte protocol both need the high byte of their 16-bit length
  // fields. The default channel type leaves the channel ordered.
  open.label = std::string(5000, 'L');
  open.protocol = std::string(300, 'P');
  Result<OpenMessage> parsed = ParseOpen(EncodeOpen(open));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->label, open.label);
  EXPECT_EQ(parsed->protocol, open.protocol);
  EXPECT_TRUE(parsed->ordered());
}

TEST(SctpDcep, MalformedOpenIsRefused) {
  // The 12-byte header is followed by the label "data" (4 bytes) and the protocol "xy" (2 bytes),
  // giving 18 bytes in all.
  const std::vector<uint8_t> valid = EncodeOpen({.label = "data", .protocol = "xy"});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  auto truncated = [&](size_t size) {
    return std::vector<uint8_t>(valid.begin(), valid.begin() + size);
  };
  std::vector<uint8_t> ack_type = valid;
  ack_type[0] = kMessageAck;
  std::vector<uint8_t> label_too_long = valid;
  // Byte 9 is the low byte of the label length, which takes bytes 8–9. Setting it to 0xFF claims
  // 255 label bytes when only 6 bytes of body follow.
  label_too_long[9] = 0xFF;
  // truncated(11) stops inside the protocol length field. Truncating at valid.size() - 1 keeps the
  // full header but drops the last protocol byte.
  const Case cases[] = {
      {"empty", {}},
      {"header cut short", truncated(11)},
      {"protocol cut short", truncated(valid.size() - 1)},
      {"label length past the end", label_too_long},
      {"not an OPEN", ack_type},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed Result converts to false. SCOPED_TRACE names the case that failed.
    EXPECT_FALSE(ParseOpen(c.bytes));
  }
}

}  // namespace
}  // namespace tarnix::rtc::dcep
