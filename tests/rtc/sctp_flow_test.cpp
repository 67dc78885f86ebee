// Flow control of data channels: a receiver that does not take messages
// holds the sender back through SCTP, and the buffered amount reports the
// backlog and its fall below the low threshold.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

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

constexpr size_t kMessageSize = 60000;
// 6 MB: well beyond what the two usrsctp socket buffers hold.
constexpr int kMessages = 100;
constexpr uint64_t kTotal = uint64_t{kMessageSize} * kMessages;

class SctpFlow : public ::testing::Test {
 protected:
  explicit SctpFlow(test::LinkOptions options = {}) : pair_(options) {}

  void SetUp() override {
    sender_ = DataChannel::Create("data");
    sender_events_.Attach(sender_);
    pair_.a->AddChannel(sender_);
    ASSERT_FALSE(pair_.a->Start());
    ASSERT_FALSE(pair_.b->Start());
    auto entry = remote_.Wait();
    ASSERT_TRUE(entry);
    receiver_ = entry->channel;
    receiver_events_ = entry->events;
    ASSERT_TRUE(sender_events_.WaitOpen());
  }

  void SendAll(int first_seed) {
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_FALSE(sender_->Send(Pattern(kMessageSize, first_seed + i)));
    }
  }

  // The buffered amount once it has stopped changing.
  uint64_t SettledBufferedAmount() {
    uint64_t last = sender_->buffered_amount();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(200ms);
      uint64_t now = sender_->buffered_amount();
      if (now == last) return now;
      last = now;
    }
    ADD_FAILURE() << "the buffered amount never settled";
    return last;
  }

  void ExpectDelivered(int count, int first_seed) {
    ASSERT_TRUE(receiver_events_->WaitMessages(count));
    auto messages = receiver_events_->messages();
    ASSERT_EQ(messages.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(messages[i].data, Pattern(kMessageSize, first_seed + i)) << "message " << i;
    }
  }

  SctpPair pair_;
  RemoteChannels remote_{*pair_.b};
  std::shared_ptr<DataChannel> sender_;
  ChannelEvents sender_events_;
  std::shared_ptr<DataChannel> receiver_;
  std::shared_ptr<ChannelEvents> receiver_events_;
};

TEST_F(SctpFlow, BlockedMessageHandlerHoldsThePeerBack) {
  receiver_events_->Hold(true);
  SendAll(0);
  uint64_t held = SettledBufferedAmount();
  // Only what the socket buffers on both ends take may leave the sender;
  // the rest waits in its queue instead of piling up at the receiver.
  EXPECT_GT(held, kTotal / 3);
  EXPECT_LT(held, kTotal);
  EXPECT_EQ(receiver_events_->message_count(), 0u);

  receiver_events_->Hold(false);
  ExpectDelivered(kMessages, 0);
  EXPECT_EQ(sender_->buffered_amount(), 0u);
}

TEST_F(SctpFlow, BufferedAmountLowFiresOnlyWhenCrossingTheThreshold) {
  std::mutex mu;
  std::vector<uint64_t> at_event;
  sender_->OnBufferedAmountLow([&] {
    std::lock_guard lock(mu);
    at_event.push_back(sender_->buffered_amount());
  });
  // Thresholds relative to the backlog a held receiver leaves at the sender.
  struct Case {
    const char* name;
    int64_t offset;  // threshold = backlog + offset, or 0 with kZero
    bool zero;
    int expected_lows;
  };
  const Case cases[] = {
      {"below the backlog", -int64_t{kMessageSize} / 2, false, 1},
      {"at the backlog: never above it", 0, false, 0},
      {"above the backlog", int64_t{kMessageSize} / 2, false, 0},
      {"zero", 0, true, 1},
      {"below the backlog again", -int64_t{kMessageSize} / 2, false, 1},
  };
  int delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // While the backlog builds up, drains into SCTP may cross any threshold;
    // the threshold is set once the sender is held.
    sender_->set_buffered_amount_low_threshold(UINT64_MAX);
    receiver_events_->Hold(true);
    SendAll(delivered);
    uint64_t backlog = SettledBufferedAmount();
    ASSERT_GT(backlog, kTotal / 3);
    uint64_t threshold = c.zero ? 0 : backlog + c.offset;
    {
      std::lock_guard lock(mu);
      at_event.clear();
    }
    sender_->set_buffered_amount_low_threshold(threshold);
    receiver_events_->Hold(false);
    ExpectDelivered(delivered + kMessages, 0);
    delivered += kMessages;
    for (int i = 0; i < 100 && sender_->buffered_amount() != 0; ++i)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(sender_->buffered_amount(), 0u);
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(mu);
    EXPECT_EQ(static_cast<int>(at_event.size()), c.expected_lows);
    for (uint64_t amount : at_event) EXPECT_LE(amount, threshold);
  }
}

// What one read of the socket returns is handled as a batch, and of the
// acknowledgements usrsctp makes for it (one for every second packet) only
// the last goes out: it says all that the others would. The window that it
// opens is used whole, so the transfer still completes intact.
class SctpAcks : public SctpFlow {
 protected:
  SctpAcks() : SctpFlow(test::LinkOptions{.batch = true}) {}
};

TEST_F(SctpAcks, ReceivedBatchIsAcknowledgedOnce) {
  SendAll(0);
  ExpectDelivered(kMessages, 0);
  size_t data_packets = pair_.a_to_b().packets();
  size_t sacks = pair_.b_to_a().sack_only_packets();
  size_t batches = pair_.a_to_b().batches();
  EXPECT_GT(data_packets, kTotal / 1200);
  // At most one per batch, or two where a batch fills more than one send;
  // usrsctp's delayed-acknowledgement timer may add a few.
  EXPECT_LE(sacks, 2 * batches + 10) << data_packets << " packets in " << batches << " batches";
  EXPECT_LT(sacks, data_packets / 8) << data_packets << " packets in " << batches << " batches";
}

}  // namespace
}  // namespace tarnix::rtc
