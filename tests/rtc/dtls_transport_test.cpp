/*
 * Runs two DTLS transports against each other, each on its own event loop. A sender callback joins
 * them, copying each outgoing datagram onto the peer's loop unless `drop` rejects its per-side
 * index. Handlers record states and packets under the side's mutex for the test thread to wait on.
 * Tests cover both handshake roles, fingerprint mismatch, loss, timeout and fingerprint matching.
 */
#include "rtc/dtls_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace tarnix::rtc {
namespace {

using namespace std::chrono_literals;
using State = DtlsTransport::State;

// Two DTLS endpoints joined by an in-memory link that can drop datagrams.
class Link {
 public:
  struct Side {
    std::shared_ptr<EventLoop> loop = EventLoop::Start();
    std::shared_ptr<Certificate> cert = *Certificate::Generate();
    std::unique_ptr<DtlsTransport> dtls;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<State> states;
    std::vector<std::vector<uint8_t>> received;
    // Counts every datagram handed to the sender, dropped ones included; its value before the
    // increment is the index passed to `drop`.
    std::atomic<int> sent{0};

    // Looks only at the latest state, so a state that was reached and then left does not satisfy
    // the wait.
    bool WaitFor(State s, std::chrono::milliseconds limit = 10s) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, limit, [&] { return !states.empty() && states.back() == s; });
    }
  };

  // `drop(n)` decides whether the n-th datagram a side sends is lost.
  Link(bool a_is_client, std::function<bool(int)> drop = {}, bool tamper_b_fingerprint = false)
      : drop_(std::move(drop)) {
    Make(a_, b_, a_is_client, b_.cert->Fingerprint());
    std::string b_expected = a_.cert->Fingerprint();
    // The last hex digit becomes '1' if it was '0' and '0' otherwise, so b expects a fingerprint
    // that a's certificate cannot have.
    if (tamper_b_fingerprint) b_expected.back() = b_expected.back() == '0' ? '1' : '0';
    Make(b_, a_, !a_is_client, b_expected);
  }
  ~Link() {
    // Close and reset run on each side's own loop, and Invoke waits for them; a datagram posted
    // afterwards finds `peer.dtls` null and is ignored.
    for (Side* s : {&a_, &b_}) {
      s->loop->Invoke([s] {
        s->dtls->Close();
        s->dtls.reset();
      });
    }
    a_.loop->Stop();
    b_.loop->Stop();
  }
  void Start() {
    for (Side* s : {&a_, &b_}) s->loop->Post([s] { s->dtls->Start(); });
  }

  Side a_, b_;

 private:
  void Make(Side& self, Side& peer, bool client, std::string remote_fingerprint) {
    DtlsTransport::Config config;
    config.certificate = self.cert;
    config.client = client;
    // The sha-1 entry matches nothing, yet the first test connects, so one matching entry in the
    // list is enough.
    config.remote_fingerprints = {"sha-1 00:11", std::move(remote_fingerprint)};
    config.handshake_timeout = 4s;
    DtlsTransport::Handlers handlers;
    handlers.on_state = [&self](State s) {
      std::lock_guard lock(self.mu);
      self.states.push_back(s);
      self.cv.notify_all();
    };
    handlers.on_packet = [&self](std::span<const uint8_t> p) {
      std::lock_guard lock(self.mu);
      self.received.emplace_back(p.begin(), p.end());
      self.cv.notify_all();
    };
    auto sender = [this, &self,
                   &peer](std::span<const std::span<const uint8_t>> datagrams) -> Error {
      for (std::span<const uint8_t> d : datagrams) {
        int n = self.sent++;
        if (drop_ && drop_(n)) continue;
        // A span does not own its bytes and the post runs later on another loop, so the datagram
        // is copied first.
        std::vector<uint8_t> copy(d.begin(), d.end());
        peer.loop->Post([&peer, copy = std::move(copy)] {
          if (peer.dtls) peer.dtls->HandleDatagram(copy);
        });
      }
      return {};
    };
    auto dtls = DtlsTransport::Create(self.loop, std::move(config), sender, std::move(handlers));
    ASSERT_TRUE(dtls.ok()) << dtls.error().message();
    self.dtls = std::move(*dtls);
  }
  std::function<bool(int)> drop_;
};

TEST(DtlsTransportTest, HandshakeThenPacketsBothWays) {
  for (bool a_is_client : {true, false}) {
    SCOPED_TRACE(a_is_client ? "a is client" : "a is server");
    Link link(a_is_client);
    EXPECT_TRUE(link.a_.dtls->SendPacket(std::vector<uint8_t>{1}))
        << "nothing goes out before the handshake";
    link.Start();
    ASSERT_TRUE(link.a_.WaitFor(State::kConnected));
    ASSERT_TRUE(link.b_.WaitFor(State::kConnected));

    std::vector<uint8_t> big(1200), small = {0x42};
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    ASSERT_FALSE(link.a_.dtls->SendPacket(big));
    ASSERT_FALSE(link.b_.dtls->SendPacket(small));
    {
      std::unique_lock lock(link.b_.mu);
      ASSERT_TRUE(link.b_.cv.wait_for(lock, 5s, [&] { return !link.b_.received.empty(); }));
      EXPECT_EQ(link.b_.received[0], big);
    }
    {
      std::unique_lock lock(link.a_.mu);
      ASSERT_TRUE(link.a_.cv.wait_for(lock, 5s, [&] { return !link.a_.received.empty(); }));
      EXPECT_EQ(link.a_.received[0], small);
    }

    // close_notify reaches the peer.
    link.a_.loop->Invoke([&] { link.a_.dtls->Close(); });
    EXPECT_TRUE(link.b_.WaitFor(State::kClosed));
  }
}

TEST(DtlsTransportTest, FingerprintMismatchFailsBothSides) {
  Link link(/*a_is_client=*/true, {}, /*tamper_b_fingerprint=*/true);
  link.Start();
  ASSERT_TRUE(link.b_.WaitFor(State::kFailed));
  // b is the server here and checks a's certificate against the tampered value, so it fails with a
  // mismatch message.
  EXPECT_NE(link.b_.dtls->failure().find("does not match the fingerprint"), std::string::npos)
      << link.b_.dtls->failure();
  // The client learns it from the server's alert.
  ASSERT_TRUE(link.a_.WaitFor(State::kFailed));
  std::lock_guard lock(link.b_.mu);
  EXPECT_EQ(std::count(link.b_.states.begin(), link.b_.states.end(), State::kConnected), 0);
  EXPECT_TRUE(link.b_.received.empty());
}

TEST(DtlsTransportTest, LostHandshakeDatagramsAreRetransmitted) {
  // Each side loses its first datagram.
  Link link(true, [](int n) { return n < 1; });
  link.Start();
  ASSERT_TRUE(link.a_.WaitFor(State::kConnected, 8s));
  ASSERT_TRUE(link.b_.WaitFor(State::kConnected, 8s));
  EXPECT_GT(link.a_.sent.load(), 1);
}

TEST(DtlsTransportTest, SilentPeerTimesOutTheHandshake) {
  Link link(true, [](int) { return true; });
  link.Start();
  // Every datagram is dropped, so the 4 s handshake_timeout set in Make must fire within the 8 s
  // wait.
  ASSERT_TRUE(link.a_.WaitFor(State::kFailed, 8s));
  EXPECT_EQ(link.a_.dtls->failure(), "DTLS handshake timed out");
}

TEST(FingerprintTest, MatchesOnlyTheRightCertificateInAnyCase) {
  auto a = *Certificate::Generate(), b = *Certificate::Generate();
  std::string fp = a->Fingerprint();
  std::string lower = fp;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(FingerprintMatches(a->x509(), fp));
  EXPECT_TRUE(FingerprintMatches(a->x509(), lower));
  EXPECT_FALSE(FingerprintMatches(b->x509(), fp));
  EXPECT_FALSE(FingerprintMatches(a->x509(), "sha-256"));
  // fp.substr(8) strips the eight characters "sha-256 ", which keeps the right digits under the
  // wrong algorithm name; the next line instead drops the final ":XX".
  EXPECT_FALSE(FingerprintMatches(a->x509(), "md5 " + fp.substr(8)));
  EXPECT_FALSE(FingerprintMatches(a->x509(), fp.substr(0, fp.size() - 3)));
}

}  // namespace
}  // namespace tarnix::rtc
