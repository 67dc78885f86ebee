// Data channels over two SctpTransports joined in memory: opening, message
// framing and sizes, and closing from either end.
#include <gtest/gtest.h>

#include <string>

#include "rtc/data_channel.h"
#include "rtc/sctp_transport.h"
#include "sctp_link.h"

namespace tarnix::rtc {
namespace {

using namespace std::chrono_literals;
using test::ChannelEvents;
using test::Pattern;
using test::RemoteChannels;
using test::SctpPair;

// A channel opened by `a` (the DTLS client) and taken by `b`.
struct OpenChannel {
  // remote is declared first, so it listens on b before either transport starts and cannot miss
  // the incoming channel.
  explicit OpenChannel(SctpPair& pair, bool add_before_start = true) : remote(*pair.b) {
    local = DataChannel::Create("data");
    local_events.Attach(local);
    // Either the channel is queued before the association exists, or (below) it is added after
    // both transports have started.
    if (add_before_start) pair.a->AddChannel(local);
    EXPECT_FALSE(pair.a->Start());
    EXPECT_FALSE(pair.b->Start());
    if (!add_before_start) pair.a->AddChannel(local);
    // If no channel arrives, peer and peer_events stay null; the tests check ch.peer before using
    // them.
    auto entry = remote.Wait();
    if (entry) {
      peer = entry->channel;
      peer_events = entry->events;
    }
  }

  RemoteChannels remote;
  std::shared_ptr<DataChannel> local;
  ChannelEvents local_events;
  std::shared_ptr<DataChannel> peer;
  std::shared_ptr<ChannelEvents> peer_events;
};

// a is the DTLS client in SctpPair, so a's channels get even stream IDs and b's get odd ones; each
// side sees the same ID.
TEST(SctpChannel, OpensOnBothSidesWithStreamIdOfTheDtlsRole) {
  for (bool add_before_start : {true, false}) {
    SCOPED_TRACE(add_before_start ? "added before start" : "added once connected");
    SctpPair pair;
    OpenChannel ch(pair, add_before_start);
    ASSERT_TRUE(ch.peer);
    EXPECT_EQ(ch.peer->label(), "data");
    ASSERT_TRUE(ch.local_events.WaitOpen());
    ASSERT_TRUE(ch.peer_events->WaitOpen());
    EXPECT_EQ(ch.local->state(), DataChannel::State::kOpen);
    EXPECT_EQ(ch.peer->state(), DataChannel::State::kOpen);
    ASSERT_TRUE(ch.local->stream_id());
    EXPECT_EQ(*ch.local->stream_id() % 2, 0) << "the DTLS client uses even stream IDs";
    EXPECT_EQ(ch.peer->stream_id(), ch.local->stream_id());

    // The server side's channels take odd IDs.
    RemoteChannels from_b(*pair.a);
    // from_b was attached to a before b adds this channel, so a takes it.
    auto second = DataChannel::Create("second");
    // Constructed with the channel, so its open is recorded even if it comes before WaitOpen.
    ChannelEvents second_events(second);
    pair.b->AddChannel(second);
    ASSERT_TRUE(second_events.WaitOpen());
    ASSERT_TRUE(second->stream_id());
    EXPECT_EQ(*second->stream_id() % 2, 1);
    auto taken = from_b.Wait();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->channel->label(), "second");
    EXPECT_EQ(taken->channel->stream_id(), second->stream_id());
  }
}

// A channel that is already open still calls an OnOpen handler set later, and calls it once only.
TEST(SctpChannel, OpenReachesHandlersRegisteredAfterwards) {
  SctpPair pair;
  OpenChannel ch(pair);
  ASSERT_TRUE(ch.local_events.WaitOpen());
  std::mutex mu;
  std::condition_variable cv;
  int late_opens = 0;
  ch.local->OnOpen([&] {
    std::lock_guard lock(mu);
    ++late_opens;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return late_opens == 1; }));
  lock.unlock();
  // The pause lets a second, duplicate call show up before the count is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(late_opens, 1);
  EXPECT_EQ(ch.local_events.opens(), 1);
}

TEST(SctpChannel, MessagesArriveIntactAndInOrderBothWays) {
  SctpPair pair;
  OpenChannel ch(pair);
  ASSERT_TRUE(ch.peer);
  struct Case {
    size_t size;
    bool text;
  };
  // Sent in this order from both ends: empty, one-byte and large messages, each as binary and as
  // text.
  const Case cases[] = {{0, false},     {0, true},     {1, false},     {1, true},
                        {65000, false}, {65000, true}, {65535, false}, {65535, true},
                        {1187, false},  {1188, false}, {3000, true}};
  auto send_all = [&](DataChannel& channel) {
    // The seed counts up once per case, so each message gets its own pattern; check_all replays
    // the same sequence.
    uint32_t seed = 0;
    for (const Case& c : cases) {
      std::vector<uint8_t> data = Pattern(c.size, ++seed);
      // Text messages carry the pattern bytes as chars, so the receiver compares the same bytes it
      // would for binary.
      Error err = c.text
                      ? channel.SendText({reinterpret_cast<const char*>(data.data()), data.size()})
                      : channel.Send(data);
      EXPECT_FALSE(err) << c.size << ": " << err.message();
    }
  };
  auto check_all = [&](ChannelEvents& events) {
    ASSERT_TRUE(events.WaitMessages(std::size(cases)));
    auto messages = events.messages();
    ASSERT_EQ(messages.size(), std::size(cases));
    uint32_t seed = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(messages[i].is_text, cases[i].text);
      EXPECT_EQ(messages[i].data, Pattern(cases[i].size, ++seed));
    }
  };
  ASSERT_TRUE(ch.local_events.WaitOpen());
  // Both sides send before either checks, so the two directions overlap on the link.
  send_all(*ch.local);
  send_all(*ch.peer);
  check_all(*ch.peer_events);
  check_all(ch.local_events);
  // Zero after everything was received, so nothing is left waiting to be sent.
  EXPECT_EQ(ch.local->buffered_amount(), 0u);

  // Every packet carried a valid checksum and fit a 1,200-byte datagram.
  for (const auto* pipe : {&pair.a_to_b(), &pair.b_to_a()}) {
    // Every link packet is inspected: no bad checksum, and sizes up to the 1,200-byte limit.
    EXPECT_EQ(pipe->bad_checksums(), 0u);
    EXPECT_LE(pipe->largest_packet(), 1200u);
    EXPECT_GT(pipe->largest_packet(), 1100u) << "large messages should fill the path MTU";
  }
}

TEST(SctpChannel, SendSizeLimits) {
  // b's peer announced a=max-message-size:1000.
  SctpPair pair({}, /*b_max_message_size=*/1000);
  // a may send up to 65,536 bytes and b up to 1,000; each case checks Send and SendText with the
  // same size.
  OpenChannel ch(pair);
  ASSERT_TRUE(ch.peer);
  ASSERT_TRUE(ch.local_events.WaitOpen());
  struct Case {
    DataChannel* channel;
    size_t size;
    bool ok;
  };
  // (65,536 bytes from `a` are accepted too; the receiver then closes the
  // channel: see OversizedIncomingMessage...)
  const Case cases[] = {
      {ch.local.get(), 65537, false}, {ch.local.get(), 1 << 20, false}, {ch.peer.get(), 1000, true},
      {ch.peer.get(), 1001, false},   {ch.local.get(), 65535, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<uint8_t> data(c.size, 7);
    // The result says only whether Send accepted the message, not whether it arrived.
    EXPECT_EQ(c.channel->Send(data).ok(), c.ok);
    EXPECT_EQ(c.channel->SendText(std::string(c.size, 'x')).ok(), c.ok);
  }
}

// A channel that was never added to a transport has no stream, so sending fails; after CloseNow it
// fails again.
TEST(SctpChannel, SendOnAChannelThatIsNotOpenFails) {
  auto unbound = DataChannel::Create("data");
  EXPECT_TRUE(unbound->Send(std::vector<uint8_t>{1, 2, 3}));
  SctpPair pair;
  OpenChannel ch(pair);
  ASSERT_TRUE(ch.local_events.WaitOpen());
  ch.local->CloseNow();
  EXPECT_TRUE(ch.local->Send(std::vector<uint8_t>{1}));
}

TEST(SctpChannel, OversizedIncomingMessageEndsDeliveryAndClosesTheChannel) {
  SctpPair pair;
  OpenChannel ch(pair);
  ASSERT_TRUE(ch.peer);
  ASSERT_TRUE(ch.local_events.WaitOpen());
  ASSERT_FALSE(ch.local->Send(Pattern(100, 1)));
  // 65,536 bytes may be sent, but the receiver takes at most 65,535.
  ASSERT_FALSE(ch.local->Send(Pattern(65536, 2)));
  (void)ch.local->Send(Pattern(100, 3));
  // The third message's result is ignored because the channel may already be closing when it is
  // sent.
  ASSERT_TRUE(ch.peer_events->WaitClose());
  EXPECT_EQ(ch.peer->state(), DataChannel::State::kClosed);
  // The sender's side closes too, once the receiver resets its stream.
  ASSERT_TRUE(ch.local_events.WaitClose());
  // The pause gives any late delivery time to appear before the count is checked.
  std::this_thread::sleep_for(100ms);
  auto messages = ch.peer_events->messages();
  ASSERT_EQ(messages.size(), 1u) << "nothing is delivered after the oversized message";
  EXPECT_EQ(messages[0].data, Pattern(100, 1));
}

// Forty 30,000-byte messages (1,200,000 bytes) are queued before Close, so the close must wait
// behind data still in flight.
TEST(SctpChannel, CloseFromEitherSideClosesBoth) {
  for (bool close_local : {true, false}) {
    SCOPED_TRACE(close_local ? "opener closes" : "acceptor closes");
    SctpPair pair;
    OpenChannel ch(pair);
    ASSERT_TRUE(ch.peer);
    ASSERT_TRUE(ch.local_events.WaitOpen());
    auto& closer = close_local ? *ch.local : *ch.peer;
    auto& other = close_local ? *ch.peer : *ch.local;
    ChannelEvents& closer_events = close_local ? ch.local_events : *ch.peer_events;
    ChannelEvents& other_events = close_local ? *ch.peer_events : ch.local_events;

    // Messages queued before the close are still delivered, before it.
    constexpr int kMessages = 40;
    for (int i = 0; i < kMessages; ++i) ASSERT_FALSE(closer.Send(Pattern(30000, i)));
    // The closer's state turns closed at once, but its close event comes later, once the peer has
    // taken the reset.
    EXPECT_FALSE(closer.Close());
    EXPECT_EQ(closer.state(), DataChannel::State::kClosed);
    ASSERT_TRUE(other_events.WaitClose());
    EXPECT_EQ(other.state(), DataChannel::State::kClosed);
    // All 40 messages arrive before the other side's close event, in order.
    ASSERT_EQ(other_events.message_count(), static_cast<size_t>(kMessages));
    auto messages = other_events.messages();
    for (int i = 0; i < kMessages; ++i) EXPECT_EQ(messages[i].data, Pattern(30000, i));
    EXPECT_TRUE(closer_events.WaitClose());
    EXPECT_TRUE(other.Send(std::vector<uint8_t>{1})) << "sending on a closed channel fails";

    // Closing again, or the other side closing late, is harmless.
    EXPECT_FALSE(closer.Close());
    // A second Close from the closer, or from the already closed other side, returns no error and
    // adds no close event.
    EXPECT_FALSE(other.Close());
    // The pause lets any duplicate close event arrive before the counts are checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(closer_events.closes(), 1);
    EXPECT_EQ(other_events.closes(), 1);
  }
}

// Records a transport's state changes.
class TransportStates {
 public:
  // The handler captures this; the states are recorded under mu_, and each one wakes the waiters.
  explicit TransportStates(SctpTransport& transport) {
    transport.OnStateChange([this](SctpTransport::State s) {
      std::lock_guard lock(mu_);
      states_.push_back(s);
      cv_.notify_all();
    });
  }
  // Whether the latest state is `state` within `limit`.
  bool WaitFor(SctpTransport::State state, std::chrono::milliseconds limit) {
    // Only the latest state is matched, as in Peer::WaitState.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return !states_.empty() && states_.back() == state; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SctpTransport::State> states_;
};

TEST(SctpChannel, TransportCloseClosesEveryChannelOnBothSides) {
  SctpPair pair;
  OpenChannel ch(pair);
  ASSERT_TRUE(ch.peer);
  ASSERT_TRUE(ch.local_events.WaitOpen());
  // Attached after the channels opened, so only later transitions are recorded.
  TransportStates b_states(*pair.b);
  // Closing a's transport closes every channel on both ends, and b's transport reaches closed
  // through the shutdown.
  pair.a->Close();
  EXPECT_TRUE(ch.local_events.WaitClose());
  EXPECT_TRUE(ch.peer_events->WaitClose());
  EXPECT_EQ(ch.local->state(), DataChannel::State::kClosed);
  EXPECT_EQ(ch.peer->state(), DataChannel::State::kClosed);
  // The peer learns of it through the SCTP shutdown.
  EXPECT_TRUE(b_states.WaitFor(SctpTransport::State::kClosed, 5s));
}

TEST(SctpChannel, AbortedAssociationClosesChannelsAndFailsTheTransport) {
  SctpPair pair;
  OpenChannel ch(pair);
  ASSERT_TRUE(ch.peer);
  ASSERT_TRUE(ch.local_events.WaitOpen());
  TransportStates b_states(*pair.b);
  // b's answers are lost: a's shutdown cannot complete, and a gives up with
  // an ABORT, which b takes as the loss of the association.
  pair.b_to_a().Cut(true);
  // With b's replies dropped, the shutdown cannot finish; b sees the association lost instead of
  // shut down.
  pair.a->Close();
  EXPECT_TRUE(ch.local_events.WaitClose());
  EXPECT_TRUE(ch.peer_events->WaitClose());
  EXPECT_EQ(ch.peer->state(), DataChannel::State::kClosed);
  // Once closed by the abort, b's channel refuses to send.
  EXPECT_TRUE(ch.peer->Send(std::vector<uint8_t>{1}));
  // An aborted association makes b's transport failed, unlike the orderly close in the test above.
  EXPECT_TRUE(b_states.WaitFor(SctpTransport::State::kFailed, 5s));
}

}  // namespace
}  // namespace tarnix::rtc
