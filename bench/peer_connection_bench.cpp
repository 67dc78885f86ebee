// Throughput of one data channel through the whole stack (ICE over
// loopback, DTLS, SCTP) between two processes, beside a TCP loopback copy
// of the same bytes between the same two processes, in the same run.
//
// The sender paces itself like the file sender: 65,042-byte messages while
// the buffered amount is below 1,048,576 bytes, else it waits for the
// buffered-amount-low event (threshold 983,576), checking the amount first.
//
//   peer_connection_bench [--mib N] [--rounds R]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc/peer_connection.h"
#include "utils/log.h"

namespace {

using namespace tarnix::rtc;
using namespace std::chrono_literals;

constexpr size_t kMessageSize = 65042;
constexpr uint64_t kSendLimit = 1048576;
constexpr uint64_t kLowThreshold = 983576;

// CLOCK_MONOTONIC is not affected when the wall clock is set, so the difference between two
// readings is a real duration.
double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Sums user and system CPU time of the whole process, which includes every thread the peer
// connection runs.
double CpuSeconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

void WriteAll(int fd, const void* data, size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    // A failed write ends the process with status 3, so callers never see a partial write.
    if (n <= 0) exit(3);
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// Loops over short reads. It returns false on EOF or an error, even if some bytes already arrived.
bool ReadAll(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A frame is an 8-byte length in host byte order followed by the text. Both ends run on the same
// machine, so the order matches.
void WriteFrame(int fd, const std::string& text) {
  uint64_t size = text.size();
  WriteAll(fd, &size, sizeof size);
  WriteAll(fd, text.data(), text.size());
}

std::string ReadFrame(int fd) {
  uint64_t size = 0;
  // A closed pipe or short frame ends the process with status 4.
  if (!ReadAll(fd, &size, sizeof size)) exit(4);
  std::string text(size, '\0');
  if (!ReadAll(fd, text.data(), size)) exit(4);
  return text;
}

// A one-shot latch: once Raise has run, every current and later Wait returns at once.
struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;
  void Raise() {
    std::lock_guard lock(mu);
    raised = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return raised; });
  }
};

// The description is read only after gathering completes, so the SDP that is sent already lists
// every local candidate. Sending it earlier would leave the peer without candidates.
std::string GatheredLocalDescription(PeerConnection& pc, Signal& gathered) {
  gathered.Wait();
  return pc.LocalDescription()->sdp;
}

// The receiving process: answers, counts bytes, reports them and its CPU.
int RunReceiver(int in, int out, uint64_t total) {
  // The receiver runs in the child: its fd 0 carries frames from the sender and fd 3 carries its
  // replies.
  auto pc = *PeerConnection::Create({});
  Signal gathered, done;
  pc->OnIceGatheringStateChange([&](IceGatheringState s) {
    if (s == IceGatheringState::kComplete) gathered.Raise();
  });
  std::atomic<uint64_t> received{0};
  std::shared_ptr<DataChannel> channel;
  double cpu_start = 0;
  pc->OnDataChannel([&](std::shared_ptr<DataChannel> ch) {
    channel = ch;
    // CPU time is counted from the moment the channel arrives, so connection setup is left out.
    cpu_start = CpuSeconds();
    ch->OnMessage([&](DataChannelMessage m) {
      // fetch_add returns the count before this message, so adding the size gives the new total.
      // done is raised once that reaches `total`.
      if (received.fetch_add(m.data.size()) + m.data.size() >= total) done.Raise();
    });
  });
  // SetRemoteDescription and SetLocalDescription return an error that is true when set, so a true
  // result means failure.
  if (pc->SetRemoteDescription({SessionDescription::Type::kOffer, ReadFrame(in)})) return 1;
  auto answer = pc->CreateAnswer();
  if (!answer.ok() || pc->SetLocalDescription(*answer)) return 1;
  WriteFrame(out, GatheredLocalDescription(*pc, gathered));
  done.Wait();
  double cpu = CpuSeconds() - cpu_start;
  // The CPU seconds go back as a raw double. The sender reads it to end its timing.
  WriteAll(out, &cpu, sizeof cpu);

  // The TCP copy: accept on the port the sender names, read everything.
  uint16_t port = 0;
  // The port comes as a raw uint16_t in host order, written by the sender after it has closed its
  // peer connection.
  if (!ReadAll(in, &port, sizeof port)) return 1;
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  std::vector<char> buf(1 << 20);
  uint64_t got = 0;
  // Reads until `total` bytes have arrived. EOF or an error before that is a failure.
  while (got < total) {
    ssize_t n = read(sock, buf.data(), buf.size());
    if (n <= 0) return 1;
    got += static_cast<uint64_t>(n);
  }
  char ack = 1;
  // The one-byte acknowledgement lets the sender stop its clock only once every byte has been
  // read.
  WriteAll(sock, &ack, 1);
  close(sock);
  pc->Close();
  return 0;
}

// The CPU fields are microseconds per packet.
struct Round {
  double rtc_mbps = 0, tcp_mbps = 0, sender_cpu_us_per_packet = 0, receiver_cpu_us_per_packet = 0;
};

Round RunSender(int in, int out, uint64_t total) {
  Round round;
  auto pc = *PeerConnection::Create({});
  Signal gathered, open;
  pc->OnIceGatheringStateChange([&](IceGatheringState s) {
    if (s == IceGatheringState::kComplete) gathered.Raise();
  });
  auto channel = *pc->CreateDataChannel("data");
  // The handler is registered before the offer is made, so the open event cannot be missed.
  channel->OnOpen([&] { open.Raise(); });
  std::mutex mu;
  std::condition_variable low_cv;
  bool low = false;
  // The threshold is set before the send loop, so the low event fires once the buffer drains below
  // it.
  channel->set_buffered_amount_low_threshold(kLowThreshold);
  channel->OnBufferedAmountLow([&] {
    std::lock_guard lock(mu);
    low = true;
    low_cv.notify_all();
  });
  if (pc->SetLocalDescription(*pc->CreateOffer())) exit(5);
  WriteFrame(out, GatheredLocalDescription(*pc, gathered));
  if (pc->SetRemoteDescription({SessionDescription::Type::kAnswer, ReadFrame(in)})) exit(5);
  open.Wait();

  std::vector<uint8_t> message(kMessageSize, 0xab);
  double start = Now(), cpu_start = CpuSeconds();
  for (uint64_t sent = 0; sent < total;) {
    if (channel->buffered_amount() >= kSendLimit) {
      std::unique_lock lock(mu);
      // low is cleared under the lock and the amount checked again. If the buffer drained before
      // the reset, the recheck sees it and skips the wait. The 1 s bound and the continue make the
      // loop re-evaluate even if an event is missed.
      low = false;
      if (channel->buffered_amount() >= kSendLimit) {
        low_cv.wait_for(lock, 1s, [&] { return low; });
      }
      continue;
    }
    // The last message is shorter when total is not a multiple of 65,042.
    size_t size = static_cast<size_t>(std::min<uint64_t>(kMessageSize, total - sent));
    if (channel->Send({message.data(), size})) exit(6);
    sent += size;
  }
  double receiver_cpu = 0;
  // Sending ends when the data is queued, not delivered. Waiting for the receiver's CPU report,
  // sent only after it has counted every byte, makes elapsed cover the full transfer.
  if (!ReadAll(in, &receiver_cpu, sizeof receiver_cpu)) exit(7);
  double elapsed = Now() - start;
  double sender_cpu = CpuSeconds() - cpu_start;
  // The packet count is total divided by a fixed 1188, not a counted value. 512 MiB gives about
  // 451,911 packets.
  double packets = static_cast<double>(total) / 1188;
  round.rtc_mbps = total / elapsed / 1e6;
  round.sender_cpu_us_per_packet = sender_cpu / packets * 1e6;
  round.receiver_cpu_us_per_packet = receiver_cpu / packets * 1e6;
  pc->Close();

  // TCP copy between the same two processes.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the kernel choose a port. getsockname then reads the chosen port back
  // for the receiver.
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  uint16_t port = ntohs(addr.sin_port);
  WriteAll(out, &port, sizeof port);
  // The receiver connects only after reading the port, so accept blocks until then.
  int sock = accept(listener, nullptr, nullptr);
  start = Now();
  for (uint64_t sent = 0; sent < total;) {
    size_t size = static_cast<size_t>(std::min<uint64_t>(kMessageSize, total - sent));
    WriteAll(sock, message.data(), size);
    sent += size;
  }
  char ack;
  if (!ReadAll(sock, &ack, 1)) exit(8);
  // Timing stops at the receiver's acknowledgement, after it has read all bytes.
  round.tcp_mbps = total / (Now() - start) / 1e6;
  close(sock);
  close(listener);
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 512;
  int rounds = 3;
  bool child = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--mib" && i + 1 < argc) mib = std::strtoull(argv[++i], nullptr, 10);
    if (arg == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    if (arg == "--child") child = true;
  }
  spdlog::set_level(spdlog::level::off);
  // mib << 20 converts MiB to bytes: 512 gives 536,870,912.
  uint64_t total = mib << 20;
  // The child re-executes this program with --child and takes the receiver role, using fds 0 and 3
  // from the parent's pipes.
  if (child) return RunReceiver(0, 3, total);

  std::printf("one data channel, %llu MiB in %zu-byte messages, two processes on loopback\n",
              static_cast<unsigned long long>(mib), kMessageSize);
  std::printf("round  webrtc MB/s  tcp MB/s  webrtc/tcp  sender us/pkt  receiver us/pkt\n");
  for (int r = 1; r <= rounds; ++r) {
    int to_child[2], from_child[2];
    // O_CLOEXEC keeps the pipe ends out of the exec. dup2 gives fds 0 and 3 without that flag, so
    // only those survive in the child.
    if (pipe2(to_child, O_CLOEXEC) || pipe2(from_child, O_CLOEXEC)) return 1;
    std::string mib_text = std::to_string(mib);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 3);
      // /proc/self/exe runs this same binary. The child gets only --mib, since it needs nothing
      // else.
      execl("/proc/self/exe", argv[0], "--child", "--mib", mib_text.c_str(), nullptr);
      // Reached only if execl fails.
      _exit(127);
    }
    // The parent closes the child's ends, so a dead child shows up as EOF in ReadAll instead of a
    // hang.
    close(to_child[0]);
    close(from_child[1]);
    Round round = RunSender(from_child[0], to_child[1], total);
    close(to_child[1]);
    close(from_child[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The webrtc/tcp column divides the two rates from the same round.
    std::printf("%5d  %11.1f  %8.1f  %10.3f  %13.2f  %15.2f\n", r, round.rtc_mbps, round.tcp_mbps,
                round.rtc_mbps / round.tcp_mbps, round.sender_cpu_us_per_packet,
                round.receiver_cpu_us_per_packet);
    std::fflush(stdout);
  }
  return 0;
}
