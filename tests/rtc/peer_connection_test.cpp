// Two peer connections on this host (no STUN server): negotiation, data
// channels end to end, fingerprint checking, closing, and the ICE states of
// a peer that falls silent (a child process that is stopped).
#include "rtc/peer_connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace tarnix::rtc {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using S = IceConnectionState;

// Records everything a peer connection and its channels report.
struct Peer {
  std::shared_ptr<PeerConnection> pc;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<Candidate>> candidates;
  std::vector<IceGatheringState> gathering;
  std::vector<std::pair<S, SteadyClock::time_point>> states;
  std::shared_ptr<DataChannel> channel;  // ours, or the one the peer opened
  int opens = 0, closes = 0;
  std::vector<DataChannelMessage> messages;

  Peer() {
    auto created = PeerConnection::Create({});
    EXPECT_TRUE(created.ok());
    pc = *created;
    pc->OnIceCandidate(
        [this](std::optional<Candidate> c) { Record([&] { candidates.push_back(c); }); });
    pc->OnIceGatheringStateChange(
        [this](IceGatheringState s) { Record([&] { gathering.push_back(s); }); });
    pc->OnIceConnectionStateChange([this](S s) {
      Record([&] { states.push_back({s, SteadyClock::now()}); });
    });
    pc->OnDataChannel([this](std::shared_ptr<DataChannel> ch) { Bind(ch); });
  }
  ~Peer() {
    if (pc) pc->CloseNow();
  }

  template <typename Fn>
  void Record(Fn fn) {
    std::lock_guard lock(mu);
    fn();
    cv.notify_all();
  }
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
  bool WaitState(S s, std::chrono::milliseconds limit = 15s) {
    return WaitFor([&] { return !states.empty() && states.back().first == s; }, limit);
  }
  bool WaitConnected() {
    return WaitFor([&] {
      return !states.empty() &&
             (states.back().first == S::kConnected || states.back().first == S::kCompleted);
    });
  }
  bool WaitGathered() {
    return WaitFor(
        [&] { return !gathering.empty() && gathering.back() == IceGatheringState::kComplete; });
  }
  void Bind(std::shared_ptr<DataChannel> ch) {
    {
      std::lock_guard lock(mu);
      channel = ch;
    }
    ch->OnOpen([this] { Record([&] { ++opens; }); });
    ch->OnClose([this] { Record([&] { ++closes; }); });
    ch->OnMessage(
        [this](DataChannelMessage m) { Record([&] { messages.push_back(std::move(m)); }); });
    cv.notify_all();
  }
  std::vector<S> StateNames() {
    std::lock_guard lock(mu);
    std::vector<S> out;
    for (auto& [s, t] : states) out.push_back(s);
    return out;
  }
};

SessionDescription GatheredDescription(Peer& peer) {
  EXPECT_TRUE(peer.WaitGathered());
  std::optional<SessionDescription> d = peer.pc->LocalDescription();
  EXPECT_TRUE(d.has_value());
  return d.value_or(SessionDescription{});
}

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

void WriteFrame(int fd, const std::string& text) {
  std::string frame = std::to_string(text.size()) + "\n" + text;
  for (size_t off = 0; off < frame.size();) {
    ssize_t n = write(fd, frame.data() + off, frame.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::optional<std::string> ReadFrame(int fd) {
  std::string header;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') header += c;
  if (header.empty()) return std::nullopt;
  std::string text(std::stoul(header), '\0');
  for (size_t off = 0; off < text.size();) {
    ssize_t n = read(fd, text.data() + off, text.size() - off);
    if (n <= 0) return std::nullopt;
    off += static_cast<size_t>(n);
  }
  return text;
}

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

class ChildPeer {
 public:
  ChildPeer() {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    // Prepared before fork: the child may only make async-signal-safe calls.
    std::vector<std::string> env_strings = {std::string(kChildEnv) + "=1"};
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      // Frames go to fd 3; the child's own test output is dropped.
      dup2(in[0], 0);
      dup2(out[1], 3);
      dup2(devnull, 1);
      execle("/proc/self/exe", "child", "--gtest_filter=PeerConnectionChild.Answerer", nullptr,
             envp.data());
      _exit(127);
    }
    close(devnull);
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  ~ChildPeer() {
    close(to_child_);
    close(from_child_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::optional<std::string> Answer(const std::string& offer) {
    WriteFrame(to_child_, offer);
    return ReadFrame(from_child_);
  }
  void Stop() { kill(pid_, SIGSTOP); }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1, from_child_ = -1;
};

// With the default timings: nothing received for 5 s turns the connection
// disconnected, for 30 s failed; an idle but live peer keeps it up.
TEST(PeerConnectionTest, SilentPeerTurnsDisconnectedThenFailed) {
  Peer a;
  auto channel = a.pc->CreateDataChannel("data");
  ASSERT_TRUE(channel.ok());
  a.Bind(*channel);
  ASSERT_FALSE(a.pc->SetLocalDescription(*a.pc->CreateOffer()));
  ChildPeer child;
  auto answer = child.Answer(GatheredDescription(a).sdp);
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
