// Two SctpTransports joined in memory: each direction is a PacketTransport
// that delivers on a thread of its own, optionally dropping and reordering
// datagrams, and checks every SCTP packet it carries.
#pragma once

#include <usrsctp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rtc/data_channel.h"
#include "rtc/packet_transport.h"
#include "rtc/sctp_transport.h"

namespace tarnix::rtc::test {

struct LinkOptions {
  double loss = 0;     // probability that a datagram is dropped
  double reorder = 0;  // probability that a datagram is held back behind the next one
  uint32_t seed = 1;
  // Deliver what has queued up as one batch, with the receiver's output
  // held over it, as the ICE transport does with what one read returns.
  bool batch = false;
};

class PacketPipe final : public PacketTransport {
 public:
  explicit PacketPipe(LinkOptions options = {}) : options_(options), rng_(options.seed) {}
  ~PacketPipe() override { Stop(); }

  void Connect(SctpTransport* target) {
    target_ = target;
    thread_ = std::thread([this] { Run(); });
  }

  Error SendPacket(std::span<const uint8_t> packet) override {
    CheckPacket(packet);
    std::lock_guard lock(mu_);
    if (stopped_) return Errorf("link stopped");
    if (IsSackOnly(packet)) sack_only_.fetch_add(1);
    if (cut_ || (options_.loss > 0 && Chance(options_.loss))) return {};
    queue_.emplace_back(packet.begin(), packet.end());
    cv_.notify_one();
    return {};
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // While cut, every datagram is lost.
  void Cut(bool cut) {
    std::lock_guard lock(mu_);
    cut_ = cut;
  }

  size_t packets() const { return packets_.load(); }
  size_t largest_packet() const { return largest_.load(); }
  size_t bad_checksums() const { return bad_checksums_.load(); }
  // Packets whose one chunk is a SACK.
  size_t sack_only_packets() const { return sack_only_.load(); }
  size_t batches() const { return batches_.load(); }

 private:
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  static bool IsSackOnly(std::span<const uint8_t> packet) {
    if (packet.size() < 16 || packet[12] != 3) return false;
    size_t length = (size_t{packet[14]} << 8) | packet[15];
    return 12 + ((length + 3) & ~size_t{3}) == packet.size();
  }

  // Every packet must fit the path MTU and carry a correct CRC32c, checked
  // with usrsctp's own implementation.
  void CheckPacket(std::span<const uint8_t> packet) {
    packets_.fetch_add(1);
    size_t largest = largest_.load();
    while (packet.size() > largest && !largest_.compare_exchange_weak(largest, packet.size())) {
    }
    if (packet.size() < 12) {
      bad_checksums_.fetch_add(1);
      return;
    }
    std::vector<uint8_t> copy(packet.begin(), packet.end());
    uint32_t carried;
    std::memcpy(&carried, copy.data() + 8, 4);
    std::memset(copy.data() + 8, 0, 4);
    if (usrsctp_crc32c(copy.data(), copy.size()) != carried) bad_checksums_.fetch_add(1);
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      if (options_.batch) {
        std::deque<std::vector<uint8_t>> batch;
        batch.swap(queue_);
        lock.unlock();
        batches_.fetch_add(1);
        {
          auto hold = target_->HoldOutput();
          for (const auto& packet : batch) target_->HandlePacket(packet);
        }
        lock.lock();
        continue;
      }
      std::vector<uint8_t> packet = std::move(queue_.front());
      queue_.pop_front();
      if (options_.reorder > 0 && !queue_.empty() && Chance(options_.reorder)) {
        std::swap(packet, queue_.front());
      }
      lock.unlock();
      target_->HandlePacket(packet);
      lock.lock();
    }
  }

  LinkOptions options_;
  std::mt19937 rng_;
  SctpTransport* target_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  bool stopped_ = false;
  bool cut_ = false;
  std::atomic<size_t> packets_{0};
  std::atomic<size_t> largest_{0};
  std::atomic<size_t> bad_checksums_{0};
  std::atomic<size_t> sack_only_{0};
  std::atomic<size_t> batches_{0};
};

// Transport `a` plays the DTLS client, `b` the server.
class SctpPair {
 public:
  explicit SctpPair(LinkOptions options = {}, uint64_t b_max_message_size = 65536)
      : a_to_b_(options),
        b_to_a_(LinkOptions{options.loss, options.reorder, options.seed + 1, options.batch}) {
    a = SctpTransport::Create(&a_to_b_, {.dtls_client = true});
    b = SctpTransport::Create(
        &b_to_a_, {.dtls_client = false, .remote_max_message_size = b_max_message_size});
    a_to_b_.Connect(b.get());
    b_to_a_.Connect(a.get());
  }

  ~SctpPair() {
    a->Close();
    b->Close();
    a_to_b_.Stop();
    b_to_a_.Stop();
  }

  PacketPipe& a_to_b() { return a_to_b_; }
  PacketPipe& b_to_a() { return b_to_a_; }

  std::shared_ptr<SctpTransport> a;
  std::shared_ptr<SctpTransport> b;

 private:
  PacketPipe a_to_b_;
  PacketPipe b_to_a_;
};

// Collects what a channel reports, for waiting on it from the test. The
// handlers own the collected state, so a channel may outlive this object.
class ChannelEvents {
 public:
  explicit ChannelEvents(const std::shared_ptr<DataChannel>& channel) { Attach(channel); }
  ChannelEvents() = default;

  void Attach(const std::shared_ptr<DataChannel>& channel) {
    channel->OnOpen([s = s_] { s->Bump(s->opens); });
    channel->OnClose([s = s_] { s->Bump(s->closes); });
    channel->OnBufferedAmountLow([s = s_] { s->Bump(s->lows); });
    channel->OnMessage([s = s_](DataChannelMessage message) {
      {
        std::unique_lock lock(s->mu);
        s->cv.wait(lock, [&] { return !s->hold; });
        s->messages.push_back(std::move(message));
      }
      s->cv.notify_all();
    });
  }

  // While held, the message handler blocks.
  void Hold(bool hold) {
    {
      std::lock_guard lock(s_->mu);
      s_->hold = hold;
    }
    s_->cv.notify_all();
  }

  bool WaitMessages(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return WaitUntil([n](const State& s) { return s.messages.size() >= n; }, timeout);
  }
  bool WaitOpen() {
    return WaitUntil([](const State& s) { return s.opens > 0; });
  }
  bool WaitClose(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return WaitUntil([](const State& s) { return s.closes > 0; }, timeout);
  }
  bool WaitLows(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return WaitUntil([n](const State& s) { return s.lows >= n; }, timeout);
  }

  std::vector<DataChannelMessage> messages() const {
    std::lock_guard lock(s_->mu);
    return s_->messages;
  }
  size_t message_count() const {
    std::lock_guard lock(s_->mu);
    return s_->messages.size();
  }
  int opens() const { return Read(&State::opens); }
  int closes() const { return Read(&State::closes); }
  int lows() const { return Read(&State::lows); }

 private:
  struct State {
    void Bump(int& counter) {
      {
        std::lock_guard lock(mu);
        ++counter;
      }
      cv.notify_all();
    }
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<DataChannelMessage> messages;
    bool hold = false;
    int opens = 0;
    int closes = 0;
    int lows = 0;
  };

  template <typename Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, timeout, [&] { return pred(*s_); });
  }
  int Read(int State::*field) const {
    std::lock_guard lock(s_->mu);
    return (*s_).*field;
  }

  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// Receives the channels the peer opens.
class RemoteChannels {
 public:
  struct Entry {
    std::shared_ptr<DataChannel> channel;
    std::shared_ptr<ChannelEvents> events;
  };

  explicit RemoteChannels(SctpTransport& transport) {
    transport.OnRemoteChannel([s = s_](std::shared_ptr<DataChannel> channel) {
      auto events = std::make_shared<ChannelEvents>(channel);
      {
        std::lock_guard lock(s->mu);
        s->channels.push_back({channel, events});
      }
      s->cv.notify_all();
    });
  }

  // The n-th channel the peer opened (0-based), once it is there.
  std::optional<Entry> Wait(size_t n = 0,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(s_->mu);
    if (!s_->cv.wait_for(lock, timeout, [&] { return s_->channels.size() > n; })) {
      return std::nullopt;
    }
    return s_->channels[n];
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Entry> channels;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// Deterministic content, so that a shifted or corrupted byte shows.
inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> data(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& byte : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<uint8_t>(x);
  }
  return data;
}

}  // namespace tarnix::rtc::test
