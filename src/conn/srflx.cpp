#include "conn/srflx.h"

#include <chrono>
#include <memory>

#include "rtc/peer_connection.h"
#include "settings/settings.h"
#include "utils/queue.h"

namespace tarnix::conn {

namespace {

constexpr auto kGatherTimeout = std::chrono::seconds(30);

// Closes the probe's connection on every way out, without waiting for it.
struct CloseOnExit {
  std::shared_ptr<rtc::PeerConnection> pc;
  ~CloseOnExit() { pc->CloseNow(); }
};

}  // namespace

Result<std::vector<rtc::Candidate>> FetchSRFLX() {
  rtc::Configuration config;
  config.ice_servers = {settings::IceServers().front()};
  Result<std::shared_ptr<rtc::PeerConnection>> created = rtc::PeerConnection::Create(config);
  if (!created) return created.error();
  CloseOnExit closer{*created};
  rtc::PeerConnection& pc = **created;

  // The stack reports candidates one at a time and all of them before the
  // completion, so the list needs no lock: the callback alone writes it
  // until `gathered` is raised, and it is read only after that.
  auto found = std::make_shared<std::vector<rtc::Candidate>>();
  auto gathered = std::make_shared<OneShot>();
  pc.OnIceCandidate([found](std::optional<rtc::Candidate> candidate) {
    if (candidate && candidate->type == rtc::CandidateType::kSrflx) found->push_back(*candidate);
  });
  pc.OnIceGatheringStateChange([gathered](rtc::IceGatheringState state) {
    if (state == rtc::IceGatheringState::kComplete) gathered->Raise();
  });
  if (pc.ice_gathering_state() == rtc::IceGatheringState::kComplete) gathered->Raise();

  Result<rtc::SessionDescription> offer = pc.CreateOffer();
  if (!offer) return offer.error();
  if (Error err = pc.SetLocalDescription(*offer)) return err;

  if (gathered->Wait({}, DeadlineIn(kGatherTimeout)) != WaitStatus::kReady) {
    return Error("timed out waiting for ICE gathering to complete");
  }
  return *found;
}

}  // namespace tarnix::conn
