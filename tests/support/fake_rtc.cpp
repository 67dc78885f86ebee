/*
 * These fakes stand in for data channels and a peer connection in tests. MakeChannelPair joins two
 * FakeChannels through weak pointers. Sending on one end pushes a message into the other end's
 * inbox, and that end's own delivery thread passes messages one at a time, in order, to its
 * message handler. Closing either end marks both as closing. Each delivery thread drains what is
 * still queued, then marks its channel closed and runs the close handler once. FakePeerConnection
 * returns fixed answers: descriptions containing only "v=0", completed gathering, a connected ICE
 * state and a selected pair with a fixed remote address; it refuses to create channels.
 */
#include "support/fake_rtc.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tarnix::test {

namespace {

class FakeChannel : public rtc::DataChannel, public std::enable_shared_from_this<FakeChannel> {
 public:
  explicit FakeChannel(std::string label) : label_(std::move(label)) {}
  // stopping_ makes the delivery loop return without running the close handler. If the last owner
  // is released inside a handler on the delivery thread, that thread cannot join itself, so it is
  // detached instead.
  ~FakeChannel() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    if (delivery_.joinable()) {
      if (delivery_.get_id() == std::this_thread::get_id()) {
        delivery_.detach();
      } else {
        delivery_.join();
      }
    }
  }

  // Start must be called before use; it stores the peer and starts the thread that runs
  // DeliveryLoop.
  void Start(std::weak_ptr<FakeChannel> peer) {
    peer_ = std::move(peer);
    delivery_ = std::thread([this] { DeliveryLoop(); });
  }

  const std::string& label() const override { return label_; }
  std::optional<uint16_t> stream_id() const override { return 0; }
  State state() const override {
    std::lock_guard lock(mu_);
    // Closing takes over from Open as soon as either end closes, and Closed follows once the inbox
    // has drained.
    return closed_ ? State::kClosed : closing_ ? State::kClosing : State::kOpen;
  }
  Error Send(std::span<const uint8_t> data) override { return Deliver(false, data); }
  Error SendText(std::string_view text) override {
    return Deliver(true, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // Nothing is ever buffered, so the amount is always 0 and the threshold and low-amount handler
  // are ignored.
  uint64_t buffered_amount() const override { return 0; }
  void set_buffered_amount_low_threshold(uint64_t) override {}
  void OnBufferedAmountLow(std::function<void()>) override {}
  void OnOpen(std::function<void()> handler) override {
    // The handler runs at once, on the caller's thread, and is not stored.
    if (handler) handler();  // born open
  }
  void OnClose(std::function<void()> handler) override {
    std::unique_lock lock(mu_);
    // If the channel is already closed, the handler runs immediately outside the lock. Otherwise
    // it replaces any earlier close handler.
    if (closed_) {
      lock.unlock();
      if (handler) handler();
      return;
    }
    on_close_ = std::move(handler);
  }
  void OnMessage(std::function<void(rtc::DataChannelMessage)> handler) override {
    std::lock_guard lock(mu_);
    on_message_ = std::move(handler);
    // The wake-up lets the loop deliver messages that queued while no handler was set.
    cv_.notify_all();
  }
  Error Close() override {
    CloseNow();
    return Error();
  }
  // Both ends are marked closing, so neither side can enqueue anything more.
  void CloseNow() override {
    CloseLocal();
    if (auto peer = peer_.lock()) peer->CloseLocal();
  }

 private:
  // The size limit is checked first, then that the peer still exists and this end is open. The
  // peer refuses too if it is already closing.
  Error Deliver(bool is_text, std::span<const uint8_t> data) {
    if (data.size() > rtc::kMaxOutgoingMessage) return Error("message too large");
    auto peer = peer_.lock();
    if (!peer || state() != State::kOpen) return Error("data channel is closed");
    return peer->Enqueue(rtc::DataChannelMessage{is_text, {data.begin(), data.end()}});
  }

  Error Enqueue(rtc::DataChannelMessage message) {
    std::lock_guard lock(mu_);
    if (closing_) return Error("data channel is closed");
    inbox_.push_back(std::move(message));
    cv_.notify_all();
    return Error();
  }

  // Like a stream reset: what was sent before the close is still delivered,
  // then the close is reported.
  void CloseLocal() {
    std::lock_guard lock(mu_);
    // closing_ blocks new messages and wakes the loop, so it can drain the inbox and finish.
    closing_ = true;
    cv_.notify_all();
  }

  void DeliveryLoop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] {
        // While closing, queued messages with no handler keep the loop waiting until OnMessage
        // supplies one.
        return stopping_ || (closing_ && inbox_.empty()) || (!inbox_.empty() && on_message_);
      });
      if (stopping_) return;
      // The loop only gets here with an empty inbox when closing_ is set, so it leaves to report
      // the close.
      if (inbox_.empty()) break;
      rtc::DataChannelMessage message = std::move(inbox_.front());
      inbox_.pop_front();
      // Copying the handler lets it run without the lock, so it may call Send or OnMessage on this
      // channel without deadlocking.
      auto handler = on_message_;
      lock.unlock();
      handler(std::move(message));
      lock.lock();
    }
    closed_ = true;
    // Moving the handler out of on_close_ means it runs at most once.
    auto on_close = std::move(on_close_);
    lock.unlock();
    if (on_close) on_close();
  }

  std::string label_;
  std::weak_ptr<FakeChannel> peer_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<rtc::DataChannelMessage> inbox_;
  std::function<void(rtc::DataChannelMessage)> on_message_;
  std::function<void()> on_close_;
  bool closing_ = false;
  bool closed_ = false;
  bool stopping_ = false;
  std::thread delivery_;
};

class FakePeerConnection : public rtc::PeerConnection {
 public:
  Result<std::shared_ptr<rtc::DataChannel>> CreateDataChannel(std::string) override {
    return Error("not supported by the fake");
  }
  void OnDataChannel(std::function<void(std::shared_ptr<rtc::DataChannel>)>) override {}
  Result<rtc::SessionDescription> CreateOffer() override {
    return rtc::SessionDescription{rtc::SessionDescription::Type::kOffer, "v=0\r\n"};
  }
  Result<rtc::SessionDescription> CreateAnswer() override {
    return rtc::SessionDescription{rtc::SessionDescription::Type::kAnswer, "v=0\r\n"};
  }
  Error SetLocalDescription(const rtc::SessionDescription&) override { return Error(); }
  Error SetRemoteDescription(const rtc::SessionDescription&) override { return Error(); }
  std::optional<rtc::SessionDescription> LocalDescription() const override { return std::nullopt; }
  Error AddIceCandidate(const rtc::IceCandidateInit&) override { return Error(); }
  void OnIceCandidate(std::function<void(std::optional<rtc::Candidate>)>) override {}
  void OnIceConnectionStateChange(std::function<void(rtc::IceConnectionState)>) override {}
  void OnIceGatheringStateChange(std::function<void(rtc::IceGatheringState)>) override {}
  rtc::IceGatheringState ice_gathering_state() const override {
    return rtc::IceGatheringState::kComplete;
  }
  rtc::IceConnectionState ice_connection_state() const override {
    return rtc::IceConnectionState::kConnected;
  }
  // Only the remote address and port are set; every other field keeps its default.
  Result<rtc::CandidatePair> SelectedCandidatePair() const override {
    rtc::CandidatePair pair;
    pair.remote.address = "192.0.2.7";
    pair.remote.port = 50123;
    return pair;
  }
  Error Close() override { return Error(); }
  void CloseNow() override {}
};

}  // namespace

std::pair<std::shared_ptr<rtc::DataChannel>, std::shared_ptr<rtc::DataChannel>> MakeChannelPair(
    const std::string& label) {
  auto a = std::make_shared<FakeChannel>(label);
  auto b = std::make_shared<FakeChannel>(label);
  // Each end holds only a weak pointer to the other, so the two do not keep each other alive. The
  // returned pair owns both ends.
  a->Start(b);
  b->Start(a);
  return {a, b};
}

std::shared_ptr<rtc::PeerConnection> MakeFakePeerConnection() {
  return std::make_shared<FakePeerConnection>();
}

}  // namespace tarnix::test
