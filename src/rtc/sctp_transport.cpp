#include "rtc/sctp_transport.h"

#include <pthread.h>
#include <usrsctp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "rtc/sctp_channel.h"
#include "rtc/sctp_crc32c.h"
#include "rtc/sctp_dcep.h"
#include "rtc/usrsctp_stack.h"
#include "utils/log.h"
#include "utils/queue.h"
#include "utils/task.h"

namespace tarnix::rtc {
namespace {

// Streams asked for in each direction.
constexpr uint16_t kStreamCount = 1024;
// usrsctp's path MTU under AF_CONN excludes the 12-byte common header.
constexpr size_t kCommonHeaderSize = 12;
// usrsctp's own socket buffers. The receive buffer is what the peer may
// have in flight towards a reader that does not read.
constexpr int kSocketSendBuffer = 1 << 20;
constexpr int kSocketReceiveBuffer = 1 << 20;
// Retransmission timeouts (ms): the defaults start at 3 s and back off to a
// minute, which a data transfer over an already connected ICE pair does not need.
constexpr uint32_t kRtoInitial = 1000;
constexpr uint32_t kRtoMin = 200;
constexpr uint32_t kRtoMax = 10000;
// Datagrams that come before the socket exists wait, but not without bound.
constexpr size_t kMaxEarlyPackets = 256;
// A closing transport gives the peer this long to finish the SCTP shutdown.
constexpr auto kShutdownTimeout = std::chrono::seconds(1);
// ...and its event thread this long to leave a handler it may be stuck in.
constexpr auto kEventThreadExitTimeout = std::chrono::seconds(1);
// A message of this size is one byte too large to be delivered.
constexpr size_t kReadBufferSize = kMaxIncomingMessage + 1;
// Messages read out of usrsctp and not yet delivered: once this much waits,
// reading stops, usrsctp's receive window fills and the peer is held back.
constexpr size_t kInboxBytes = 256 * 1024;
constexpr size_t kInboxMessages = 64;
// An idle event thread looks for what usrsctp queued without calling up.
constexpr auto kIdleRead = std::chrono::milliseconds(100);
// Payload buffers kept for reuse by the send queue.
constexpr size_t kBufferPoolSize = 32;

struct Outgoing {
  std::shared_ptr<SctpChannel> channel;
  uint16_t stream_id = 0;
  uint32_t ppid = 0;
  uint16_t flags = 0;  // SCTP_UNORDERED
  uint16_t pr_policy = 0;
  uint32_t pr_value = 0;
  std::vector<uint8_t> data;
  size_t counted = 0;
};

// One message or notification read out of usrsctp, waiting for delivery.
struct Incoming {
  enum class Kind { kData, kNotification, kOversized };
  Kind kind = Kind::kData;
  uint16_t stream_id = 0;
  uint32_t ppid = 0;
  std::vector<uint8_t> bytes;
};

// Per-stream state of the two stream resets that end a channel.
struct StreamResets {
  bool incoming = false;  // the peer reset its outgoing stream
  bool outgoing = false;  // ours is reset
};

// The packets usrsctp emits on this thread while one call into it runs for
// a transport, held until that call returns so that the lower transport can
// send them together.
struct OutputBatch {
  static constexpr size_t kMaxPackets = 32;
  const void* owner = nullptr;
  std::vector<std::vector<uint8_t>> packets;  // storage reused across batches
  size_t count = 0;
};
thread_local OutputBatch t_output_batch;

std::string_view ToString(SctpTransport::State state) {
  switch (state) {
    case SctpTransport::State::kConnecting:
      return "connecting";
    case SctpTransport::State::kConnected:
      return "connected";
    case SctpTransport::State::kClosed:
      return "closed";
    case SctpTransport::State::kFailed:
      return "failed";
  }
  return "unknown";
}

// An SCTP packet whose only chunk is a SACK or an NR-SACK.
bool IsSackOnly(std::span<const uint8_t> packet) {
  constexpr size_t kCommonHeader = 12;
  constexpr uint8_t kSack = 3, kNrSack = 16;
  if (packet.size() < kCommonHeader + 4) return false;
  const uint8_t type = packet[kCommonHeader];
  const size_t length = (size_t{packet[kCommonHeader + 2]} << 8) | packet[kCommonHeader + 3];
  return (type == kSack || type == kNrSack) && length >= 4 &&
         kCommonHeader + ((length + 3) & ~size_t{3}) == packet.size();
}

// Runs `work` for every request made until it is done: the first requester
// runs it, and a request made meanwhile (from another thread, or from inside
// `work` through a usrsctp callback) makes that runner go round once more.
template <typename Work>
void RunCoalesced(std::atomic<int>& requests, Work work) {
  if (requests.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  int seen = 1;
  for (;;) {
    work();
    int left = requests.fetch_sub(seen, std::memory_order_acq_rel) - seen;
    if (left == 0) return;
    seen = left;
  }
}

class SctpTransportImpl final : public SctpChannelHost,
                                public usrsctp::Endpoint,
                                public std::enable_shared_from_this<SctpTransportImpl> {
 public:
  SctpTransportImpl(PacketTransport* lower, SctpTransport::Config config)
      : lower_(lower), config_(config) {
    max_message_size_ = kMaxOutgoingMessage;
    if (config_.remote_max_message_size != 0) {
      max_message_size_ = std::min<uint64_t>(max_message_size_, config_.remote_max_message_size);
    }
  }

  void StartEventThread() {
    Go([self = shared_from_this()] { self->EventLoop(); });
  }

  // ---- SctpTransport ----

  void HandlePacket(std::span<const uint8_t> packet) {
    // A closing transport still takes packets: they complete the shutdown.
    if (socket_closed_.load(std::memory_order_acquire)) return;
    if (!started_.load(std::memory_order_acquire)) {
      std::lock_guard lock(early_mu_);
      if (!started_.load(std::memory_order_relaxed)) {
        // usrsctp answers a packet for a socket that is not connecting yet
        // with an ABORT: hold it until Start.
        if (early_packets_.size() < kMaxEarlyPackets) {
          early_packets_.emplace_back(packet.begin(), packet.end());
        }
        return;
      }
    }
    BatchScope batch(this);
    usrsctp_conninput(reinterpret_cast<void*>(conn_id_), packet.data(), packet.size(), 0);
  }

  std::unique_ptr<SctpTransport::OutputHold> HoldOutput() {
    if (!started_.load(std::memory_order_acquire) ||
        socket_closed_.load(std::memory_order_acquire)) {
      return nullptr;
    }
    return std::make_unique<HeldOutput>(shared_from_this());
  }

  Error Start(size_t max_packet_size) {
    if (start_called_.exchange(true)) return Errorf("SCTP transport already started");
    if (closing_.load()) return Errorf("SCTP transport is closed");
    stack_ = usrsctp::Stack::Acquire();
    conn_id_ = stack_->Register(weak_from_this());
    usrsctp_register_address(reinterpret_cast<void*>(conn_id_));

    struct socket* sock =
        usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    if (!sock) return Errorf("creating SCTP socket: {}", std::strerror(errno));
    if (Error err = Configure(sock, max_packet_size)) {
      usrsctp_close(sock);
      return err;
    }
    {
      std::unique_lock lock(sock_mu_);
      sock_ = sock;
    }
    usrsctp_set_upcall(sock, &usrsctp::Stack::Upcall, reinterpret_cast<void*>(conn_id_));

    sockaddr_conn local = Address(config_.local_port);
    if (usrsctp_bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      return Errorf("binding SCTP socket: {}", std::strerror(errno));
    }
    BatchScope batch(this);
    // Both ends connect: SCTP resolves the simultaneous open.
    sockaddr_conn remote = Address(config_.remote_port);
    if (usrsctp_connect(sock, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0 &&
        errno != EINPROGRESS) {
      return Errorf("connecting SCTP socket: {}", std::strerror(errno));
    }
    std::lock_guard lock(early_mu_);
    for (const auto& packet : early_packets_) {
      usrsctp_conninput(reinterpret_cast<void*>(conn_id_), packet.data(), packet.size(), 0);
    }
    early_packets_.clear();
    started_.store(true, std::memory_order_release);
    return {};
  }

  void AddChannel(std::shared_ptr<DataChannel> channel) {
    auto ch = std::dynamic_pointer_cast<SctpChannel>(channel);
    if (!ch) {
      LOG_ERROR("SCTP transport: channel \"{}\" was not made by DataChannel::Create",
                channel->label());
      return;
    }
    if (!ch->Attach(weak_from_this(), max_message_size_)) {
      LOG_ERROR("SCTP transport: channel \"{}\" is bound already", ch->label());
      return;
    }
    bool connected = false;
    bool closed = false;
    {
      std::lock_guard lock(mu_);
      if (closing_.load() || ended_) {
        closed = true;
      } else if (connected_.load(std::memory_order_acquire)) {
        connected = true;
      } else {
        pending_.push_back(ch);
      }
    }
    if (closed) ch->MarkClosed();
    if (connected) OpenLocalChannel(ch);
  }

  void OnRemoteChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) {
    std::lock_guard lock(mu_);
    remote_channel_handler_ = std::move(handler);
  }

  void OnStateChange(std::function<void(SctpTransport::State)> handler) {
    std::lock_guard lock(mu_);
    state_handler_ = std::move(handler);
  }

  void Close() {
    if (closing_.exchange(true)) return;
    bool on_event_thread = OnEventThread();
    bool connected;
    {
      std::lock_guard lock(mu_);
      connected = state_ == SctpTransport::State::kConnected;
    }
    if (connected) {
      {
        BatchScope batch(this);
        std::shared_lock lock(sock_mu_);
        if (sock_) usrsctp_shutdown(sock_, SHUT_WR);
      }
      // The event thread sees the shutdown complete; it cannot wait for itself.
      if (!on_event_thread) {
        std::unique_lock lock(mu_);
        state_cv_.wait_for(lock, kShutdownTimeout, [&] {
          return state_ == SctpTransport::State::kClosed || state_ == SctpTransport::State::kFailed;
        });
      }
    }

    struct socket* sock = nullptr;
    {
      // Waits for the drain and the reader to leave the socket.
      std::unique_lock lock(sock_mu_);
      sock = sock_;
      sock_ = nullptr;
      socket_closed_.store(true, std::memory_order_release);
    }
    if (sock) {
      // Whatever the shutdown left is aborted, so that usrsctp holds no
      // association that could call back after this.
      linger abort{1, 0};
      usrsctp_setsockopt(sock, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
      usrsctp_close(sock);
    }
    if (conn_id_ != 0) {
      stack_->Unregister(conn_id_);
      usrsctp_deregister_address(reinterpret_cast<void*>(conn_id_));
    }
    {
      std::unique_lock lock(lower_mu_);
      lower_ = nullptr;
    }
    {
      std::lock_guard lock(queue_mu_);
      queue_.clear();
      queued_per_stream_.clear();
      resets_wanted_.clear();
      has_send_work_.store(false);
    }
    CloseAllChannels();
    SetState(SctpTransport::State::kClosed);
    {
      std::lock_guard lock(ev_mu_);
      ev_stop_ = true;
    }
    ev_cv_.notify_all();
    if (!on_event_thread) ev_exited_.Wait({}, DeadlineIn(kEventThreadExitTimeout));
    stack_.reset();
  }

  // ---- SctpChannelHost ----

  Error Enqueue(const std::shared_ptr<SctpChannel>& channel, uint32_t ppid,
                std::span<const uint8_t> payload, size_t counted, bool control) override {
    std::optional<uint16_t> stream_id = channel->stream_id();
    if (!stream_id) return Errorf("data channel \"{}\" has no stream", channel->label());
    Outgoing out;
    out.channel = channel;
    out.stream_id = *stream_id;
    out.ppid = ppid;
    out.counted = counted;
    if (!control) {
      if (!channel->send_ordered()) out.flags = SCTP_UNORDERED;
      uint8_t type = channel->params().channel_type & ~dcep::kUnorderedBit;
      if (type == dcep::kPartialReliableRexmit) out.pr_policy = SCTP_PR_SCTP_RTX;
      if (type == dcep::kPartialReliableTimed) out.pr_policy = SCTP_PR_SCTP_TTL;
      out.pr_value = channel->params().reliability;
    }
    {
      std::lock_guard lock(queue_mu_);
      if (closing_.load()) return Errorf("SCTP transport is closed");
      // Checked under the queue's lock: a close that follows queues its
      // stream reset behind this message.
      if (!control && channel->state() != DataChannel::State::kOpen) {
        return Errorf("data channel \"{}\" is not open", channel->label());
      }
      if (!buffer_pool_.empty()) {
        out.data = std::move(buffer_pool_.back());
        buffer_pool_.pop_back();
      }
      out.data.assign(payload.begin(), payload.end());
      queue_.push_back(std::move(out));
      ++queued_per_stream_[*stream_id];
      has_send_work_.store(true);
      // While usrsctp's buffer is full, the acknowledgements that free it
      // feed it (OnSocketEvents), on the thread that handles them.
      if (send_blocked_) return {};
    }
    Drain();
    return {};
  }

  void ResetStream(const std::shared_ptr<SctpChannel>& channel) override {
    std::optional<uint16_t> stream_id = channel->stream_id();
    if (!stream_id || closing_.load()) {
      channel->MarkClosed();
      return;
    }
    {
      std::lock_guard lock(queue_mu_);
      resets_wanted_.insert(*stream_id);
      has_send_work_.store(true);
    }
    Drain();
  }

  void Post(std::function<void()> task) override {
    {
      std::lock_guard lock(ev_mu_);
      if (!ev_stop_) {
        tasks_.push_back(std::move(task));
        ev_cv_.notify_one();
        return;
      }
    }
    // The event thread is gone: late events run where they are raised.
    task();
  }

  bool OnEventThread() const override {
    return ev_thread_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

  // ---- usrsctp::Endpoint ----

  void OnPacketOut(uint8_t* data, size_t size) override {
    SetSctpChecksum({data, size});
    OutputBatch& batch = t_output_batch;
    if (batch.owner == this) {
      if (batch.count == batch.packets.size()) batch.packets.emplace_back();
      batch.packets[batch.count++].assign(data, data + size);
      if (batch.count == OutputBatch::kMaxPackets) FlushBatch();
      return;
    }
    std::shared_lock lock(lower_mu_);
    if (lower_) (void)lower_->SendPacket({data, size});
  }

  void OnSocketEvents(struct socket* sock) override {
    int events = usrsctp_get_events(sock);
    if (events < 0) return;
    if (events & (SCTP_EVENT_READ | SCTP_EVENT_ERROR)) RequestRead();
    if ((events & SCTP_EVENT_WRITE) && has_send_work_.load(std::memory_order_relaxed)) Drain();
  }

 private:
  enum class SendResult { kSent, kBlocked, kFailed };

  // Collects the packets usrsctp emits on this thread until the outermost
  // scope ends. Scopes of another transport on the same thread do not batch.
  // Also routes usrsctp's callbacks on this thread straight to the
  // transport while it calls into usrsctp. The outermost scope holds the
  // lower transport until its packets are out: Close waits for them (the
  // last packets of a shutdown, say) instead of dropping them.
  class BatchScope {
   public:
    explicit BatchScope(SctpTransportImpl* transport)
        : transport_(transport), endpoint_(transport->conn_id_, transport) {
      if (t_output_batch.owner == nullptr) {
        t_output_batch.owner = transport;
        lower_lock_ = std::shared_lock(transport->lower_mu_);
      } else {
        transport_ = nullptr;
      }
    }
    ~BatchScope() {
      if (!transport_) return;
      transport_->FlushBatch();
      t_output_batch.owner = nullptr;
    }
    BatchScope(const BatchScope&) = delete;
    BatchScope& operator=(const BatchScope&) = delete;

   private:
    SctpTransportImpl* transport_;
    usrsctp::ScopedEndpoint endpoint_;
    std::shared_lock<std::shared_mutex> lower_lock_;
  };

  class HeldOutput : public SctpTransport::OutputHold {
   public:
    explicit HeldOutput(std::shared_ptr<SctpTransportImpl> transport)
        : transport_(std::move(transport)), scope_(transport_.get()) {}

   private:
    std::shared_ptr<SctpTransportImpl> transport_;
    BatchScope scope_;
  };

  // Called within the outermost BatchScope, which holds lower_mu_.
  // A received batch makes usrsctp acknowledge every second packet; of the
  // packets that hold nothing but an acknowledgement, only the last of a
  // batch goes out: it acknowledges all that the earlier ones did (as the
  // stretch acknowledgements of TCP receive offload do).
  void FlushBatch() {
    OutputBatch& batch = t_output_batch;
    if (batch.count == 0) return;
    size_t last_sack = 0;  // nothing before it is dropped
    for (size_t i = batch.count; i-- > 0;) {
      if (IsSackOnly(batch.packets[i])) {
        last_sack = i;
        break;
      }
    }
    std::span<const uint8_t> packets[OutputBatch::kMaxPackets];
    size_t count = 0;
    for (size_t i = 0; i < batch.count; ++i) {
      if (i < last_sack && IsSackOnly(batch.packets[i])) continue;
      packets[count++] = batch.packets[i];
    }
    if (lower_) (void)lower_->SendPackets({packets, count});
    batch.count = 0;
  }

  sockaddr_conn Address(uint16_t port) const {
    sockaddr_conn addr{};
    addr.sconn_family = AF_CONN;
    addr.sconn_port = htons(port);
    addr.sconn_addr = reinterpret_cast<void*>(conn_id_);
    return addr;
  }

  static Error SetOption(struct socket* sock, int level, int name, const void* value,
                         socklen_t size, const char* what) {
    if (usrsctp_setsockopt(sock, level, name, value, size) != 0) {
      return Errorf("setting SCTP option {}: {}", what, std::strerror(errno));
    }
    return {};
  }

  Error Configure(struct socket* sock, size_t max_packet_size) {
    if (usrsctp_set_non_blocking(sock, 1) != 0) {
      return Errorf("making SCTP socket non-blocking: {}", std::strerror(errno));
    }
    int send_buffer = kSocketSendBuffer;
    int receive_buffer = kSocketReceiveBuffer;
    int on = 1;
    sctp_assoc_value reset{};
    reset.assoc_id = SCTP_FUTURE_ASSOC;
    reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
    sctp_initmsg init{};
    init.sinit_num_ostreams = kStreamCount;
    init.sinit_max_instreams = kStreamCount;
    sctp_paddrparams path{};
    path.spp_assoc_id = SCTP_FUTURE_ASSOC;
    path.spp_flags = SPP_PMTUD_DISABLE;
    path.spp_pathmtu = static_cast<uint32_t>(
        std::max(max_packet_size, SctpTransport::kSafePacketSize) - kCommonHeaderSize);
    // One acknowledgement may stand for a whole received batch (FlushBatch):
    // the window it opens is used whole, not four packets of it at a time.
    sctp_assoc_value burst{};
    burst.assoc_id = SCTP_FUTURE_ASSOC;
    burst.assoc_value = 0;  // no limit
    sctp_rtoinfo rto{};
    rto.srto_assoc_id = SCTP_FUTURE_ASSOC;
    rto.srto_initial = kRtoInitial;
    rto.srto_min = kRtoMin;
    rto.srto_max = kRtoMax;
    struct Option {
      int level;
      int name;
      const void* value;
      socklen_t size;
      const char* what;
    };
    const Option options[] = {
        {SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer), "SO_SNDBUF"},
        {SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer), "SO_RCVBUF"},
        {IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof(on), "SCTP_NODELAY"},
        {IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof(on), "SCTP_RECVRCVINFO"},
        {IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof(reset), "SCTP_ENABLE_STREAM_RESET"},
        {IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof(init), "SCTP_INITMSG"},
        {IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &path, sizeof(path), "SCTP_PEER_ADDR_PARAMS"},
        {IPPROTO_SCTP, SCTP_RTOINFO, &rto, sizeof(rto), "SCTP_RTOINFO"},
        {IPPROTO_SCTP, SCTP_MAX_BURST, &burst, sizeof(burst), "SCTP_MAX_BURST"},
    };
    for (const Option& o : options) {
      if (Error err = SetOption(sock, o.level, o.name, o.value, o.size, o.what)) return err;
    }
    const uint16_t events[] = {SCTP_ASSOC_CHANGE,        SCTP_STREAM_RESET_EVENT,
                               SCTP_STREAM_CHANGE_EVENT, SCTP_SENDER_DRY_EVENT,
                               SCTP_SEND_FAILED_EVENT,   SCTP_SHUTDOWN_EVENT,
                               SCTP_REMOTE_ERROR};
    for (uint16_t type : events) {
      sctp_event event{};
      event.se_assoc_id = SCTP_FUTURE_ASSOC;
      event.se_type = type;
      event.se_on = 1;
      if (Error err =
              SetOption(sock, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof(event), "SCTP_EVENT")) {
        return err;
      }
    }
    return {};
  }

  // ---- sending ----

  // Runs the send queue. Any thread may ask; one at a time runs it, and a
  // request made meanwhile makes the running thread go round once more
  // (usrsctp may call back into here from inside usrsctp_sendv).
  void Drain() {
    RunCoalesced(drain_requests_, [this] {
      BatchScope batch(this);
      DrainOnce();
    });
  }

  void DrainOnce() {
    std::shared_lock sock_lock(sock_mu_);
    if (!sock_ || !connected_.load(std::memory_order_acquire)) return;
    for (;;) {
      Outgoing* front;
      {
        std::lock_guard lock(queue_mu_);
        if (queue_.empty()) break;
        // Only the draining thread removes entries, and pushing to the back
        // of a deque keeps references to the others valid.
        front = &queue_.front();
      }
      SendResult result = SendOne(*front);
      if (result == SendResult::kBlocked) {
        std::lock_guard lock(queue_mu_);
        send_blocked_ = true;
        break;
      }
      Outgoing done;
      {
        std::lock_guard lock(queue_mu_);
        send_blocked_ = false;
        done = std::move(queue_.front());
        queue_.pop_front();
        auto it = queued_per_stream_.find(done.stream_id);
        if (it != queued_per_stream_.end() && --it->second == 0) queued_per_stream_.erase(it);
        has_send_work_.store(!queue_.empty() || !resets_wanted_.empty());
      }
      // A message SCTP refused is gone all the same: its bytes leave the
      // buffered amount either way.
      done.channel->OnDrained(done.counted);
      RecycleBuffer(std::move(done.data));
    }
    IssueResets();
  }

  SendResult SendOne(const Outgoing& out) {
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = out.stream_id;
    spa.sendv_sndinfo.snd_ppid = htonl(out.ppid);
    spa.sendv_sndinfo.snd_flags = out.flags;
    if (out.pr_policy != 0) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = out.pr_policy;
      spa.sendv_prinfo.pr_value = out.pr_value;
    }
    ssize_t sent = usrsctp_sendv(sock_, out.data.data(), out.data.size(), nullptr, 0, &spa,
                                 sizeof(spa), SCTP_SENDV_SPA, 0);
    if (sent >= 0) return SendResult::kSent;
    if (errno == EWOULDBLOCK || errno == EAGAIN) return SendResult::kBlocked;
    LOG_WARN("SCTP send on stream {} ({} bytes) failed: {}", out.stream_id, out.data.size(),
             std::strerror(errno));
    return SendResult::kFailed;
  }

  void RecycleBuffer(std::vector<uint8_t> buffer) {
    if (buffer.capacity() == 0) return;
    std::lock_guard lock(queue_mu_);
    if (buffer_pool_.size() < kBufferPoolSize) buffer_pool_.push_back(std::move(buffer));
  }

  // Resets the outgoing streams of closing channels whose messages are out.
  // Called with sock_mu_ held (shared).
  void IssueResets() {
    std::vector<uint16_t> streams;
    {
      std::lock_guard lock(queue_mu_);
      for (uint16_t id : resets_wanted_) {
        if (!queued_per_stream_.contains(id)) streams.push_back(id);
      }
    }
    if (streams.empty()) return;
    std::vector<uint8_t> buffer(sizeof(sctp_reset_streams) + streams.size() * sizeof(uint16_t));
    auto* request = reinterpret_cast<sctp_reset_streams*>(buffer.data());
    request->srs_assoc_id = SCTP_ALL_ASSOC;
    request->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    request->srs_number_streams = static_cast<uint16_t>(streams.size());
    std::memcpy(request->srs_stream_list, streams.data(), streams.size() * sizeof(uint16_t));
    bool done = usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, request,
                                   static_cast<socklen_t>(buffer.size())) == 0;
    if (!done) {
      // One reset request may be outstanding at a time: try again later.
      if (errno == EAGAIN || errno == EBUSY || errno == EALREADY || errno == EINPROGRESS) return;
      // E.g. the association is shutting down already.
      LOG_INFO("SCTP stream reset not possible: {}", std::strerror(errno));
    }
    std::lock_guard lock(queue_mu_);
    for (uint16_t id : streams) resets_wanted_.erase(id);
    has_send_work_.store(!queue_.empty() || !resets_wanted_.empty());
  }

  // ---- the event thread ----

  // Delivers what was read and runs the posted tasks, one at a time.
  void EventLoop() {
    ev_thread_.store(std::this_thread::get_id());
    pthread_setname_np(pthread_self(), "sctp-events");
    for (;;) {
      std::function<void()> task;
      std::optional<Incoming> incoming;
      bool resume_reading = false;
      {
        std::unique_lock lock(ev_mu_);
        if (!ev_cv_.wait_for(lock, kIdleRead,
                             [&] { return ev_stop_ || !tasks_.empty() || !inbox_.empty(); })) {
          // usrsctp calls up after handling a packet, but from its timers
          // only on errors: what a timer queued waits for this look.
          lock.unlock();
          RequestRead();
          continue;
        }
        if (!tasks_.empty()) {
          task = std::move(tasks_.front());
          tasks_.pop_front();
        } else if (!inbox_.empty()) {
          incoming = std::move(inbox_.front());
          inbox_.pop_front();
          inbox_bytes_ -= incoming->bytes.size();
          if (reading_paused_ && !InboxFull()) {
            reading_paused_ = false;
            resume_reading = true;
          }
        } else {
          break;  // stopping, and nothing is left to deliver
        }
      }
      if (task) task();
      if (incoming) Deliver(std::move(*incoming));
      if (resume_reading) RequestRead();
    }
    ev_exited_.Raise();
  }

  // Called with ev_mu_ held.
  bool InboxFull() const { return inbox_bytes_ >= kInboxBytes || inbox_.size() >= kInboxMessages; }

  void Deliver(Incoming incoming) {
    switch (incoming.kind) {
      case Incoming::Kind::kNotification:
        HandleNotification(incoming.bytes);
        break;
      case Incoming::Kind::kOversized:
        HandleOversized(incoming.stream_id);
        break;
      case Incoming::Kind::kData:
        HandleData(incoming.stream_id, incoming.ppid, std::move(incoming.bytes));
        break;
    }
  }

  // Reads what usrsctp has for us into the inbox. Any thread may ask; one at
  // a time reads (usually the thread whose packet completed a message, so
  // that usrsctp's buffers are freed by the thread that allocated them), and
  // a request made meanwhile makes it go round once more.
  void RequestRead() {
    RunCoalesced(read_requests_, [this] { ReadIntoInbox(); });
  }

  void ReadIntoInbox() {
    if (!rx_) rx_ = std::make_unique_for_overwrite<uint8_t[]>(kReadBufferSize);
    for (;;) {
      {
        std::lock_guard lock(ev_mu_);
        if (InboxFull()) {
          // The event thread reads on once it has made room.
          reading_paused_ = true;
          return;
        }
      }
      sctp_rcvinfo info{};
      socklen_t info_size = sizeof(info);
      unsigned int info_type = 0;
      int flags = 0;
      ssize_t n;
      {
        // Reading may open the receive window: usrsctp then sends a SACK.
        BatchScope batch(this);
        std::shared_lock lock(sock_mu_);
        if (!sock_) return;
        uint8_t* into = rx_.get() + rx_size_;
        size_t room = kReadBufferSize - rx_size_;
        if (room == 0) {
          // Too large already: the rest of the message is read and dropped.
          if (!discard_) discard_ = std::make_unique_for_overwrite<uint8_t[]>(kReadBufferSize);
          into = discard_.get();
          room = kReadBufferSize;
          rx_oversized_ = true;
        }
        n = usrsctp_recvv(sock_, into, room, nullptr, nullptr, &info, &info_size, &info_type,
                          &flags);
      }
      if (n < 0) {
        if (errno != EWOULDBLOCK && errno != EAGAIN) {
          LOG_DEBUG("SCTP receive: {}", std::strerror(errno));
        }
        return;
      }
      if (n == 0 && !(flags & MSG_NOTIFICATION)) return;  // the peer shut down
      if (rx_size_ == 0 && !rx_oversized_) {
        rx_notification_ = (flags & MSG_NOTIFICATION) != 0;
        rx_stream_ = info.rcv_sid;
        rx_ppid_ = ntohl(info.rcv_ppid);
      }
      if (!rx_oversized_) rx_size_ += static_cast<size_t>(n);
      if (!(flags & MSG_EOR)) continue;

      Incoming incoming;
      incoming.stream_id = rx_stream_;
      incoming.ppid = rx_ppid_;
      if (rx_notification_) {
        // A send-failed notification carries the message it could not send
        // and may be cut short here; its header is intact all the same.
        incoming.kind = Incoming::Kind::kNotification;
      } else if (rx_oversized_ || rx_size_ > kMaxIncomingMessage) {
        incoming.kind = Incoming::Kind::kOversized;
      }
      if (incoming.kind != Incoming::Kind::kOversized) {
        incoming.bytes.assign(rx_.get(), rx_.get() + rx_size_);
      }
      rx_size_ = 0;
      rx_oversized_ = false;
      {
        std::lock_guard lock(ev_mu_);
        inbox_bytes_ += incoming.bytes.size();
        inbox_.push_back(std::move(incoming));
      }
      ev_cv_.notify_one();
    }
  }

  void HandleData(uint16_t stream_id, uint32_t ppid, std::vector<uint8_t> data) {
    std::shared_ptr<SctpChannel> channel = FindChannel(stream_id);
    DataChannelMessage message;
    switch (ppid) {
      case dcep::kPpidControl:
        HandleControl(stream_id, channel, data);
        return;
      case dcep::kPpidString:
      case dcep::kPpidBinary:
        message.is_text = ppid == dcep::kPpidString;
        message.data = std::move(data);
        break;
      case dcep::kPpidStringEmpty:
      case dcep::kPpidBinaryEmpty:
        message.is_text = ppid == dcep::kPpidStringEmpty;
        break;
      default:
        LOG_DEBUG("SCTP: dropping a message with PPID {} on stream {}", ppid, stream_id);
        return;
    }
    if (!channel) {
      LOG_DEBUG("SCTP: dropping a message on stream {} without a channel", stream_id);
      return;
    }
    channel->Deliver(std::move(message));
  }

  void HandleControl(uint16_t stream_id, const std::shared_ptr<SctpChannel>& existing,
                     std::span<const uint8_t> data) {
    if (data.empty()) return;
    if (data[0] == dcep::kMessageAck) {
      if (existing) existing->MarkAckReceived();
      return;
    }
    if (data[0] != dcep::kMessageOpen) {
      LOG_DEBUG("SCTP: unknown DCEP message type {} on stream {}", data[0], stream_id);
      return;
    }
    Result<dcep::OpenMessage> open = dcep::ParseOpen(data);
    if (!open) {
      LOG_WARN("SCTP: {}", open.error());
      return;
    }
    if (existing) {
      LOG_WARN("SCTP: DATA_CHANNEL_OPEN for stream {}, which is in use", stream_id);
      return;
    }
    auto channel = std::make_shared<SctpChannel>(open->label, *open, /*local=*/false);
    channel->Attach(weak_from_this(), max_message_size_);
    channel->SetStreamId(stream_id);
    std::function<void(std::shared_ptr<DataChannel>)> handler;
    {
      std::lock_guard lock(mu_);
      channels_[stream_id] = channel;
      handler = remote_channel_handler_;
    }
    (void)Enqueue(channel, dcep::kPpidControl, dcep::EncodeAck(), 0, /*control=*/true);
    channel->MarkOpen();
    LOG_INFO("SCTP: peer opened data channel \"{}\" on stream {}", channel->label(), stream_id);
    // The new-channel event comes first, so that handlers registered in it
    // hear the open event and every message.
    if (handler) handler(channel);
    channel->AnnounceOpenSoon();
  }

  void HandleOversized(uint16_t stream_id) {
    std::shared_ptr<SctpChannel> channel = FindChannel(stream_id);
    LOG_WARN("SCTP: message over {} bytes on stream {}: closing its channel", kMaxIncomingMessage,
             stream_id);
    if (!channel) return;
    channel->MarkClosed();
    ResetStream(channel);
  }

  void HandleNotification(std::span<const uint8_t> data) {
    if (data.size() < sizeof(sctp_notification::sctp_tlv)) return;
    sctp_notification n{};
    std::memcpy(&n, data.data(), std::min(data.size(), sizeof(n)));
    switch (n.sn_header.sn_type) {
      case SCTP_ASSOC_CHANGE:
        OnAssociationChange(n.sn_assoc_change);
        break;
      case SCTP_STREAM_RESET_EVENT:
        OnStreamReset(data);
        break;
      case SCTP_STREAM_CHANGE_EVENT: {
        std::lock_guard lock(mu_);
        in_streams_ = n.sn_strchange_event.strchange_instrms;
        out_streams_ = n.sn_strchange_event.strchange_outstrms;
        break;
      }
      case SCTP_SENDER_DRY_EVENT:
        // Everything sent is acknowledged. Space may have come free without
        // an acknowledgement to say so (an abandoned message, say).
        Drain();
        break;
      case SCTP_SEND_FAILED_EVENT:
        LOG_WARN("SCTP: a message on stream {} could not be sent (error {})",
                 n.sn_send_failed_event.ssfe_info.snd_sid, n.sn_send_failed_event.ssfe_error);
        break;
      case SCTP_SHUTDOWN_EVENT:
        LOG_INFO("SCTP: the peer shuts the association down");
        break;
      case SCTP_REMOTE_ERROR:
        LOG_WARN("SCTP: the peer reports error {}", ntohs(n.sn_remote_error.sre_error));
        break;
      default:
        break;
    }
  }

  void OnAssociationChange(const sctp_assoc_change& change) {
    switch (change.sac_state) {
      case SCTP_COMM_UP: {
        LOG_INFO("SCTP: association up ({} streams out, {} in)", change.sac_outbound_streams,
                 change.sac_inbound_streams);
        std::vector<std::shared_ptr<SctpChannel>> pending;
        {
          // Together with taking the waiting channels: a channel added from
          // now on is opened at once.
          std::lock_guard lock(mu_);
          out_streams_ = change.sac_outbound_streams;
          in_streams_ = change.sac_inbound_streams;
          pending.swap(pending_);
          connected_.store(true, std::memory_order_release);
        }
        SetState(SctpTransport::State::kConnected);
        for (auto& channel : pending) OpenLocalChannel(channel);
        Drain();
        break;
      }
      case SCTP_RESTART:
        LOG_WARN("SCTP: the peer restarted the association");
        break;
      case SCTP_SHUTDOWN_COMP:
        LOG_INFO("SCTP: association shut down");
        EndAssociation();
        SetState(SctpTransport::State::kClosed);
        break;
      case SCTP_COMM_LOST:
      case SCTP_CANT_STR_ASSOC:
        LOG_WARN("SCTP: association lost (state {}, error {})", change.sac_state, change.sac_error);
        EndAssociation();
        SetState(SctpTransport::State::kFailed);
        break;
      default:
        break;
    }
  }

  void OnStreamReset(std::span<const uint8_t> data) {
    sctp_stream_reset_event event{};
    std::memcpy(&event, data.data(), std::min(data.size(), sizeof(event)));
    std::vector<uint16_t> streams((data.size() - std::min(data.size(), sizeof(event))) /
                                  sizeof(uint16_t));
    if (!streams.empty()) {
      std::memcpy(streams.data(), data.data() + sizeof(event), streams.size() * sizeof(uint16_t));
    }
    if (event.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) {
      LOG_WARN("SCTP: stream reset refused by the peer (flags {:#x})", event.strreset_flags);
      return;
    }
    if (streams.empty()) {
      // An empty list stands for every stream.
      std::lock_guard lock(mu_);
      for (const auto& [id, channel] : channels_) streams.push_back(id);
    }
    for (uint16_t id : streams) {
      if (event.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) OnIncomingReset(id);
      if (event.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) OnOutgoingReset(id);
    }
  }

  // The peer has reset its outgoing stream: nothing more arrives on it.
  void OnIncomingReset(uint16_t stream_id) {
    std::shared_ptr<SctpChannel> channel = FindChannel(stream_id);
    {
      std::lock_guard lock(mu_);
      resets_[stream_id].incoming = true;
    }
    if (channel) {
      // Closed by the peer first: close our side in turn.
      if (channel->MarkClosing()) ResetStream(channel);
      channel->MarkClosed();
    }
    ReleaseStreamIfDone(stream_id);
  }

  void OnOutgoingReset(uint16_t stream_id) {
    {
      std::lock_guard lock(mu_);
      resets_[stream_id].outgoing = true;
    }
    ReleaseStreamIfDone(stream_id);
  }

  void ReleaseStreamIfDone(uint16_t stream_id) {
    std::lock_guard lock(mu_);
    auto it = resets_.find(stream_id);
    if (it == resets_.end() || !it->second.incoming || !it->second.outgoing) return;
    resets_.erase(it);
    channels_.erase(stream_id);
  }

  // ---- channels ----

  std::shared_ptr<SctpChannel> FindChannel(uint16_t stream_id) {
    std::lock_guard lock(mu_);
    auto it = channels_.find(stream_id);
    return it == channels_.end() ? nullptr : it->second;
  }

  // Called with mu_ held.
  std::optional<uint16_t> AllocateStreamId() {
    uint32_t limit = std::min(out_streams_, in_streams_);
    for (uint32_t id = config_.dtls_client ? 0 : 1; id < limit; id += 2) {
      if (!channels_.contains(static_cast<uint16_t>(id))) return static_cast<uint16_t>(id);
    }
    return std::nullopt;
  }

  void OpenLocalChannel(const std::shared_ptr<SctpChannel>& channel) {
    // Closed while it waited for the association: it never reaches the wire.
    if (channel->state() == DataChannel::State::kClosed) return;
    std::optional<uint16_t> stream_id;
    {
      std::lock_guard lock(mu_);
      stream_id = AllocateStreamId();
      if (stream_id) channels_[*stream_id] = channel;
    }
    if (!stream_id) {
      LOG_ERROR("SCTP: no stream left for data channel \"{}\"", channel->label());
      channel->MarkClosed();
      return;
    }
    channel->SetStreamId(*stream_id);
    (void)Enqueue(channel, dcep::kPpidControl, dcep::EncodeOpen(channel->params()), 0,
                  /*control=*/true);
    // The OPEN is queued ahead of anything the channel sends from now on.
    if (channel->MarkOpen()) {
      channel->AnnounceOpenSoon();
    } else {
      // Closed while it was waiting for the association.
      ResetStream(channel);
    }
  }

  // No channel opens on this transport any more; those there are close.
  void EndAssociation() {
    {
      std::lock_guard lock(mu_);
      connected_.store(false);
      ended_ = true;
    }
    CloseAllChannels();
  }

  void CloseAllChannels() {
    std::vector<std::shared_ptr<SctpChannel>> channels;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, channel] : channels_) channels.push_back(channel);
      for (auto& channel : pending_) channels.push_back(channel);
      channels_.clear();
      pending_.clear();
      resets_.clear();
    }
    for (auto& channel : channels) channel->MarkClosed();
  }

  void SetState(SctpTransport::State state) {
    std::function<void(SctpTransport::State)> handler;
    {
      std::lock_guard lock(mu_);
      if (state_ == state) return;
      // A failed association stays failed when the transport is closed.
      if (state_ == SctpTransport::State::kFailed && state == SctpTransport::State::kClosed) {
        return;
      }
      state_ = state;
      handler = state_handler_;
      state_cv_.notify_all();
    }
    LOG_INFO("SCTP transport state: {}", ToString(state));
    if (!handler) return;
    if (OnEventThread()) {
      handler(state);
    } else {
      Post([handler, state] { handler(state); });
    }
  }

  // Lower transport; null once closed. Readers hold lower_mu_ shared while
  // sending so that Close can wait for them.
  PacketTransport* lower_;
  std::shared_mutex lower_mu_;
  const SctpTransport::Config config_;
  size_t max_message_size_;

  std::shared_ptr<usrsctp::Stack> stack_;
  uintptr_t conn_id_ = 0;
  std::atomic<bool> start_called_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> socket_closed_{false};
  std::atomic<bool> connected_{false};

  // The socket; null once closed. Users hold sock_mu_ shared.
  struct socket* sock_ = nullptr;
  std::shared_mutex sock_mu_;

  std::mutex early_mu_;
  std::vector<std::vector<uint8_t>> early_packets_;

  // Association and channel state.
  std::mutex mu_;
  std::condition_variable state_cv_;
  SctpTransport::State state_ = SctpTransport::State::kConnecting;
  bool ended_ = false;  // the association came and went
  uint32_t out_streams_ = 0;
  uint32_t in_streams_ = 0;
  std::map<uint16_t, std::shared_ptr<SctpChannel>> channels_;
  std::vector<std::shared_ptr<SctpChannel>> pending_;
  std::unordered_map<uint16_t, StreamResets> resets_;
  std::function<void(std::shared_ptr<DataChannel>)> remote_channel_handler_;
  std::function<void(SctpTransport::State)> state_handler_;

  // The send queue.
  std::mutex queue_mu_;
  std::deque<Outgoing> queue_;
  std::unordered_map<uint16_t, size_t> queued_per_stream_;
  std::set<uint16_t> resets_wanted_;
  std::vector<std::vector<uint8_t>> buffer_pool_;
  std::atomic<bool> has_send_work_{false};
  bool send_blocked_ = false;  // the front message did not fit; guarded by queue_mu_
  std::atomic<int> drain_requests_{0};

  // The event thread: posted tasks, and the inbox of what was read.
  std::mutex ev_mu_;
  std::condition_variable ev_cv_;
  std::deque<std::function<void()>> tasks_;
  std::deque<Incoming> inbox_;
  size_t inbox_bytes_ = 0;
  bool reading_paused_ = false;
  bool ev_stop_ = false;
  std::atomic<std::thread::id> ev_thread_{};
  OneShot ev_exited_;

  // Read state, used by the one thread that reads at a time (RequestRead).
  std::atomic<int> read_requests_{0};
  std::unique_ptr<uint8_t[]> rx_;
  std::unique_ptr<uint8_t[]> discard_;
  size_t rx_size_ = 0;
  bool rx_oversized_ = false;
  bool rx_notification_ = false;
  uint16_t rx_stream_ = 0;
  uint32_t rx_ppid_ = 0;
};

// What the owner holds: closing the transport when it lets go. Callbacks and
// channels hold the implementation, never this.
class SctpTransportHandle final : public SctpTransport {
 public:
  explicit SctpTransportHandle(std::shared_ptr<SctpTransportImpl> impl) : impl_(std::move(impl)) {}
  ~SctpTransportHandle() override { impl_->Close(); }

  void HandlePacket(std::span<const uint8_t> packet) override { impl_->HandlePacket(packet); }
  std::unique_ptr<OutputHold> HoldOutput() override { return impl_->HoldOutput(); }
  Error Start(size_t max_packet_size) override { return impl_->Start(max_packet_size); }
  void AddChannel(std::shared_ptr<DataChannel> channel) override {
    impl_->AddChannel(std::move(channel));
  }
  void OnRemoteChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) override {
    impl_->OnRemoteChannel(std::move(handler));
  }
  void OnStateChange(std::function<void(State)> handler) override {
    impl_->OnStateChange(std::move(handler));
  }
  void Close() override { impl_->Close(); }

 private:
  std::shared_ptr<SctpTransportImpl> impl_;
};

}  // namespace

std::shared_ptr<SctpTransport> SctpTransport::Create(PacketTransport* lower, Config config) {
  auto impl = std::make_shared<SctpTransportImpl>(lower, config);
  impl->StartEventThread();
  return std::make_shared<SctpTransportHandle>(std::move(impl));
}

}  // namespace tarnix::rtc
