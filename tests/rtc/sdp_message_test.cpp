/*
 * These tests check SdpMessage in both directions. Sample fills every field the writer emits,
 * ToString produces the current UDP/DTLS/SCTP data-channel form, and Parse must read that text
 * back into values that write out as identical text. Other tests feed hand-written descriptions in
 * the older sctpmap form and in a browser layout with session-level attributes and rejected
 * sections. They check which values win, which defaults apply and which bad lines are skipped. The
 * last test pins the exact error message for each kind of unusable description.
 */
#include "rtc/sdp_message.h"

#include <gtest/gtest.h>

namespace tarnix::rtc {
namespace {

SdpMessage Sample() {
  SdpMessage sdp;
  sdp.session_id = 4611686018427387903u;
  sdp.session_version = 2;
  sdp.ice_ufrag = "Ab3d";
  sdp.ice_pwd = "0123456789abcdefghijkl";
  // The fingerprint is kept as one string made of the hash name, a space and the colon-separated
  // value.
  sdp.fingerprints = {
      "sha-256 "
      "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:"
      "CD:EF"};
  // kActive must appear as "a=setup:active" in the written text.
  sdp.setup = DtlsSetup::kActive;
  sdp.max_message_size = 262144;
  // Candidates are built through Candidate::Parse. The second one carries raddr/rport, which the
  // round trip must keep.
  sdp.candidates = {
      *Candidate::Parse("1 1 udp 2130706431 10.0.0.2 40000 typ host"),
      *Candidate::Parse(
          "2 1 udp 1694498815 198.51.100.7 50123 typ srflx raddr 10.0.0.2 rport 40000")};
  sdp.end_of_candidates = true;
  return sdp;
}

TEST(SdpMessageTest, WritesTheCurrentFormAndReadsItBack) {
  SdpMessage sdp = Sample();
  std::string text = sdp.ToString();
  // Each expected line includes its CRLF ending, so a wrong line terminator also fails the search.
  for (const char* line :
       {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", "a=sctp-port:5000\r\n",
        "a=max-message-size:262144\r\n", "a=setup:active\r\n", "a=mid:0\r\n",
        "a=group:BUNDLE 0\r\n", "a=ice-ufrag:Ab3d\r\n", "a=end-of-candidates\r\n",
        "a=candidate:2 1 udp 1694498815 198.51.100.7 50123 typ srflx raddr 10.0.0.2 rport "
        "40000\r\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  Result<SdpMessage> back = SdpMessage::Parse(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Writing the parsed message again must give the same text, so the writer and the parser agree
  // on every field of this sample.
  EXPECT_EQ(back->ToString(), text);
  EXPECT_EQ(back->session_id, sdp.session_id);
  EXPECT_EQ(back->setup, DtlsSetup::kActive);
  EXPECT_EQ(back->max_message_size, 262144u);
  ASSERT_EQ(back->candidates.size(), 2u);
  // related_address comes from the raddr of the srflx candidate.
  EXPECT_EQ(back->candidates[1].related_address, "10.0.0.2");
}

// The older data-channel form, as aiortc 1.4 answers: DTLS/SCTP with the
// SCTP port as format and a=sctpmap, no a=max-message-size.
TEST(SdpMessageTest, ReadsTheOlderSctpmapForm) {
  // The m= line's format 5001 and the matching sctpmap give the SCTP port. The a=candidate:garbage
  // line must not fail the whole parse.
  const char* answer =
      "v=0\r\n"
      "o=- 3889273453 3889273453 IN IP4 0.0.0.0\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE 0\r\n"
      "a=msid-semantic:WMS *\r\n"
      "m=application 53527 DTLS/SCTP 5001\r\n"
      "c=IN IP4 127.0.0.1\r\n"
      "a=mid:0\r\n"
      "a=sctpmap:5001 webrtc-datachannel 65535\r\n"
      "a=candidate:1f0e 1 udp 2130706431 127.0.0.1 53527 typ host\r\n"
      "a=candidate:garbage\r\n"
      "a=end-of-candidates\r\n"
      "a=ice-ufrag:wXyZ\r\n"
      "a=ice-pwd:abcdefghijklmnopqrstuv\r\n"
      "a=fingerprint:SHA-256 AA:BB\r\n"
      "a=setup:active\r\n";
  Result<SdpMessage> sdp = SdpMessage::Parse(answer);
  ASSERT_TRUE(sdp.ok()) << sdp.error().message();
  // The port comes from the description, 5001, and not from the 5000 used when none is given.
  EXPECT_EQ(sdp->sctp_port, 5001);
  // Without an a=max-message-size line, the parser fills in kDefaultMaxMessageSize.
  EXPECT_EQ(sdp->max_message_size, kDefaultMaxMessageSize);
  EXPECT_EQ(sdp->ice_ufrag, "wXyZ");
  // The hash name "SHA-256" is stored lowercased, while the value after it stays unchanged.
  EXPECT_EQ(sdp->fingerprints, std::vector<std::string>{"sha-256 AA:BB"});
  EXPECT_EQ(sdp->setup, DtlsSetup::kActive);
  // The unparseable candidate is dropped and the valid one with port 53527 is kept.
  ASSERT_EQ(sdp->candidates.size(), 1u) << "the unparseable candidate is skipped";
  EXPECT_EQ(sdp->candidates[0].port, 53527);
  EXPECT_TRUE(sdp->end_of_candidates);
}

// Session-level ICE and DTLS attributes (as some browsers write them), a
// rejected section before the usable one, LF line ends, unlimited size.
TEST(SdpMessageTest, SessionLevelAttributesAndRejectedSections) {
  // The session-level fingerprint, ice-pwd and ice-lite apply to the data section, which lacks
  // them. The audio section and the port-0 application section are passed over.
  const char* offer =
      "v=0\n"
      "o=mozilla 1 0 IN IP4 0.0.0.0\n"
      "s=-\n"
      "t=0 0\n"
      "a=fingerprint:sha-256 11:22\n"
      "a=ice-ufrag:sess\n"
      "a=ice-pwd:sessionpasswordsession\n"
      "a=ice-lite\n"
      "m=audio 0 UDP/TLS/RTP/SAVPF 0\n"
      "a=mid:a\n"
      "a=ice-ufrag:audio\n"
      "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\n"
      "a=mid:rejected\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
      "a=mid:data\n"
      "a=ice-ufrag:media\n"
      "a=max-message-size:0\n"
      "a=setup:actpass\n";
  Result<SdpMessage> sdp = SdpMessage::Parse(offer);
  ASSERT_TRUE(sdp.ok()) << sdp.error().message();
  // The first application section has port 0 and is skipped. The second, with port 9 and mid
  // "data", is the one used.
  EXPECT_EQ(sdp->mid, "data");
  // The audio section's ice-ufrag is ignored, and the data section's own value overrides the
  // session-level one.
  EXPECT_EQ(sdp->ice_ufrag, "media") << "the section's own value wins";
  EXPECT_EQ(sdp->ice_pwd, "sessionpasswordsession");
  EXPECT_EQ(sdp->fingerprints, std::vector<std::string>{"sha-256 11:22"});
  // A stated size of 0 is kept as 0, which this test treats as unlimited; it is not replaced by
  // the default.
  EXPECT_EQ(sdp->max_message_size, 0u);
  EXPECT_TRUE(sdp->ice_lite);
  // No sctp-port or sctpmap is given, so the port falls back to 5000.
  EXPECT_EQ(sdp->sctp_port, 5000);
}

TEST(SdpMessageTest, RejectsUnusableDescriptions) {
  // The valid pieces are put together so that each case lacks or spoils exactly one thing.
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  const std::string media = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  const std::string ice = "a=ice-ufrag:u\r\na=ice-pwd:p\r\n";
  const std::string fp = "a=fingerprint:sha-256 AA\r\n";
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "invalid description: no v= line"},
      {head + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" + ice + fp,
       "description has no data channel section"},
      {head + media + fp, "description has no ICE credentials"},
      {head + media + ice, "description has no DTLS fingerprint"},
      {head + media + ice + fp + "a=setup:both\r\n", "invalid setup \"both\""},
      {head + media + ice + fp + "a=max-message-size:big\r\n", "invalid max-message-size \"big\""},
      {head + "garbage\r\n", "invalid description line \"garbage\""},
  };
  // The full error text is compared, so changing a message's wording breaks this test.
  for (const Case& c : cases) {
    Result<SdpMessage> sdp = SdpMessage::Parse(c.text);
    ASSERT_FALSE(sdp.ok()) << c.text;
    EXPECT_EQ(sdp.error().message(), c.error);
  }
}

}  // namespace
}  // namespace tarnix::rtc
