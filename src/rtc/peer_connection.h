// A WebRTC peer connection for data channels only: ICE (libnice), DTLS 1.2
// (OpenSSL) and SCTP (usrsctp), negotiated with SDP offer/answer
// (RFC 8829/8841/8839), everything bundled on one ICE component.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/candidate.h"
#include "rtc/certificate.h"
#include "rtc/data_channel.h"
#include "utils/error.h"

namespace tarnix::rtc {

enum class IceConnectionState { kNew, kChecking, kConnected, kCompleted, kDisconnected, kFailed, kClosed };
enum class IceGatheringState { kNew, kGathering, kComplete };
std::string_view ToString(IceConnectionState state);  // "new", "checking", ...
std::string_view ToString(IceGatheringState state);   // "new", "gathering", "complete"

struct SessionDescription {
  enum class Type { kOffer, kAnswer };
  Type type = Type::kOffer;
  std::string sdp;
};
std::string_view ToString(SessionDescription::Type type);  // "offer", "answer"

struct Configuration {
  // "stun:host:port" URLs, in order of preference.
  std::vector<std::string> ice_servers;
  // The DTLS certificate; when empty the connection makes its own.
  std::shared_ptr<Certificate> certificate;
};

struct CandidatePair {
  Candidate local;
  Candidate remote;
};

class PeerConnection {
 public:
  static Result<std::shared_ptr<PeerConnection>> Create(Configuration config);
  virtual ~PeerConnection() = default;

  // Channels created before the connection is up open once it is.
  virtual Result<std::shared_ptr<DataChannel>> CreateDataChannel(std::string label) = 0;
  virtual void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) = 0;

  virtual Result<SessionDescription> CreateOffer() = 0;
  virtual Result<SessionDescription> CreateAnswer() = 0;
  // Setting the local description starts ICE gathering.
  virtual Error SetLocalDescription(const SessionDescription& description) = 0;
  virtual Error SetRemoteDescription(const SessionDescription& description) = 0;
  // The local description with the candidates gathered so far.
  virtual std::optional<SessionDescription> LocalDescription() const = 0;
  // Needs a remote description.
  virtual Error AddIceCandidate(const IceCandidateInit& candidate) = 0;

  // Called once per local candidate, in order, one call at a time, then once
  // with nullopt when gathering ends.
  virtual void OnIceCandidate(std::function<void(std::optional<Candidate>)> handler) = 0;
  virtual void OnIceConnectionStateChange(std::function<void(IceConnectionState)> handler) = 0;
  virtual void OnIceGatheringStateChange(std::function<void(IceGatheringState)> handler) = 0;
  virtual IceGatheringState ice_gathering_state() const = 0;
  virtual IceConnectionState ice_connection_state() const = 0;

  // The pair ICE selected; an error while there is none.
  virtual Result<CandidatePair> SelectedCandidatePair() const = 0;

  // Graceful close: channels, then SCTP, DTLS and ICE.
  virtual Error Close() = 0;
  // Starts closing and returns at once.
  virtual void CloseNow() = 0;
};

}  // namespace tarnix::rtc
