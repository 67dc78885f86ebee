// A WebRTC data channel (RFC 8831/8832): reliable and ordered, carried on one
// SCTP stream pair of an SctpTransport.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace tarnix::rtc {

class SctpTransport;

// Largest message we accept from a peer; a larger one ends the channel's delivery.
inline constexpr size_t kMaxIncomingMessage = 65535;
// Largest message we send, unless the peer announced a smaller limit.
inline constexpr size_t kMaxOutgoingMessage = 65536;

struct DataChannelMessage {
  bool is_text = false;
  std::vector<uint8_t> data;
};

class DataChannel {
 public:
  enum class State { kConnecting, kOpen, kClosing, kClosed };

  // A channel not yet bound to a transport; it opens (DCEP) once an
  // SctpTransport takes it with AddChannel.
  static std::shared_ptr<DataChannel> Create(std::string label);
  virtual ~DataChannel() = default;

  virtual const std::string& label() const = 0;
  virtual std::optional<uint16_t> stream_id() const = 0;
  virtual State state() const = 0;

  // Queues a message. Fails when the channel is not open or the message is
  // larger than the peer accepts (at most kMaxOutgoingMessage). Empty messages
  // are allowed (sent with the "empty" PPIDs).
  virtual Error Send(std::span<const uint8_t> data) = 0;
  virtual Error SendText(std::string_view text) = 0;

  // Bytes queued by Send and not yet handed to SCTP's network side.
  virtual uint64_t buffered_amount() const = 0;
  virtual void set_buffered_amount_low_threshold(uint64_t bytes) = 0;
  // Fires when buffered_amount crosses from above the threshold to at or below it.
  virtual void OnBufferedAmountLow(std::function<void()> handler) = 0;

  // Fires once when the channel opens; also when registered after it opened.
  virtual void OnOpen(std::function<void()> handler) = 0;
  // Fires once when the channel stops delivering messages, whichever side
  // closed it, and when delivery ends on an error.
  virtual void OnClose(std::function<void()> handler) = 0;
  // Messages are delivered one at a time, in order, from one thread. A
  // handler that blocks holds back delivery and, through SCTP flow control,
  // the peer's sending.
  virtual void OnMessage(std::function<void(DataChannelMessage)> handler) = 0;

  // Graceful close (stream reset); returns once delivery has stopped.
  virtual Error Close() = 0;
  // Starts the close and returns at once.
  virtual void CloseNow() = 0;
};

}  // namespace tarnix::rtc
