/*
 * Drives a connection session with a fake data channel whose open, close and message callbacks the
 * tests fire by hand, often from a second thread. Each test makes a session with New and passes
 * the fake to DataChHandler, which installs the session's handlers. Results come back through
 * ReceiveMessage or through the DataChOpen queue. The cases cover timeout, message order, a
 * bounded queue that holds back delivery, and cancellation by a channel close or by CtxCancel.
 */
#include "conn/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarnix::conn {
namespace {

using namespace std::chrono_literals;

// A data channel whose events the test fires by hand.
class FakeChannel : public rtc::DataChannel {
 public:
  const std::string& label() const override { return label_; }
  std::optional<uint16_t> stream_id() const override { return 1; }
  State state() const override { return State::kOpen; }
  Error Send(std::span<const uint8_t>) override { return Error(); }
  Error SendText(std::string_view) override { return Error(); }
  uint64_t buffered_amount() const override { return 0; }
  void set_buffered_amount_low_threshold(uint64_t) override {}
  void OnBufferedAmountLow(std::function<void()>) override {}
  void OnOpen(std::function<void()> h) override { on_open = std::move(h); }
  void OnClose(std::function<void()> h) override { on_close = std::move(h); }
  void OnMessage(std::function<void(rtc::DataChannelMessage)> h) override {
    on_message = std::move(h);
  }
  Error Close() override { return Error(); }
  void CloseNow() override {}

  // Deliver runs the registered message handler on the caller's own thread, so a handler that
  // blocks also blocks the caller. DataChHandler must have set on_message first, because calling
  // an empty std::function throws.
  void Deliver(std::string_view text, bool is_text = false) {
    on_message(rtc::DataChannelMessage{is_text, std::vector<uint8_t>(text.begin(), text.end())});
  }

  std::function<void()> on_open, on_close;
  std::function<void(rtc::DataChannelMessage)> on_message;

 private:
  std::string label_ = "data";
};

std::string Text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(SessionTest, NewSessionHasNothingAndTimesOut) {
  auto s = New();
  EXPECT_EQ(s->Conn, nullptr);
  EXPECT_EQ(s->DataCh, nullptr);
  EXPECT_TRUE(s->Candidates.empty());
  auto r = s->ReceiveMessage(20ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "receive timeout");
}

TEST(SessionTest, MessagesComeOutInOrderTextAndBinaryAlike) {
  auto s = New();
  auto ch = std::make_shared<FakeChannel>();
  s->DataChHandler(ch);
  // The empty binary message must come out as an empty payload rather than be dropped, and the
  // text flag changes nothing about the order.
  ch->Deliver("one", true);
  ch->Deliver("");
  ch->Deliver("three");
  for (const char* want : {"one", "", "three"}) {
    auto r = s->ReceiveMessage(1s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(Text(*r), want);
  }
}

TEST(SessionTest, FullQueueHoldsBackDeliveryUntilTaken) {
  auto s = New();
  auto ch = std::make_shared<FakeChannel>();
  s->DataChHandler(ch);
  // Two hundred messages fill the session's queue, since the next one is expected to block. The
  // 201st is delivered from its own thread, because Deliver would otherwise block the test itself.
  for (int i = 0; i < 200; ++i) ch->Deliver(std::to_string(i));
  std::atomic<bool> delivered = false;
  std::thread stack([&] {
    ch->Deliver("200");
    delivered = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(delivered) << "the 201st message must wait for room";
  // Taking the oldest message frees one slot, which lets the held delivery finish. The join then
  // returns and the queue yields 1 through 200 in order.
  auto first = s->ReceiveMessage(1s);
  ASSERT_TRUE(first);
  EXPECT_EQ(Text(*first), "0");
  stack.join();
  EXPECT_TRUE(delivered);
  for (int i = 1; i <= 200; ++i) {
    auto r = s->ReceiveMessage(1s);
    ASSERT_TRUE(r);
    EXPECT_EQ(Text(*r), std::to_string(i));
  }
}

TEST(SessionTest, ChannelCloseCancelsPendingReceive) {
  auto s = New();
  auto ch = std::make_shared<FakeChannel>();
  s->DataChHandler(ch);
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    // Firing the close handler must cancel the session, so the receive that would wait ten seconds
    // returns at once with the canceled error kind.
    ch->on_close();
  });
  auto r = s->ReceiveMessage(10s);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_TRUE(r.error().Is(kCanceledKind));
}

TEST(SessionTest, CancelledSessionReleasesABlockedDelivery) {
  auto s = New();
  auto ch = std::make_shared<FakeChannel>();
  s->DataChHandler(ch);
  for (int i = 0; i < 200; ++i) ch->Deliver("x");
  std::thread stack([&] { ch->Deliver("stuck"); });
  std::this_thread::sleep_for(20ms);
  s->CtxCancel();
  stack.join();  // would hang if the push ignored the cancellation
}

TEST(SessionTest, OneOpenReportGivesOneToken) {
  auto s = New();
  auto ch = std::make_shared<FakeChannel>();
  s->DataChHandler(ch);
  // One open callback yields exactly one token. The second Pop, given the same Done() signal and a
  // short deadline, must time out.
  ch->on_open();
  OpenToken token;
  EXPECT_EQ(s->DataChOpen.Pop(token, s->Done(), DeadlineIn(1s)), WaitStatus::kReady);
  EXPECT_EQ(s->DataChOpen.Pop(token, s->Done(), DeadlineIn(30ms)), WaitStatus::kTimeout);
}

}  // namespace
}  // namespace tarnix::conn
