// Helpers of the peer connection tests: a peer connection that records
// what it reports, and a peer in a child process reached through pipes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc/peer_connection.h"

namespace tarnix::rtc::test {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using S = IceConnectionState;

// Records everything a peer connection and its channels report.
struct Peer {
  // Shared with callers; tests may reset it, which is why the destructor checks it before closing.
  std::shared_ptr<PeerConnection> pc;
  // Guards every recorded field below; WaitFor predicates read them while holding this lock.
  std::mutex mu;
  std::condition_variable cv;
  // An empty entry records the end-of-candidates report, and tests expect it last; Negotiate
  // forwards it as an init with an empty candidate string.
  std::vector<std::optional<Candidate>> candidates;
  std::vector<IceGatheringState> gathering;
  // Each state comes with its arrival time, so timing tests can measure the gap between two
  // transitions.
  std::vector<std::pair<S, SteadyClock::time_point>> states;
  std::shared_ptr<DataChannel> channel;  // ours, or the one the peer opened
  int opens = 0, closes = 0;
  std::vector<DataChannelMessage> messages;

  // The handlers capture this, so the Peer must stay at one address while pc can still call them;
  // its mutex already makes it neither copyable nor movable.
  Peer() {
    auto created = PeerConnection::Create({});
    EXPECT_TRUE(created.ok());
    pc = *created;
    pc->OnIceCandidate(
        [this](std::optional<Candidate> c) { Record([&] { candidates.push_back(c); }); });
    pc->OnIceGatheringStateChange(
        [this](IceGatheringState s) { Record([&] { gathering.push_back(s); }); });
    pc->OnIceConnectionStateChange([this](S s) {
      Record([&] { states.push_back({s, SteadyClock::now()}); });
    });
    pc->OnDataChannel([this](std::shared_ptr<DataChannel> ch) { Bind(ch); });
  }
  // A test may have reset pc to drop its own reference, so a null pc is skipped.
  ~Peer() {
    if (pc) pc->CloseNow();
  }

  // Applies a change under mu and then wakes every waiter, so each handler's report lets pending
  // WaitFor predicates be checked again.
  template <typename Fn>
  void Record(Fn fn) {
    std::lock_guard lock(mu);
    fn();
    cv.notify_all();
  }
  // The predicate runs with mu held and is rechecked on each notify; the result is false if it
  // still fails when the limit (15 s by default) runs out.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
  // Only the latest recorded state is matched: a state already followed by another when the waiter
  // checks is missed.
  bool WaitState(S s, std::chrono::milliseconds limit = 15s) {
    return WaitFor([&] { return !states.empty() && states.back().first == s; }, limit);
  }
  // Both connected and completed count as up.
  bool WaitConnected() {
    return WaitFor([&] {
      return !states.empty() &&
             (states.back().first == S::kConnected || states.back().first == S::kCompleted);
    });
  }
  bool WaitGathered() {
    return WaitFor(
        [&] { return !gathering.empty() && gathering.back() == IceGatheringState::kComplete; });
  }
  // The channel is stored before the handlers are attached, and the final notify wakes waiters
  // whose predicate looks at channel, such as b.channel being set.
  void Bind(std::shared_ptr<DataChannel> ch) {
    {
      std::lock_guard lock(mu);
      channel = ch;
    }
    ch->OnOpen([this] { Record([&] { ++opens; }); });
    ch->OnClose([this] { Record([&] { ++closes; }); });
    ch->OnMessage(
        [this](DataChannelMessage m) { Record([&] { messages.push_back(std::move(m)); }); });
    cv.notify_all();
  }
  // Copies under the lock and drops the timestamps.
  std::vector<S> StateNames() {
    std::lock_guard lock(mu);
    std::vector<S> out;
    for (auto& [s, t] : states) out.push_back(s);
    return out;
  }
};

// Waits for gathering to finish so the local description already carries its candidates; after a
// timeout the failure is recorded and an empty description is returned.
inline SessionDescription GatheredDescription(Peer& peer) {
  EXPECT_TRUE(peer.WaitGathered());
  std::optional<SessionDescription> d = peer.pc->LocalDescription();
  EXPECT_TRUE(d.has_value());
  return d.value_or(SessionDescription{});
}

// Descriptions between processes: the length in decimal, a newline, the bytes.
inline void WriteFrame(int fd, const std::string& text) {
  // For "abc" the frame is "3\nabc".
  std::string frame = std::to_string(text.size()) + "\n" + text;
  for (size_t off = 0; off < frame.size();) {
    ssize_t n = write(fd, frame.data() + off, frame.size() - off);
    // A failed or zero-byte write ends the loop quietly, leaving the frame incomplete.
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

inline std::optional<std::string> ReadFrame(int fd) {
  std::string header;
  // The header is read one byte at a time so no byte of the body is taken before the newline.
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') header += c;
  // End of input before any header byte gives nullopt; a "0" header gives an empty string.
  if (header.empty()) return std::nullopt;
  // std::stoul throws if the header is not a number.
  std::string text(std::stoul(header), '\0');
  for (size_t off = 0; off < text.size();) {
    ssize_t n = read(fd, text.data() + off, text.size() - off);
    // End of input in the middle of the body gives nullopt instead of a short text.
    if (n <= 0) return std::nullopt;
    off += static_cast<size_t>(n);
  }
  return text;
}

// A program run with its stdin on a pipe and its frames read from `frames_fd`
// (its stdout is dropped unless that is 1). Killed when this goes.
class ChildProcess {
 public:
  // Both pipes are close-on-exec; dup2 clears that flag on the copy, so across exec the child
  // keeps only stdin, stdout and frames_fd from them.
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> extra_env, int frames_fd) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    // Prepared before fork: the child may only make async-signal-safe calls.
    for (char** e = environ; *e; ++e) extra_env.emplace_back(*e);
    // The extra entries come before the inherited environment in envp.
    std::vector<char*> envp, args;
    for (auto& e : extra_env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      if (frames_fd != 1) dup2(devnull, 1);
      dup2(out[1], frames_fd);
      execve(args[0], args.data(), envp.data());
      // If execve fails, the child exits with 127; the parent then reads end of input and gets
      // nullopt.
      _exit(127);
    }
    // The parent drops the child's pipe ends so it sees end of input when the child exits, and the
    // child sees it on stdin once to_child_ closes.
    close(devnull);
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  // Closing the input first ends the Answerer's read loop; SIGKILL then ends the child anyway,
  // stopped or not, and waitpid reaps it.
  ~ChildProcess() {
    CloseInput();
    close(from_child_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Sends a description and reads the one the child answers with.
  std::optional<std::string> Exchange(const std::string& description) {
    WriteFrame(to_child_, description);
    return ReadFrame(from_child_);
  }
  void Send(const std::string& description) { WriteFrame(to_child_, description); }
  std::optional<std::string> Receive() { return ReadFrame(from_child_); }
  // Setting -1 lets it run twice, as the destructor does after an explicit call.
  void CloseInput() {
    if (to_child_ >= 0) close(to_child_);
    to_child_ = -1;
  }
  // The child stays alive but does nothing, so its peer sees silence instead of a closed
  // connection.
  void Stop() { kill(pid_, SIGSTOP); }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1, from_child_ = -1;
};

}  // namespace tarnix::rtc::test
