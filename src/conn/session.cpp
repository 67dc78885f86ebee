/*
 * Creates sessions through the passkey-only factory, requests a stop when a session is destroyed,
 * and wires ICE candidate exchange. Local candidates are appended to Candidates under
 * CandidatesLock. The callback holds only a weak reference, so it never keeps a session alive.
 * AddCandidates logs and skips each remote candidate the connection refuses.
 */
#include "conn/session.h"

#include "utils/log.h"

namespace tarnix::conn {

std::shared_ptr<Session> New() { return std::make_shared<Session>(Session::Passkey()); }

// Requesting the stop here ends any wait on Done() once the last owner releases the session.
Session::~Session() { Ctx.request_stop(); }

rtc::IceCandidateInit CandidateInit(const rtc::Candidate& candidate) {
  return rtc::IceCandidateInit{"candidate:" + candidate.ToAttribute(), std::string(), 0,
                               std::nullopt};
}

void Session::CandidatesHandler() {
  std::weak_ptr<Session> weak = weak_from_this();
  Conn->OnIceCandidate([weak](std::optional<rtc::Candidate> candidate) {
    auto self = weak.lock();
    if (!self) return;
    if (!candidate) {
      LOG_INFO("find ICECandidate is nil");
      return;
    }
    LOG_INFO("find a new ICECandidate: {}", candidate->ToString());
    std::lock_guard lock(self->CandidatesLock);
    self->Candidates.push_back(CandidateInit(*candidate));
  });
}

void Session::AddCandidates(const std::vector<rtc::IceCandidateInit>& candidates) {
  for (const auto& record : candidates) {
    if (Error err = Conn->AddIceCandidate(record)) {
      LOG_ERROR("add ICECandidate error: {} candidate:{}", err, record.candidate);
      continue;
    }
    LOG_DEBUG("add ICECandidate success candidate:{}", record.candidate);
  }
}

}  // namespace tarnix::conn
