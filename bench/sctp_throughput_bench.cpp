// Throughput of one data channel over the SCTP transport, beside a raw TCP
// loopback copy of the same bytes measured in the same run.
//
// The sender paces itself like the file sender: it sends 65,042-byte
// messages while the buffered amount is below 1,048,576 bytes and otherwise
// waits for the buffered-amount-low event (threshold 983,576), checking the
// amount before it waits.
//
//   sctp_throughput_bench [--mib N] [--rounds R] [--link udp|mem|both] [--no-tcp]
//
// udp: two processes, each transport on a UDP socket on 127.0.0.1, reading
//      one datagram per syscall as the ICE transport does; measured twice:
//      sending one datagram per syscall, and sending the packets SCTP hands
//      over together with one sendmmsg;
// mem: both transports in this process, joined in memory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/data_channel.h"
#include "rtc/packet_transport.h"
#include "rtc/sctp_transport.h"
#include "utils/log.h"
#include "utils/queue.h"

namespace {

using tarnix::BoundedQueue;
using tarnix::Error;
using tarnix::WaitStatus;
using tarnix::rtc::DataChannel;
using tarnix::rtc::DataChannelMessage;
using tarnix::rtc::PacketTransport;
using tarnix::rtc::SctpTransport;

constexpr size_t kMessageSize = 65042;
constexpr uint64_t kSendLimit = 1048576;
constexpr uint64_t kLowThreshold = 983576;

// CLOCK_MONOTONIC is shared by all processes on the machine, so times taken in different children
// can be subtracted.
double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double CpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

// What each side reports.
struct SideResult {
  // A nonzero start marks the sender's report. RunSctpUdp and RunTcp use it to tell the two
  // reports apart.
  double start = 0;  // sender: first message; receiver: unused
  double end = 0;    // receiver: last byte
  double cpu = 0;
  uint64_t packets = 0;
  uint64_t bytes = 0;
  // An int rather than a bool, since the struct crosses the pipe as raw bytes.
  int ok = 0;
};

struct Measurement {
  std::string name;
  double seconds = 0;
  double sender_cpu = 0;
  double receiver_cpu = 0;
  uint64_t packets = 0;
  uint64_t bytes = 0;
  bool ok = false;
  // When true, receiver_cpu stays 0 and Print shows one combined figure.
  bool one_process = false;  // sender_cpu covers both ends
};

void WriteAll(int fd, const void* data, size_t size) {
  auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    // _exit rather than exit, so a forked child does not run the parent's cleanup.
    if (n <= 0) _exit(3);
    p += n;
    size -= static_cast<size_t>(n);
  }
}

bool ReadAll(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Runs fn in a child process and returns its pid; the child's SideResult
// goes to `result_fd`.
pid_t Spawn(int result_fd, std::function<SideResult()> fn) {
  // The child shares the parent's memory image, so `fn` can capture locals by reference. _exit
  // ends it without running destructors or atexit handlers copied from the parent.
  pid_t pid = fork();
  if (pid == 0) {
    SideResult result = fn();
    // The SideResult goes out as raw bytes, readable only by this same binary. It is much smaller
    // than PIPE_BUF, so two children writing to one pipe cannot interleave, though either may come
    // first.
    WriteAll(result_fd, &result, sizeof(result));
    _exit(0);
  }
  return pid;
}

// ---- the sending and receiving ends of one channel ----

// Sends `total` bytes with the file sender's pacing, then waits for the
// receiver's one-byte acknowledgement.
bool SendPaced(DataChannel& channel, uint64_t total, double& start) {
  // Both queues hold one token. TryPush drops a second event while one is pending, so repeated
  // events collapse into one.
  BoundedQueue<int> low(1);
  std::stop_source never;
  BoundedQueue<int> done(1);
  channel.set_buffered_amount_low_threshold(kLowThreshold);
  channel.OnBufferedAmountLow([&] { low.TryPush(0); });
  // The only message the sender receives is the receiver's 1-byte acknowledgement.
  channel.OnMessage([&](DataChannelMessage) { done.TryPush(0); });
  std::vector<uint8_t> block(kMessageSize, 0x5A);
  start = Now();
  for (uint64_t sent = 0; sent < total;) {
    // After a token is popped, one message is sent without checking the amount again.
    if (channel.buffered_amount() >= kSendLimit) {
      int token;
      if (low.Pop(token, never.get_token(), tarnix::DeadlineIn(std::chrono::seconds(30))) !=
          WaitStatus::kReady) {
        std::fprintf(stderr, "sender: no buffered-amount-low event for 30 s\n");
        return false;
      }
    }
    size_t size = static_cast<size_t>(std::min<uint64_t>(kMessageSize, total - sent));
    if (Error err = channel.Send({block.data(), size})) {
      std::fprintf(stderr, "sender: %s\n", err.message().c_str());
      return false;
    }
    sent += size;
  }
  int token;
  // true only once the acknowledgement arrives within 60 s, which means every byte was counted.
  return done.Pop(token, never.get_token(), tarnix::DeadlineIn(std::chrono::seconds(60))) ==
         WaitStatus::kReady;
}

// Counts what arrives on the peer's channel; acknowledges the last byte.
class Receiver {
 public:
  // Receives a channel opened by the peer, counts its bytes and acknowledges once they reach
  // total.
  explicit Receiver(uint64_t total) : total_(total) {}

  void Attach(SctpTransport& transport) {
    // Attach must come before packets are delivered, otherwise the peer's channel could arrive
    // with no handler set.
    transport.OnRemoteChannel([this](std::shared_ptr<DataChannel> channel) {
      channel_ = channel;
      channel->OnMessage([this](DataChannelMessage message) {
        received_ += message.data.size();
        // finished_ makes the end time and the 1-byte acknowledgement happen once, even if more
        // bytes arrive.
        if (received_ >= total_ && !finished_) {
          finished_ = true;
          end_ = Now();
          (void)channel_->Send(std::vector<uint8_t>{1});
          std::lock_guard lock(mu_);
          // done_ is set under mu_, so a caller whose Wait returns true also sees end_ and
          // received_.
          done_ = true;
          cv_.notify_all();
        }
      });
    });
  }

  bool Wait(std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    // Returns false if the timeout passes first.
    return cv_.wait_for(lock, timeout, [&] { return done_; });
  }
  double end() const { return end_; }
  uint64_t received() const { return received_; }

 private:
  const uint64_t total_;
  std::shared_ptr<DataChannel> channel_;
  uint64_t received_ = 0;
  bool finished_ = false;
  double end_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// ---- UDP: one socket per side on 127.0.0.1 ----

class UdpLink final : public PacketTransport {
 public:
  // Each link wraps one connected UDP socket. batch_sends selects sendmmsg in SendPackets.
  UdpLink(int fd, bool batch_sends) : fd_(fd), batch_sends_(batch_sends) {}
  ~UdpLink() override { Stop(); }

  Error SendPacket(std::span<const uint8_t> packet) override {
    // A packet is counted before it is sent, so failed sends are counted too.
    packets_.fetch_add(1, std::memory_order_relaxed);
    if (send(fd_, packet.data(), packet.size(), 0) < 0) {
      return tarnix::Errorf("send: {}", std::strerror(errno));
    }
    return {};
  }

  // One system call for the whole burst.
  Error SendPackets(std::span<const std::span<const uint8_t>> packets) override {
    // Without batching, the base-class SendPackets handles the burst.
    if (!batch_sends_) return PacketTransport::SendPackets(packets);
    packets_.fetch_add(packets.size(), std::memory_order_relaxed);
    mmsghdr messages[64];
    iovec iov[64];
    size_t done = 0;
    while (done < packets.size()) {
      // Bursts go out in chunks of up to 64: 150 packets take calls of 64, 64 and 22. A short
      // count from sendmmsg resumes from the first unsent packet.
      size_t n = std::min<size_t>(64, packets.size() - done);
      for (size_t i = 0; i < n; ++i) {
        iov[i] = {const_cast<uint8_t*>(packets[done + i].data()), packets[done + i].size()};
        messages[i] = {};
        // No msg_name is set because the socket is connected.
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      int sent = sendmmsg(fd_, messages, static_cast<unsigned>(n), 0);
      if (sent <= 0) return tarnix::Errorf("sendmmsg: {}", std::strerror(errno));
      done += static_cast<size_t>(sent);
    }
    return {};
  }

  void Run(SctpTransport* target) {
    // Blocking reads, one datagram per call; the timeout only serves Stop.
    timeval timeout{0, 100000};
    // SO_RCVTIMEO makes recv return every 100 ms, so the loop sees stop_ and Stop can join.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    thread_ = std::thread([this, target] {
      pthread_setname_np(pthread_self(), "udp-receive");
      std::vector<uint8_t> buffer(2048);
      while (!stop_.load()) {
        // Timeouts and errors give n <= 0 and are skipped.
        ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
        if (n > 0) target->HandlePacket({buffer.data(), static_cast<size_t>(n)});
      }
    });
  }

  // Must be called before `target` is destroyed, because the thread calls HandlePacket on it.
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  uint64_t packets() const { return packets_.load(); }

 private:
  int fd_;
  bool batch_sends_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> packets_{0};
};

int UdpSocket(sockaddr_in& bound) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // Asks for 4 MiB (4 << 20) send and receive buffers. The kernel may adjust the size it actually
  // uses.
  int buffer = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose. getsockname writes the chosen address into `bound` so the other
  // socket can connect to it.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t size = sizeof(bound);
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
  return fd;
}

Measurement RunSctpUdp(uint64_t total, bool batch_sends) {
  sockaddr_in addr_a{}, addr_b{};
  int fd_a = UdpSocket(addr_a);
  int fd_b = UdpSocket(addr_b);
  // On UDP, connect sets the only peer, so send needs no address and recv takes datagrams only
  // from the other socket.
  connect(fd_a, reinterpret_cast<sockaddr*>(&addr_b), sizeof(addr_b));
  connect(fd_b, reinterpret_cast<sockaddr*>(&addr_a), sizeof(addr_a));
  int results[2];
  if (pipe(results) != 0) std::abort();

  // Sockets and pipe are made before the forks. Each child closes the other side's socket, and the
  // parent closes both after forking.
  pid_t receiver = Spawn(results[1], [&] {
    close(fd_a);
    SideResult result;
    UdpLink link(fd_b, batch_sends);
    // The receiver is the DTLS server and the sender the DTLS client.
    auto transport = SctpTransport::Create(&link, {.dtls_client = false});
    Receiver rx(total);
    rx.Attach(*transport);
    link.Run(transport.get());
    double cpu0 = CpuSeconds();
    // Start returns an error that is false on success. The receiver then waits up to 600 s for the
    // last byte.
    if (!transport->Start() && rx.Wait(std::chrono::seconds(600))) {
      result.ok = 1;
      result.end = rx.end();
    }
    result.cpu = CpuSeconds() - cpu0;
    result.bytes = rx.received();
    result.packets = link.packets();
    // The pause gives the acknowledgement time to go out before Close.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    transport->Close();
    // The link is stopped explicitly before the transport, declared after it, is destroyed.
    // Otherwise the receive thread could still call into it.
    link.Stop();
    return result;
  });
  pid_t sender = Spawn(results[1], [&] {
    close(fd_b);
    SideResult result;
    UdpLink link(fd_a, batch_sends);
    auto transport = SctpTransport::Create(&link, {.dtls_client = true});
    auto channel = DataChannel::Create("data");
    BoundedQueue<int> open(1);
    // The open handler is set before AddChannel and Start, so the event cannot fire before it
    // exists.
    channel->OnOpen([&] { open.TryPush(0); });
    transport->AddChannel(channel);
    link.Run(transport.get());
    double cpu0 = CpuSeconds();
    int token;
    std::stop_source never;
    if (!transport->Start() &&
        open.Pop(token, never.get_token(), tarnix::DeadlineIn(std::chrono::seconds(10))) ==
            WaitStatus::kReady) {
      // The clock starts in SendPaced once the channel is open, so setup and handshake are left
      // out.
      result.ok = SendPaced(*channel, total, result.start) ? 1 : 0;
    }
    result.cpu = CpuSeconds() - cpu0;
    result.packets = link.packets();
    transport->Close();
    link.Stop();
    return result;
  });
  close(fd_a);
  close(fd_b);
  // Closing the parent's write end means ReadAll sees EOF if a child dies before reporting.
  close(results[1]);
  SideResult first, second;
  bool got =
      ReadAll(results[0], &first, sizeof(first)) && ReadAll(results[0], &second, sizeof(second));
  close(results[0]);
  waitpid(receiver, nullptr, 0);
  waitpid(sender, nullptr, 0);
  Measurement m{batch_sends ? "SCTP, UDP (sendmmsg), 2 processes"
                            : "SCTP, UDP loopback, 2 processes"};
  if (!got) return m;
  // The sender reports a start time; the receiver does not.
  const SideResult& tx = first.start != 0 ? first : second;
  const SideResult& rx = first.start != 0 ? second : first;
  m.ok = tx.ok && rx.ok && rx.bytes == total;
  // The time runs from the sender's first message to the receiver's last byte, taken in two
  // processes on the same monotonic clock.
  m.seconds = rx.end - tx.start;
  m.sender_cpu = tx.cpu;
  m.receiver_cpu = rx.cpu;
  // The packet count adds what both sides sent, data and acknowledgements alike.
  m.packets = tx.packets + rx.packets;
  m.bytes = rx.bytes;
  return m;
}

// ---- in memory: both ends in this process ----

class MemoryLink final : public PacketTransport {
 public:
  // Delivers packets from one transport to another through a queue and a delivery thread.
  ~MemoryLink() override { Stop(); }

  Error SendPacket(std::span<const uint8_t> packet) override {
    packets_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    // Beyond 4096 queued packets, a send fails and the packet is dropped.
    if (queue_.size() >= 4096) return tarnix::Errorf("link full");
    queue_.emplace_back(packet.begin(), packet.end());
    cv_.notify_one();
    return {};
  }

  void Run(SctpTransport* target) {
    thread_ = std::thread([this, target] {
      std::unique_lock lock(mu_);
      for (;;) {
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        // On stop, packets still queued are discarded.
        if (stop_) return;
        // The whole queue is swapped out and delivered with the lock released, so senders are not
        // blocked while HandlePacket runs.
        std::deque<std::vector<uint8_t>> batch;
        batch.swap(queue_);
        lock.unlock();
        for (auto& packet : batch) target->HandlePacket(packet);
        lock.lock();
      }
    });
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  uint64_t packets() const { return packets_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  bool stop_ = false;
  std::thread thread_;
  std::atomic<uint64_t> packets_{0};
};

// Both transports in one (child) process: the receiver's CPU time is
// included in the sender's.
SideResult SctpMemoryChild(uint64_t total) {
  SideResult m;
  MemoryLink a_to_b, b_to_a;
  auto a = SctpTransport::Create(&a_to_b, {.dtls_client = true});
  auto b = SctpTransport::Create(&b_to_a, {.dtls_client = false});
  Receiver rx(total);
  rx.Attach(*b);
  // a_to_b carries what a sends into b, and b_to_a the reverse, so each transport sends on its own
  // link.
  a_to_b.Run(b.get());
  b_to_a.Run(a.get());
  auto channel = DataChannel::Create("data");
  BoundedQueue<int> open(1);
  channel->OnOpen([&] { open.TryPush(0); });
  a->AddChannel(channel);
  // getrusage counts the whole process, so this CPU figure covers both transports and every
  // delivery thread.
  double cpu0 = CpuSeconds();
  int token;
  std::stop_source never;
  double start = 0;
  // The chain stops at the first step that fails, so m.ok stays 0 and the times stay 0.
  if (!a->Start() && !b->Start() &&
      open.Pop(token, never.get_token(), tarnix::DeadlineIn(std::chrono::seconds(10))) ==
          WaitStatus::kReady &&
      SendPaced(*channel, total, start) && rx.Wait(std::chrono::seconds(10))) {
    m.ok = rx.received() == total;
    m.start = start;
    m.end = rx.end();
  }
  m.cpu = CpuSeconds() - cpu0;
  m.packets = a_to_b.packets() + b_to_a.packets();
  m.bytes = rx.received();
  // The transports close before the links stop, while packets can still be delivered.
  a->Close();
  b->Close();
  a_to_b.Stop();
  b_to_a.Stop();
  return m;
}

Measurement RunSctpMemory(uint64_t total) {
  int results[2];
  if (pipe(results) != 0) std::abort();
  // The measurement runs in a child, so only its work is counted in its CPU time.
  pid_t child = Spawn(results[1], [&] { return SctpMemoryChild(total); });
  close(results[1]);
  SideResult r;
  bool got = ReadAll(results[0], &r, sizeof(r));
  close(results[0]);
  waitpid(child, nullptr, 0);
  Measurement m{"SCTP, in memory, 1 process"};
  m.one_process = true;
  if (!got) return m;
  m.ok = r.ok;
  // start and end both come from the child's clock.
  m.seconds = r.end - r.start;
  m.sender_cpu = r.cpu;
  m.packets = r.packets;
  m.bytes = r.bytes;
  return m;
}

// ---- raw TCP copy over loopback ----

Measurement RunTcp(uint64_t total) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t size = sizeof(addr);
  // getsockname fills in the port chosen for the listener, which the sender child connects to.
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size);
  listen(listener, 1);
  int results[2];
  if (pipe(results) != 0) std::abort();
  // Both children inherit the listener. Only the receiver accepts, and the parent closes its copy
  // after forking.
  pid_t receiver = Spawn(results[1], [&] {
    SideResult result;
    int fd = accept(listener, nullptr, nullptr);
    double cpu0 = CpuSeconds();
    std::vector<uint8_t> buffer(kMessageSize);
    while (result.bytes < total) {
      ssize_t n = read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      result.bytes += static_cast<uint64_t>(n);
    }
    // end is taken once all bytes are read, or at EOF.
    result.end = Now();
    result.cpu = CpuSeconds() - cpu0;
    result.ok = result.bytes == total;
    close(fd);
    return result;
  });
  pid_t sender = Spawn(results[1], [&] {
    SideResult result;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // If connect fails, the report has start 0 and ok 0.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return result;
    double cpu0 = CpuSeconds();
    std::vector<uint8_t> block(kMessageSize, 0x5A);
    // Now() is nonzero here, which marks this report as the sender's.
    result.start = Now();
    uint64_t sent = 0;
    while (sent < total) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kMessageSize, total - sent));
      WriteAll(fd, block.data(), n);
      sent += n;
    }
    result.cpu = CpuSeconds() - cpu0;
    // The sender's ok means only that every byte was written. The receiver's ok and byte count
    // confirm arrival.
    result.ok = 1;
    close(fd);
    return result;
  });
  close(listener);
  close(results[1]);
  SideResult first, second;
  bool got =
      ReadAll(results[0], &first, sizeof(first)) && ReadAll(results[0], &second, sizeof(second));
  close(results[0]);
  waitpid(receiver, nullptr, 0);
  waitpid(sender, nullptr, 0);
  Measurement m{"TCP, loopback, 2 processes"};
  if (!got) return m;
  const SideResult& tx = first.start != 0 ? first : second;
  const SideResult& rx = first.start != 0 ? second : first;
  m.ok = tx.ok && rx.ok;
  m.seconds = rx.end - tx.start;
  m.sender_cpu = tx.cpu;
  m.receiver_cpu = rx.cpu;
  m.bytes = rx.bytes;
  return m;
}

void Print(const Measurement& m, double tcp_rate) {
  // A failed or zero-length measurement prints a rate of 0. Otherwise, 536,870,912 bytes in 2.0 s
  // gives 268.4 MB/s.
  double rate = m.ok && m.seconds > 0 ? m.bytes / m.seconds / 1e6 : 0;
  std::printf("%-34s %9.1f MB/s", m.name.c_str(), rate);
  // The TCP ratio is printed only when both rates are nonzero, which leaves it out of the TCP line
  // itself.
  if (tcp_rate > 0 && rate > 0) std::printf("  (%5.3f x TCP)", rate / tcp_rate);
  if (m.one_process) {
    std::printf("  cpu s: both ends %.2f", m.sender_cpu);
  } else {
    std::printf("  cpu s: sender %.2f receiver %.2f", m.sender_cpu, m.receiver_cpu);
  }
  // The TCP measurement counts no packets, so its line has no per-packet figure.
  if (m.packets > 0) {
    std::printf("  packets %llu, %.2f us cpu/packet", static_cast<unsigned long long>(m.packets),
                (m.sender_cpu + m.receiver_cpu) * 1e6 / static_cast<double>(m.packets));
  }
  if (!m.ok) std::printf("  FAILED");
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 512;
  int rounds = 1;
  std::string link = "udp";
  bool tcp = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--mib" && i + 1 < argc) {
      mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--link" && i + 1 < argc) {
      link = argv[++i];
    } else if (arg == "--no-tcp") {
      tcp = false;
    } else {
      std::fprintf(stderr, "usage: %s [--mib N] [--rounds R] [--link udp|mem|both] [--no-tcp]\n",
                   argv[0]);
      return 2;
    }
  }
  spdlog::set_level(spdlog::level::warn);
  // mib << 20 converts MiB to bytes: the default 512 gives 536,870,912.
  uint64_t total = mib << 20;
  std::printf("%llu MiB in %zu-byte messages, send limit %llu, low threshold %llu\n",
              static_cast<unsigned long long>(mib), kMessageSize,
              static_cast<unsigned long long>(kSendLimit),
              static_cast<unsigned long long>(kLowThreshold));
  bool ok = true;
  for (int round = 0; round < rounds; ++round) {
    // Side by side: the ratio to TCP is what compares across runs.
    double tcp_rate = 0;
    if (tcp) {
      Measurement m = RunTcp(total);
      // A failed TCP run leaves tcp_rate at 0, so the SCTP lines that follow print no ratio.
      tcp_rate = m.ok ? m.bytes / m.seconds / 1e6 : 0;
      Print(m, 0);
      ok = ok && m.ok;
    }
    if (link == "udp" || link == "both") {
      // Each round measures UDP twice, first sending one datagram per call and then batching with
      // sendmmsg.
      for (bool batch : {false, true}) {
        Measurement m = RunSctpUdp(total, batch);
        Print(m, tcp_rate);
        ok = ok && m.ok;
      }
    }
    if (link == "mem" || link == "both") {
      Measurement m = RunSctpMemory(total);
      Print(m, tcp_rate);
      ok = ok && m.ok;
    }
  }
  // The status is 1 if any measurement in any round failed.
  return ok ? 0 : 1;
}
