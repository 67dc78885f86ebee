// Setting up and tearing down the session's peer connection.
#include <condition_variable>
#include <mutex>

#include "conn/session.h"
#include "settings/settings.h"
#include "utils/log.h"
#include "utils/task.h"
#include "utils/tlsgene.h"

namespace tarnix::conn {

Error Session::SetupPeerConn() {
  Result<std::shared_ptr<rtc::Certificate>> cert = utils::GenerateSelfSigned();
  if (!cert) return cert.error();

  rtc::Configuration config;
  config.ice_servers = settings::IceServers();
  config.certificate = *cert;
  Result<std::shared_ptr<rtc::PeerConnection>> pc = rtc::PeerConnection::Create(config);
  if (!pc) return pc.error();
  // Conn is set before the calls below because each of them registers on it.
  Conn = *pc;

  monitorConnectState();
  monitorGatherState();
  startTeardown();
  CandidatesHandler();
  return Error();
}

void Session::monitorConnectState() {
  // The callback holds a weak reference so the connection does not keep its session alive.
  std::weak_ptr<Session> weak = weak_from_this();
  Conn->OnIceConnectionStateChange([weak](rtc::IceConnectionState state) {
    LOG_INFO("connection state:{}", rtc::ToString(state));
    if (state != rtc::IceConnectionState::kFailed) return;
    if (auto self = weak.lock()) self->CtxCancel();
  });
}

void Session::monitorGatherState() {
  std::weak_ptr<Session> weak = weak_from_this();
  Conn->OnIceGatheringStateChange([weak](rtc::IceGatheringState state) {
    LOG_INFO("gathering state:{}", rtc::ToString(state));
    if (state != rtc::IceGatheringState::kComplete) return;
    if (auto self = weak.lock()) self->GatherDone.Raise();
  });
}

// The teardown task holds only a weak reference: a session dropped without
// being cancelled is torn down by its members' destructors instead.
void Session::startTeardown() {
  std::weak_ptr<Session> weak = weak_from_this();
  std::stop_token done = Done();
  Go([weak, done] {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true, so the wait ends only when the session's stop token is
    // requested.
    cv.wait(lock, done, [] { return false; });
    if (auto self = weak.lock()) self->connClose();
  });
}

// Closes the data channel before the connection; errors are only logged, and TornDown is raised
// either way so waiters are released.
void Session::connClose() {
  if (DataCh) {
    if (Error err = DataCh->Close()) LOG_ERROR("Error closing control channel:{}", err);
  }
  if (Conn) {
    if (Error err = Conn->Close()) LOG_ERROR("Error closing peer connection: {}", err);
  }
  TornDown.Raise();
}

void Session::CancelAndWait(std::chrono::milliseconds limit) {
  CtxCancel();
  // Only a session with a connection started the teardown task, so without Conn nothing would
  // raise TornDown; otherwise the wait ends at TornDown or after limit, such as SessionGuard's 2
  // s.
  if (Conn) (void)TornDown.Wait({}, DeadlineIn(limit));
}

}  // namespace tarnix::conn
