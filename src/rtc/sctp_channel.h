// The data channel as the SCTP transport sees it. Private to src/rtc.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "rtc/data_channel.h"
#include "rtc/sctp_dcep.h"

namespace tarnix::rtc {

class SctpChannel;

// What a channel needs from the transport that carries it.
class SctpChannelHost {
 public:
  virtual ~SctpChannelHost() = default;
  // Queues one message on the channel's stream, behind everything queued
  // before. `counted` bytes are part of the channel's buffered amount until
  // the message is handed to SCTP. Control messages may be queued before the
  // channel is open.
  virtual Error Enqueue(const std::shared_ptr<SctpChannel>& channel, uint32_t ppid,
                        std::span<const uint8_t> payload, size_t counted, bool control) = 0;
  // Resets the channel's outgoing stream once its queued messages are out.
  virtual void ResetStream(const std::shared_ptr<SctpChannel>& channel) = 0;
  // Runs a task on the transport's event thread, after those posted before.
  virtual void Post(std::function<void()> task) = 0;
  virtual bool OnEventThread() const = 0;
};

class SctpChannel : public DataChannel, public std::enable_shared_from_this<SctpChannel> {
 public:
  // A graceful Close waits this long for the peer to reset its stream in turn.
  static constexpr auto kCloseTimeout = std::chrono::seconds(5);

  SctpChannel(std::string label, dcep::OpenMessage params, bool local);

  // DataChannel
  const std::string& label() const override { return label_; }
  std::optional<uint16_t> stream_id() const override;
  State state() const override;
  Error Send(std::span<const uint8_t> data) override;
  Error SendText(std::string_view text) override;
  uint64_t buffered_amount() const override { return buffered_.load(); }
  void set_buffered_amount_low_threshold(uint64_t bytes) override { low_threshold_.store(bytes); }
  void OnBufferedAmountLow(std::function<void()> handler) override;
  void OnOpen(std::function<void()> handler) override;
  void OnClose(std::function<void()> handler) override;
  void OnMessage(std::function<void(DataChannelMessage)> handler) override;
  Error Close() override;
  void CloseNow() override;

  // Transport side.
  const dcep::OpenMessage& params() const { return params_; }
  bool local() const { return local_; }
  // Binds the channel to a transport; false when it is bound already.
  bool Attach(std::weak_ptr<SctpChannelHost> host, size_t max_message_size);
  void SetStreamId(uint16_t id);
  // kConnecting -> kOpen; false when the channel was closed meanwhile.
  bool MarkOpen();
  // Fires the open event: inline on the event thread, else posted there.
  void AnnounceOpenSoon();
  // Delivery has stopped for good: no message is delivered after this.
  void MarkClosed();
  // kOpen -> kClosing; false in any other state.
  bool MarkClosing();
  bool delivering() const;
  void MarkAckReceived();
  // Whether messages must go out ordered (always before the peer's ACK).
  bool send_ordered() const;
  // Called on the event thread, one message at a time.
  void Deliver(DataChannelMessage message);
  // `counted` bytes of this channel were handed to SCTP.
  void OnDrained(size_t counted);

 private:
  template <typename Fn>
  using Handler = std::shared_ptr<const std::function<Fn>>;

  Error SendPayload(bool text, std::span<const uint8_t> data);
  void AnnounceOpen();
  void AnnounceClose();
  void AnnounceLow();
  // Runs fn on the event thread (inline when already there), or inline when
  // the channel has no transport.
  void RunOnEventThread(std::function<void()> fn);

  const std::string label_;
  const dcep::OpenMessage params_;
  const bool local_;

  mutable std::mutex mu_;
  std::condition_variable closed_cv_;
  State state_ = State::kConnecting;
  std::optional<uint16_t> stream_id_;
  std::weak_ptr<SctpChannelHost> host_;
  bool attached_ = false;
  size_t max_message_size_ = kMaxOutgoingMessage;
  bool ack_received_ = false;
  bool open_announced_ = false;
  bool close_announced_ = false;
  Handler<void()> on_open_;
  Handler<void()> on_close_;
  Handler<void()> on_low_;
  Handler<void(DataChannelMessage)> on_message_;

  std::atomic<uint64_t> buffered_{0};
  std::atomic<uint64_t> low_threshold_{0};
};

}  // namespace tarnix::rtc
