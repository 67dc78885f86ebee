// Two peer connections on this host (no STUN server): negotiation, data
// channels end to end, fingerprint checking, closing, and the ICE states of
// a peer that falls silent (a child process that is stopped).
#include "rtc/peer_connection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "rtc_test_peer.h"

namespace tarnix::rtc {
namespace {

using namespace test;

enum class CandidatesVia { kDescription, kAddIceCandidate };

// Offer/answer between two peers. With kAddIceCandidate the descriptions go
// out before gathering (without candidates) and the candidates follow one by
// one, as init records.
void Negotiate(Peer& offerer, Peer& answerer, CandidatesVia via,
               const std::function<void(std::string&)>& edit_answer = {}) {
  auto offer = offerer.pc->CreateOffer();
  ASSERT_TRUE(offer.ok()) << offer.error().message();
  ASSERT_FALSE(offerer.pc->SetLocalDescription(*offer));
  SessionDescription sent_offer =
      via == CandidatesVia::kDescription ? GatheredDescription(offerer) : *offer;
  ASSERT_FALSE(answerer.pc->SetRemoteDescription(sent_offer));
  auto answer = answerer.pc->CreateAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  ASSERT_FALSE(answerer.pc->SetLocalDescription(*answer));
  SessionDescription sent_answer =
      via == CandidatesVia::kDescription ? GatheredDescription(answerer) : *answer;
  if (edit_answer) edit_answer(sent_answer.sdp);
  ASSERT_FALSE(offerer.pc->SetRemoteDescription(sent_answer));
  if (via == CandidatesVia::kAddIceCandidate) {
    for (auto [from, to] : {std::pair{&offerer, &answerer}, std::pair{&answerer, &offerer}}) {
      ASSERT_TRUE(from->WaitGathered());
      std::lock_guard lock(from->mu);
      for (const auto& c : from->candidates) {
        IceCandidateInit init{c ? "candidate:" + c->ToAttribute() : "", std::string(), 0,
                              std::nullopt};
        EXPECT_FALSE(to->pc->AddIceCandidate(init));
      }
    }
  }
}

std::vector<uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(PeerConnectionTest, ChannelCarriesMessagesBothWays) {
  for (CandidatesVia via : {CandidatesVia::kDescription, CandidatesVia::kAddIceCandidate}) {
    SCOPED_TRACE(via == CandidatesVia::kDescription ? "candidates in descriptions"
                                                    : "candidates added");
    Peer a, b;
    auto channel = a.pc->CreateDataChannel("data");
    ASSERT_TRUE(channel.ok());
    a.Bind(*channel);
    Negotiate(a, b, via);

    // Gathering: candidates, then the end marker, then complete.
    {
      std::lock_guard lock(a.mu);
      ASSERT_GE(a.candidates.size(), 2u);
      EXPECT_FALSE(a.candidates.back().has_value());
      for (size_t i = 0; i + 1 < a.candidates.size(); ++i) ASSERT_TRUE(a.candidates[i].has_value());
      EXPECT_EQ(a.gathering, (std::vector<IceGatheringState>{IceGatheringState::kGathering,
                                                             IceGatheringState::kComplete}));
    }
    std::string offer_sdp = a.pc->LocalDescription()->sdp;
    EXPECT_NE(offer_sdp.find("a=setup:actpass"), std::string::npos);
    EXPECT_NE(offer_sdp.find("a=end-of-candidates"), std::string::npos);
    EXPECT_NE(b.pc->LocalDescription()->sdp.find("a=setup:active"), std::string::npos);

    ASSERT_TRUE(a.WaitFor([&] { return a.opens == 1; }));
    ASSERT_TRUE(b.WaitFor([&] { return b.channel && b.opens == 1; }));
    EXPECT_EQ(b.channel->label(), "data");
    EXPECT_EQ(*b.channel->stream_id() % 2, 1) << "the offerer is the DTLS server: odd stream IDs";
    EXPECT_EQ(a.StateNames().front(), S::kChecking);

    ASSERT_FALSE(a.channel->Send(Bytes("binary")));
    ASSERT_FALSE(a.channel->SendText("text"));
    ASSERT_FALSE(a.channel->Send({}));
    std::vector<uint8_t> big(65535, 0x5a);
    ASSERT_FALSE(b.channel->Send(big));
    ASSERT_TRUE(b.WaitFor([&] { return b.messages.size() == 3; }));
    EXPECT_EQ(b.messages[0].data, Bytes("binary"));
    EXPECT_FALSE(b.messages[0].is_text);
    EXPECT_EQ(b.messages[1].data, Bytes("text"));
    EXPECT_TRUE(b.messages[1].is_text);
    EXPECT_TRUE(b.messages[2].data.empty());
    ASSERT_TRUE(a.WaitFor([&] { return a.messages.size() == 1; }));
    EXPECT_EQ(a.messages[0].data, big);

    // Each side's selected pair ends at the other's local candidate.
    auto pa = a.pc->SelectedCandidatePair(), pb = b.pc->SelectedCandidatePair();
    ASSERT_TRUE(pa.ok() && pb.ok());
    EXPECT_EQ(pa->remote.port, pb->local.port);
    EXPECT_EQ(pa->local.port, pb->remote.port);

    // Closing one connection closes the channel on the other side too.
    ASSERT_FALSE(a.pc->Close());
    EXPECT_EQ(a.pc->ice_connection_state(), S::kClosed);
    EXPECT_TRUE(b.WaitFor([&] { return b.closes == 1; }, 10s));
    EXPECT_TRUE(a.pc->CreateOffer().error()) << "a closed connection refuses further use";
  }
}

TEST(PeerConnectionTest, TamperedFingerprintFailsTheConnection) {
  Peer a, b;
  auto channel = a.pc->CreateDataChannel("data");
  ASSERT_TRUE(channel.ok());
  a.Bind(*channel);
  Negotiate(a, b, CandidatesVia::kDescription, [](std::string& sdp) {
    // Flip one hex digit of the answerer's fingerprint.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(sdp, m, std::regex("a=fingerprint:sha-256 ([0-9A-F])")));
    size_t pos = m.position(1);
    sdp[pos] = sdp[pos] == 'A' ? 'B' : 'A';
  });
  EXPECT_TRUE(a.WaitState(S::kFailed));
  EXPECT_TRUE(b.WaitState(S::kFailed));
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(a.mu);
  EXPECT_EQ(a.opens, 0);
  EXPECT_EQ(b.opens, 0);
  EXPECT_EQ(b.channel, nullptr);
}

// The last reference to a connection may go inside one of its own handlers,
// on the stack's thread, in the middle of connecting: it closes without
// touching what it freed (this test is meant for the sanitizer build).
TEST(PeerConnectionTest, ReleasedFromInsideItsOwnHandler) {
  Peer a, b;
  ASSERT_TRUE(a.pc->CreateDataChannel("data").ok());
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<PeerConnection> holder = a.pc;
  std::weak_ptr<PeerConnection> weak = a.pc;
  bool released = false;
  a.pc->OnIceConnectionStateChange([&](S s) {
    if (s != S::kConnected) return;
    std::shared_ptr<PeerConnection> last;
    std::lock_guard lock(mu);
    last = std::move(holder);
    released = true;
    cv.notify_all();
    // `last` goes at the end of this handler.
  });
  Negotiate(a, b, CandidatesVia::kDescription);
  a.pc.reset();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return released; }));
  lock.unlock();
  for (int i = 0; i < 100 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired());
  // Its teardown runs on; the peer never opens a channel with it.
  std::this_thread::sleep_for(1s);
  std::lock_guard peer_lock(b.mu);
  EXPECT_EQ(b.opens, 0);
}

TEST(PeerConnectionTest, NegotiationErrors) {
  Peer a, b;
  IceCandidateInit host{"candidate:1 1 udp 2130706431 127.0.0.1 9 typ host", "", 0, std::nullopt};
  EXPECT_EQ(a.pc->AddIceCandidate(host).message(),
            "cannot add an ICE candidate without a remote description");
  EXPECT_TRUE(a.pc->CreateAnswer().error());
  EXPECT_TRUE(a.pc->SetRemoteDescription({SessionDescription::Type::kAnswer, "v=0\r\n"}));
  EXPECT_TRUE(a.pc->SetRemoteDescription({SessionDescription::Type::kOffer, "not sdp"}));
  EXPECT_FALSE(a.pc->LocalDescription().has_value());

  // An offer with no channel still gathers (the STUN probe relies on it).
  auto offer = a.pc->CreateOffer();
  ASSERT_TRUE(offer.ok());
  ASSERT_FALSE(a.pc->SetLocalDescription(*offer));
  ASSERT_TRUE(a.WaitGathered());
  EXPECT_EQ(a.pc->ice_gathering_state(), IceGatheringState::kComplete);
  EXPECT_TRUE(a.pc->SetLocalDescription(*b.pc->CreateOffer()))
      << "another connection's credentials";

  ASSERT_FALSE(b.pc->SetRemoteDescription(*a.pc->LocalDescription()));
  EXPECT_TRUE(b.pc->CreateOffer().error()) << "an offer is pending";
  IceCandidateInit garbage{"candidate:nonsense", "", 0, std::nullopt};
  EXPECT_TRUE(b.pc->AddIceCandidate(garbage));
  EXPECT_FALSE(b.pc->AddIceCandidate(host));
  IceCandidateInit end{"", "", 0, std::nullopt};
  EXPECT_FALSE(b.pc->AddIceCandidate(end));
  IceCandidateInit other_ufrag{host.candidate, "", 0, std::string("someone-else")};
  EXPECT_TRUE(b.pc->AddIceCandidate(other_ufrag));
  EXPECT_TRUE(b.pc->SelectedCandidatePair().error());
}

// --- A peer in a child process, so that it can be stopped. ---

constexpr const char* kChildEnv = "TARNIX_RTC_TEST_CHILD";

// The child: answers the offer read from stdin, echoes every message, and
// lives until stdin closes.
TEST(PeerConnectionChild, Answerer) {
  if (!std::getenv(kChildEnv))
    GTEST_SKIP() << "runs as the child of SilentPeerTurnsDisconnectedThenFailed";
  Peer b;
  b.pc->OnDataChannel([&b](std::shared_ptr<DataChannel> ch) {
    b.Bind(ch);
    ch->OnMessage([ch](DataChannelMessage m) { (void)ch->Send(m.data); });
  });
  auto offer = ReadFrame(0);
  ASSERT_TRUE(offer);
  ASSERT_FALSE(b.pc->SetRemoteDescription({SessionDescription::Type::kOffer, *offer}));
  auto answer = b.pc->CreateAnswer();
  ASSERT_TRUE(answer.ok());
  ASSERT_FALSE(b.pc->SetLocalDescription(*answer));
  WriteFrame(3, GatheredDescription(b).sdp);
  char c;
  while (read(0, &c, 1) > 0) {
  }
}

// Our own stack as the answerer, in this test program run as a child.
ChildProcess StartChildPeer() {
  return ChildProcess({"/proc/self/exe", "--gtest_filter=PeerConnectionChild.Answerer"},
                      {std::string(kChildEnv) + "=1"}, 3);
}

// With the default timings: nothing received for 5 s turns the connection
// disconnected, for 30 s failed; an idle but live peer keeps it up.
TEST(PeerConnectionTest, SilentPeerTurnsDisconnectedThenFailed) {
  Peer a;
  auto channel = a.pc->CreateDataChannel("data");
  ASSERT_TRUE(channel.ok());
  a.Bind(*channel);
  ASSERT_FALSE(a.pc->SetLocalDescription(*a.pc->CreateOffer()));
  ChildProcess child = StartChildPeer();
  auto answer = child.Exchange(GatheredDescription(a).sdp);
  ASSERT_TRUE(answer);
  ASSERT_FALSE(a.pc->SetRemoteDescription({SessionDescription::Type::kAnswer, *answer}));
  ASSERT_TRUE(a.WaitFor([&] { return a.opens == 1; }));
  ASSERT_FALSE(a.channel->SendText("echo"));
  ASSERT_TRUE(a.WaitFor([&] { return a.messages.size() == 1; }));

  // Idle for longer than the disconnect limit: still connected.
  S before = a.StateNames().back();
  EXPECT_FALSE(a.WaitFor([&] { return a.states.back().first != before; }, 7s));

  // Silence counts from the last packet before the stop, which the 2 s
  // keepalives place up to 2 s earlier.
  child.Stop();
  auto stopped_at = SteadyClock::now();
  ASSERT_TRUE(a.WaitState(S::kDisconnected, 10s));
  auto disconnected_at = a.states.back().second;
  EXPECT_GE(disconnected_at - stopped_at, 2900ms);
  EXPECT_LE(disconnected_at - stopped_at, 5500ms);
  ASSERT_TRUE(a.WaitState(S::kFailed, 30s));
  auto failed_at = a.states.back().second;
  EXPECT_GE(failed_at - disconnected_at, 24500ms);
  EXPECT_LE(failed_at - disconnected_at, 25500ms);
}

}  // namespace
}  // namespace tarnix::rtc
