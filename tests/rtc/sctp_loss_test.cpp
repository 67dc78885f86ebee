// Data channels over a lossy, reordering link: SCTP retransmits, and
// every message arrives once, intact and in order.
#include <gtest/gtest.h>

#include <random>

#include "rtc/data_channel.h"
#include "rtc/sctp_transport.h"
#include "sctp_link.h"

namespace tarnix::rtc {
namespace {

using test::ChannelEvents;
using test::LinkOptions;
using test::Pattern;
using test::RemoteChannels;
using test::SctpPair;

TEST(SctpLoss, MessagesSurviveLossAndReorderingBothWays) {
  struct Case {
    double loss;
    double reorder;
  };
  // Each case builds a fresh pair. Seed 7 fixes the a-to-b drop pattern, and the reverse direction
  // uses seed 8, so a failure repeats exactly.
  const Case cases[] = {{0.02, 0.05}, {0.10, 0.20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "loss " << c.loss << ", reorder " << c.reorder);
    // The loss also hits the handshake, SACKs and DCEP messages.
    SctpPair pair(LinkOptions{c.loss, c.reorder, 7});
    RemoteChannels remote(*pair.b);
    auto local = DataChannel::Create("data");
    ChannelEvents local_events(local);
    pair.a->AddChannel(local);
    ASSERT_FALSE(pair.a->Start());
    ASSERT_FALSE(pair.b->Start());
    // The wait is longer than the 20-second default because the handshake and the channel open may
    // themselves need retransmissions.
    auto peer = remote.Wait(0, std::chrono::seconds(60));
    ASSERT_TRUE(peer);
    ASSERT_TRUE(local_events.WaitOpen());

    // The sizes come from a fixed seed, so every run sends the same sequence.
    std::mt19937 rng(11);
    std::uniform_int_distribution<size_t> size_of(0, kMaxIncomingMessage);
    constexpr int kMessages = 150;
    std::vector<size_t> sizes;
    // Every tenth message is empty. The others are drawn uniformly from 0 up to
    // kMaxIncomingMessage inclusive.
    for (int i = 0; i < kMessages; ++i) sizes.push_back(i % 10 == 0 ? 0 : size_of(rng));
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_FALSE(local->Send(Pattern(sizes[i], i)));
      // Both directions send interleaved. The peer's patterns are seeded 1000 higher, so a message
      // delivered to the wrong end would not match.
      ASSERT_FALSE(peer->channel->Send(Pattern(sizes[i], 1000 + i)));
    }
    ASSERT_TRUE(peer->events->WaitMessages(kMessages, std::chrono::seconds(120)));
    ASSERT_TRUE(local_events.WaitMessages(kMessages, std::chrono::seconds(120)));
    auto at_b = peer->events->messages();
    auto at_a = local_events.messages();
    // WaitMessages only waits for at least n messages. The exact size check catches duplicates
    // that arrived before the snapshot.
    ASSERT_EQ(at_b.size(), static_cast<size_t>(kMessages));
    ASSERT_EQ(at_a.size(), static_cast<size_t>(kMessages));
    // Comparing message i with pattern i checks order and content together.
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_EQ(at_b[i].data, Pattern(sizes[i], i)) << "message " << i << " at b";
      ASSERT_EQ(at_a[i].data, Pattern(sizes[i], 1000 + i)) << "message " << i << " at a";
    }
  }
}

}  // namespace
}  // namespace tarnix::rtc
