/*
 * Carries a data channel over an SCTP stream through SctpChannel. The application calls Send,
 * SendText, Close and the On* setters. The host reaches the channel through Attach, SetStreamId,
 * the Mark* state changes, Deliver and OnDrained. State, handlers and the weak host pointer sit
 * under mu_. Handlers are kept as shared_ptrs to const functions, so they can be copied out and
 * called without the lock, and a handler may call back into the channel. Open and close events go
 * through Announce*, which run on the host's event thread via RunOnEventThread or Post; open and
 * close each fire at most once.
 */
#include "rtc/sctp_channel.h"
#include "utils/log.h"

namespace tarnix::rtc {

std::shared_ptr<DataChannel> DataChannel::Create(std::string label) {
  dcep::OpenMessage params;
  params.label = label;
  // The label is copied into the open message before it is moved into the channel, which is marked
  // local.
  return std::make_shared<SctpChannel>(std::move(label), std::move(params), /*local=*/true);
}

SctpChannel::SctpChannel(std::string label, dcep::OpenMessage params, bool local)
    : label_(std::move(label)), params_(std::move(params)), local_(local) {}

std::optional<uint16_t> SctpChannel::stream_id() const {
  std::lock_guard lock(mu_);
  return stream_id_;
}

DataChannel::State SctpChannel::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

Error SctpChannel::Send(std::span<const uint8_t> data) {
  return SendPayload(false, data);
}

Error SctpChannel::SendText(std::string_view text) {
  return SendPayload(true, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

Error SctpChannel::SendPayload(bool text, std::span<const uint8_t> data) {
  // The host and the limit are read under the lock, and Enqueue runs outside it. The limit is
  // whatever Attach set.
  std::shared_ptr<SctpChannelHost> host;
  size_t limit;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kOpen) return Errorf("data channel \"{}\" is not open", label_);
    host = host_.lock();
    limit = max_message_size_;
  }
  if (!host) return Errorf("data channel \"{}\" is not open", label_);
  if (data.size() > limit) {
    return Errorf("message of {} bytes exceeds the data channel's limit of {} bytes", data.size(),
                  limit);
  }
  // An empty message travels as one zero byte under the "empty" identifiers.
  static constexpr uint8_t kEmptyPayload[1] = {0};
  uint32_t ppid = text ? dcep::kPpidString : dcep::kPpidBinary;
  std::span<const uint8_t> payload = data;
  if (data.empty()) {
    ppid = text ? dcep::kPpidStringEmpty : dcep::kPpidBinaryEmpty;
    payload = kEmptyPayload;
  }
  // The count rises before Enqueue, so a drain reported during Enqueue can't subtract first, and a
  // failed Enqueue undoes it. An empty message counts as 0 bytes even though one byte is sent, and
  // OnDrained ignores a count of 0.
  buffered_.fetch_add(data.size());
  Error err = host->Enqueue(shared_from_this(), ppid, payload, data.size(), /*control=*/false);
  if (err) buffered_.fetch_sub(data.size());
  return err;
}

void SctpChannel::OnBufferedAmountLow(std::function<void()> handler) {
  // The wrapper is built before the lock is taken, so only the swap holds mu_.
  auto h = std::make_shared<const std::function<void()>>(std::move(handler));
  std::lock_guard lock(mu_);
  on_low_ = std::move(h);
}

void SctpChannel::OnOpen(std::function<void()> handler) {
  auto h = std::make_shared<const std::function<void()>>(std::move(handler));
  {
    std::lock_guard lock(mu_);
    on_open_ = h;
    // Without an earlier open, only a later AnnounceOpen will call this handler.
    if (!open_announced_) return;
  }
  // The channel opened before this handler came: it hears of it all the same.
  RunOnEventThread([h] { (*h)(); });
}

void SctpChannel::OnClose(std::function<void()> handler) {
  auto h = std::make_shared<const std::function<void()>>(std::move(handler));
  {
    std::lock_guard lock(mu_);
    on_close_ = h;
    if (!close_announced_) return;
  }
  RunOnEventThread([h] { (*h)(); });
}

void SctpChannel::OnMessage(std::function<void(DataChannelMessage)> handler) {
  auto h = std::make_shared<const std::function<void(DataChannelMessage)>>(std::move(handler));
  std::lock_guard lock(mu_);
  on_message_ = std::move(h);
}

Error SctpChannel::Close() {
  // CloseNow starts the reset. Another thread then waits up to kCloseTimeout for kClosed.
  CloseNow();
  std::shared_ptr<SctpChannelHost> host;
  {
    std::lock_guard lock(mu_);
    host = host_.lock();
  }
  // The event thread is the one that would see the peer's reset: it cannot
  // wait for it.
  if (host && host->OnEventThread()) return {};
  {
    std::unique_lock lock(mu_);
    if (closed_cv_.wait_for(lock, kCloseTimeout, [&] { return state_ == State::kClosed; })) {
      return {};
    }
  }
  LOG_WARN("data channel \"{}\": the peer did not close its side in time", label_);
  // On timeout the channel is closed by force, but the error is still returned.
  MarkClosed();
  return Errorf("closing data channel \"{}\": the peer did not close its side", label_);
}

void SctpChannel::CloseNow() {
  std::shared_ptr<SctpChannelHost> host;
  {
    std::lock_guard lock(mu_);
    // A second Close or CloseNow does nothing.
    if (state_ == State::kClosing || state_ == State::kClosed) return;
    if (state_ == State::kConnecting) {
      // Never opened: nothing to reset on the wire.
      state_ = State::kClosed;
      closed_cv_.notify_all();
    } else {
      state_ = State::kClosing;
      host = host_.lock();
    }
  }
  // A live host resets the stream. A channel closed from kConnecting loads no host and reaches the
  // second branch. An open channel whose host is gone is left in kClosing and reaches MarkClosed.
  if (host) {
    host->ResetStream(shared_from_this());
  } else if (state() == State::kClosed) {
    RunOnEventThread([self = shared_from_this()] { self->AnnounceClose(); });
  } else {
    MarkClosed();
  }
}

bool SctpChannel::Attach(std::weak_ptr<SctpChannelHost> host, size_t max_message_size) {
  std::lock_guard lock(mu_);
  // Only the first Attach counts; later ones return false and leave the host and the limit as they
  // were.
  if (attached_) return false;
  attached_ = true;
  host_ = std::move(host);
  max_message_size_ = max_message_size;
  return true;
}

void SctpChannel::SetStreamId(uint16_t id) {
  std::lock_guard lock(mu_);
  stream_id_ = id;
}

// Succeeds only from kConnecting and announces nothing; AnnounceOpenSoon does that separately.
bool SctpChannel::MarkOpen() {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kConnecting) return false;
    state_ = State::kOpen;
  }
  return true;
}

void SctpChannel::AnnounceOpenSoon() {
  RunOnEventThread([self = shared_from_this()] { self->AnnounceOpen(); });
}

void SctpChannel::MarkClosed() {
  {
    std::lock_guard lock(mu_);
    // Stops only when the close is also announced. Otherwise it sets kClosed, wakes the wait in
    // Close and announces, and AnnounceClose's own flag prevents a second call to the handler.
    if (state_ == State::kClosed && close_announced_) return;
    state_ = State::kClosed;
    closed_cv_.notify_all();
  }
  RunOnEventThread([self = shared_from_this()] { self->AnnounceClose(); });
}

bool SctpChannel::MarkClosing() {
  std::lock_guard lock(mu_);
  if (state_ != State::kOpen) return false;
  state_ = State::kClosing;
  return true;
}

bool SctpChannel::delivering() const {
  std::lock_guard lock(mu_);
  // Messages are still taken while closing, the same rule Deliver uses.
  return state_ == State::kOpen || state_ == State::kClosing;
}

void SctpChannel::MarkAckReceived() {
  std::lock_guard lock(mu_);
  ack_received_ = true;
}

bool SctpChannel::send_ordered() const {
  // params_ is set only in the constructor here, so it is read without the lock. The side that did
  // not open an unordered channel sends unordered from the start.
  if (params_.ordered()) return true;
  std::lock_guard lock(mu_);
  // RFC 8832: the opener sends ordered until the peer has acknowledged.
  return local_ && !ack_received_;
}

void SctpChannel::Deliver(DataChannelMessage message) {
  Handler<void(DataChannelMessage)> handler;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kOpen && state_ != State::kClosing) return;
    handler = on_message_;
  }
  // Called outside the lock, so the handler may Send or Close without deadlocking on mu_.
  if (handler) (*handler)(std::move(message));
}

void SctpChannel::OnDrained(size_t counted) {
  if (counted == 0) return;
  uint64_t before = buffered_.fetch_sub(counted);
  uint64_t after = before - counted;
  uint64_t threshold = low_threshold_.load();
  // Fires only on a downward crossing: with a threshold of 1000, draining 600 of 1500 leaves 900
  // and fires, but draining from 900 to 300 does not.
  if (before > threshold && after <= threshold) {
    // Always posted: this runs inside the transport's send path.
    std::shared_ptr<SctpChannelHost> host;
    {
      std::lock_guard lock(mu_);
      host = host_.lock();
    }
    if (host) host->Post([self = shared_from_this()] { self->AnnounceLow(); });
  }
}

void SctpChannel::AnnounceOpen() {
  Handler<void()> handler;
  {
    std::lock_guard lock(mu_);
    if (open_announced_) return;
    open_announced_ = true;
    handler = on_open_;
  }
  if (handler) (*handler)();
}

void SctpChannel::AnnounceClose() {
  Handler<void()> handler;
  {
    std::lock_guard lock(mu_);
    if (close_announced_) return;
    close_announced_ = true;
    handler = on_close_;
  }
  if (handler) (*handler)();
}

void SctpChannel::AnnounceLow() {
  Handler<void()> handler;
  {
    std::lock_guard lock(mu_);
    handler = on_low_;
  }
  // This has no once flag, so the handler runs again at every crossing.
  if (handler) (*handler)();
}

void SctpChannel::RunOnEventThread(std::function<void()> fn) {
  std::shared_ptr<SctpChannelHost> host;
  {
    std::lock_guard lock(mu_);
    host = host_.lock();
  }
  // Runs inline when there is no live host or when the caller is already on the event thread.
  // Without a host, handlers run on the calling thread.
  if (!host || host->OnEventThread()) {
    fn();
  } else {
    host->Post(std::move(fn));
  }
}

}  // namespace tarnix::rtc
