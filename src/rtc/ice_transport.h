// ICE (RFC 8445) over libnice: one stream with one UDP component, gathering
// host and server-reflexive candidates, connectivity checks, and the
// liveness of the selected pair.
//
// libnice takes one STUN server per agent. Of the configured list we use the
// first server whose host name resolves (IPv4 preferred); later entries are
// only fallbacks for names that do not resolve.
//
// Liveness: libnice's own keepalives are rare and it has no notion of a
// silent peer short of consent expiry, so every 2 s we send a STUN binding
// request on the selected pair (any live ICE peer answers it) and read the
// kernel's timestamp of the last datagram received on the selected socket.
// Nothing received for 5 s turns the state disconnected, for 30 s failed.
//
// Receiving: once libnice has concluded (READY), we read the selected
// socket ourselves, many datagrams per system call, and answer the peer's
// binding requests (its keepalives and consent checks) ourselves; libnice's
// own reading is parked on a context that is never iterated. Its path costs
// one system call and a GLib dispatch per datagram, which the data rate of
// a file transfer cannot afford.
//
// Path size: once ICE has concluded, a binding request padded to fill a
// 1,500-byte IP packet is sent unfragmented (and repeated while unanswered);
// an authenticated answer shows that datagrams of that size reach the peer.
// No answer within a second means the path is narrower, or drops such
// packets without a word, and its users keep to conservative sizes.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtc/candidate.h"
#include "rtc/event_loop.h"
#include "rtc/peer_connection.h"
#include "utils/error.h"

typedef struct _NiceAgent NiceAgent;
typedef struct _NiceCandidate NiceCandidate;
typedef struct _GSocket GSocket;

namespace tarnix::rtc {

struct IceTimings {
  // A STUN server that has not answered by then is given up (about).
  std::chrono::milliseconds stun_give_up{5000};
  std::chrono::milliseconds keepalive_interval{2000};
  std::chrono::milliseconds disconnected_after{5000};
  std::chrono::milliseconds failed_after{30000};
};

class IceTransport {
 public:
  // All handlers run on the loop thread.
  struct Handlers {
    // Each local candidate, then nullopt when gathering has ended.
    std::function<void(std::optional<Candidate>)> on_candidate;
    std::function<void(IceGatheringState)> on_gathering_state;
    std::function<void(IceConnectionState)> on_state;
    // One datagram from the peer that is not ICE's own.
    std::function<void(std::span<const uint8_t>)> on_packet;
    // Optional: datagrams read from the socket together, in order, instead
    // of one on_packet call each, so that what they cause can be sent
    // together too.
    std::function<void(std::span<const std::span<const uint8_t>>)> on_packets;
    // Once, when the path probe ends: the size of UDP payload that reached
    // the peer unfragmented, or nullopt when the probe went unanswered.
    std::function<void(std::optional<size_t>)> on_path_probe;
  };

  // `loop` must be running. The transport must be destroyed before the
  // loop is stopped.
  static Result<std::unique_ptr<IceTransport>> Create(std::shared_ptr<EventLoop> loop,
                                                      Handlers handlers, IceTimings timings = {});
  ~IceTransport();
  IceTransport(const IceTransport&) = delete;
  IceTransport& operator=(const IceTransport&) = delete;

  // The rest must be called on the loop thread, except Send and
  // SelectedPair, which any thread may call.
  std::string local_ufrag() const { return local_ufrag_; }
  std::string local_pwd() const { return local_pwd_; }
  void SetControlling(bool controlling);
  struct StunServer {
    std::string address;  // an IP address, as libnice wants it
    uint16_t port = 3478;
  };
  // The first of the "stun:host[:port]" URLs whose host resolves. Blocks on
  // name resolution: call it off the loop thread.
  static std::optional<StunServer> ResolveStunServer(const std::vector<std::string>& urls);
  // Starts gathering host candidates and, with a server, server-reflexive ones.
  Error GatherCandidates(std::optional<StunServer> stun_server);
  Error SetRemoteCredentials(const std::string& ufrag, const std::string& pwd);
  Error AddRemoteCandidate(const Candidate& candidate);
  IceConnectionState state() const { return state_; }
  IceGatheringState gathering_state() const { return gathering_state_; }
  // Stops checks and timers; the state becomes closed. No handler runs
  // afterwards.
  void Close();

  // Send datagrams on the selected pair, straight on its socket: libnice's
  // own send path costs a GLib address object and the agent lock per
  // datagram, and cannot hand the kernel several at once. Fails when there
  // is no selected pair. Any thread.
  Error Send(std::span<const uint8_t> datagram);
  Error SendBatch(std::span<const std::span<const uint8_t>> datagrams);
  Result<CandidatePair> SelectedPair() const;

 private:
  IceTransport(std::shared_ptr<EventLoop> loop, Handlers handlers, IceTimings timings);
  Error Init();

  static void OnNewCandidate(NiceAgent* agent, NiceCandidate* candidate, void* self);
  static void OnGatheringDone(NiceAgent* agent, unsigned stream_id, void* self);
  static void OnComponentState(NiceAgent* agent, unsigned stream_id, unsigned component_id,
                               unsigned state, void* self);
  static void OnSelectedPair(NiceAgent* agent, unsigned stream_id, unsigned component_id,
                             NiceCandidate* local, NiceCandidate* remote, void* self);
  static void OnReceive(NiceAgent* agent, unsigned stream_id, unsigned component_id, unsigned len,
                        char* buf, void* self);

  void DeliverPackets(std::span<const std::span<const uint8_t>> datagrams);
  void HandleNiceState(unsigned nice_state);
  // Moves reading of the selected socket from libnice to ReadDirect.
  void TakeOverReceiving();
  void StopDirectReading();
  static int ReadDirect(int fd, unsigned condition, void* self);  // GUnixFDSourceFunc
  void HandleStun(std::span<const uint8_t> datagram, const sockaddr_storage& from,
                  socklen_t from_size);
  bool FromPeer(const sockaddr_storage& from) const;
  void TrustPeerSource(const sockaddr_storage& from);
  void FinishGathering();
  void SetState(IceConnectionState state);
  void StartLivenessChecks();
  bool CheckLiveness();
  void SendKeepalive();
  void StartPathProbe();
  bool AnswersPathProbe(std::span<const uint8_t> datagram);
  void FinishPathProbe(std::optional<size_t> datagram_size);
  // Sends with the don't-fragment bit and without fragmenting locally,
  // whatever the kernel learnt of the path.
  Error SendUnfragmented(std::span<const uint8_t> datagram);

  std::shared_ptr<EventLoop> loop_;
  Handlers handlers_;
  const IceTimings timings_;
  NiceAgent* agent_ = nullptr;
  unsigned stream_id_ = 0;
  std::string local_ufrag_, local_pwd_;
  std::string remote_ufrag_, remote_pwd_;
  bool controlling_ = false;
  std::atomic<bool> closed_{false};

  // What libnice's receive callback is given instead of `this`: a socket
  // source already picked for dispatch can still call back after the
  // transport is gone, until the stream is removed. Loop thread only.
  struct ReceiveHook {
    IceTransport* ice = nullptr;
  };
  std::shared_ptr<ReceiveHook> receive_hook_;

  mutable std::mutex selected_mu_;
  std::optional<CandidatePair> selected_;

  // Where datagrams go: the selected pair's local socket and remote
  // address. Held during the send, so that closing waits for it.
  std::mutex send_mu_;
  int send_fd_ = -1;
  sockaddr_storage send_address_{};
  socklen_t send_address_size_ = 0;
  GSocket* send_socket_ = nullptr;  // keeps the socket object alive
  bool segment_offload_ = true;     // UDP_SEGMENT until the kernel refuses it

  std::atomic<IceConnectionState> state_{IceConnectionState::kNew};
  std::atomic<IceGatheringState> gathering_state_{IceGatheringState::kNew};
  bool nice_ready_ = false;  // libnice finished its checks

  // Direct reading of the selected socket (loop thread).
  GMainContext* parked_context_ = nullptr;  // libnice's reading, never iterated
  GSource* reader_ = nullptr;
  int reader_fd_ = -1;
  std::vector<uint8_t> receive_buffers_;
  bool receive_offload_ = false;                    // UDP_GRO is on
  std::vector<std::span<const uint8_t>> received_;  // one read's datagrams
  // Where the peer may send from: its candidates known to libnice, and the
  // sources of its authenticated binding requests since.
  std::vector<sockaddr_storage> peer_sources_;

  // Liveness of the selected pair.
  LoopTimer liveness_timer_;
  // Gathering ends at the latest this long after it began (stun_give_up).
  LoopTimer gathering_deadline_;
  std::chrono::steady_clock::time_point last_received_{};
  std::chrono::steady_clock::time_point last_keepalive_{};
  int64_t last_stamp_us_ = -1;
  uint64_t keepalive_tie_breaker_ = 0;

  // The path probe (loop thread); null until it starts.
  struct PathProbe;
  std::unique_ptr<PathProbe> probe_;
  LoopTimer probe_timer_;
};

}  // namespace tarnix::rtc
