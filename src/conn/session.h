// One peer session: a WebRTC peer connection, the transfer's data channel,
// the queue of messages received on it, the local ICE candidates collected
// for the session blob, and the cancellation that ends it all.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "rtc/candidate.h"
#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"
#include "utils/error.h"
#include "utils/queue.h"

namespace tarnix::conn {

// A message received on the data channel.
struct Message {
  bool is_text = false;
  std::vector<uint8_t> payload;
};

// The token queued each time the data channel reports that it is open.
struct OpenToken {};

class Session : public std::enable_shared_from_this<Session> {
 public:
  static constexpr size_t kOpenQueueSize = 10;
  static constexpr size_t kMessageQueueSize = 200;

  // Made only by New().
  class Passkey {
    friend std::shared_ptr<Session> New();
    Passkey() = default;
  };
  explicit Session(Passkey) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Builds the peer connection with a fresh certificate and the ICE server
  // list, registers the state and candidate handlers, and starts the
  // teardown task that runs once the session is cancelled.
  Error SetupPeerConn();
  // Binds the transfer's data channel: open tokens, messages, and the close
  // that cancels the session.
  void DataChHandler(std::shared_ptr<rtc::DataChannel> channel);
  // The next message's payload; "receive timeout" when `limit` passes first,
  // "context canceled" once the session is cancelled.
  Result<std::vector<uint8_t>> ReceiveMessage(std::chrono::milliseconds limit);
  // "udp 192.0.2.7:50123": the remote end of the selected candidate pair.
  Result<std::string> PeerInfoStr() const;
  // Collects local candidates into `Candidates` as the stack finds them.
  void CandidatesHandler();
  // Applies the peer's candidates; refused ones are logged and skipped.
  void AddCandidates(const std::vector<rtc::IceCandidateInit>& candidates);

  // Cancels the session; any thread, any number of times.
  void CtxCancel() { Ctx.request_stop(); }
  // Cancels the session and gives the teardown up to `limit` to close the
  // channel and the connection, so that the peer learns of the end at once
  // and what was sent last still leaves.
  void CancelAndWait(std::chrono::milliseconds limit);
  std::stop_token Done() const { return Ctx.get_token(); }

  std::shared_ptr<rtc::PeerConnection> Conn;
  std::shared_ptr<rtc::DataChannel> DataCh;
  BoundedQueue<OpenToken> DataChOpen{kOpenQueueSize};
  std::stop_source Ctx;
  BoundedQueue<Message> MsgCh{kMessageQueueSize};
  // Read without the lock only after GatherDone is raised.
  std::vector<rtc::IceCandidateInit> Candidates;
  std::mutex CandidatesLock;
  OneShot GatherDone;
  // Raised when the teardown has closed the channel and the connection.
  OneShot TornDown;

 private:
  void monitorConnectState();
  void monitorGatherState();
  void startTeardown();
  void connClose();
};

std::shared_ptr<Session> New();

// The init record of a local candidate, as carried in the session blob.
rtc::IceCandidateInit CandidateInit(const rtc::Candidate& candidate);

}  // namespace tarnix::conn
