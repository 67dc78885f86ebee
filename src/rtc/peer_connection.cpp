/*
 * Implements PeerConnection on one event-loop thread that owns an ICE, a DTLS and an SCTP
 * transport; public calls hop onto that thread through OnLoop or Invoke, and transport callbacks
 * come back through weak references or the shared Route. Setting descriptions moves the JSEP
 * signaling state. Once both sides are set and the state is stable, DTLS is created and then
 * started as soon as ICE is connected. DTLS reaching connected creates SCTP, which starts when the
 * path probe ends or after kPathProbeWait. Closing takes the transports out on the loop thread and
 * shuts them down in order on the caller's thread or a Go task.
 */
#include "rtc/peer_connection.h"

#include <openssl/rand.h>

#include <mutex>

#include "rtc/dtls_transport.h"
#include "rtc/event_loop.h"
#include "rtc/ice_transport.h"
#include "rtc/sctp_transport.h"
#include "rtc/sdp_message.h"
#include "utils/log.h"
#include "utils/task.h"

namespace tarnix::rtc {

// Returns the lowercase name of each enumerator; a value outside the enum, such as one produced by
// a cast, falls through to "unknown".
std::string_view ToString(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::kNew:
      return "new";
    case IceConnectionState::kChecking:
      return "checking";
    case IceConnectionState::kConnected:
      return "connected";
    case IceConnectionState::kCompleted:
      return "completed";
    case IceConnectionState::kDisconnected:
      return "disconnected";
    case IceConnectionState::kFailed:
      return "failed";
    case IceConnectionState::kClosed:
      return "closed";
  }
  return "unknown";
}

std::string_view ToString(IceGatheringState state) {
  switch (state) {
    case IceGatheringState::kNew:
      return "new";
    case IceGatheringState::kGathering:
      return "gathering";
    case IceGatheringState::kComplete:
      return "complete";
  }
  return "unknown";
}

std::string_view ToString(SessionDescription::Type type) {
  switch (type) {
    case SessionDescription::Type::kOffer:
      return "offer";
    case SessionDescription::Type::kAnswer:
      return "answer";
  }
  return "unknown";
}

namespace {

// The SCTP port we use and announce (RFC 8841).
constexpr uint16_t kSctpPort = 5000;
// How long SCTP waits, once DTLS is up, for the path probe to tell how large
// its packets may be; the peer's first packets wait with it.
constexpr std::chrono::milliseconds kPathProbeWait{1000};

// RAND_bytes fills all 8 bytes of the id, and the shift clears the top two bits, so even an
// all-ones draw becomes 0x3FFFFFFFFFFFFFFF, below 2^62.
uint64_t RandomSessionId() {
  uint64_t id = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
  return id >> 2;  // positive as a signed 64-bit number, as RFC 3264 asks
}

// Signaling states of JSEP (RFC 8829 section 3.2), without the
// provisional answers we never make.
enum class Signaling { kStable, kHaveLocalOffer, kHaveRemoteOffer };

// A handler is held as a shared pointer to a const function, so GetHandler can copy it out under
// the lock and call it after the lock is released, even while another thread replaces the slot.
template <typename Fn>
using Handler = std::shared_ptr<const std::function<Fn>>;

template <typename Fn>
Handler<Fn> MakeHandler(std::function<Fn> fn) {
  // An empty std::function becomes nullptr, so callers only need to test the pointer before
  // calling.
  return fn ? std::make_shared<const std::function<Fn>>(std::move(fn)) : nullptr;
}

// The class needs enable_shared_from_this because Init and later steps hand out weak_from_this().
// It must therefore already be owned by a shared_ptr before Init runs, which is why Create uses
// make_shared.
class PeerConnectionImpl final : public PeerConnection,
                                 public std::enable_shared_from_this<PeerConnectionImpl> {
 public:
  // Only stores the configuration; nothing is usable until Init has started the loop and created
  // ICE.
  explicit PeerConnectionImpl(Configuration config) : config_(std::move(config)) {}
  ~PeerConnectionImpl() override;

  Error Init();

  Result<std::shared_ptr<DataChannel>> CreateDataChannel(std::string label) override;
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) override {
    SetHandler(on_data_channel_, std::move(handler));
  }
  Result<SessionDescription> CreateOffer() override;
  Result<SessionDescription> CreateAnswer() override;
  Error SetLocalDescription(const SessionDescription& description) override;
  Error SetRemoteDescription(const SessionDescription& description) override;
  std::optional<SessionDescription> LocalDescription() const override;
  Error AddIceCandidate(const IceCandidateInit& candidate) override;
  void OnIceCandidate(std::function<void(std::optional<Candidate>)> handler) override {
    SetHandler(on_candidate_, std::move(handler));
  }
  void OnIceConnectionStateChange(std::function<void(IceConnectionState)> handler) override {
    SetHandler(on_connection_state_, std::move(handler));
  }
  void OnIceGatheringStateChange(std::function<void(IceGatheringState)> handler) override {
    SetHandler(on_gathering_state_, std::move(handler));
  }
  IceGatheringState ice_gathering_state() const override { return gathering_state_; }
  IceConnectionState ice_connection_state() const override { return connection_state_; }
  Result<CandidatePair> SelectedCandidatePair() const override;
  Error Close() override;
  void CloseNow() override;

 private:
  // Where datagrams go on their way up; loop thread only. The transports'
  // packet handlers hold it, so that the data path takes no reference per
  // datagram and still never reaches a transport that is gone.
  struct Route {
    DtlsTransport* dtls = nullptr;
    SctpTransport* sctp = nullptr;
  };

  // The transports, shared with the task that closes them.
  struct Transports {
    std::shared_ptr<EventLoop> loop;
    std::shared_ptr<Route> route;
    std::shared_ptr<IceTransport> ice;
    std::shared_ptr<DtlsTransport> dtls;
    std::shared_ptr<SctpTransport> sctp;
    std::vector<std::weak_ptr<DataChannel>> channels;
  };

  template <typename Fn>
  void SetHandler(Handler<Fn>& slot, std::function<Fn> fn) {
    std::lock_guard lock(handlers_mu_);
    slot = MakeHandler(std::move(fn));
  }
  template <typename Fn>
  Handler<Fn> GetHandler(const Handler<Fn>& slot) const {
    std::lock_guard lock(handlers_mu_);
    return slot;
  }
  // Runs fn on the loop thread with this object alive; the result of fn, or
  // an error once the connection is closed.
  Error OnLoop(const std::function<Error()>& fn);

  // Loop thread.
  SdpMessage MakeDescription(DtlsSetup setup);
  Error ApplyLocal(const SessionDescription& description);
  Error ApplyRemote(const SessionDescription& description);
  void MaybeCreateDtls();
  void MaybeStartDtls();
  void HandleLocalCandidate(std::optional<Candidate> candidate);
  void HandleGatheringState(IceGatheringState state);
  void HandleIceState(IceConnectionState state);
  void HandleDtlsState(DtlsTransport::State state);
  void HandlePathProbe(std::optional<size_t> datagram_size);
  // SCTP is created once DTLS is up, and started once the path probe has
  // ended or kPathProbeWait has passed.
  void CreateSctp();
  void MaybeStartSctp();
  void ReportConnectionState(IceConnectionState state);
  void RemoteChannelOpened(std::shared_ptr<DataChannel> channel);
  // Takes the transports out for closing; loop thread.
  Transports TakeTransports();
  // Closes them: SCTP gracefully (it waits for the peer, so never on the
  // loop thread), then DTLS with close_notify, then ICE; stops the loop.
  static void CloseTransports(Transports transports);

  Configuration config_;
  std::shared_ptr<EventLoop> loop_;
  std::shared_ptr<Route> route_ = std::make_shared<Route>();
  std::shared_ptr<IceTransport> ice_;
  std::shared_ptr<DtlsTransport> dtls_;
  std::shared_ptr<SctpTransport> sctp_;

  // Loop thread only.
  bool closed_ = false;
  Signaling signaling_ = Signaling::kStable;
  uint64_t session_id_ = RandomSessionId();
  uint64_t session_version_ = 1;
  std::optional<SdpMessage> local_;
  std::optional<SessionDescription::Type> local_type_;
  std::optional<SdpMessage> remote_;
  std::vector<Candidate> local_candidates_;
  bool dtls_client_ = false;
  bool dtls_failed_ = false;
  bool path_probed_ = false;
  size_t sctp_packet_size_ = SctpTransport::kSafePacketSize;
  bool sctp_started_ = false;
  LoopTimer sctp_start_wait_;
  std::vector<std::shared_ptr<DataChannel>> pending_channels_;

  mutable std::mutex channels_mu_;
  std::vector<std::weak_ptr<DataChannel>> channels_;

  std::atomic<IceConnectionState> connection_state_{IceConnectionState::kNew};
  std::atomic<IceGatheringState> gathering_state_{IceGatheringState::kNew};

  mutable std::mutex handlers_mu_;
  Handler<void(std::shared_ptr<DataChannel>)> on_data_channel_;
  Handler<void(std::optional<Candidate>)> on_candidate_;
  Handler<void(IceConnectionState)> on_connection_state_;
  Handler<void(IceGatheringState)> on_gathering_state_;
};

// Fills in a certificate if none was configured, starts the loop, and creates ICE with handlers.
// The state handlers capture only a weak reference, so ICE never keeps the connection alive. The
// packet handlers capture the shared Route and take no reference per datagram.
Error PeerConnectionImpl::Init() {
  if (!config_.certificate) {
    Result<std::shared_ptr<Certificate>> cert = Certificate::Generate();
    if (!cert.ok()) return cert.error();
    config_.certificate = *cert;
  }
  // The loop is started first because IceTransport::Create requires a running loop.
  loop_ = EventLoop::Start();
  std::weak_ptr<PeerConnectionImpl> weak = weak_from_this();
  IceTransport::Handlers handlers;
  handlers.on_candidate = [weak](std::optional<Candidate> candidate) {
    if (auto self = weak.lock()) self->HandleLocalCandidate(std::move(candidate));
  };
  handlers.on_gathering_state = [weak](IceGatheringState state) {
    if (auto self = weak.lock()) self->HandleGatheringState(state);
  };
  handlers.on_state = [weak](IceConnectionState state) {
    if (auto self = weak.lock()) self->HandleIceState(state);
  };
  handlers.on_packet = [route = route_](std::span<const uint8_t> datagram) {
    // route->dtls stays null until MaybeCreateDtls, so datagrams that arrive before then are
    // dropped.
    if (route->dtls) route->dtls->HandleDatagram(datagram);
  };
  handlers.on_path_probe = [weak](std::optional<size_t> datagram_size) {
    if (auto self = weak.lock()) self->HandlePathProbe(datagram_size);
  };
  handlers.on_packets = [route = route_](std::span<const std::span<const uint8_t>> datagrams) {
    if (!route->dtls) return;
    // The hold lives until this lambda returns, so whatever SCTP produces from the whole batch can
    // leave together rather than one datagram at a time.
    std::unique_ptr<SctpTransport::OutputHold> hold;
    if (route->sctp) hold = route->sctp->HoldOutput();
    for (std::span<const uint8_t> datagram : datagrams) route->dtls->HandleDatagram(datagram);
  };
  Result<std::unique_ptr<IceTransport>> ice = IceTransport::Create(loop_, std::move(handlers));
  // Nothing else will use the loop after this failure, so it is stopped here.
  if (!ice.ok()) {
    loop_->Stop();
    return ice.error();
  }
  ice_ = std::move(*ice);
  return {};
}

PeerConnectionImpl::~PeerConnectionImpl() {
  // Handlers hold weak references only; what is left of the transports is
  // closed without waiting for the caller.
  if (!loop_) return;  // Init failed before it started anything
  Transports transports;
  // The loop is set before Invoke, so CloseTransports still has a loop to stop even if Invoke does
  // not run the lambda.
  transports.loop = loop_;
  loop_->Invoke([&] { transports = TakeTransports(); });
  Go([transports = std::move(transports)]() mutable { CloseTransports(std::move(transports)); });
}

// result keeps the "closed" error both when closed_ is already set and when Invoke does not run
// the lambda at all.
Error PeerConnectionImpl::OnLoop(const std::function<Error()>& fn) {
  Error result = Error("peer connection is closed");
  loop_->Invoke([&] {
    if (!closed_) result = fn();
  });
  return result;
}

// closed_ is set first, so later handlers and OnLoop calls do nothing. route is shared rather than
// moved, which lets the packet handlers keep reading it until CloseTransports clears it. Pending
// channels are dropped because they never reached SCTP. A second call finds the pointers already
// moved out and returns null transports, and CloseTransports skips null ones.
PeerConnectionImpl::Transports PeerConnectionImpl::TakeTransports() {
  closed_ = true;
  sctp_start_wait_.Cancel();
  Transports t;
  t.loop = loop_;
  t.route = route_;
  t.ice = std::move(ice_);
  t.dtls = std::move(dtls_);
  t.sctp = std::move(sctp_);
  pending_channels_.clear();
  {
    std::lock_guard lock(channels_mu_);
    t.channels = std::move(channels_);
  }
  return t;
}

// Channels are closed first, then SCTP on the calling thread. SCTP was built with a raw DTLS
// pointer and the DTLS sender holds a raw IceTransport pointer, so the teardown order below is
// what keeps each pointer valid until its user is gone.
void PeerConnectionImpl::CloseTransports(Transports t) {
  for (auto& weak : t.channels) {
    if (auto channel = weak.lock()) channel->CloseNow();
  }
  if (t.sctp) t.sctp->Close();
  // SCTP sends nothing more: DTLS and ICE can go, on their thread.
  auto finish = [&t] {
    // Clearing the route first stops datagrams still being dispatched on the loop from reaching
    // SCTP or DTLS while they are destroyed.
    if (t.route) *t.route = Route{};
    t.sctp.reset();
    if (t.dtls) t.dtls->Close();
    t.dtls.reset();
    if (t.ice) t.ice->Close();
    t.ice.reset();
  };
  // Invoke returning false means the loop did not run finish, so it runs on this thread instead.
  if (!t.loop->Invoke(finish)) finish();
  t.loop->Stop();
}

// The channel is recorded in channels_ so that closing can reach it. If SCTP does not exist yet,
// the channel waits in pending_channels_ until CreateSctp. On a closed connection the error is
// returned and the new channel is discarded.
Result<std::shared_ptr<DataChannel>> PeerConnectionImpl::CreateDataChannel(std::string label) {
  std::shared_ptr<DataChannel> channel = DataChannel::Create(std::move(label));
  Error err = OnLoop([&]() -> Error {
    {
      std::lock_guard lock(channels_mu_);
      channels_.push_back(channel);
    }
    if (sctp_) {
      sctp_->AddChannel(channel);
    } else {
      pending_channels_.push_back(channel);
    }
    return {};
  });
  if (err) return err;
  return channel;
}

// Each call bumps session_version_, so the first description carries version 1, the next 2, and so
// on. When answering, mid echoes the remote's; otherwise it is "0". The description includes the
// candidates gathered so far and marks end-of-candidates only once gathering is complete.
SdpMessage PeerConnectionImpl::MakeDescription(DtlsSetup setup) {
  SdpMessage sdp;
  sdp.session_id = session_id_;
  sdp.session_version = session_version_++;
  sdp.ice_ufrag = ice_->local_ufrag();
  sdp.ice_pwd = ice_->local_pwd();
  sdp.fingerprints = {config_.certificate->Fingerprint()};
  sdp.setup = setup;
  sdp.mid = remote_ ? remote_->mid : "0";
  sdp.sctp_port = kSctpPort;
  sdp.max_message_size = kMaxIncomingMessage;
  sdp.candidates = local_candidates_;
  sdp.end_of_candidates = gathering_state_ == IceGatheringState::kComplete;
  return sdp;
}

// Allowed in stable or have-local-offer. Creating an offer leaves the signaling state unchanged
// until SetLocalDescription.
Result<SessionDescription> PeerConnectionImpl::CreateOffer() {
  SessionDescription offer{SessionDescription::Type::kOffer, {}};
  Error err = OnLoop([&]() -> Error {
    if (signaling_ == Signaling::kHaveRemoteOffer) {
      return Error("cannot create an offer while a remote offer is pending");
    }
    offer.sdp = MakeDescription(DtlsSetup::kActpass).ToString();
    return {};
  });
  if (err) return err;
  return offer;
}

Result<SessionDescription> PeerConnectionImpl::CreateAnswer() {
  SessionDescription answer{SessionDescription::Type::kAnswer, {}};
  Error err = OnLoop([&]() -> Error {
    if (signaling_ != Signaling::kHaveRemoteOffer) {
      return Error("cannot create an answer without a remote offer");
    }
    // The offerer said actpass (or a role); we take the other one, and
    // prefer to be the DTLS client, as browsers do.
    DtlsSetup setup =
        remote_->setup == DtlsSetup::kActive ? DtlsSetup::kPassive : DtlsSetup::kActive;
    answer.sdp = MakeDescription(setup).ToString();
    return {};
  });
  if (err) return err;
  return answer;
}

// Resolution runs on the caller's thread before OnLoop. Candidates are gathered only if ApplyLocal
// succeeds.
Error PeerConnectionImpl::SetLocalDescription(const SessionDescription& description) {
  // Name resolution blocks: do it before taking the loop thread.
  std::optional<IceTransport::StunServer> stun =
      IceTransport::ResolveStunServer(config_.ice_servers);
  return OnLoop([&]() -> Error {
    if (Error err = ApplyLocal(description)) return err;
    return ice_->GatherCandidates(stun);
  });
}

// A local offer may replace an earlier local offer. A local answer needs a remote offer, and in
// that state remote_ is always set because ApplyRemote assigns it before moving to
// have-remote-offer. The credentials must match the ICE agent's, since nothing here changes them.
Error PeerConnectionImpl::ApplyLocal(const SessionDescription& description) {
  bool offer = description.type == SessionDescription::Type::kOffer;
  if (offer && signaling_ != Signaling::kStable && signaling_ != Signaling::kHaveLocalOffer) {
    return Error("cannot set a local offer while a remote offer is pending");
  }
  if (!offer && signaling_ != Signaling::kHaveRemoteOffer) {
    return Error("cannot set a local answer without a remote offer");
  }
  Result<SdpMessage> sdp = SdpMessage::Parse(description.sdp);
  if (!sdp.ok()) return Error::Wrap("invalid local description", sdp.error());
  if (sdp->ice_ufrag != ice_->local_ufrag() || sdp->ice_pwd != ice_->local_pwd()) {
    return Error("local description does not carry this connection's ICE credentials");
  }
  if (!offer && sdp->setup == DtlsSetup::kActpass) {
    return Error("an answer must choose a=setup:active or passive");
  }
  local_ = std::move(*sdp);
  local_type_ = description.type;
  if (offer) {
    signaling_ = Signaling::kHaveLocalOffer;
    // The offerer controls ICE (RFC 8445 section 6.1.1).
    ice_->SetControlling(true);
  } else {
    signaling_ = Signaling::kStable;
    dtls_client_ = local_->setup == DtlsSetup::kActive;
    // As answerer we are controlled, unless the offerer is ICE-lite, in which case a full agent
    // must control.
    ice_->SetControlling(remote_->ice_lite);
    MaybeCreateDtls();
  }
  return {};
}

Error PeerConnectionImpl::SetRemoteDescription(const SessionDescription& description) {
  return OnLoop([&]() -> Error { return ApplyRemote(description); });
}

// A remote offer is accepted only in stable and a remote answer only after a local offer. Any
// second remote description is refused. Credentials go to ICE before remote_ is assigned, so a
// failure leaves no remote description behind.
Error PeerConnectionImpl::ApplyRemote(const SessionDescription& description) {
  bool offer = description.type == SessionDescription::Type::kOffer;
  if (offer && signaling_ != Signaling::kStable) {
    return Error("cannot set a remote offer while an offer is pending");
  }
  if (!offer && signaling_ != Signaling::kHaveLocalOffer) {
    return Error("cannot set a remote answer without a local offer");
  }
  if (remote_) return Error("renegotiation is not supported");
  Result<SdpMessage> sdp = SdpMessage::Parse(description.sdp);
  if (!sdp.ok()) return Error::Wrap("invalid remote description", sdp.error());
  if (!offer && sdp->setup == DtlsSetup::kActpass) {
    return Error("an answer must choose a=setup:active or passive");
  }
  if (Error err = ice_->SetRemoteCredentials(sdp->ice_ufrag, sdp->ice_pwd)) return err;
  remote_ = std::move(*sdp);
  for (const Candidate& candidate : remote_->candidates) {
    if (Error err = ice_->AddRemoteCandidate(candidate)) {
      // A candidate ICE rejects is logged and skipped; the description is still applied.
      LOG_DEBUG("skipping remote candidate {}: {}", candidate.ToAttribute(), err);
    }
  }
  if (offer) {
    signaling_ = Signaling::kHaveRemoteOffer;
  } else {
    signaling_ = Signaling::kStable;
    // For example, a remote answer of passive makes us the client, and active makes us the server.
    dtls_client_ = remote_->setup == DtlsSetup::kPassive;
    MaybeCreateDtls();
  }
  return {};
}

// The stored description is rebuilt with the current candidates and gathering state, so candidates
// trickled after SetLocalDescription appear too. It returns nullopt when no local description was
// set or Invoke did not run.
std::optional<SessionDescription> PeerConnectionImpl::LocalDescription() const {
  std::optional<SessionDescription> out;
  loop_->Invoke([&] {
    if (!local_ || !local_type_) return;
    SdpMessage sdp = *local_;
    sdp.candidates = local_candidates_;
    sdp.end_of_candidates = gathering_state_ == IceGatheringState::kComplete;
    out = SessionDescription{*local_type_, sdp.ToString()};
  });
  return out;
}

Error PeerConnectionImpl::AddIceCandidate(const IceCandidateInit& init) {
  return OnLoop([&]() -> Error {
    if (!remote_) return Error("cannot add an ICE candidate without a remote description");
    // The ufrag is checked only when one is given and non-empty.
    if (init.username_fragment && !init.username_fragment->empty() &&
        *init.username_fragment != remote_->ice_ufrag) {
      return Error("ICE candidate is for another username fragment");
    }
    std::string_view text = init.candidate;
    // An empty candidate, or a bare "candidate:", marks the end of candidates; it is accepted and
    // ignored.
    if (text.empty() || text == "candidate:") return {};  // end of candidates
    Result<Candidate> candidate = Candidate::Parse(text);
    if (!candidate.ok()) return candidate.error();
    return ice_->AddRemoteCandidate(*candidate);
  });
}

// The ICE pointer is copied on the loop thread and queried outside it, as SelectedPair allows any
// thread. After TakeTransports the pointer is null and an error is returned.
Result<CandidatePair> PeerConnectionImpl::SelectedCandidatePair() const {
  std::shared_ptr<IceTransport> ice;
  loop_->Invoke([&] { ice = ice_; });
  if (!ice) return Error("peer connection is closed");
  return ice->SelectedPair();
}

// Runs from both answer paths, so whichever description completes the exchange creates DTLS, and
// the dtls_ check makes it happen once. Setup failure sets dtls_failed_, which keeps later ICE
// states from overwriting the failure.
void PeerConnectionImpl::MaybeCreateDtls() {
  if (dtls_ || !local_ || !remote_ || signaling_ != Signaling::kStable) return;
  DtlsTransport::Config config;
  config.certificate = config_.certificate;
  config.client = dtls_client_;
  config.remote_fingerprints = remote_->fingerprints;
  std::weak_ptr<PeerConnectionImpl> weak = weak_from_this();
  DtlsTransport::Handlers handlers;
  handlers.on_state = [weak](DtlsTransport::State state) {
    if (auto self = weak.lock()) self->HandleDtlsState(state);
  };
  handlers.on_packet = [route = route_](std::span<const uint8_t> packet) {
    if (route->sctp) route->sctp->HandlePacket(packet);
  };
  IceTransport* ice = ice_.get();
  // This raw pointer stays valid because CloseTransports resets DTLS before it closes and releases
  // ICE.
  auto sender = [ice](std::span<const std::span<const uint8_t>> datagrams) {
    return ice->SendBatch(datagrams);
  };
  Result<std::unique_ptr<DtlsTransport>> dtls =
      DtlsTransport::Create(loop_, std::move(config), sender, std::move(handlers));
  if (!dtls.ok()) {
    LOG_ERROR("DTLS setup failed: {}", dtls.error());
    dtls_failed_ = true;
    ReportConnectionState(IceConnectionState::kFailed);
    return;
  }
  dtls_ = std::move(*dtls);
  route_->dtls = dtls_.get();
  MaybeStartDtls();
}

// Called both after DTLS is created and on each ICE connected or completed state, so DTLS starts
// at whichever of the two happens last.
void PeerConnectionImpl::MaybeStartDtls() {
  IceConnectionState state = ice_->state();
  if (dtls_ &&
      (state == IceConnectionState::kConnected || state == IceConnectionState::kCompleted)) {
    dtls_->Start();
  }
}

// Candidates are kept so later descriptions include them. The nullopt end marker is passed to the
// handler but not stored.
void PeerConnectionImpl::HandleLocalCandidate(std::optional<Candidate> candidate) {
  if (closed_) return;
  if (candidate) {
    LOG_DEBUG("local candidate {}", candidate->ToAttribute());
    local_candidates_.push_back(*candidate);
  }
  if (auto handler = GetHandler(on_candidate_)) (*handler)(std::move(candidate));
}

void PeerConnectionImpl::HandleGatheringState(IceGatheringState state) {
  if (closed_) return;
  // The state is stored before the handler runs, so ice_gathering_state() inside the handler
  // already returns it.
  gathering_state_ = state;
  if (auto handler = GetHandler(on_gathering_state_)) (*handler)(state);
}

void PeerConnectionImpl::HandleIceState(IceConnectionState state) {
  if (closed_) return;
  if (state == IceConnectionState::kConnected || state == IceConnectionState::kCompleted) {
    MaybeStartDtls();
  }
  if (!dtls_failed_) ReportConnectionState(state);
}

void PeerConnectionImpl::ReportConnectionState(IceConnectionState state) {
  // exchange drops repeats: connected followed by completed gives two reports, while connected
  // twice gives one.
  if (connection_state_.exchange(state) == state) return;
  LOG_INFO("ICE connection state {}", ToString(state));
  if (auto handler = GetHandler(on_connection_state_)) (*handler)(state);
}

void PeerConnectionImpl::HandleDtlsState(DtlsTransport::State state) {
  if (closed_) return;
  LOG_INFO("DTLS state {}", ToString(state));
  switch (state) {
    case DtlsTransport::State::kConnected:
      CreateSctp();
      break;
    case DtlsTransport::State::kFailed:
      // A handshake that fails (a certificate that does not match the
      // peer's description above all) fails the connection: nothing
      // flows over it.
      dtls_failed_ = true;
      ReportConnectionState(IceConnectionState::kFailed);
      break;
    case DtlsTransport::State::kClosed: {
      // The peer closed the connection (close_notify): its channels end
      // with it, and nothing more can be sent. One task closes everything,
      // in order, as CloseNow does.
      LOG_INFO("peer closed the connection");
      // Unlike Close and CloseNow, this path reports no closed state.
      Go([transports = TakeTransports()]() mutable { CloseTransports(std::move(transports)); });
      break;
    }
    default:
      break;
  }
}

// A probe size D becomes max(kSafePacketSize, D - kRecordOverhead). A nullopt, or a D no larger
// than the overhead, keeps the safe default. The probe may end before SCTP exists; path_probed_
// records that, so CreateSctp can start SCTP at once.
void PeerConnectionImpl::HandlePathProbe(std::optional<size_t> datagram_size) {
  if (closed_) return;
  path_probed_ = true;
  if (datagram_size && *datagram_size > DtlsTransport::kRecordOverhead) {
    sctp_packet_size_ =
        std::max(SctpTransport::kSafePacketSize, *datagram_size - DtlsTransport::kRecordOverhead);
  }
  MaybeStartSctp();
}

void PeerConnectionImpl::CreateSctp() {
  SctpTransport::Config config;
  config.dtls_client = dtls_client_;
  config.local_port = kSctpPort;
  // remote_ is set here, since DTLS, which triggered this, is only created once both descriptions
  // exist.
  config.remote_port = remote_->sctp_port;
  config.remote_max_message_size = remote_->max_message_size;
  sctp_ = SctpTransport::Create(dtls_.get(), config);
  route_->sctp = sctp_.get();
  std::weak_ptr<PeerConnectionImpl> weak = weak_from_this();
  sctp_->OnRemoteChannel([weak](std::shared_ptr<DataChannel> channel) {
    if (auto self = weak.lock()) self->RemoteChannelOpened(std::move(channel));
  });
  for (auto& channel : pending_channels_) sctp_->AddChannel(channel);
  pending_channels_.clear();
  MaybeStartSctp();
  if (sctp_started_) return;
  // If the probe has not ended, the timer marks it as ended after kPathProbeWait, so SCTP starts
  // with whatever packet size is set by then, the safe default unless a probe result arrived.
  sctp_start_wait_.Start(loop_->context(), kPathProbeWait, [weak] {
    if (auto self = weak.lock(); self && !self->closed_) {
      self->path_probed_ = true;
      self->MaybeStartSctp();
    }
    return false;
  });
}

// Needs SCTP, a finished or abandoned probe, and no earlier start, so it runs once. Cancelling the
// wait stops the timer from firing later. A start failure is only logged.
void PeerConnectionImpl::MaybeStartSctp() {
  if (!sctp_ || sctp_started_ || !path_probed_) return;
  sctp_started_ = true;
  sctp_start_wait_.Cancel();
  LOG_INFO("starting SCTP with packets of up to {} bytes", sctp_packet_size_);
  if (Error err = sctp_->Start(sctp_packet_size_)) LOG_ERROR("SCTP start failed: {}", err);
}

// The channel is recorded for closing before the application sees it.
void PeerConnectionImpl::RemoteChannelOpened(std::shared_ptr<DataChannel> channel) {
  {
    std::lock_guard lock(channels_mu_);
    channels_.push_back(channel);
  }
  if (auto handler = GetHandler(on_data_channel_)) (*handler)(std::move(channel));
}

// Off the loop thread this is synchronous: it returns once SCTP has closed gracefully and DTLS and
// ICE are gone. A second call, or a call after the peer has closed, returns without error and
// without reporting anything.
Error PeerConnectionImpl::Close() {
  if (loop_->InLoopThread()) {
    // Closing SCTP waits for the peer, whose packets arrive on this thread.
    CloseNow();
    return {};
  }
  Transports transports;
  bool was_open = false;
  loop_->Invoke([&] {
    was_open = !closed_;
    if (was_open) transports = TakeTransports();
  });
  if (!was_open) return {};
  ReportConnectionState(IceConnectionState::kClosed);
  CloseTransports(std::move(transports));
  return {};
}

// Same hand-over as Close, but the closing runs on a Go task, so this returns at once on any
// thread, the loop thread included.
void PeerConnectionImpl::CloseNow() {
  Transports transports;
  bool was_open = false;
  loop_->Invoke([&] {
    was_open = !closed_;
    if (was_open) transports = TakeTransports();
  });
  if (!was_open) return;
  ReportConnectionState(IceConnectionState::kClosed);
  Go([transports = std::move(transports)]() mutable { CloseTransports(std::move(transports)); });
}

}  // namespace

Result<std::shared_ptr<PeerConnection>> PeerConnection::Create(Configuration config) {
  // make_shared is required because Init calls weak_from_this. If Init fails, pc is destroyed
  // here, and the destructor returns early when no loop was started.
  auto pc = std::make_shared<PeerConnectionImpl>(std::move(config));
  if (Error err = pc->Init()) return err;
  return std::shared_ptr<PeerConnection>(std::move(pc));
}

}  // namespace tarnix::rtc
