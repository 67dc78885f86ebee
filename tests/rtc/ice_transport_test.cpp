#include "rtc/ice_transport.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnix::rtc {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// One ICE endpoint with its loop, recording what its handlers see.
class Endpoint {
 public:
  explicit Endpoint(IceTimings timings = {}) : loop_(EventLoop::Start()) {
    IceTransport::Handlers handlers;
    handlers.on_candidate = [this](std::optional<Candidate> c) {
      std::lock_guard lock(mu_);
      if (c) {
        candidates_.push_back(*c);
      } else {
        end_of_candidates_ = true;
      }
      cv_.notify_all();
    };
    handlers.on_gathering_state = [this](IceGatheringState s) {
      std::lock_guard lock(mu_);
      gathering_.push_back(s);
      if (s == IceGatheringState::kComplete) {
        EXPECT_TRUE(end_of_candidates_) << "complete comes after the last candidate";
      }
      cv_.notify_all();
    };
    handlers.on_state = [this](IceConnectionState s) {
      std::lock_guard lock(mu_);
      states_.push_back({s, SteadyClock::now()});
      cv_.notify_all();
    };
    handlers.on_packet = [this](std::span<const uint8_t> p) {
      std::lock_guard lock(mu_);
      packets_.emplace_back(p.begin(), p.end());
      cv_.notify_all();
    };
    handlers.on_path_probe = [this](std::optional<size_t> datagram_size) {
      std::lock_guard lock(mu_);
      probe_results_.push_back(datagram_size);
      cv_.notify_all();
    };
    auto ice = IceTransport::Create(loop_, std::move(handlers), timings);
    EXPECT_TRUE(ice.ok());
    ice_ = std::move(*ice);
  }
  ~Endpoint() {
    ice_.reset();
    loop_->Stop();
  }

  void Gather() {
    Error err;
    loop_->Invoke([&] { err = ice_->GatherCandidates(std::nullopt); });
    ASSERT_FALSE(err) << err.message();
    WaitFor(
        [&] { return !gathering_.empty() && gathering_.back() == IceGatheringState::kComplete; });
  }

  void ConnectTo(Endpoint& peer, bool controlling) {
    std::vector<Candidate> remote;
    {
      std::lock_guard lock(peer.mu_);
      remote = peer.candidates_;
    }
    loop_->Invoke([&] {
      ice_->SetControlling(controlling);
      ASSERT_FALSE(ice_->SetRemoteCredentials(peer.ice_->local_ufrag(), peer.ice_->local_pwd()));
      for (const Candidate& c : remote) EXPECT_FALSE(ice_->AddRemoteCandidate(c));
    });
  }

  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, pred);
  }
  bool WaitForState(IceConnectionState s, std::chrono::milliseconds limit = 10s) {
    return WaitFor([&] { return !states_.empty() && states_.back().first == s; }, limit);
  }
  // Blocks the loop thread: the endpoint falls silent.
  void Freeze() {
    {
      std::lock_guard lock(freeze_mu_);
      frozen_ = true;
    }
    loop_->Post([this] {
      std::unique_lock lock(freeze_mu_);
      freeze_cv_.wait(lock, [this] { return !frozen_; });
    });
  }
  void Thaw() {
    std::lock_guard lock(freeze_mu_);
    frozen_ = false;
    freeze_cv_.notify_all();
  }

  std::shared_ptr<EventLoop> loop_;
  std::unique_ptr<IceTransport> ice_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Candidate> candidates_;
  bool end_of_candidates_ = false;
  std::vector<IceGatheringState> gathering_;
  std::vector<std::pair<IceConnectionState, SteadyClock::time_point>> states_;
  std::vector<std::vector<uint8_t>> packets_;
  std::vector<std::optional<size_t>> probe_results_;

  std::mutex freeze_mu_;
  std::condition_variable_any freeze_cv_;
  bool frozen_ = false;
};

std::vector<IceConnectionState> StatesOf(Endpoint& e) {
  std::lock_guard lock(e.mu_);
  std::vector<IceConnectionState> out;
  for (auto& [s, t] : e.states_) out.push_back(s);
  return out;
}

void Connect(Endpoint& a, Endpoint& b) {
  a.Gather();
  b.Gather();
  ASSERT_FALSE(a.candidates_.empty());
  for (const Candidate& c : a.candidates_) {
    EXPECT_EQ(c.type, CandidateType::kHost);
    EXPECT_TRUE(c.related_address.empty());
  }
  a.ConnectTo(b, true);
  b.ConnectTo(a, false);
  ASSERT_TRUE(a.WaitForState(IceConnectionState::kCompleted));
  ASSERT_TRUE(b.WaitFor([&] {
    return !b.states_.empty() && (b.states_.back().first == IceConnectionState::kCompleted ||
                                  b.states_.back().first == IceConnectionState::kConnected);
  }));
}

TEST(IceTransportTest, ConnectsAndCarriesDatagramsBothWays) {
  Endpoint a, b;
  Connect(a, b);
  using S = IceConnectionState;
  EXPECT_EQ(StatesOf(a), (std::vector<S>{S::kChecking, S::kConnected, S::kCompleted}));

  const std::vector<uint8_t> ping = {0x17, 0xfe, 0xfd, 1, 2, 3}, pong = {0x17, 9, 9};
  ASSERT_FALSE(a.ice_->Send(ping));
  ASSERT_FALSE(b.ice_->Send(pong));
  ASSERT_TRUE(b.WaitFor([&] { return !b.packets_.empty(); }));
  ASSERT_TRUE(a.WaitFor([&] { return !a.packets_.empty(); }));
  EXPECT_EQ(b.packets_[0], ping);
  EXPECT_EQ(a.packets_[0], pong);

  Result<CandidatePair> pair = a.ice_->SelectedPair();
  ASSERT_TRUE(pair.ok()) << pair.error().message();
  Result<CandidatePair> other = b.ice_->SelectedPair();
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(pair->remote.port, other->local.port);
}

// The peer's keepalive answers keep an idle pair alive; a frozen peer turns
// it disconnected, then failed; a peer that comes back before that restores it.
TEST(IceTransportTest, SilentPeerTurnsDisconnectedThenFailed) {
  IceTimings quick;
  quick.keepalive_interval = 300ms;
  quick.disconnected_after = 1500ms;
  quick.failed_after = 4000ms;
  Endpoint a(quick), b(quick);
  Connect(a, b);
  using S = IceConnectionState;

  // Idle, but alive: no state change for longer than the disconnect limit.
  EXPECT_FALSE(a.WaitFor([&] { return a.states_.back().first != S::kCompleted; }, 2500ms));

  // Silence counts from the last packet before the freeze, which the
  // keepalives (every 300 ms, on a 250 ms tick) place up to ~550 ms earlier.
  b.Freeze();
  auto frozen_at = SteadyClock::now();
  ASSERT_TRUE(a.WaitForState(S::kDisconnected, 5s));
  auto disconnected_after = a.states_.back().second - frozen_at;
  EXPECT_GE(disconnected_after, 900ms);
  EXPECT_LE(disconnected_after, 2500ms);
  b.Thaw();
  ASSERT_TRUE(a.WaitForState(S::kCompleted, 3s)) << "back once the peer answers again";

  b.Freeze();
  ASSERT_TRUE(a.WaitForState(S::kDisconnected, 5s));
  auto disconnected_at = a.states_.back().second;
  ASSERT_TRUE(a.WaitForState(S::kFailed, 8s));
  auto failed_after_disconnect = a.states_.back().second - disconnected_at;
  EXPECT_GE(failed_after_disconnect, 2000ms);
  EXPECT_LE(failed_after_disconnect, 3000ms);
  b.Thaw();
  EXPECT_FALSE(a.WaitFor([&] { return a.states_.back().first != S::kFailed; }, 1500ms))
      << "failed is final";
}

// Once libnice has concluded, each side reads its socket itself and must
// answer the other's binding requests: a peer that sends no keepalives of
// its own still keeps the pair alive by answering ours.
TEST(IceTransportTest, AnswersBindingRequestsAfterTakingOverTheSocket) {
  IceTimings quick;
  quick.keepalive_interval = 300ms;
  quick.disconnected_after = 1500ms;
  quick.failed_after = 4000ms;
  IceTimings mute = quick;
  mute.keepalive_interval = std::chrono::hours(1);
  Endpoint a(quick), b(mute);
  Connect(a, b);
  ASSERT_TRUE(b.WaitForState(IceConnectionState::kCompleted));
  EXPECT_FALSE(
      a.WaitFor([&] { return a.states_.back().first != IceConnectionState::kCompleted; }, 3s))
      << "a turned " << ToString(a.states_.back().first);
  // Data still flows both ways on the sockets we read ourselves.
  ASSERT_FALSE(a.ice_->Send(std::vector<uint8_t>{23, 1}));
  ASSERT_FALSE(b.ice_->Send(std::vector<uint8_t>{23, 2}));
  EXPECT_TRUE(b.WaitFor([&] { return !b.packets_.empty(); }));
  EXPECT_TRUE(a.WaitFor([&] { return !a.packets_.empty(); }));
}

// Moves the test process into a network namespace of its own whose loopback
// has the given MTU.
void EnterNamespaceWithLoopbackMtu(int mtu) {
  ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  request.ifr_mtu = mtu;
  ASSERT_EQ(ioctl(fd, SIOCSIFMTU, &request), 0) << std::strerror(errno);
  ASSERT_EQ(ioctl(fd, SIOCGIFFLAGS, &request), 0);
  request.ifr_flags |= IFF_UP;
  ASSERT_EQ(ioctl(fd, SIOCSIFFLAGS, &request), 0) << std::strerror(errno);
  close(fd);
}

// Datagrams of a batch, numbered in their first bytes.
std::vector<std::vector<uint8_t>> NumberedDatagrams(const std::vector<size_t>& sizes) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<uint8_t> d(sizes[i], static_cast<uint8_t>(i * 7));
    d[0] = 0x17;  // not STUN
    if (d.size() > 2) d[1] = static_cast<uint8_t>(i >> 8), d[2] = static_cast<uint8_t>(i);
    out.push_back(std::move(d));
  }
  return out;
}

// Sends the batch from a to b over the sockets both read themselves and
// expects it back intact and in order.
void ExpectBatchArrives(Endpoint& a, Endpoint& b, const std::vector<size_t>& sizes) {
  Connect(a, b);
  ASSERT_TRUE(b.WaitForState(IceConnectionState::kCompleted));
  std::this_thread::sleep_for(200ms);  // both have taken over their sockets
  std::vector<std::vector<uint8_t>> sent = NumberedDatagrams(sizes);
  std::vector<std::span<const uint8_t>> batch(sent.begin(), sent.end());
  Error sent_err = a.ice_->SendBatch(batch);
  ASSERT_FALSE(sent_err) << sent_err.message();
  ASSERT_TRUE(b.WaitFor([&] { return b.packets_.size() >= sent.size(); }))
      << b.packets_.size() << " of " << sent.size() << " arrived";
  std::lock_guard lock(b.mu_);
  ASSERT_EQ(b.packets_.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(b.packets_[i], sent[i]) << "datagram " << i << " of " << sizes[i] << " bytes";
  }
}

// The sender hands runs of equal datagrams to the kernel as one segmented
// send and the receiver takes coalesced runs apart: whatever the sizes, the
// datagrams arrive as they were sent.
TEST(IceTransportTest, BatchesOfMixedSizesArriveIntactAndInOrder) {
  std::vector<size_t> sizes;
  for (size_t i = 0; i < 300; ++i) {
    if (i % 56 == 55) {
      sizes.push_back(400);  // a message's last packet ends a run
    } else if (i % 97 == 0) {
      sizes.push_back(1500);  // larger than the run before it
    } else if (i % 131 == 0) {
      sizes.push_back(3);
    } else {
      sizes.push_back(1237);
    }
  }
  for (size_t i = 0; i < 70; ++i) sizes.push_back(1237);  // a run above the kernel's segment limit
  Endpoint a, b;
  ExpectBatchArrives(a, b, sizes);
}

// Where datagrams are larger than the interface's MTU allows for one
// segment, the kernel refuses segmentation: the batch still goes out, one
// datagram at a time. Runs in a network namespace of its own whose loopback
// has a small MTU.
TEST(IceTransportTest, BatchesStillArriveWhereSegmentationIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  EnterNamespaceWithLoopbackMtu(1300);
  Endpoint a, b;  // their threads and sockets live in the new namespace
  ExpectBatchArrives(a, b, std::vector<size_t>(40, 1400));
}

// The largest datagram that fits an Ethernet-sized IP packet on the pair's
// address family.
size_t FullSizedDatagram(Endpoint& e) {
  Result<CandidatePair> pair = e.ice_->SelectedPair();
  EXPECT_TRUE(pair.ok());
  bool v6 = pair.ok() && pair->local.address.find(':') != std::string::npos;
  return v6 ? 1500 - 40 - 8 : 1500 - 20 - 8;
}

// Once ICE has concluded, each side learns from an answered, padded binding
// request that full-sized datagrams reach the other; exactly once.
TEST(IceTransportTest, PathProbeFindsThatFullSizedDatagramsArrive) {
  Endpoint a, b;
  Connect(a, b);
  ASSERT_TRUE(b.WaitForState(IceConnectionState::kCompleted));
  for (Endpoint* e : {&a, &b}) {
    ASSERT_TRUE(e->WaitFor([&] { return !e->probe_results_.empty(); }, 3s));
  }
  std::this_thread::sleep_for(1500ms);  // past the probe's retransmissions
  for (Endpoint* e : {&a, &b}) {
    std::lock_guard lock(e->mu_);
    EXPECT_EQ(e->probe_results_, std::vector<std::optional<size_t>>{FullSizedDatagram(*e)});
  }
}

// Where full-sized datagrams cannot pass, refused by the interface or
// dropped without a word on the way, the probe ends unanswered after about
// a second, and the pair carries smaller datagrams as before.
struct NarrowPath {
  const char* name;
  int loopback_mtu;
  const char* firewall;  // a command run in the namespace, or null
};

void PrintTo(const NarrowPath& path, std::ostream* out) {
  *out << path.name;
}

class PathProbeNarrowPathTest : public ::testing::TestWithParam<NarrowPath> {};

TEST_P(PathProbeNarrowPathTest, EndsUnansweredAndSmallDatagramsStillFlow) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  EnterNamespaceWithLoopbackMtu(GetParam().loopback_mtu);
  if (GetParam().firewall) {
    ASSERT_EQ(std::system(GetParam().firewall), 0);
  }
  Endpoint a, b;
  Connect(a, b);
  ASSERT_TRUE(b.WaitForState(IceConnectionState::kCompleted));
  auto concluded = SteadyClock::now();
  ASSERT_TRUE(a.WaitFor([&] { return !a.probe_results_.empty(); }, 3s));
  auto took = SteadyClock::now() - concluded;
  EXPECT_EQ(a.probe_results_, std::vector<std::optional<size_t>>{std::nullopt});
  EXPECT_LE(took, 1500ms);
  ASSERT_TRUE(b.WaitFor([&] { return !b.probe_results_.empty(); }, 3s));
  EXPECT_EQ(b.probe_results_, std::vector<std::optional<size_t>>{std::nullopt});

  std::vector<uint8_t> datagram(1200, 0x17);
  ASSERT_FALSE(a.ice_->Send(datagram));
  ASSERT_TRUE(b.WaitFor([&] { return !b.packets_.empty(); }));
  EXPECT_EQ(b.packets_[0], datagram);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PathProbeNarrowPathTest,
    ::testing::Values(NarrowPath{"RefusedByTheInterface", 1400, nullptr},
                      NarrowPath{"DroppedOnTheWay", 65536,
                                 "iptables -w -A INPUT -p udp -m length --length 1401:65535 -j DROP"
                                 " && ip6tables -w -A INPUT -p udp -m length --length 1401:65535"
                                 " -j DROP"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IceTransportTest, RefusesCandidatesItCannotUse) {
  Endpoint a;
  Error tcp, hostname, udp;
  a.loop_->Invoke([&] {
    ASSERT_FALSE(a.ice_->SetRemoteCredentials("ufrag", "passwordpasswordpassword"));
    tcp = a.ice_->AddRemoteCandidate(
        *Candidate::Parse("1 1 tcp 1 10.0.0.1 9 typ host tcptype active"));
    hostname = a.ice_->AddRemoteCandidate(*Candidate::Parse("1 1 udp 1 abc.local 9 typ host"));
    udp = a.ice_->AddRemoteCandidate(*Candidate::Parse("1 1 udp 1 10.0.0.1 9 typ host"));
  });
  EXPECT_TRUE(tcp);
  EXPECT_TRUE(hostname);
  EXPECT_FALSE(udp) << udp.message();
}

TEST(IceTransportTest, ResolvesTheFirstUsableStunServer) {
  // Names resolve from /etc/hosts here; IPv4 is preferred.
  auto server = IceTransport::ResolveStunServer(
      {"turn:10.0.0.1:3478", "stun:", "stun:localhost:5349", "stun:10.0.0.9"});
  ASSERT_TRUE(server);
  EXPECT_EQ(server->address, "127.0.0.1");
  EXPECT_EQ(server->port, 5349);
  server = IceTransport::ResolveStunServer({"stun:[::1]"});
  ASSERT_TRUE(server);
  EXPECT_EQ(server->address, "::1");
  EXPECT_EQ(server->port, 3478);
  EXPECT_FALSE(IceTransport::ResolveStunServer({"stun:", "stun:host:0", "stun:host:99999"}));
}

}  // namespace
}  // namespace tarnix::rtc
